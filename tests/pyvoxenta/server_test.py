#!/usr/bin/python3
"""Hosting a shared session from a Python script: the server opens the ports
of the settings, answers the client emulator's discovery and keep-alive,
lists the client, and closes its ports on Stop.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles"))
from session import vx  # noqa: E402
import session_client  # noqa: E402


class ServerTest(unittest.TestCase):
    def test_host_a_session(self):
        vx.ConfigManager.SetVariable("multiplayerServerPort", 0)
        vx.ConfigManager.SetVariable("multiplayerTCPBasePort", 0)
        vx.ConfigManager.SetVariable("multiplayerBindAddress", "127.0.0.1")
        server = vx.MultiplayerServer()
        server.SetAccessCode("code7")
        self.assertTrue(server.Run("from python"))
        self.assertTrue(server.IsRunning())
        udp = server.GetUDPPort()
        tcp = [server.GetTCPPort(slot) for slot in range(32)]
        self.assertNotIn(0, [udp] + tcp)
        client = session_client.Client(udp, tcp)
        client.send(session_client.DISCOVERY, sequence=0)
        client.join()
        replies = [body for header, body in client.others if header[4] == session_client.DISCOVERY_REPLY]
        self.assertEqual(len(replies), 1)
        self.assertIn(b"from python", replies[0])
        self.assertIn(b"code7", replies[0])
        self.assertEqual(client.slot, 1)
        users = server.GetClientInfo()
        self.assertEqual(len(users), 1)
        self.assertEqual(users[0].ip, 0x7F000001)
        self.assertEqual(users[0].port, client.sock.getsockname()[1])
        server.Stop()
        self.assertFalse(server.IsRunning())
        self.assertEqual(server.GetUDPPort(), 0)


if __name__ == "__main__":
    unittest.main()
