#!/usr/bin/python3
"""Logging in to the back end from a Python script, as a new user would:
over https against the loopback stand-in tests/oracles/login_server.py, its
self-signed certificate trusted through the setting httpCaFile.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, vx  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles", "login_server.py")


class LoginTest(unittest.TestCase):
    def setUp(self):
        cert, key = os.path.join(HOME, "cert.pem"), os.path.join(HOME, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.log = os.path.join(HOME, "login.log")
        self.server = subprocess.Popen(["/usr/bin/python3", SERVER, "--log", self.log, "--cert", cert, "--key", key],
                                       stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline())
        vx.ConfigManager.SetVariable("loginServerAddress", "https://127.0.0.1:%d" % port)
        # Read when the HTTP service starts, which is at the first request.
        vx.ConfigManager.SetVariable("httpCaFile", cert)

    def tearDown(self):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()

    def test_log_in_and_remember(self):
        auth = vx.UserAuthenticator()
        self.assertFalse(auth.IsLoggedIn())
        fields = vx.LoginFields()
        fields.email, fields.password, fields.rememberMe = "ada@lab.org", "ab?cd>e", True
        self.assertEqual(auth.LogIn(fields), vx.UserAuthenticator.kLoggedIn)
        self.assertTrue(auth.IsLoggedIn())
        self.assertEqual((auth.GetEmail(), auth.GetFirstName(), auth.GetAwsTokenID()),
                         ("ada@lab.org", "Ada", "AKID-1"))
        remembered = os.path.join(os.environ["XDG_DATA_HOME"], "Voxenta", "UserAuth.bin")
        self.assertEqual(stat.S_IMODE(os.stat(remembered).st_mode), 0o600)
        # The next start renews the cloud credentials with the remembered token.
        again = vx.UserAuthenticator()
        self.assertEqual(again.GetAwsTokenSecret(), "cloudsecret-2")
        with open(self.log) as f:
            paths = [json.loads(line)["path"] for line in f]
        self.assertEqual(paths, ["/login/YWRhQGxhYi5vcmc6YWI_Y2Q-ZQ==/",
                                 "/loginWithToken/tok-ada@lab.org/role/viewer/"])


if __name__ == "__main__":
    unittest.main()
