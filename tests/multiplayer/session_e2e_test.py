#!/usr/bin/python3
"""Two running applications in one shared session, end to end: the examples
host's `serve` and two off-screen applications (`join`) A and B, each in a
private home with its own copy of the stent project, on 127.0.0.1.

Usage: session_e2e_test.py HOST [unittest arguments]
"""
import os
import sys
import time
import unittest

import numpy as np

HOST = sys.argv[1]
del sys.argv[1:2]
os.environ["VX_CONVERT_EXE"] = HOST
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles"))
import session_e2e as e2e  # noqa: E402

# The connection counts as lost after 5 s of silence; a frame later the panel shows it.
LOST_SECONDS = 5
# The server forgets a silent client after 10 s.
SERVER_TIMEOUT_SECONDS = 10
# Where the fixed block holds slot 0's head transform (64 bytes a slot).
HEAD_TRANSFORM = 296
# At 128 pixels a counting point covers about four pixels; at 512 it is a spot.
POINTS_PICTURE = 512


def opened(state):
    return state.get("project") == "stent" and not state.get("busy")


class Session:
    """A server and two applications; A opens the stent project (unless told
    not to) and B follows."""

    def __init__(self, open_project=True, server_clock_rate=None):
        self.root = e2e.session_root()
        stent = e2e.stent_project(self.root)
        for attempt in range(3):
            udp, tcp = e2e.free_udp_port(), e2e.free_tcp_range(32)
            self.homes = {name: e2e.Home(self.root, name, udp, tcp) for name in ("server", "a", "b")}
            try:
                self.server = e2e.Server(self.homes["server"], server_clock_rate)
                break
            except e2e.ServerDidNotStart:
                if attempt == 2:
                    raise
        self.a_project = e2e.copy_project(stent, os.path.join(self.homes["a"].path, "stent"))
        b_project = e2e.copy_project(stent, os.path.join(self.homes["b"].path, "stent"))
        self.homes["b"].library("stent", b_project)
        # A's avatar colour: magenta, which the stent's pictures do not hold.
        self.homes["a"].settings(udp, tcp, '\t<int name="avatarColorARGB" value="%d" />\n' % (0xFFFF00FF - (1 << 32)))
        self.a = self.b = None
        # Both start at once; each joins as soon as it is up.
        self.a = e2e.App(self.homes["a"], wait=False)
        self.b = e2e.App(self.homes["b"], wait=False)
        self.a.joined()
        self.b.joined()
        if open_project:
            assert self.a.ask("open " + self.a_project) == "open ok"

    def close(self):
        for app in (self.a, self.b):
            if app:
                app.quit()
        self.server.stop()


def clip_of(state):
    """Projection times view of the last picture's camera, as a matrix."""
    return np.array(state["clip"]).reshape(4, 4).T


def local_to_world(state):
    return np.array(state["transform"]).reshape(4, 4).T


def transforms_close(a, b):
    return len(a) == 16 and np.allclose(a, b, rtol=0, atol=1e-5)


class SharedSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session()
        cls.a, cls.b = cls.session.a, cls.session.b

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def test_b_opens_a_s_project_at_the_same_place(self):
        # How long A takes to open is its own machine's matter; B follows
        # within 5 s of seeing A open.
        a = self.a.until(opened, 20, "A's project open")
        b = self.b.until(lambda s: opened(s) and transforms_close(s["transform"], a["transform"]), 5,
                         "B showing A's project at A's place")
        self.assertEqual((a["state"], b["state"]), (2, 2))
        self.assertNotEqual(a["slot"], b["slot"])
        self.assertEqual(a["slots"], b["slots"])
        self.assertEqual(bin(a["slots"]).count("1"), 2)

    def test_a_s_look_reaches_b_in_state_and_picture(self):
        self.b.until(opened, 10, "B's project open")
        # Each change lands before the next, as a user's edits do over frames.
        steps = [("render MIP", lambda r: r["ActiveRenderer"] == "MIP"),
                 ("render Volume", lambda r: r["ActiveRenderer"] == "Volume"),
                 ("window 0 0.02", lambda r: r["Renders"]["Volume"]["Sliders"]["u_window"] == "0 0.02"),
                 ("palette 3", None)]
        for command, landed in steps:
            self.assertEqual(self.a.ask(command), command.split()[0] + " ok")
            if command == "palette 3":
                palette = self.a.state()["render"]["Palette"]
                landed = lambda r, p=palette: r["Palette"] == p  # noqa: E731
            self.b.until(lambda s: landed(s["render"]), 5, "B taking " + command)
        self.assertEqual(self.b.state()["render"], self.a.state()["render"])

        # B opened later than A: its bounding box may still be fading in, so
        # the two are drawn again until that has passed.
        def pictures():
            a = self.a.picture(os.path.join(self.session.root, "a.png"))
            b = self.b.picture(os.path.join(self.session.root, "b.png"))
            return a, b, np.abs(a - b)

        def agree():
            self.shown = pictures()
            difference = self.shown[2]
            return difference.mean() < 2.0 and np.percentile(difference, 99) < 40
        try:
            e2e.wait_for(agree, 4, "B's picture to equal A's")
        except AssertionError:
            pass
        a, b, difference = self.shown
        self.assertGreater(a.mean(), 5, "A's picture shows the volume")
        self.assertLess(difference.mean(), 2.0)
        self.assertLess(np.percentile(difference, 99), 40)

    def test_a_s_counting_points_measurement_and_labels_reach_b(self):
        self.b.until(opened, 10, "B's project open")
        # The points' colour, red, is told from what was there before.
        before_picture = self.b.picture(os.path.join(self.session.root, "points-before.png"), POINTS_PICTURE)
        before = self.b.state()
        # Three points apart along x: each its own spot at 512 pixels.
        points = [(-15.0, 0.1, 0.1), (0.0, 0.2, 0.2), (15.0, 0.3, 0.3)]
        self.assertEqual(self.a.ask("point " + " ".join("%g %g %g" % p for p in points)), "point ok")
        self.assertEqual(self.a.ask("measure 0 0 0 0.5 0.5 0.5"), "measure ok")
        self.assertEqual(self.a.ask("label at 1 2 3 Stent wall"), "label ok")
        b = self.b.until(lambda s: s["points"] == before["points"] + 3 and
                         s["measurements"] == before["measurements"] + 1 and len(s["labels"]) == 1,
                         5, "B holding A's three points, the measurement and the label")
        self.assertEqual(b["labels"][0]["text"], "Stent wall")
        self.assertEqual(b["labels"][0]["position"], [1.0, 2.0, 3.0])
        self.assertGreater(b["labels"][0]["scale"], 0)

        # Without a place the label goes where A's view looks.
        self.assertEqual(self.a.ask("label Lumen"), "label ok")
        # A follows the session's list: a state the server sent before it took
        # the new label can show A without it for a tick.
        a = self.a.until(lambda s: len(s["labels"]) == 2, 5, "A holding both labels")
        self.assertEqual([label["text"] for label in a["labels"]], ["Stent wall", "Lumen"])
        x, y, _, w = clip_of(a) @ local_to_world(a) @ np.append(a["labels"][1]["position"], 1.0)
        self.assertLess(np.hypot(x / w, y / w), 1e-3, "the label at the centre of A's view")
        b = self.b.until(lambda s: len(s["labels"]) == 2, 5, "B holding both labels")
        for mine, theirs in zip(a["labels"], b["labels"]):
            self.assertEqual(mine["text"], theirs["text"])
            self.assertTrue(np.allclose(mine["position"], theirs["position"], rtol=0, atol=1e-5))
        for command, answer in [("label", "label failed: a text expected"),
                                ("label at 1 2 3", "label failed: a text expected")]:
            self.assertEqual(self.a.ask(command), answer)

        # B's scene draws each point, a red spot where it projects.
        after = self.b.picture(os.path.join(self.session.root, "points-after.png"), POINTS_PICTURE)
        b = self.b.state()

        def red(picture):
            r, g, blue = picture[..., 0], picture[..., 1], picture[..., 2]
            return (r > 120) & (r - g > 80) & (r - blue > 80)
        drawn = red(after) & ~red(before_picture)
        rows, columns = np.mgrid[0:POINTS_PICTURE, 0:POINTS_PICTURE]
        for point in points:
            x, y, _, w = clip_of(b) @ local_to_world(b) @ np.append(point, 1.0)
            column, row = (x / w + 1) / 2 * POINTS_PICTURE, (1 - y / w) / 2 * POINTS_PICTURE
            near = np.hypot(columns - column, rows - row) < 6
            self.assertGreaterEqual((drawn & near).sum(), 4, "a red spot at %s" % (point,))

    def test_a_s_voice_reaches_b_in_order_at_its_level(self):
        import wave
        rate, block, blocks = 12000, 1354, 12
        t = np.arange(block * blocks - 500) / rate
        # A tone whose loudness rises block by block: order and level both show.
        voice = (np.sin(2 * np.pi * 440 * t) * (2000 + 600 * np.floor(t * rate / block))).astype(np.int16)
        path = os.path.join(self.session.root, "voice.wav")
        with wave.open(path, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(rate)
            out.writeframes(voice.tobytes())
        self.assertEqual(self.a.ask("talk " + path), "talk %d blocks" % blocks)
        heard_path = os.path.join(self.session.root, "heard.raw")

        def heard():
            answer = self.b.ask("heard %d %s" % (self.a.slot, heard_path))
            return int(answer.split()[1]) >= block * blocks
        e2e.wait_for(heard, 10, "B hearing every block of A's voice")
        heard = np.fromfile(heard_path, dtype=np.int16)
        sent = np.zeros(block * blocks, np.int16)
        sent[:len(voice)] = voice
        self.assertEqual(len(heard), len(sent))
        np.testing.assert_array_equal(heard, sent)
        level = 20 * np.log10(np.sqrt(np.mean(heard.astype(float) ** 2)) / np.sqrt(np.mean(sent.astype(float) ** 2)))
        self.assertLess(abs(level), 1.0)


class AvatarTest(unittest.TestCase):
    """A's head where the host puts it; B draws A's avatar there. Nothing is
    open: the meeting room stays dark around the avatar."""

    def setUp(self):
        self.session = Session(open_project=False)

    def tearDown(self):
        self.session.close()

    def test_a_s_head_shows_in_b_s_picture_where_it_projects(self):
        # The camera a picture uses is known once one was drawn.
        self.session.b.picture(os.path.join(self.session.root, "head-before.png"))
        view = self.session.b.state()
        # In front of B's camera, a little aside.
        head = np.array(view["cameraPosition"]) + 2.5 * np.array(view["cameraDirection"]) + [0.3, 0.0, 0.1]
        before = self.session.b.picture(os.path.join(self.session.root, "head-before.png"))
        self.assertEqual(self.session.a.ask("head %.6f %.6f %.6f" % tuple(head)), "head ok")
        key = str(self.session.a.slot)
        self.session.b.until(lambda s: np.allclose(s["heads"][key], head, atol=1e-5), 5, "A's head in B's session state")
        after = self.session.b.picture(os.path.join(self.session.root, "head-after.png"))

        clip = np.array(self.session.b.state()["clip"]).reshape(4, 4).T
        x, y, _, w = clip @ np.append(head, 1.0)
        size = after.shape[0]
        column, row = (x / w + 1) / 2 * size, (1 - y / w) / 2 * size

        def avatar_colour(picture):  # A's colour, magenta, as lit by the room
            r, g, b = picture[..., 0], picture[..., 1], picture[..., 2]
            return (r > 30) & (b > 30) & (g < 15) & (np.abs(r - b) <= 12)
        rows, columns = np.nonzero(avatar_colour(after) & ~avatar_colour(before))
        self.assertGreater(len(rows), 20, "A's avatar drawn in B's picture")
        self.assertLess(np.hypot(columns.mean() - column, rows.mean() - row), 8)


class DroppedUserTest(unittest.TestCase):
    # The server's clock runs at twice the wall clock: the drop comes after
    # about half its limit, still far above any frame's pause.
    CLOCK_RATE = 2

    def setUp(self):
        self.session = Session(server_clock_rate=self.CLOCK_RATE)
        self.a = self.session.a

    def tearDown(self):
        self.session.close()

    def test_killed_user_is_dropped_and_rejoins_with_the_full_state(self):
        self.session.b.until(opened, 10, "B's project open")
        self.assertEqual(self.a.ask("point 0.1 0.2 0.3"), "point ok")
        self.assertEqual(self.a.ask("render MIP"), "render ok")
        self.session.b.until(lambda s: s["points"] == 1 and s["render"]["ActiveRenderer"] == "MIP", 5, "B up to date")
        old_slot = self.session.b.slot
        self.session.b.kill()
        killed = time.monotonic()
        # A and the server go on while B is silent.
        self.assertEqual(self.a.ask("point 0.4 0.5 0.6"), "point ok")
        limit = SERVER_TIMEOUT_SECONDS / self.CLOCK_RATE
        self.a.until(lambda s: s["slots"] == 1 << self.a.slot, limit + 3, "the server dropping B")
        self.assertGreaterEqual(time.monotonic() - killed, limit - 1)
        self.assertEqual(self.a.state()["state"], 2)

        # B's new process knows nothing: what it shows came whole from the session.
        self.session.b = e2e.App(self.session.homes["b"])
        self.assertEqual(self.session.b.slot, old_slot)
        a = self.a.state()
        b = self.session.b.until(lambda s: opened(s) and s["points"] == 2, 8, "B rejoined with the project and points")
        self.assertTrue(transforms_close(b["transform"], a["transform"]))
        self.assertEqual(b["render"]["ActiveRenderer"], "MIP")


class StoppedServerTest(unittest.TestCase):
    def setUp(self):
        self.session = Session()

    def tearDown(self):
        self.session.close()

    def test_both_show_the_lost_session_keep_their_work_and_frames_go_on(self):
        a, b = self.session.a, self.session.b
        b.until(opened, 10, "B's project open")
        self.assertEqual(a.ask("point 0.1 0.2 0.3"), "point ok")
        b.until(lambda s: s["points"] == 1, 5, "B holding A's point")
        # Each state answer gives the longest frames since the one before: all
        # of them, and those the scheduler did not preempt (on a loaded machine
        # preemption alone stretches frames past 100 ms).
        slowest = {a: 0.0, b: 0.0}
        frames = {a: a.state()["frames"], b: b.state()["frames"]}
        self.session.server.stop()
        stopped = time.monotonic()

        def lost(app):
            def check(state):
                slowest[app] = max(slowest[app], state["maxOwnFrameMs"])
                return state["state"] == 0
            return check
        for app in (a, b):
            state = app.until(lost(app), LOST_SECONDS + 3, "the lost session shown")
            self.assertLess(time.monotonic() - stopped, LOST_SECONDS + 3)
            self.assertEqual((state["project"], state["points"]), ("stent", 1))
            self.assertEqual(state["slot"], -1)
        for app in (a, b):
            state = app.state()
            slowest[app] = max(slowest[app], state["maxOwnFrameMs"])
            self.assertLess(slowest[app], 100)
            # About 100 frames a second when idle; far fewer would mean waits.
            self.assertGreater(state["frames"] - frames[app], 10 * LOST_SECONDS)
            e2e.wait_for(lambda app=app: "disconnected" in app.events, 2, "the disconnected line")


class ForgedSlotTest(unittest.TestCase):
    """A datagram from another port that names A's slot in its record changes
    the sender's own slot only: the server writes the slot it knows the
    sender by."""

    def setUp(self):
        self.session = Session()

    def tearDown(self):
        self.session.close()

    def test_record_naming_a_s_slot_lands_in_the_sender_s_slot(self):
        import struct
        import session_client
        a = self.session.a
        forger = session_client.Client(self.session.server.udp, [])
        forger.join(0)
        self.assertNotIn(forger.slot, (a.slot, self.session.b.slot))

        def head(block, slot):
            at = HEAD_TRANSFORM + 64 * slot
            return block[at:at + 64]
        before = forger.states[max(forger.states)][0]
        marker = struct.pack("<16f", *[float(i) + 0.25 for i in range(16)])
        forger.send(session_client.CLIENT_UPDATE,
                    session_client.record(session_client.HEAD_TRANSFORM, struct.pack("<I", a.slot) + marker))

        def landed():
            forger.pump(0.05)
            forger.send(session_client.KEEP_ALIVE)
            return forger.states and head(forger.states[max(forger.states)][0], forger.slot) == marker
        e2e.wait_for(landed, 5, "the forged head in the sender's own slot")
        after = forger.states[max(forger.states)][0]
        self.assertEqual(head(after, a.slot), head(before, a.slot))
        self.assertEqual(self.session.a.state()["state"], 2)


class RefusedJoinTest(unittest.TestCase):
    """Joins that must not happen end the host with a message and join
    nothing: a server of another build (the stand-in with another processor
    hash), a private room's wrong code, and no server at all."""

    def test_refused_joins(self):
        import subprocess
        stand_in = os.path.join(os.path.dirname(e2e.__file__), "..", "oracles", "session_server.py")
        cases = [
            ("another build", ["--hash", "0" * 64], [], "not compatible"),
            ("wrong access code", ["--code", "Room7"], ["--code", "room7"], "access code does not open"),
            ("nobody answering", None, [], "no session server answered"),
        ]
        for name, server_args, join_args, message in cases:
            with self.subTest(name):
                server = None
                if server_args is None:
                    port = e2e.free_udp_port()
                else:
                    server = subprocess.Popen(["/usr/bin/python3", stand_in] + server_args, stdout=subprocess.PIPE,
                                              text=True)
                try:
                    if server:
                        port = int(server.stdout.readline())
                    home = e2e.Home(e2e.session_root(), "b", port, port)
                    run = subprocess.run([HOST, "join"] + join_args, env=home.env, stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True, timeout=15)
                finally:
                    if server:
                        server.terminate()
                        server.wait()
                        server.stdout.close()
                self.assertEqual(run.returncode, 1)
                self.assertIn(message, run.stderr)
                self.assertNotIn("joined", run.stdout)


if __name__ == "__main__":
    unittest.main()
