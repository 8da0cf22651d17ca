#!/usr/bin/python3
"""The Python module's registration, BossDB reader and mesh creation, as a
script uses them.

Run by CTest once per test class (Registration, BossDB, Mesh) with the
build's python folder on PYTHONPATH, VX_DATA_ARCHIVE naming data.qx and, for
Mesh, VX_XVFB_DISPLAY_FILE naming the virtual X server's display file. HOME
and the XDG folders point into a fresh temporary folder.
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
import tifffile

HOME = tempfile.mkdtemp(prefix="pyvoxenta-tools-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

import _pyvoxenta as vx  # noqa: E402

ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")
SESSION = os.path.join(HOME, "session")
_app = None


def start_session():
    """The program's data and the user's settings, as the application reads them."""
    global _app
    if _app is None:
        os.makedirs(SESSION, exist_ok=True)
        os.symlink(os.environ["VX_DATA_ARCHIVE"], os.path.join(SESSION, "data.qx"))
        os.chdir(SESSION)
        _app = vx.vxApplication()
        _app.SetupFileSystem()
    return _app


def oracle(*args):
    run = subprocess.run([sys.executable, os.path.join(ORACLES, args[0])] + list(args[1:]),
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (args[0], run.stdout, run.stderr))
    return run.stdout


def convert(source, folder, name):
    project = vx.CreateProject(folder, name)
    driver = vx.ConversionDriver()
    driver.SetInput(source)
    driver.SetOutput(project)
    driver.Start()
    if driver.HasFailed():
        raise AssertionError(driver.GetLastError())
    project.Close()
    return os.path.join(folder, name, name + ".vxg")


def read_root_block(vxg):
    project = vx.OpenProject(vxg)
    assert project.GetStatus() == vx.PS_VALID
    block = project.GetBlock(0, 0, True)
    for _ in range(200):
        if block.Valid():
            break
        project.Wait()
        block = project.GetBlock(0, 0, True)
    array = vx.GetRasterAsNumpyArray(block, False)
    project.Close()
    return array


# A stand-in for the elastix program (the real one runs in the library's and
# the host's tests): "registers" by copying the moving image as the last
# stage's result.
FAKE_ELASTIX = """#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    -m) moving=$2; shift ;;
    -out) out=$2; shift ;;
  esac
  shift
done
exec /bin/cp "$moving" "$out/result.2.${moving##*.}"
"""


class Registration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_session()
        cls.path = os.environ["PATH"]
        series = {}
        for line in oracle("registration.py", "series", os.path.join(HOME, "in"), "uint16", "2").splitlines():
            k, path = line.split("\t")
            series.setdefault(int(k), []).append(path)
        cls.series = [series[0], series[1]]

    def tearDown(self):
        os.environ["PATH"] = self.path

    def use_program(self, script):
        """The elastix program the registration finds: the script, or none."""
        folder = tempfile.mkdtemp(dir=HOME)
        if script is None:
            os.environ["PATH"] = folder
            return
        with open(os.path.join(folder, "elastix"), "w") as f:
            f.write(script)
        os.chmod(os.path.join(folder, "elastix"), 0o755)
        os.environ["PATH"] = folder + ":" + self.path

    def write(self, registration, targets):
        self.assertTrue(registration.WriteRegisteredFiles(targets))
        deadline = time.monotonic() + 60
        while registration.GetProgress() < 1.0 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(registration.GetProgress(), 1.0)
        return registration.GetFailure()

    def test_every_series_is_written_stretched_to_unsigned_16_bit(self):
        self.use_program(FAKE_ELASTIX)
        registration = vx.ElastixRegistration()
        for files in self.series:
            self.assertTrue(registration.AddImageSeries(files))
        out = tempfile.mkdtemp(dir=HOME)
        targets = [os.path.join(out, "fixed.tif"), os.path.join(out, "moving.tif")]
        self.assertEqual(self.write(registration, targets), "")
        oracle("registration.py", "stretched", targets[0], *self.series[0], "--", targets[1], *self.series[1])

    def test_misuse_and_a_missing_program_are_reported(self):
        registration = vx.ElastixRegistration()
        with self.assertRaises(RuntimeError):
            registration.AddImageSeries([os.path.join(HOME, "missing.tif")])
        for files in self.series:
            self.assertTrue(registration.AddImageSeries(files))
        self.assertFalse(registration.WriteRegisteredFiles([os.path.join(HOME, "only-one.tif")]))
        self.use_program(None)
        out = tempfile.mkdtemp(dir=HOME)
        failure = self.write(registration, [os.path.join(out, "a.tif"), os.path.join(out, "b.tif")])
        self.assertIn('Cannot run the registration program "elastix"', failure)


TOKEN = "pyt0ken"


class BossDB(unittest.TestCase):
    """A channel of the tests' own BossDB service, with the settings' token."""

    @classmethod
    def setUpClass(cls):
        start_session()
        cls.server = subprocess.Popen([sys.executable, os.path.join(ORACLES, "bossdb_server.py"), "serve", TOKEN],
                                      stdout=subprocess.PIPE, text=True)
        cls.url = "http://127.0.0.1:%s/v1" % cls.server.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()

    def setUp(self):
        vx.UseConfiguredServiceSettings()
        vx.ConfigManager.SetVariable("bossdbBaseUrl", self.url)
        vx.ConfigManager.SetVariable("bossdbToken", TOKEN)
        vx.ConfigManager.SetVariable("bossdbTimeoutSeconds", 5)

    def test_a_whole_channel_converts_to_the_services_voxels(self):
        reader = vx.BossDBReader()
        self.assertEqual(list(reader.GetCollections()), ["col1", "my col"])
        self.assertEqual(reader.GetChannelBitDepth("col1", "exp1", "ch16"), 16)
        reader.OpenExperiment("col1", "exp1", "em", (0, 0, 0), (0, 0, 0))
        self.assertTrue(reader.IsReadable())
        size = reader.GetTotalSize()
        self.assertEqual(size, (70, 48, 20))
        source = vx.GetBossDBDataProvider("col1", "exp1", "em", (0, 0, 0), size)
        self.assertTrue(source.Valid())
        vxg = convert(source, tempfile.mkdtemp(dir=HOME), "em")

        raw = os.path.join(HOME, "em.raw")
        oracle("bossdb_server.py", "expected", "col1", "exp1", "em", "0", "70", "0", "48", "0", "20", raw)
        expected = np.fromfile(raw, np.uint8).reshape(20, 48, 70)
        block = read_root_block(vxg)
        np.testing.assert_array_equal(block[:, :, :70], expected)
        # A box beyond the coordinate frame opens nothing.
        self.assertFalse(vx.GetBossDBDataProvider("col1", "exp1", "em", (1, 0, 0), size).Valid())

    def test_a_service_that_never_answers_ends_at_the_time_limit(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            vx.ConfigManager.SetVariable("bossdbBaseUrl", "http://127.0.0.1:%d/v1" % silent.getsockname()[1])
            vx.ConfigManager.SetVariable("bossdbTimeoutSeconds", 1)
            start = time.monotonic()
            reader = vx.BossDBReader()
            reader.OpenExperiment("col1", "exp1", "em", (0, 0, 0), (8, 8, 8))
            self.assertFalse(reader.IsReadable())
            self.assertLess(time.monotonic() - start, 10)


def display():
    with open(os.environ["VX_XVFB_DISPLAY_FILE"]) as f:
        return ":" + f.read().strip()


class Mesh(unittest.TestCase):
    """The region tool's mesh of a volume in the running application."""

    def test_the_simplify_option_thins_the_mesh_to_a_third_and_it_saves(self):
        os.environ["DISPLAY"] = display()
        start_session()
        z, y, x = np.mgrid[0:24, 0:40, 0:40]
        ball = np.exp(-((x - 19.5) ** 2 + (y - 20.2) ** 2 + (z - 11.7) ** 2) / 60.0)
        tiff = os.path.join(HOME, "ball.tif")
        tifffile.imwrite(tiff, (60000 * ball).astype(np.uint16))
        vxg = convert(vx.OpenTIFF(tiff), tempfile.mkdtemp(dir=HOME), "ball")

        driver = vx.ExecutionDriver()
        self.assertEqual(driver.Initialize(False), 0)
        try:
            app = driver.GetApp()
            for _ in range(3):
                driver.Update()
            self.assertTrue(app.OpenProjectByPath(vxg))
            for _ in range(30):
                driver.Update()
            volume = vx.BaseProject.ToVoxelProject(app.GetCore().GetProject())
            # The voxels from 20000 up, without colour map.
            render = volume.GetRenderSchemes().GetCurrentRender()
            render.EnableOption("COLORMAP", False, False)
            render.FindVect2Parameter("Window").value = (0.0, 1.0)
            render.FindVect2Parameter("Threshold").value = (20000 / 65535, 1.0)
            render.FindFloatParameter("Brightness").value = 1.0
            render.FindFloatParameter("Contrast").value = 1.0
            meshes = volume.GetMeshManager()
            meshes.SetDepthLevel(volume.GetProject().GetPyramidHeight())
            meshes.SetSegmentation(False)

            def finish():
                deadline = time.monotonic() + 60
                while meshes.HasPendingTasks() and time.monotonic() < deadline:
                    driver.Update()
                self.assertFalse(meshes.HasPendingTasks())

            def triangles(simplify):
                volume.GetMeshSetPtr().RemoveTemporaryMeshes()
                vx.ConfigManager.SetVariable("positiveMask", False)
                vx.ConfigManager.SetVariable("mcConnectedComponents", False)
                vx.ConfigManager.SetVariable("mcSimpl", simplify)
                volume.CreateMesh()
                finish()
                made = [m for m in volume.GetMeshSetPtr().GetMeshes() if m.IsTemporary()]
                self.assertEqual(len(made), 1)
                return made[0].GetIndexCount() // 3

            full = triangles(False)
            simplified = triangles(True)
            self.assertGreater(full, 300)
            # The collapses stop once a third is reached; each removes two triangles.
            self.assertLessEqual(simplified, full // 3)
            self.assertGreaterEqual(simplified, full // 3 - 2)

            meshes.SaveNewMeshes(volume.GetMeshSetPtr())
            finish()
            stored = volume.GetMeshSetPtr().GetMeshes()
            self.assertEqual(len(stored), 1)
            self.assertFalse(stored[0].IsTemporary())
            self.assertEqual(stored[0].GetIndexCount() // 3, simplified)
        finally:
            driver.Terminate()


if __name__ == "__main__":
    unittest.main()
