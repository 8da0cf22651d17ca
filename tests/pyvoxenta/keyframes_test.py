#!/usr/bin/python3
"""The key-frame timeline from a Python host: the start-up intro's flight
plays and loops in the application's frames, and a host sets the time,
jumps it and shows the rotation pivot.

Run by CTest with the build's python folder on PYTHONPATH, VX_DATA_ARCHIVE
naming data.qx and VX_XVFB_DISPLAY_FILE the virtual X server's display file.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import Application, vx  # noqa: E402


class KeyFramesFromPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Application()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def test_the_intro_plays_in_the_frames_and_the_host_moves_the_time(self):
        keys = self.session.core.GetKeyFrameManager()
        app = self.session.app
        self.assertEqual(keys.GetTotalTime(), 10000)
        keys.SetAreKeyFramesActive(True)
        keys.SetPlayIntroSequence(True)
        self.assertEqual(keys.GetEndTime(), 19000)  # the last intro camera
        self.assertEqual(keys.GetKeyFrameTime(0), (0, 0))
        app.Update(0.25)
        self.assertEqual(keys.GetTime(), 250)
        keys.SetTime(18990, False)
        app.Update(0.02)  # past the end: the flight starts again
        self.assertEqual(keys.GetTime(), 0)

        keys.SetPlayIntroSequence(False)
        self.assertEqual(keys.GetEndTime(), 0)  # no user key frames
        keys.SetTime(-1, True)
        self.assertEqual(keys.GetTime(), 0)
        keys.SetTime(1234, False)
        keys.SetPlayKeyFrameSequence(False)
        self.assertEqual(keys.GetTime(), 1200)
        keys.JumpTimeToKeyFrame(1, False)  # no key frame before it
        self.assertEqual(keys.GetTime(), 1200)
        self.assertEqual(keys.GetKeyFrameTime(5), (-1, -1))
        keys.SetShowRotationHandle(True)
        self.assertTrue(keys.GetShowRotationHandle())
        self.assertEqual(keys.GetRotationDirection(), (0.0, 0.0, 0.0))  # no project
        keys.SetShowRotationHandle(False)
        keys.SetAreKeyFramesActive(False)
        self.session.frames(2)


if __name__ == "__main__":
    unittest.main()
