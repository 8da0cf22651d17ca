"""Shared set-up of the end-to-end session tests: `voxenta_convert serve` and
off-screen applications (`voxenta_convert join`), each process in a private
home of its own, on 127.0.0.1 and free ports.

HOST is the examples host; every wait is on a condition with a deadline.
"""
import atexit
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import numpy as np

HOST = os.environ.get("VX_CONVERT_EXE", "")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_range(count):
    """A first port of count free consecutive TCP ports."""
    for _ in range(200):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            first = probe.getsockname()[1]
        if first + count > 65000:
            continue
        held = []
        try:
            for port in range(first, first + count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                held.append(s)
            return first
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free range of %d TCP ports" % count)


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out after %.1f s waiting for %s" % (seconds, what))


class Home:
    """A private home: HOME and the XDG folders, and the session settings."""

    def __init__(self, root, name, udp, tcp):
        self.path = os.path.join(root, name)
        self.env = dict(os.environ)
        for variable, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                              ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp"),
                              ("XDG_DOCUMENTS_DIR", "documents")):
            self.env[variable] = os.path.join(self.path, sub)
            os.makedirs(self.env[variable], mode=0o700, exist_ok=True)
        self.settings(udp, tcp)

    def settings(self, udp, tcp, extra=""):
        folder = os.path.join(self.env["XDG_DATA_HOME"], "Voxenta")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.xml"), "w") as config:
            config.write('<?xml version="1.0"?>\n<config>\n'
                         '\t<int name="multiplayerServerPort" value="%d" />\n'
                         '\t<int name="multiplayerTCPBasePort" value="%d" />\n'
                         '\t<string name="multiplayerBindAddress" value="127.0.0.1" />\n'
                         '\t<string name="multiplayerDiscoveryAddress" value="127.0.0.1" />\n'
                         '\t<int name="multiplayerClientTCPFirstPort" value="0" />\n'
                         '\t<int name="multiplayerClientTCPLastPort" value="0" />\n'
                         '%s</config>\n' % (udp, tcp, extra))


    def library(self, name, project):
        """The user's project library lists project under name."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "Voxenta")
        entry = {"name": name, "path": project, "displayPath": "", "type": "dense", "notes": "", "thumbnail": ""}
        with open(os.path.join(folder, "VoxentaProjectsLibrary.json"), "w") as index:
            json.dump({"Folders": [], "SyncedFolders": [], "Projects": {name: entry}, "Version": "1.2"}, index)


class Lines:
    """The standard output of a process as a queue of lines."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def next(self, seconds):
        try:
            return self.queue.get(timeout=seconds)
        except queue.Empty:
            raise AssertionError("no output line within %.1f s" % seconds)


class ServerDidNotStart(Exception):
    """The server ended before it printed its ports (one taken meanwhile by
    another process: free ports are only free when they are looked up)."""


class Server:
    def __init__(self, home, clock_rate=None):
        env = dict(home.env)
        if clock_rate:
            env["VOXENTA_SERVER_CLOCK_RATE"] = str(clock_rate)
        self.process = subprocess.Popen([HOST, "serve"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stdout)
        self.errors = Lines(self.process.stderr)
        # Its three lines come in one write; a server that ended has no more.
        started = []
        try:
            while len(started) < 3 and None not in started:
                started.append(self.lines.next(15))
        except AssertionError as timeout:
            # What it did say, for the report.
            errors = []
            while not self.errors.queue.empty():
                errors.append(self.errors.queue.get_nowait())
            self.stop()
            raise AssertionError("%s after %r; errors: %r" % (timeout, started, errors[-20:])) from None
        if None in started:
            self.process.wait(timeout=10)
            errors = []
            while True:
                line = self.errors.next(5)
                if line is None:
                    break
                errors.append(line)
            self.stop()
            raise ServerDidNotStart("the server ended (%s) after %r: %s"
                                    % (self.process.returncode, started, "\n".join(errors[-20:])))
        self.name = started[0]
        self.udp = int(started[1].split()[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class App:
    """One off-screen application in the session (voxenta_convert join)."""

    def __init__(self, home, wait=True):
        self.home = home
        self.process = subprocess.Popen([HOST, "join"], env=home.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.process.stdout)
        # Read on all the time: a full pipe would stall the application's frames.
        self.errors = Lines(self.process.stderr)
        self.events = []
        self.slot = None
        if wait:
            self.joined()

    def joined(self):
        """Waits for the join line; the user's slot."""
        first = self.lines.next(15)
        if first is None or not first.startswith("joined "):
            self.process.wait(timeout=5)
            raise AssertionError("the application did not join: %r %s" % (first, self.error_text()))
        self.slot = int(first.split()[-1])
        return self.slot

    def ask(self, command, seconds=10):
        """The answer line of a command; event lines on the way are kept."""
        verb = command.split()[0]
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + seconds
        while True:
            line = self.lines.next(max(0.1, deadline - time.monotonic()))
            if line is None:
                raise AssertionError("the application ended during %r" % command)
            if line.startswith(verb):
                return line
            self.events.append(line)

    def error_text(self):
        lines = []
        while not self.errors.queue.empty():
            line = self.errors.queue.get()
            if line is not None:
                lines.append(line)
        return "\n".join(lines[-40:])

    def state(self):
        return json.loads(self.ask("state")[len("state "):])

    def picture(self, path, size=128):
        from PIL import Image
        answer = self.ask("picture %s %d" % (path, size), 40)
        assert answer == "picture " + path, answer
        return np.asarray(Image.open(path).convert("RGB")).astype(np.int32)

    def until(self, condition, seconds, what):
        """The state once condition(state) holds."""
        found = {}

        def check():
            state = self.state()
            if condition(state):
                found["state"] = state
                return True
            return False
        wait_for(check, seconds, what)
        return found["state"]

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.close_streams()

    def close_streams(self):
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def quit(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.close_streams()


def stent_project(root):
    """The stent CT that python3-imageio ships, halved in each direction, as a
    project converted by the host; the folder holding it."""
    import imageio
    import tifffile
    volume = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources/images/stent.npz"))["arr_0"]
    source = os.path.join(root, "stent.tif")
    tifffile.imwrite(source, volume[::2, ::2, ::2].clip(0, 2000).astype(np.uint16))
    subprocess.run([HOST, "convert", source, os.path.join(root, "projects"), "--name", "stent"], check=True,
                   capture_output=True, timeout=60)
    return os.path.join(root, "projects", "stent")


def copy_project(folder, destination):
    """A copy of a project folder for another user: each application holds
    its own project store open."""
    shutil.copytree(folder, destination)
    return os.path.join(destination, os.path.basename(folder) + ".vxg")


def session_root():
    home = tempfile.mkdtemp(prefix="session-e2e-")
    atexit.register(shutil.rmtree, home, True)
    return home
