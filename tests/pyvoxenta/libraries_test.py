#!/usr/bin/python3
"""The presentation, script, teleprompter and shader-setting libraries from
Python: lists and record files checked with struct, a presentation preview
set and read back, and a look taken from one project into another.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import atexit
import os
import shutil
import struct
import tempfile
import unittest

HOME = tempfile.mkdtemp(prefix="pyvoxenta-libraries-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

import _pyvoxenta as vx  # noqa: E402

DATA = os.path.join(HOME, "data", "Voxenta")


def texts(data, at, count):
    out = []
    for _ in range(count):
        n, = struct.unpack_from("<i", data, at)
        out.append(data[at + 4:at + 4 + n].decode())
        at += 4 + n
    return out, at


class Scripts(unittest.TestCase):
    def test_python_scripts_keep_the_users_order(self):
        library = vx.PythonScriptLibrary()
        self.assertTrue(library.ReloadLibrary())
        self.assertTrue(library.AddScript("s", "p"))
        self.assertTrue(library.AddScript("t", "/home/u/t.py"))
        self.assertFalse(library.AddScript("../x", "p"))
        self.assertTrue(library.DecreasePosition("t"))
        self.assertEqual(list(library.GetScriptNames()), ["t", "s"])
        with open(os.path.join(DATA, "pythonScripts", "PythonScriptRecords.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<i", data)[0], 2)
        self.assertEqual(texts(data, 4, 4), (["t", "/home/u/t.py", "s", "p"], len(data)))

    def test_teleprompter_texts_and_names(self):
        library = vx.TeleprompterScriptLibrary()
        library.ReloadLibrary()
        self.assertTrue(library.CreateScript("Größe", "Guten Tag"))
        self.assertFalse(library.CreateScript("Größe", "other"))
        self.assertEqual(library.GetScript("Größe"), "Guten Tag")
        self.assertTrue(library.RenameScript("Größe", "Hello"))
        self.assertEqual(list(library.GetScriptNames()), ["Hello"])
        with open(os.path.join(DATA, "scripts", "Hello.txt"), "rb") as f:
            self.assertEqual(f.read(), struct.pack("<i", 9) + b"Guten Tag")
        self.assertTrue(library.GetIsDirty())
        library.SetIsDirty(False)
        self.assertFalse(library.GetIsDirty())


class ShaderSettings(unittest.TestCase):
    def test_a_look_from_one_project_into_another(self):
        folder = tempfile.mkdtemp(dir=HOME)
        source, target = vx.CreateProject(folder, "source"), vx.CreateProject(folder, "target")
        library = vx.ShaderSettingLibrary()
        self.assertTrue(library.ReloadLibrary())
        self.assertTrue(library.AddShaderSetting("look", source))
        self.assertTrue(library.LoadShaderSetting("look", target))
        self.assertFalse(library.LoadShaderSetting("missing", target))
        self.assertEqual(list(library.GetShaderSettingNames()), ["look"])
        self.assertEqual(vx.k_shaderSettingLibraryVersion, 2)
        with open(os.path.join(DATA, "shaderSettings", "ShaderSettingRecords.bin"), "rb") as f:
            data = f.read()
        # One record: version 2, "look", no renderer, palette 0, no renders, no colour switch.
        self.assertEqual(data, struct.pack("<iIi4sii", 1, 2, 4, b"look", 0, 0) + struct.pack("<ii", 0, 0))
        source.Close()
        target.Close()


class Presentations(unittest.TestCase):
    def test_a_preview_set_and_read_back(self):
        library = vx.PresentationLibrary()
        library.ReloadLibrary()
        path = library.CreatePresentationFile("Tour", "Ann", "", 0, vx.NarrationProjectVector(),
                                              vx.SupplementaryFileVector(), vx.IntVector(),
                                              vx.PresentationNarrationVector(), vx.LearningModuleVector())
        self.assertEqual(path, os.path.join(DATA, "presentation", "Tour.vxp"))
        self.assertTrue(library.HasFile("Tour.vxp"))
        self.assertEqual(library.GetPresentationFile("Tour").header.author, "Ann")
        picture = vx.Raster.ConstructEmpty(vx.Raster.RGB8, (2, 2, 1))
        self.assertTrue(library.SetThumbnailImage(path, picture))
        read = library.GetThumbnailImage(path)
        self.assertTrue(read.Valid())
        self.assertEqual(read.GetDataType(), vx.Raster.RGB8)
        self.assertEqual([vx.PresentationLibrary.GetFileFormat(p) for p in ("x.JPG", "x.jpeg", "x.vxc", "x")],
                         [1, 4, 3, 4])
        self.assertTrue(library.RemoveFile(path))
        self.assertEqual(list(library.GetFiles()), [])


if __name__ == "__main__":
    unittest.main()
