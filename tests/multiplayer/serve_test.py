#!/usr/bin/python3
"""The examples host's serve, tried as a new user would: ports chosen in the
user's settings, the host started as the README says, a client emulator's
discovery and keep-alive answered, and after SIGTERM the host ends with
status 0 and none of its ports is left listening (ss -lun, ss -ltn).

Usage: serve_test.py HOST ORACLES_DIR
"""
import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HOST, ORACLES = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
sys.path.insert(0, ORACLES)
import session_client  # noqa: E402

HOME = tempfile.mkdtemp(prefix="serve-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)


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


def listening(flags, port):
    out = subprocess.run(["ss", "-H", flags], capture_output=True, text=True, timeout=10).stdout
    return any(re.search(r"[:.]%d\s" % port, line + " ") for line in out.splitlines())


class ServeTest(unittest.TestCase):
    def test_serve_prints_its_ports_answers_and_closes_them_on_sigterm(self):
        settings = os.path.join(os.environ["XDG_DATA_HOME"], "Voxenta")
        os.makedirs(settings, exist_ok=True)
        for attempt in range(3):
            udp = free_udp_port()
            tcp = free_tcp_range(32)
            with open(os.path.join(settings, "config.xml"), "w") as config:
                config.write('<?xml version="1.0"?>\n<config>\n'
                             '\t<int name="multiplayerServerPort" value="%d" />\n'
                             '\t<int name="multiplayerTCPBasePort" value="%d" />\n'
                             '\t<string name="multiplayerBindAddress" value="127.0.0.1" />\n'
                             '</config>\n' % (udp, tcp))
            host = subprocess.Popen([HOST, "serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            lines = [host.stdout.readline() for _ in range(3)]
            # Tests beside this one may take a probed port before the host binds it.
            if attempt == 2 or not lines[0].startswith("bind failed"):
                break
            host.communicate(timeout=15)
        try:
            self.assertTrue(lines[0].startswith("server "), lines)
            self.assertEqual(lines[1].strip(), "udp %d" % udp)
            self.assertEqual(lines[2].split(), ["tcp"] + [str(tcp + s) for s in range(32)])
            self.assertTrue(listening("-lun", udp))
            self.assertTrue(listening("-ltn", tcp) and listening("-ltn", tcp + 31))

            client = session_client.Client(udp, [tcp + s for s in range(32)])
            client.send(session_client.DISCOVERY, sequence=0)
            client.join()
            self.assertEqual(len([h for h, _ in client.others if h[4] == session_client.DISCOVERY_REPLY]), 1)
            self.assertEqual(client.slot, 1)
            self.assertTrue(client.keepalive_replies)

            host.send_signal(signal.SIGTERM)
            out, err = host.communicate(timeout=15)
            self.assertEqual(host.returncode, 0, err)
            self.assertIn("stopped", out)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        self.assertFalse(listening("-lun", udp))
        for port in range(tcp, tcp + 32):
            self.assertFalse(listening("-ltn", port), port)

    def test_serve_with_a_port_taken_fails_with_a_message(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 0))
            udp = taken.getsockname()[1]
            settings = os.path.join(os.environ["XDG_DATA_HOME"], "Voxenta")
            os.makedirs(settings, exist_ok=True)
            with open(os.path.join(settings, "config.xml"), "w") as config:
                config.write('<?xml version="1.0"?>\n<config>\n'
                             '\t<int name="multiplayerServerPort" value="%d" />\n'
                             '\t<int name="multiplayerTCPBasePort" value="0" />\n'
                             '\t<string name="multiplayerBindAddress" value="127.0.0.1" />\n'
                             '</config>\n' % udp)
            run = subprocess.run([HOST, "serve"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("did not start", run.stderr)


if __name__ == "__main__":
    unittest.main()
