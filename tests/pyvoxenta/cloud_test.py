#!/usr/bin/python3
"""The user's cloud machines from a Python script: log in at the loopback
log-in stand-in, then list, start and stop the machines and run a command
through the loopback cloud stand-in tests/oracles/cloud_server.py, which
checks every request's signature.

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

ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")


def start(script, *args):
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ORACLES, script)] + list(args),
                              stdout=subprocess.PIPE, text=True)
    return server, "http://127.0.0.1:%d" % int(server.stdout.readline())


class CloudTest(unittest.TestCase):
    def setUp(self):
        self.log = os.path.join(HOME, "cloud.log")
        self.login, login_url = start("login_server.py", "--role", "arn:aws:iam::7:user-7")
        self.cloud, cloud_url = start("cloud_server.py", "--log", self.log,
                                      "--cred", "AKID-1:cloudsecret-1:session-1")
        vx.ConfigManager.SetVariable("loginServerAddress", login_url)
        vx.ConfigManager.SetVariable("ec2Endpoint", cloud_url)
        vx.ConfigManager.SetVariable("ssmEndpoint", cloud_url)
        vx.ConfigManager.SetVariable("s3Endpoint", cloud_url)

    def tearDown(self):
        for server in (self.login, self.cloud):
            server.terminate()
            server.wait()
            server.stdout.close()

    def test_list_start_stop_and_run(self):
        auth = vx.UserAuthenticator()
        fields = vx.LoginFields()
        fields.email, fields.password = "ada@lab.org", "pw"
        self.assertEqual(auth.LogIn(fields), vx.UserAuthenticator.kLoggedIn)
        ec2, ssm = vx.EC2Handler(auth), vx.SSMHandler(auth)
        ec2.SetCredentials()
        ssm.SetCredentials()
        self.assertEqual(ec2.GetUserId(), "user-7")
        machines = [(m.instanceID, m.instanceState) for m in ec2.DescribeInstances()]
        self.assertEqual(machines[:2], [("i-00000", "running"), ("i-00001", "stopped")])
        self.assertEqual(len(machines), 6)
        self.assertTrue(ec2.StartInstance("i-00001"))
        self.assertFalse(ec2.StopInstance("i-bad"))
        self.assertTrue(ssm.SendPowerShellCommand("i-00001", "Get-Date", "C:\\work"))
        with open(self.log) as f:
            requests = [json.loads(line) for line in f]
        self.assertEqual(len(requests), 4)
        self.assertTrue(all(request["signed"] for request in requests))

    def test_store_list_fetch_and_delete_a_file(self):
        auth = vx.UserAuthenticator()
        fields = vx.LoginFields()
        fields.email, fields.password = "ada@lab.org", "pw"
        self.assertEqual(auth.LogIn(fields), vx.UserAuthenticator.kLoggedIn)
        s3 = vx.S3Handler(auth)
        s3.SetCredentials()
        source, target = os.path.join(HOME, "up.bin"), os.path.join(HOME, "down.bin")
        with open(source, "wb") as f:
            f.write(bytes(range(256)) * 10)

        def run():
            s3.Update()
            for _ in range(2000):
                if not s3.GetIsInProgress():
                    return
                time.sleep(0.005)
                s3.Update()

        s3.AddUploadTask(source, "dir/up.bin")
        run()
        self.assertEqual(dict(s3.ListFiles()), {"dir/up.bin": 2560})
        s3.AddDownloadTask("dir/up.bin", target)
        run()
        with open(source, "rb") as a, open(target, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(s3.DeleteS3File("dir/up.bin"))
        self.assertEqual(dict(s3.ListFiles()), {})
        s3.ClearCredentials()


if __name__ == "__main__":
    unittest.main()
