#!/usr/bin/python3
"""The usage log and the version check from a Python script, against the
loopback stand-in tests/oracles/usage_server.py.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, vx  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles", "usage_server.py")


class ReportsTest(unittest.TestCase):
    def setUp(self):
        self.log = os.path.join(HOME, "usage-%s.log" % self.id().split(".")[-1])
        self.server = subprocess.Popen(["/usr/bin/python3", SERVER, self.log, "--version", "text:1300"],
                                       stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline())
        vx.ConfigManager.SetVariable("usageServerAddress", "http://127.0.0.1:%d" % port)

    def tearDown(self):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_update_available_and_usage_log(self):
        checker = vx.VersionChecker("1234", "acct-py")
        deadline = time.time() + 15
        while checker.IsUpdateAvailable() != vx.VersionChecker.UpdateAvailable and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(checker.IsUpdateAvailable(), vx.VersionChecker.UpdateAvailable)
        self.assertEqual(checker.GetUpdateInstallerName(), "setup.exe")
        self.assertEqual(self.requests()[0]["path"], "/serverApp/latestVersion/?license=acct-py&version=1234")

        reporter = vx.UsageReporter("local", "acct-py")
        self.assertEqual(reporter.GetBuildNumber(), -1)
        reporter.LogEvent("script")
        reporter.Update(31.0)
        path = vx.UsageReporter.GetLogPath()
        deadline = time.time() + 15
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
