#!/usr/bin/python3
"""Playing presentations from Python: the application's presentation manager
plays a library presentation the oracle wrote (tests/oracles/presentation.py)
by name, from an item and by path, while a script steps the frames.

Run by CTest with the build's python folder on PYTHONPATH, VX_DATA_ARCHIVE
naming data.qx and VX_XVFB_DISPLAY_FILE the virtual X server's display file.
"""
import atexit
import os
import shutil
import sys
import tempfile
import unittest

HOME = tempfile.mkdtemp(prefix="pyvoxenta-present-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles"))
import presentation as oracle  # noqa: E402
import _pyvoxenta as vx  # noqa: E402


class Playing(unittest.TestCase):
    def test_by_name_from_an_item_and_by_path(self):
        with open(os.environ["VX_XVFB_DISPLAY_FILE"]) as f:
            os.environ["DISPLAY"] = ":" + f.read().strip()
        session = os.path.join(HOME, "session")
        os.makedirs(session)
        os.symlink(os.environ["VX_DATA_ARCHIVE"], os.path.join(session, "data.qx"))
        os.chdir(session)
        folder = os.path.join(HOME, "data", "Voxenta", "presentation")
        os.makedirs(folder)
        record = oracle.build({"version": 3, "title": "Tour", "order": [0, 0, 0],
                               "narrations": [{"name": n, "seconds": 5} for n in ("A", "B", "C")]})
        with open(os.path.join(folder, "Tour.vxp"), "wb") as f:
            f.write(oracle.pack(record))
        driver = vx.ExecutionDriver()
        self.assertEqual(driver.Initialize(False), 0)
        try:
            core = driver.GetApp().GetCore()
            core.GetPresentationLibrary().ReloadLibrary()
            manager = core.GetPresentationManager()
            self.assertTrue(manager.PlayPresentation("Tour", 1))
            self.assertEqual(manager.GetState(), vx.PresentationManager.Playing)
            self.assertEqual((manager.GetPresentationIndex(), manager.GetCurrentPresentationNumberOfItems()), (1, 3))
            self.assertEqual(manager.GetCurrentPlayingPresentationDuration(), 15)
            self.assertAlmostEqual(manager.GetElapsedPresentationTime("C"), 10.0)
            seen = []
            for _ in range(20):
                if manager.GetState() != vx.PresentationManager.Playing:
                    break
                seen.append(manager.GetPresentationIndex())
                driver.Update()
            self.assertEqual(manager.GetState(), vx.PresentationManager.Idle)
            self.assertEqual(sorted(set(seen)), [1, 2])
            self.assertFalse(manager.PlayPresentation("../presentation/Tour"))
            self.assertTrue(manager.PlayPresentationFile(os.path.join(folder, "Tour.vxp")))
            self.assertEqual(manager.GetCurrentPresentationFilePath(), os.path.join(folder, "Tour.vxp"))
            manager.StopPlaying()
            self.assertEqual(vx.PresentationManager.FormatElapsedTime(65.4), "00:01:05")
        finally:
            driver.Terminate()


if __name__ == "__main__":
    unittest.main()
