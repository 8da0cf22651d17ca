#!/usr/bin/python3
"""The examples host's present command: library presentations written by the
presentation oracle played in the off-screen application, item by item;
a film of the playback read back with ffprobe; a learning module that waits
for a learner; names that are not in the library refused.

    present_test.py VOXENTA_CONVERT ORACLES_DIR
"""
import atexit
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

CONVERT = None
DATA = None
oracle = None


def user():
    """A fresh HOME with its XDG folders, and its presentation folder."""
    home = tempfile.mkdtemp(prefix="present-")
    atexit.register(shutil.rmtree, home, True)
    env = dict(os.environ)
    for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
        env[name] = os.path.join(home, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    folder = os.path.join(home, "data", "Voxenta", "presentation")
    os.makedirs(folder)
    # Small films: the shipped settings with a resolution of 144.
    with open(os.path.join(DATA, "DefaultVarConfig.xml")) as f:
        defaults = f.read()
    line = '<int name="videoCaptureResolution" value="1080" />'
    assert line in defaults
    with open(os.path.join(home, "data", "Voxenta", "config.xml"), "w") as f:
        f.write(defaults.replace(line, '<int name="videoCaptureResolution" value="144" />'))
    return home, env, folder


def write(folder, name, spec):
    with open(os.path.join(folder, name + ".vxp"), "wb") as f:
        f.write(oracle.pack(oracle.build(spec)))


def run(env, *args):
    return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=120, env=env)


def chunk(time, records):
    return struct.pack("<dI", time, len(records)) + records


# A narration of one second: at 0 s the narrator's head (record 204, slot 0,
# a column-major matrix) and the viewer's place (record 233), which a film
# waits for before its first picture; then a chunk without records at 1 s.
HEAD = struct.pack("<II16f", 204, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, 1.6, 1)
VIEWER = struct.pack("<I3f", 233, 0, -2, 1.6)
SECOND = (chunk(0.0, HEAD + VIEWER) + chunk(1.0, b"")).hex()


class Present(unittest.TestCase):
    def test_plays_in_order_and_films(self):
        home, env, folder = user()
        write(folder, "Tour", {"version": 3, "title": "Tour", "order": [0, 1, 0],
                               "projects": [["brain", "ab12", ""]],
                               "narrations": [{"name": "Intro", "recording": SECOND},
                                              {"name": "Outro", "recording": SECOND}],
                               "modules": [{"name": "Empty"}]})
        done = run(env, "present", "Tour", "--film")
        self.assertEqual(done.returncode, 0, done.stderr)
        film = os.path.join(home, "Videos", "Voxenta", "Tour.mp4")
        self.assertEqual(done.stdout.splitlines(), [
            "missing project brain", "item 0: narration Intro", "item 1: learning module Empty",
            "item 2: narration Outro", "film " + film, "ended"])
        info = json.loads(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-print_format", "json",
                                          "-show_streams", film], check=True, capture_output=True).stdout)
        video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
        self.assertEqual((video["codec_name"], video["width"], video["height"]), ("h264", 256, 144))
        self.assertGreater(int(video["nb_read_frames"]), 30)
        # The module ran: its (empty) results replace the documents folder's file.
        with open(os.path.join(home, "Documents", "Voxenta", "Results.csv")) as f:
            self.assertTrue(f.read().startswith("Explanation,Completed,"))

    def test_a_learning_module_waits_for_a_learner(self):
        home, env, folder = user()
        write(folder, "Quiz", {"version": 3, "order": [1], "modules": [{"name": "Quiz", "exercises": [
            {"version": 1, "type": 3, "cv": 1, "prompt": "Read", "explanation": "", "points": 1}]}]})
        done = run(env, "present", "Quiz")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         ["item 0: learning module Quiz", "item 0 waits for a learner; stopped", "ended"])

    def test_names_outside_the_library_are_refused(self):
        home, env, folder = user()
        write(folder, "Tour", {"version": 2, "narrations": [{"name": "A"}]})
        outside = os.path.join(home, "data", "Voxenta", "Elsewhere.vxp")
        os.rename(os.path.join(folder, "Tour.vxp"), outside)
        # Only a plain name is looked up (in the started application).
        for name in ("../Elsewhere", "Tour/..", "", "Elsewhere"):
            done = run(env, "present", name)
            self.assertEqual(done.returncode, 1, name)
            self.assertIn("cannot be played", done.stderr)
        self.assertEqual(run(env, "present").returncode, 2)
        self.assertEqual(run(env, "present", "Tour", "--loud").returncode, 2)


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    ORACLES = sys.argv.pop(1)
    DATA = os.path.join(ORACLES, "..", "..", "data")
    sys.path.insert(0, ORACLES)
    import presentation as oracle  # noqa: E402
    unittest.main()
