#!/usr/bin/python3
"""Joining a shared session from a Python script: servers found on the local
network (here: the loopback stand-in tests/oracles/session_server.py), a
private room's code checked, the tick, leaving.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import vx  # noqa: E402

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles", "session_server.py")


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.server = subprocess.Popen(["/usr/bin/python3", SERVER, "--name", "Lab", "--code", "Room7"],
                                       stdout=subprocess.PIPE, text=True)
        port = int(self.server.stdout.readline())
        vx.ConfigManager.SetVariable("multiplayerServerPort", port)
        vx.ConfigManager.SetVariable("multiplayerDiscoveryAddress", "127.0.0.1")
        vx.ConfigManager.SetVariable("multiplayerClientTCPFirstPort", 0)
        vx.ConfigManager.SetVariable("multiplayerClientTCPLastPort", 0)

    def tearDown(self):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()

    def test_discover_join_and_leave(self):
        client = vx.MultiplayerClient(None)
        client.Init()
        self.assertEqual(client.GetState(), vx.MultiplayerClient.Initialised)
        client.DiscoverLocalServers()
        servers = []
        for _ in range(100):
            time.sleep(0.05)
            client.Update(0.05)
            servers = list(client.GetLocalServerList())
            if servers:
                break
        self.assertEqual([(s.name, s.address) for s in servers], [("Lab", 0x7F000001)])
        client.Connect(servers[0], "room7")
        self.assertEqual(client.GetState(), vx.MultiplayerClient.Initialised)
        client.Connect(servers[0], "Room7")
        self.assertEqual(client.GetState(), vx.MultiplayerClient.Connected)
        self.assertTrue(client.GetIsMuted())
        for _ in range(3):
            client.Update(0.016)
        self.assertEqual(client.GetState(), vx.MultiplayerClient.Connected)
        client.Disconnect()
        client.Deinit()
        self.assertEqual(client.GetState(), vx.MultiplayerClient.Disconnected)
        self.assertFalse(client.HasPacketManagers())


if __name__ == "__main__":
    unittest.main()
