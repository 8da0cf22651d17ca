"""Shared set-up of the Python module's scripts: a private home (HOME and the
XDG folders in a fresh temporary folder, set before the module loads), the
module itself, projects converted from numpy volumes, and the application
on the virtual X server named by VX_XVFB_DISPLAY_FILE.

Import this before anything imports _pyvoxenta.
"""
import atexit
import os
import shutil
import tempfile
import time

HOME = tempfile.mkdtemp(prefix="pyvoxenta-")
atexit.register(shutil.rmtree, HOME, True)
for _name, _sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                    ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp"),
                    ("XDG_DOCUMENTS_DIR", "documents")):
    os.environ[_name] = os.path.join(HOME, _sub)
    os.makedirs(os.environ[_name], mode=0o700, exist_ok=True)

import _pyvoxenta as vx  # noqa: E402


def convert(tiff, folder, name, voxel_size=None):
    """The project `name` in folder converted from a TIFF stack; its .vxg."""
    os.makedirs(folder, exist_ok=True)
    project = vx.CreateProject(folder, name)
    driver = vx.ConversionDriver()
    driver.SetInput(vx.OpenTIFF(tiff))
    driver.SetOutput(project)
    driver.Start()
    if driver.HasFailed():
        raise RuntimeError(driver.GetLastError())
    if voxel_size:
        project.SetVoxelSize(voxel_size)
    project.Close()
    return os.path.join(folder, name, name + ".vxg")


def wait_for_export(extractor, seconds=60):
    deadline = time.monotonic() + seconds
    while extractor.IsExporting() and time.monotonic() < deadline:
        time.sleep(0.01)
    return extractor.GetExportStatus()


class Application:
    """The application started on the virtual X server, in a folder holding
    the build's data archive; Open places a project in the session."""

    def __init__(self):
        with open(os.environ["VX_XVFB_DISPLAY_FILE"]) as f:
            os.environ["DISPLAY"] = ":" + f.read().strip()
        folder = tempfile.mkdtemp(dir=HOME)
        os.symlink(os.environ["VX_DATA_ARCHIVE"], os.path.join(folder, "data.qx"))
        os.chdir(folder)
        self.driver = vx.ExecutionDriver()
        if self.driver.Initialize(False) != 0:
            raise RuntimeError("the application did not start")
        self.app = self.driver.GetApp()
        self.core = self.app.GetCore()
        self.frames(3)

    def frames(self, count):
        for _ in range(count):
            self.driver.Update()

    def open(self, vxg, seconds=30):
        """The opened volume project, once the session holds it."""
        if not self.app.OpenProjectByPath(vxg):
            raise RuntimeError("cannot open " + vxg)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.frames(1)
            volume = vx.BaseProject.ToVoxelProject(self.core.GetProject())
            if volume is not None:
                return volume
        raise RuntimeError(vxg + " did not open")

    def close_project(self):
        """Closes the session's projects, so that others may open them."""
        self.app.CloseOpenedProject()
        self.frames(5)

    def stop(self):
        self.close_project()
        self.driver.Terminate()
