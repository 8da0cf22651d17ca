#!/usr/bin/python3
"""The examples host's cloud command against the loopback log-in and cloud
stand-ins (tests/oracles/login_server.py, cloud_server.py): the password
comes from standard input, the machines are listed, one is started, stopped
and given a script, and a command line it does not know gets the usage.

    cloud_test.py VOXENTA_CONVERT
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

CONVERT = None
HERE = os.path.dirname(os.path.abspath(__file__))
ORACLES = os.path.join(HERE, "..", "oracles")
DEFAULTS = os.path.join(HERE, "..", "..", "data", "DefaultVarConfig.xml")


def setting(text, name, value):
    pattern = '<string name="%s" value="[^"]*" />' % name
    assert re.search(pattern, text), name
    return re.sub(pattern, '<string name="%s" value="%s" />' % (name, value), text)


class Cloud(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="cloud-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
            self.env[name] = os.path.join(self.home, sub)
            os.makedirs(self.env[name], mode=0o700, exist_ok=True)
        self.log = os.path.join(self.home, "cloud.log")
        urls = []
        for args in (["login_server.py", "--role", "arn:aws:iam::7:user-7"],
                     ["cloud_server.py", "--log", self.log, "--cred", "AKID-1:cloudsecret-1:session-1"]):
            server = subprocess.Popen(["/usr/bin/python3", os.path.join(ORACLES, args[0])] + args[1:],
                                      stdout=subprocess.PIPE, text=True)
            self.addCleanup(server.stdout.close)
            self.addCleanup(server.wait)
            self.addCleanup(server.kill)
            urls.append("http://127.0.0.1:%d" % int(server.stdout.readline()))
        with open(DEFAULTS) as f:
            config = f.read()
        config = setting(config, "loginServerAddress", urls[0])
        config = setting(config, "ec2Endpoint", urls[1])
        config = setting(config, "ssmEndpoint", urls[1])
        config = setting(config, "s3Endpoint", urls[1])
        folder = os.path.join(self.env["XDG_DATA_HOME"], "Voxenta")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.xml"), "w") as f:
            f.write(config)

    def run_convert(self, *args):
        return subprocess.run([CONVERT, *args], input="pw\n", capture_output=True, text=True, timeout=60,
                              env=self.env)

    def test_list_start_stop_and_run(self):
        done = self.run_convert("cloud", "ada@lab.org", "list")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "instance i-00000 running")
        self.assertEqual(lines[-1], "instances 6")
        self.assertEqual(self.run_convert("cloud", "ada@lab.org", "start", "i-00001").stdout, "accepted\n")
        stopped = self.run_convert("cloud", "ada@lab.org", "stop", "i-bad")
        self.assertEqual((stopped.returncode, stopped.stdout), (1, "refused\n"))
        self.assertIn("EC2 error stopping instance i-bad", stopped.stderr)
        script = os.path.join(self.home, "job.ps1")
        with open(script, "w") as f:
            f.write("Get-Date\nWrite-Output done\n")
        ran = self.run_convert("cloud", "ada@lab.org", "run", "i-00001", script, "C:\\work")
        self.assertEqual(ran.stdout, "accepted\n", ran.stderr)
        with open(self.log) as f:
            requests = [json.loads(line) for line in f]
        self.assertEqual(len(requests), 4)
        self.assertTrue(all(request["signed"] for request in requests))
        self.assertEqual(requests[0]["params"]["Filter.1.Value.1"], ["user-7"])
        self.assertEqual(requests[3]["json"]["Parameters"],
                         {"commands": ["Get-Date\nWrite-Output done\n"], "workingDirectory": ["C:\\work"]})

    def test_files_put_get_and_delete(self):
        source, target = os.path.join(self.home, "up.bin"), os.path.join(self.home, "down.bin")
        with open(source, "wb") as f:
            f.write(bytes(range(256)) * 3)
        for args, out in ((["put", source, "dir/up.bin"], "done\n"),
                          (["files"], "file dir/up.bin 768\nfiles 1\n"),
                          (["get", "dir/up.bin", target], "done\n"),
                          (["delete", "dir/up.bin"], "done\n"),
                          (["files"], "files 0\n")):
            done = self.run_convert("cloud", "ada@lab.org", *args)
            self.assertEqual((done.returncode, done.stdout), (0, out), done.stderr)
        with open(source, "rb") as a, open(target, "rb") as b:
            self.assertEqual(a.read(), b.read())
        missing = self.run_convert("cloud", "ada@lab.org", "delete", "nothing.bin")
        self.assertEqual((missing.returncode, missing.stdout), (1, "failed\n"))
        self.assertIn("S3 error deleting nothing.bin", missing.stderr)

    def test_unknown_command_lines_get_the_usage(self):
        for args in (["cloud", "ada@lab.org"], ["cloud", "ada@lab.org", "reboot", "i-1"],
                     ["cloud", "ada@lab.org", "start"], ["cloud", "ada@lab.org", "run", "i-1"],
                     ["cloud", "ada@lab.org", "put", "x"]):
            done = self.run_convert(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn("usage:", done.stderr)


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    unittest.main()
