#!/usr/bin/python3
"""The supplemental library from a Python script: a picture added within
the long side (read back with PIL), the slide show's folder, and a folder
exported as a slide-show archive (read with zipfile) and imported again.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import atexit
import json
import os
import shutil
import sys
import tempfile
import unittest
import zipfile

HOME = tempfile.mkdtemp(prefix="pyvoxenta-supplemental-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

from PIL import Image  # noqa: E402
import _pyvoxenta as vx  # noqa: E402

ROOT = os.path.join(HOME, "data", "Voxenta")


class Supplemental(unittest.TestCase):
    def test_add_pick_export_and_import(self):
        source = os.path.join(HOME, "wide.png")
        Image.new("RGB", (2160, 100), (200, 10, 10)).save(source)
        card = os.path.join(HOME, "view.vxc")
        with open(card, "wb") as f:
            f.write(b"\x00card bytes")
        # The user's settings first, as a session loads them: the library
        # writes its active folder among them.
        vx.ConfigManager.LoadConfig()
        library = vx.SupplementalLibrary()
        library.ReloadLibrary()
        self.assertTrue(library.AddFolder(os.path.join(ROOT, "supplemental", "deck")))
        picture = library.AddFile(source, "deck_")
        self.assertEqual(picture, "supplemental/deck_wide.png")
        with Image.open(os.path.join(ROOT, picture)) as stored:
            self.assertEqual(stored.size, (1080, 50))
        self.assertTrue(library.RenameFile(picture, "supplemental/deck/wide.png"))
        self.assertEqual(library.AddFile(card, ""), "supplemental/view.vxc")
        self.assertEqual(library.GetFiles(), {vx.SupplementalLibrary.kPng: ["supplemental/deck/wide.png"],
                                              vx.SupplementalLibrary.kCard: ["supplemental/view.vxc"]})
        self.assertEqual(vx.SupplementalLibrary.GetFileFormat("a.PNG"), 1)
        self.assertTrue(library.HasFile("wide.PNG"))
        self.assertEqual(library.GetPath("wide.PNG"), "supplemental/deck/wide.png")

        library.SetActiveFilesList("deck")
        self.assertEqual(list(library.GetActiveFilesList()), ["supplemental/deck/wide.png"])
        self.assertEqual(library.GetActivePath(), "deck")
        self.assertTrue(library.GetIsActiveDirectoryDirty())
        library.SetIsActiveDirectoryDirty(False)
        self.assertFalse(library.GetIsActiveDirectoryDirty())

        destination = os.path.join(HOME, "Deck")
        self.assertTrue(library.ExportSlideShow("supplemental/deck", destination))
        with zipfile.ZipFile(destination + ".vxSlides") as archive:
            self.assertEqual(archive.namelist(), ["wide.png", "indices.json"])
            self.assertEqual(json.loads(archive.read("indices.json")), [{"index": 1, "path": "wide.png"}])  # its position, kept by the rename
        imported = list(library.ImportSlideShow(destination + ".vxSlides"))
        self.assertEqual(imported, ["supplemental/Deck", "supplemental/Deck/wide.png"])
        positions = library.GetIndexMap()
        self.assertEqual(positions["supplemental/Deck"], 2)
        self.assertEqual(list(library.ImportSlideShow(os.path.join(HOME, "missing.vxSlides"))), [])


if __name__ == "__main__":
    unittest.main()
