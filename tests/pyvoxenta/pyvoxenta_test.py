#!/usr/bin/python3
"""The Python module as a script uses it: the numpy bridge, the placeholders,
the logger module, a TIFF stack converted, opened and drawn, and a command
to the running application over the local socket.

Run by CTest with the build's python folder on PYTHONPATH, HOME and the XDG
folders in a fresh temporary folder, VX_DATA_ARCHIVE naming data.qx and
VX_XVFB_DISPLAY_FILE naming the virtual X server's display file.
"""
import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

HOME = tempfile.mkdtemp(prefix="pyvoxenta-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

import _pyvoxenta as vx  # noqa: E402

Raster = vx.Raster


def raster_bytes(raster):
    """The raster's packed voxels, read through the library's own crop."""
    return vx.GetRasterAsNumpyArray(raster).tobytes()


class Bridge(unittest.TestCase):
    def test_raster_to_array_types_and_shapes(self):
        cases = [  # type, size, shape with channels, dtype
            (Raster.RGB16, (4, 3, 2), (2, 3, 4, 3), np.uint16),
            (Raster.R8, (5, 2, 1), (1, 2, 5, 1), np.uint8),
            (Raster.R32, (3, 3, 3), (3, 3, 3, 1), np.uint32),
            (Raster.RG32, (1, 1, 2), (2, 1, 1, 2), np.uint32),
            (Raster.RGBAF, (2, 2, 2), (2, 2, 2, 4), np.float32),
            (Raster.RGHF, (3, 1, 1), (1, 1, 3, 2), np.float16),
            (Raster.RGBA8, (7, 1, 1), (1, 1, 7, 4), np.uint8),
        ]
        for kind, size, shape, dtype in cases:
            with self.subTest(kind=kind):
                raster = Raster.ConstructEmpty(kind, size)
                array = vx.GetRasterAsNumpyArray(raster)
                self.assertEqual(array.shape, shape)
                self.assertEqual(array.dtype, np.dtype(dtype))
                self.assertTrue(array.flags.c_contiguous and array.flags.writeable)
                self.assertEqual(vx.GetRasterAsNumpyArray(raster, False).shape, shape[:3])

    def test_array_to_raster_types(self):
        cases = [  # dtype, channels (None: three dimensions), raster type
            (np.uint8, None, Raster.R8), (np.uint8, 3, Raster.RGB8), (np.uint16, 2, Raster.RG16),
            (np.uint16, None, Raster.R16), (np.uint32, None, Raster.R32), (np.uint32, 4, Raster.RGBA32),
            (np.float32, None, Raster.RF), (np.float32, 1, Raster.RF), (np.float16, None, Raster.RHF),
            (np.float16, 4, Raster.RGBAHF),
        ]
        for dtype, channels, kind in cases:
            with self.subTest(dtype=dtype, channels=channels):
                shape = (2, 3, 4) if channels is None else (2, 3, 4, channels)
                array = (np.arange(np.prod(shape)) % 200).astype(dtype).reshape(shape)
                raster = vx.GetRasterFromNumpyArray(array)
                self.assertEqual(raster.GetDataType(), kind)
                self.assertEqual(raster.GetSize(), (4, 3, 2))
                back = vx.GetRasterAsNumpyArray(raster, channels is not None)
                self.assertEqual(back.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(back, array)

    def test_padded_rows_line_up(self):
        # Width 5 of one byte: every raster row has 3 padding bytes.
        array = np.random.default_rng(5).integers(0, 256, (3, 4, 5), dtype=np.uint8)
        raster = vx.GetRasterFromNumpyArray(array)
        self.assertEqual(raster.GetScanLineSize(), 5)
        self.assertEqual(raster.GetScanLineSizeAligned(), 8)
        self.assertEqual(vx.GetRasterAsNumpyArray(raster, False).tobytes(), array.tobytes())
        # The library's own row operations see the same voxels where numpy does.
        np.testing.assert_array_equal(vx.GetRasterAsNumpyArray(raster.Crop((1, 1, 0), (3, 2, 3)), False),
                                      array[:, 1:3, 1:4])
        np.testing.assert_array_equal(vx.GetRasterAsNumpyArray(raster.MirrorY(), False), array[:, ::-1, :])
        rgb = np.random.default_rng(7).integers(0, 256, (2, 3, 3, 3), dtype=np.uint8)
        np.testing.assert_array_equal(
            vx.GetRasterAsNumpyArray(vx.GetRasterFromNumpyArray(rgb).ExtractChannel(1), False), rgb[..., 1])
        # Without channels, one element per voxel: the first channel.
        np.testing.assert_array_equal(vx.GetRasterAsNumpyArray(vx.GetRasterFromNumpyArray(rgb), False), rgb[..., 0])

    def test_an_array_outlives_its_raster(self):
        raster = vx.GetRasterFromNumpyArray(np.full((2, 2, 2), 7, np.uint16))
        array = vx.GetRasterAsNumpyArray(raster)
        del raster
        np.full((1 << 16,), 9, np.uint16)  # reuse freed memory if the array still pointed there
        self.assertTrue((array == 7).all())

    def test_bad_arrays_raise(self):
        bad = [
            np.zeros((2, 3, 4), np.float64),
            np.zeros((2, 3, 4), np.int16),
            np.zeros((2, 3, 4), np.uint64),
            np.zeros((2, 3, 4, 5), np.uint8),
            np.zeros((2, 3, 4, 0), np.uint8),
            np.zeros((0, 3, 4), np.uint8),
            np.zeros((1, 2, 3, 1, 1), np.uint8),
            np.zeros((3, 4), np.uint8),
            np.zeros((2, 3, 4), np.dtype(">u2")),
            np.zeros((2, 3, 4), object),
            np.zeros((4, 3, 2), np.uint8).transpose(),
            np.zeros((2, 3, 8), np.uint16)[:, :, ::2],
            None, 3, "array", [[[1]]],
        ]
        for value in bad:
            with self.subTest(value=getattr(value, "shape", value)):
                with self.assertRaises(ValueError):
                    vx.GetRasterFromNumpyArray(value)
        with self.assertRaises(ValueError):
            vx.GetRasterAsNumpyArray(Raster())

    def test_wrong_arguments_raise(self):
        for call in (lambda: Raster.ConstructEmpty(Raster.R8, (1, 2)),
                     lambda: Raster.ConstructEmpty(Raster.R8, "abc"),
                     lambda: Raster.ConstructEmpty(Raster.R8, (1.5, 2, 3)),
                     lambda: vx.GetRasterAsNumpyArray(None),
                     lambda: vx.GetRasterAsNumpyArray(np.zeros(3)),
                     lambda: vx.OpenTIFF(HOME + "/a\0b.tif"),
                     lambda: vx.OpenProject(HOME + "/a\0b.vxg"),
                     lambda: vx.OpenTIFF(5)):
            with self.assertRaises((TypeError, ValueError)):
                call()


class Helpers(unittest.TestCase):
    def test_placeholders(self):
        self.assertEqual(vx.RunPythonScript("import os; os._exit(3)", ["a"]), "")
        self.assertEqual(vx.GetPackageVersionString("numpy"), "")
        self.assertFalse(vx.SLIC(Raster(), Raster(), (1, 1, 1), 0.5, 10).Valid())

    def test_logger_swallows_output(self):
        script = ("import sys, logger\n"
                  "module = logger\n"
                  "assert sys.stdout is module and sys.stderr is module, (sys.stdout, sys.stderr)\n"
                  "print('hidden'); print('also hidden', file=sys.stderr); sys.stdout.flush()\n"
                  "assert logger.write('x') is None and logger.flush() is None\n"
                  "try:\n"
                  "    logger.write(3)\n"
                  "except TypeError:\n"
                  "    sys.__stdout__.write('type error\\n')\n")
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "type error\n", ""))


class Readme(unittest.TestCase):
    def test_the_example_runs_as_written(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")) as f:
            readme = f.read()
        start = readme.index("```python\n", readme.index("## Python")) + len("```python\n")
        folder = tempfile.mkdtemp(dir=HOME)
        with open(os.path.join(folder, "mip.py"), "w") as f:
            f.write(readme[start:readme.index("```", start)])
        run = subprocess.run([sys.executable, "mip.py"], cwd=folder, capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("(40, 64, 64) uint16 -> demo/mip.png", run.stdout)
        from PIL import Image
        mip = np.asarray(Image.open(os.path.join(folder, "demo", "mip.png")))
        self.assertEqual((mip.shape, mip[32, 32], mip[0, 0]), ((64, 64), 255, 0))


class HostileFiles(unittest.TestCase):
    """Files a user may hand a script: damaged project records, JSON nested
    deeper than the parser goes, CSV numbers too long or beyond float and
    STEP files that crash the modelling library are refused with False or
    read with defaults, never with the interpreter taken down."""

    @classmethod
    def setUpClass(cls):
        import tifffile
        cls.folder = tempfile.mkdtemp(prefix="hostile-", dir=HOME)
        path = os.path.join(cls.folder, "small.tif")
        tifffile.imwrite(path, (np.arange(8 * 16 * 16) % 200).astype(np.uint16).reshape(8, 16, 16))
        project = vx.CreateProject(cls.folder, "small")
        driver = vx.ConversionDriver()
        driver.SetInput(vx.OpenTIFF(path))
        driver.SetOutput(project)
        driver.Start()
        assert not driver.HasFailed(), driver.GetLastError()
        project.Close()
        cls.vxg = os.path.join(cls.folder, "small", "small.vxg")

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def test_a_damaged_record_opens_with_its_default(self):
        import plyvel
        import shutil
        import zipfile
        archive = os.path.join(self.folder, "small", "small.vxm")
        saved = archive + ".saved"
        shutil.copy(archive, saved)
        try:
            unpacked = tempfile.mkdtemp(dir=self.folder)
            with zipfile.ZipFile(archive) as z:
                z.extractall(unpacked)
            db = plyvel.DB(unpacked)
            db.put(b"voxelSize", b"\x00\x00\x80")
            db.put(b"voxelUnit", b"\x01")
            db.close()
            os.remove(os.path.join(unpacked, "LOCK"))
            with zipfile.ZipFile(archive, "w") as z:
                for name in os.listdir(unpacked):
                    z.write(os.path.join(unpacked, name), name)
            project = vx.OpenProject(self.vxg)
            self.assertEqual(project.GetStatus(), vx.PS_VALID)
            self.assertEqual(project.GetVoxelSize(), (1.0, 1.0, 1.0))
            self.assertEqual(project.GetVoxelUnit(), "??")
            project.Close()
        finally:
            shutil.move(saved, archive)

    def test_hostile_annotation_files_are_refused(self):
        deep = "[" * 100000 + "]" * 100000
        digits = "a,b,c\n1,2,3\n1,2," + "7" * 200000 + "\n"
        beyond = "a,b,c\n1,2,3\n1" + "0" * 50 + ",2,3\n"
        project = vx.OpenProject(self.vxg)
        self.assertEqual(project.GetStatus(), vx.PS_VALID)
        try:
            for name, imports in (("counts.json", project.ImportCountJSON), ("traces.json", project.ImportTraceJSON),
                                  ("measurements.json", project.ImportMeasurementJSON),
                                  ("review.json", project.ImportMeshReviewJSON)):
                with self.subTest(name):
                    self.assertFalse(imports("default", self.write(name, '{"a": ' + deep + "}")))
            for name, text in (("digits.csv", digits), ("beyond.csv", beyond)):
                with self.subTest(name):
                    self.assertFalse(project.ImportMultivariateDataCSV("default", self.write(name, text)))
            self.assertEqual(project.GetNumberOfMVDPoints("default"), 0)
        finally:
            project.Close()
        tree = vx.OpenProject(self.write("tree.json", deep))
        self.assertNotEqual(tree.GetStatus(), vx.PS_VALID)

    def test_a_step_file_that_crashes_the_modelling_library_is_refused(self):
        step = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "regressions", "modelfile",
                            "step-vertex-entity-number-beyond-range")
        with open(step, "rb") as f:
            path = self.write("huge.step", f.read()[1:])  # the fuzz target's first byte picks the format
        project = vx.OpenProject(self.vxg)
        try:
            project.ImportMeshOBJs("default", path)
            deadline = time.monotonic() + 30
            percentage = 0
            while percentage < 100 and time.monotonic() < deadline:
                percentage = project.GetMeshIOPercentage()
                time.sleep(0.01)
            self.assertEqual(percentage, 100)
            self.assertEqual(list(project.GetMeshIOFailures()), ["huge.step"])
        finally:
            project.Close()


class Narrations(unittest.TestCase):
    """A script imports, reorders, renames and exports narrations."""

    def setUp(self):
        self.data_home = os.environ["XDG_DATA_HOME"]
        os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="narration-data-", dir=HOME)

    def tearDown(self):
        os.environ["XDG_DATA_HOME"] = self.data_home

    def test_import_reorder_rename_and_export(self):
        source = os.path.join(tempfile.mkdtemp(dir=HOME), "talk.vxn")
        with open(source, "wb") as out:
            out.write(b"narration bytes")
        library = vx.NarrationLibrary()
        library.ReloadLibrary()
        first = library.ImportFile(source, "")
        second = library.ImportFile(source, "")
        self.assertEqual((first, second), ("narration/talk.vxn", "narration/talk2.vxn"))
        self.assertEqual(list(library.GetFileNames()), ["talk", "talk2"])
        self.assertTrue(library.UpdateIndex(0, 1, second))
        self.assertEqual((library.GetIndexByPath(second), library.GetIndexByPath(first)), (0, 1))
        self.assertTrue(library.RenameFile(first, "narration/lecture.vxn"))
        self.assertIn("lecture", list(library.GetFileNames()))
        copy = os.path.join(tempfile.mkdtemp(dir=HOME), "out.vxn")
        self.assertTrue(library.ExportNarration("narration/lecture.vxn", copy))
        with open(copy, "rb") as back:
            self.assertEqual(back.read(), b"narration bytes")
        self.assertFalse(library.ExportNarration("../outside.vxn", copy))


class Library(unittest.TestCase):
    """A script keeps the user's projects in the library: adds, lists and
    renames entries, and the index file reads back with json."""

    def setUp(self):
        # A library of its own: the application's session keeps another.
        self.data_home = os.environ["XDG_DATA_HOME"]
        os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="library-data-", dir=HOME)

    def tearDown(self):
        os.environ["XDG_DATA_HOME"] = self.data_home

    def test_add_list_and_rename_entries(self):
        import json
        import tifffile
        folder = tempfile.mkdtemp(prefix="library-", dir=HOME)
        tiff = os.path.join(folder, "scan.tif")
        tifffile.imwrite(tiff, (np.arange(8 * 16 * 16) % 200).astype(np.uint16).reshape(8, 16, 16))
        project = vx.CreateProject(folder, "scan")
        driver = vx.ConversionDriver()
        driver.SetInput(vx.OpenTIFF(tiff))
        driver.SetOutput(project)
        driver.Start()
        self.assertFalse(driver.HasFailed(), driver.GetLastError())
        project.Close()
        del driver
        vxg = os.path.join(folder, "scan", "scan.vxg")

        library = vx.VolumeLibrary()
        library.ReloadLibrary()
        library.AddFolder("Scans")
        entry = library.CreateEntryFromPath(vxg, "scan", "Scans\\Mice")
        entry.notes = "first scan"
        entry.dataType = "16-Bit"
        library.PutEntry(entry, "h1")
        self.assertEqual([e.name for e in library.GetLibraryEntries()], ["scan"])
        self.assertEqual(list(library.GetFolders()), ["Scans", "Scans\\Mice"])

        self.assertEqual(library.RenameEntry("../elsewhere", vxg), "")
        renamed = library.RenameEntry("mouse", vxg)
        self.assertEqual(renamed, os.path.join(folder, "scan", "mouse.vxg"))
        self.assertTrue(os.path.exists(os.path.join(folder, "scan", "mouse.vxm")))
        self.assertFalse(os.path.exists(vxg))
        self.assertFalse(library.HasEntry("scan"))
        self.assertEqual(library.GetEntry("mouse").notes, "first scan")

        with open(library.GetFilePath()) as f:
            index = json.load(f)
        self.assertEqual(index["Version"], "1.2")
        self.assertEqual(list(index["Projects"]), ["mouse"])
        self.assertEqual(index["Projects"]["mouse"]["path"], renamed)
        self.assertEqual(index["Projects"]["mouse"]["displayPath"], "Scans\\Mice")
        self.assertEqual(index["Hashes"], {"h1": "mouse"})
        self.assertEqual(os.stat(library.GetFilePath()).st_mode & 0o777, 0o600)
        self.assertEqual(vx.OpenProject(renamed).GetStatus(), vx.PS_VALID)

        library.DeleteEntry("mouse")
        library.DeleteFolder("Scans")
        with open(library.GetFilePath()) as f:
            index = json.load(f)
        self.assertEqual((index["Projects"], index["Folders"]), (None, []))
        self.assertTrue(os.path.exists(renamed))


def display():
    with open(os.environ["VX_XVFB_DISPLAY_FILE"]) as f:
        return ":" + f.read().strip()


class Catalogue(unittest.TestCase):
    """A shared project looked up and downloaded from the loopback stand-in
    of the back end (tests/oracles/catalogue_server.py)."""

    def setUp(self):
        oracles = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")
        self.script = os.path.join(oracles, "catalogue_server.py")
        self.server = subprocess.Popen(["/usr/bin/python3", self.script], stdout=subprocess.PIPE, text=True)
        self.base = "http://127.0.0.1:%d/" % int(self.server.stdout.readline())
        vx.ConfigManager.SetVariable("projectCatalogueAddress", self.base)

    def tearDown(self):
        self.server.terminate()
        self.server.wait()
        self.server.stdout.close()

    def test_look_up_and_download_a_project(self):
        views = vx.ViewDataSupplier()
        project = views.GetViewProject(5)
        self.assertEqual((project.id, project.projectName, project.citation), (5, "Cells", "c"))
        self.assertAlmostEqual(project.dataSizeMB, 2.25)
        self.assertEqual(views.GetViewProject(404).id, 0)
        target = os.path.join(HOME, "shared.vxm")
        self.assertTrue(views.DownloadProject(self.base + "file/250000", target))
        self.assertEqual(views.GetDownloadPercentage(), 0)
        digest = subprocess.run(["/usr/bin/python3", self.script, "--digest", "250000"], capture_output=True,
                                text=True, check=True).stdout.strip()
        import hashlib
        with open(target, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        self.assertFalse(views.DownloadProject(self.base + "nosuch", os.path.join(HOME, "none.vxm")))
        self.assertFalse(os.path.exists(os.path.join(HOME, "none.vxm")))


class Corvane(unittest.TestCase):
    """An item published through the loopback upload stand-in
    (tests/oracles/corvane_server.py)."""

    def test_publish_a_file_and_read_the_page(self):
        import base64
        oracles = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")
        store = os.path.join(HOME, "corvane_store")
        os.makedirs(store, exist_ok=True)
        log = os.path.join(HOME, "corvane.log")
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(oracles, "corvane_server.py"), "--log", log,
                                   "--store", store], stdout=subprocess.PIPE, text=True)
        try:
            base = "http://127.0.0.1:%d" % int(server.stdout.readline())
            vx.ConfigManager.SetVariable("corvaneUploadAddress", base)
            vx.ConfigManager.SetVariable("corvaneSiteAddress", "http://site.invalid")
            data = os.path.join(HOME, "deck.vxp")
            with open(data, "wb") as f:
                f.write(b"deck bytes")
            relay = vx.CorvaneRelay()
            relay.SetRoomManager(None, None)
            page = relay.HandleUpload("presentations", "Deck", "", False, False, data, "")
            self.assertEqual(relay.CorvaneAddress(), "http://site.invalid")
        finally:
            server.terminate()
            server.wait()
            server.stdout.close()
        self.assertTrue(page.startswith("http://site.invalid/upload/presentation/"))
        self.assertTrue(page.endswith("/noThumbnail/noNotes/" + base64.b64encode(b"Deck").decode()))
        with open(os.path.join(store, "1.bin"), "rb") as f:
            self.assertEqual(f.read(), b"deck bytes")


class Application(unittest.TestCase):
    """A stack converted, opened in the application and drawn."""

    @classmethod
    def setUpClass(cls):
        os.environ["DISPLAY"] = display()
        cls.session = os.path.join(HOME, "session")
        os.makedirs(cls.session)
        os.symlink(os.environ["VX_DATA_ARCHIVE"], os.path.join(cls.session, "data.qx"))
        os.chdir(cls.session)
        # The pictures are checked against a black background: the user's
        # settings (the shipped defaults) say no sky.
        import zipfile
        with zipfile.ZipFile(os.environ["VX_DATA_ARCHIVE"]) as archive:
            defaults = archive.read("DefaultVarConfig.xml").decode()
        sky = '<int name="skyboxID" value="0" />'
        assert sky in defaults
        settings = os.path.join(os.environ["XDG_DATA_HOME"], "Voxenta")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "config.xml"), "w") as config:
            config.write(defaults.replace(sky, '<int name="skyboxID" value="-1" />'))

    def make_project(self):
        import tifffile
        z, y, x = np.meshgrid(np.arange(20), np.arange(48), np.arange(62), indexing="ij")
        stack = ((x * 31 + y * 17 + z * 5) % 900).astype(np.uint16)
        stack[4:12, 10:30, 40:58] = 65535  # one bright box, right of centre
        stack[:, 30:44, 6:30] = 30000  # a column through every plane
        stack[8:10, 34:40, 12:20] = 50000  # and a brighter slab inside it
        path = os.path.join(self.session, "stack.tif")
        tifffile.imwrite(path, stack)
        source = vx.OpenTIFF(path)
        self.assertTrue(source.Valid())
        self.assertEqual(source.GetSize(), (62, 48, 20))
        project = vx.CreateProject(self.session, "cells")
        driver = vx.ConversionDriver()
        driver.SetInput(source)
        driver.SetOutput(project)
        driver.Start()
        self.assertFalse(driver.HasFailed(), driver.GetLastError())
        project.Close()
        return stack, os.path.join(self.session, "cells", "cells.vxg")

    def test_convert_open_read_and_draw(self):
        stack, vxg = self.make_project()
        project = vx.OpenProject(vxg)
        self.assertEqual(project.GetStatus(), vx.PS_VALID)
        height = project.GetPyramidHeight()
        self.assertEqual(height, 0)  # a small stack is one block: the coarsest
        block = project.GetBlock(0, 0, True)
        for _ in range(200):
            if block.Valid():
                break
            project.Wait()
            block = project.GetBlock(0, 0, True)
        array = vx.GetRasterAsNumpyArray(block, False)
        self.assertEqual(array.shape, (20, 48, 64))  # widths round up to 4
        expected = np.zeros(array.shape, np.uint16)
        expected[:, :, :62] = stack
        np.testing.assert_array_equal(array, expected)
        project.Close()

        driver = vx.ExecutionDriver()
        self.assertEqual(driver.Initialize(False), 0)
        try:
            app = driver.GetApp()
            for _ in range(3):
                driver.Update()
            self.assertTrue(app.OpenProjectByPath(vxg))
            for _ in range(60):
                driver.Update()
            opened = vx.BaseProject.ToVoxelProject(app.GetCore().GetProject())
            self.assertEqual(opened.GetStackSize(), (64.0, 48.0, 20.0))
            # Saving says whether the project took the settings.
            self.assertIs(opened.SaveShaderSettings(), True)
            self.assertIs(opened.SaveCutPlanes(), True)
            self.assertIs(opened.SaveCutPlanesColorList(), True)
            self.assertEqual(vx.GetRasterAsNumpyArray(app.OffScreenRender((161, 3))).shape, (1, 3, 161, 3))

            # The maximum projection, window 0..65535, looking straight down.
            schemes = opened.GetRenderSchemes()
            names = [schemes.GetRender(i).GetName() for i in range(schemes.GetRenderCount())]
            schemes.ActivateRender(names.index("MIP"), True)
            render = schemes.GetCurrentRender()
            render.FindVect2Parameter("Window").value = (0.0, 1.0)
            render.FindFloatParameter("Brightness").value = 0.0  # exp(0): the window's top is white
            self.assertEqual(render.FindVect2Parameter("Window").value, (0.0, 1.0))
            eye = (0.0, 0.0, 6.2)
            app.GetCore().GetRoom().SetRoomVisibleState(0)  # the data alone, without the meeting room
            self.assertEqual(app.GetCore().GetRoom().GetRoomVisibleState(), 0)
            app.SetCameraTransformation(eye, (0.0, 0.0, -1.0))
            # Blocks arrive from the disk in the background: the picture is
            # complete once it has stayed the same for a second, not merely
            # between two frames (a slow read leaves a few frames alike).
            previous = None
            steady_since = time.monotonic()
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                driver.Update()
                picture = app.OffScreenRender((256, 192), False, 10.0)
                image = vx.GetRasterAsNumpyArray(picture)[0, ::-1]  # rows come bottom first
                if previous is None or not (image == previous).all() or image.max() != 255:
                    steady_since = time.monotonic()
                elif time.monotonic() - steady_since >= 1.0:
                    break
                previous = image
            self.assertEqual(image.shape, (192, 256, 3))  # RGB rows of 768 bytes, no padding
            from PIL import Image
            png = os.path.join(self.session, "mip.png")
            Image.fromarray(image).save(png)
            got = np.asarray(Image.open(png)).astype(float)
            np.testing.assert_array_equal(got, image)
            self.assert_matches_projection(got, expected, eye, 10.0)
        finally:
            driver.Terminate()

    def assert_matches_projection(self, got, voxels, eye, fov):
        """got (top row first) against the largest voxel along each pixel's ray.

        The room puts the volume's centre at (0, 0, 1.2) with its longest
        edge one unit long (64 voxels); the camera looks down with x to the
        right and y up. Each ray is sampled at the centre height of every
        plane, the nearest voxel taken.
        """
        height, width = got.shape[:2]
        depth, rows, columns = voxels.shape
        t = np.tan(np.radians(fov) / 2)
        ndc_x = ((np.arange(width) + 0.5) / width * 2 - 1) * t * width / height
        ndc_y = (1 - (np.arange(height) + 0.5) / height * 2) * t
        want = np.zeros((height, width))
        for k in range(depth):
            distance = eye[2] - (1.2 + (k + 0.5 - depth / 2) / 64)
            xi = np.floor(ndc_x * distance * 64 + columns / 2).astype(int)
            yi = np.floor(ndc_y * distance * 64 + rows / 2).astype(int)
            inside = (yi[:, None] >= 0) & (yi[:, None] < rows) & (xi[None, :] >= 0) & (xi[None, :] < columns)
            plane = voxels[k][np.clip(yi, 0, rows - 1)][:, np.clip(xi, 0, columns - 1)]
            want = np.maximum(want, np.where(inside, plane, 0))
        want = want / 65535 * 255
        # Pixels next to a change of the projection mix both sides (the
        # renderer interpolates between voxels): only flat pixels count. So
        # do the box's outline and the scale bar drawn over the volume.
        flat = np.ones(want.shape, bool)
        for dy in (-2, -1, 0, 1, 2):
            for dx in (-2, -1, 0, 1, 2):
                flat &= np.abs(np.roll(want, (dy, dx), (0, 1)) - want) < 1
        grey = got.max(axis=-1) - got.min(axis=-1) <= 2
        counted = flat & grey
        error = np.abs(got.mean(axis=-1) - want)[counted]
        levels = {v: int(counted[np.abs(want - v / 65535 * 255) < 0.5].sum()) for v in (65535, 50000, 30000)}
        print(f"picture against the projection: {counted.mean():.0%} of the pixels counted, "
              f"mean error {error.mean():.2f}, largest {error.max():.1f}, pixels per level {levels}", file=sys.stderr)
        self.assertGreater(counted.mean(), 0.8)
        self.assertTrue(all(n > 200 for n in levels.values()), levels)
        # A flat pixel shows its ray's largest voxel rounded to 8 bits (half a
        # level); one level more covers the texture's own rounding (measured:
        # at most 0.7). A wrong window, a sum or a first hit along the ray, or
        # a shifted or mirrored volume is off by tens of levels.
        self.assertLess(error.max(), 1.5)
        self.assertLess(error.mean(), 0.5)

    def test_dialer_refreshes_the_project_list(self):
        driver = vx.ExecutionDriver()
        self.assertEqual(driver.Initialize(False), 0)
        try:
            client = subprocess.Popen(
                [sys.executable, "-c",
                 "import _pyvoxenta as vx\n"
                 "d = vx.NNGDialer()\n"
                 "assert d.Connect()\n"
                 "print('sent', d.SendMessage(4, b'\\0'), flush=True)\n"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Frames run the command the listener hands over; bounded by time,
            # not by a frame count, since the client's start-up is slow under load.
            deadline = time.monotonic() + 60
            while client.poll() is None and time.monotonic() < deadline:
                driver.Update()
            out, err = client.communicate(timeout=30)
        finally:
            driver.Terminate()
        self.assertEqual(client.returncode, 0, err)
        self.assertIn("Refreshed project list.", out)
        self.assertIn("sent 0", out)

    def test_application_finds_the_session_servers_of_the_network(self):
        server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles",
                                              "session_server.py"), "--name", "Lab"],
            stdout=subprocess.PIPE, text=True)
        driver = vx.ExecutionDriver()
        try:
            port = int(server.stdout.readline())
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as unused:
                unused.bind(("127.0.0.1", 0))
                silent = unused.getsockname()[1]
            vx.ConfigManager.SetVariable("multiplayerDiscoveryAddress", "127.0.0.1")
            self.assertEqual(driver.Initialize(False), 0)
            app = driver.GetApp()
            found = {}
            for name, udp in (("silent", silent), ("Lab", port)):
                vx.ConfigManager.SetVariable("multiplayerServerPort", udp)
                found[name] = [(s.name, s.address, s.procHash) for s in app.DiscoverLocalServers()]
            client = app.GetCore().GetMultiplayerClient()
            self.assertEqual(client.GetState(), vx.MultiplayerClient.Initialised)
        finally:
            driver.Terminate()
            server.terminate()
            server.wait()
            server.stdout.close()
        self.assertEqual(found["silent"], [])
        self.assertEqual(len(found["Lab"]), 1)
        self.assertEqual(found["Lab"][0][:2], ("Lab", 0x7F000001))
        self.assertEqual(len(found["Lab"][0][2]), 64)


if __name__ == "__main__":
    unittest.main()
