#!/usr/bin/python3
"""The controller tutorial from a Python host: the application loads the
shipped steps at start-up, the script starts it, and the application's frames
(with the script's frame time) take it from step to step.

Run by CTest with the build's python folder on PYTHONPATH, VX_DATA_ARCHIVE
naming data.qx and VX_XVFB_DISPLAY_FILE the virtual X server's display file.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import Application, vx  # noqa: E402


class TutorialFromPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Application()

    @classmethod
    def tearDownClass(cls):
        vx.Tutorial.GetInstance().Stop()
        cls.session.stop()

    def test_a_host_starts_the_tutorial_and_frames_advance_it(self):
        tutorial = vx.Tutorial.GetInstance()
        app = self.session.app
        self.assertFalse(tutorial.IsRunning())  # nothing starts it on its own
        self.assertFalse(tutorial.GetStepVariable("TriggerButton"))
        tutorial.Start()
        self.assertTrue(tutorial.IsRunning())
        self.assertEqual(tutorial.GetCurrentStep(), 0)
        app.Update(0.5)
        self.assertEqual(tutorial.GetCurrentStep(), 0)
        self.assertEqual(tutorial.GetStepTime(), 500)
        tutorial.OnEvent("TeleportPress")  # not the welcome's event
        self.assertEqual(tutorial.GetCurrentStep(), 0)
        app.Update(60.0)  # past the welcome's time: the trigger's hint
        self.assertEqual(tutorial.GetCurrentStep(), 1)
        self.assertTrue(tutorial.GetStepVariable("TriggerButton"))
        self.assertTrue(tutorial.GetStepVariable("NoObjectMover"))
        self.assertFalse(tutorial.GetStepVariable("MenuButton"))
        tutorial.Start()
        self.assertEqual(tutorial.GetCurrentStep(), 0)
        self.assertEqual(tutorial.GetStepTime(), 0)
        tutorial.Stop()
        self.assertFalse(tutorial.IsRunning())
        self.assertFalse(tutorial.GetStepVariable("TriggerButton"))
        self.session.frames(2)


if __name__ == "__main__":
    unittest.main()
