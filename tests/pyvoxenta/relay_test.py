#!/usr/bin/python3
"""The room relay from a Python script: rooms of this build, a private room
by its access code, a fresh access code and scheduling, against the loopback
stand-in tests/oracles/room_relay.py.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, vx  # noqa: E402

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles", "room_relay.py")


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.log = os.path.join(HOME, "relay-%s.log" % self.id().split(".")[-1])
        self.relay = subprocess.Popen(["/usr/bin/python3", RELAY, "", "--log", self.log], stdout=subprocess.PIPE,
                                      text=True)
        port = int(self.relay.stdout.readline())
        vx.ConfigManager.SetVariable("relayBaseAddress", "http://127.0.0.1:%d" % port)

    def tearDown(self):
        self.relay.terminate()
        self.relay.wait()
        self.relay.stdout.close()

    def paths(self):
        with open(self.log) as f:
            return [json.loads(line)["path"] for line in f]

    def test_rooms_codes_and_scheduling(self):
        rooms = vx.ServerSecretaryRelay.GetServerInfos()
        self.assertEqual([room.name for room in rooms], ["room-a", "room-b"])
        self.assertEqual(rooms[0].address >> 24, 10)
        self.assertEqual(vx.ServerSecretaryRelay.FindPrivateRoom("nosuch1").name, "DNE")
        relay = vx.ServerSecretaryRelay()
        relay.SetLicenseID("acct-py")
        code = relay.GetAccessCode()
        self.assertRegex(code, r"^[0-9a-z]{6}$")
        room = vx.PrivateRoomInfo()
        room.year, room.month, room.day, room.hour, room.minute = 2025, 3, 4, 15, 30
        room.duration = 1.5
        room.accessCode = code
        self.assertTrue(relay.SchedulePrivateInstance(room))
        self.assertEqual([r.accessCode for r in relay.GetPrivateRooms()], ["abc123", "zz9"])
        self.assertTrue(vx.ServerSecretaryRelay.DeleteScheduledRoom("room-1"))
        self.assertFalse(vx.ServerSecretaryRelay.checkValidRoomHash("lower"))
        self.assertIn("/serverApp/schedulePrivateInstance/2025/3/4/15/30/%s/acct-py/2/" % code,
                      "".join(self.paths()))


if __name__ == "__main__":
    unittest.main()
