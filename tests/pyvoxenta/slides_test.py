#!/usr/bin/python3
"""The room screen's slide show from a Python script: the active folder's
pictures stepped through on the screen of a running application, a file of
another kind clearing it, and a card file launched from the library.

Run by CTest with the build's python folder on PYTHONPATH, on the virtual X
server.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, Application, vx  # noqa: E402
from PIL import Image  # noqa: E402

ROOT = os.path.join(HOME, "data", "Voxenta")
PICTURE = 1


class Slides(unittest.TestCase):
    def test_step_clear_and_launch(self):
        application = Application()
        core = application.core
        library = core.GetSupplementalLibrary()
        deck = os.path.join(ROOT, "supplemental", "deck")
        os.makedirs(deck, exist_ok=True)
        for name, size in (("a.png", (300, 100)), ("b.png", (100, 100))):
            Image.new("RGB", size, (200, 10, 10)).save(os.path.join(deck, name))
        with open(os.path.join(ROOT, "supplemental", "notes.txt"), "w") as f:
            f.write("not a picture")
        # A card file that ends early: launching it resets the menus only.
        with open(os.path.join(ROOT, "supplemental", "cut.vxc"), "wb") as f:
            f.write(b"\x00\x01")
        os.remove(os.path.join(ROOT, "supplementalLibrary.json"))
        library.ReloadLibrary()
        library.SetActiveFilesList("deck")
        files = core.GetSupplementalFileManager()
        application.frames(1)
        order = [os.path.basename(p) for p in library.GetActiveFilesList()]
        self.assertEqual(sorted(order), ["a.png", "b.png"])
        self.assertEqual(files.GetSlideIndex(), 2)  # the new folder starts blank

        files.SetSlideIndex(3)  # past the end: the first
        self.assertEqual(files.GetSlideIndex(), 0)
        self.assertEqual(files.GetDisplayImageName(), order[0])
        self.assertEqual(core.GetRoom().GetDisplayState(), PICTURE)
        files.SetDisplayImage("supplemental/notes.txt")
        self.assertEqual(files.GetDisplayImageName(), "")
        self.assertNotEqual(core.GetRoom().GetDisplayState(), PICTURE)
        files.SetDisplayImage("../../outside.png")  # refused, nothing changes
        files.SetSlideIndex(-1)
        self.assertEqual(files.GetSlideIndex(), 2)

        files.LaunchVXC("supplemental/cut.vxc")
        application.frames(2)
        self.assertIsNone(core.GetProject())


if __name__ == "__main__":
    unittest.main()
