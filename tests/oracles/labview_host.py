#!/usr/bin/python3
"""A LabVIEW-like host: drives libvoxenta.so through its LabViewFacade_*
functions with ctypes, on this process's main thread, and prints what it saw
as key=value lines.

  labview_host.py LIB lifecycle
  labview_host.py LIB project NAME FOLDER TIFF BMP

Run with $DISPLAY set and the data archive in the working folder.
"""
import ctypes
import os
import subprocess
import sys

ORACLES = os.path.dirname(os.path.abspath(__file__))


def load(path):
    lib = ctypes.CDLL(path)
    lib.LabViewFacade_IsGoingToClose.restype = ctypes.c_bool
    lib.LabViewFacade_CreateProject.restype = ctypes.c_bool
    lib.LabViewFacade_CreateProject.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_bool]
    lib.LabViewFacade_OpenProject.argtypes = [ctypes.c_char_p]
    lib.LabViewFacade_SetCrosshair.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_bool]
    for axis in "XYZ":
        getattr(lib, "LabViewFacade_GetCrosshairPosition" + axis).restype = ctypes.c_int
    return lib


def windows():
    """Top-level windows named Voxenta."""
    run = subprocess.run([sys.executable, os.path.join(ORACLES, "x11window.py"), "info", "--name", "Voxenta"],
                         capture_output=True, text=True)
    if run.returncode != 0:  # none
        return 0
    return len([line for line in run.stdout.splitlines() if line.strip()])


def threads(name):
    """Threads of this process with that name."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as comm:
                count += comm.read().strip() == name
        except OSError:
            pass
    return count


def say(key, value):
    print("%s=%s" % (key, value), flush=True)


def lifecycle(lib):
    lib.LabViewFacade_Init()
    for _ in range(10):
        lib.LabViewFacade_Update()
    say("windows_first", windows())
    lib.LabViewFacade_Init()
    lib.LabViewFacade_Update()
    say("windows_second_init", windows())
    say("listeners_second_init", threads("NNGListener"))
    lib.LabViewFacade_Terminate()
    say("windows_terminated", windows())
    say("listeners_terminated", threads("NNGListener"))
    lib.LabViewFacade_Init()
    for _ in range(3):
        lib.LabViewFacade_Update()
    say("windows_restarted", windows())
    say("listeners_restarted", threads("NNGListener"))
    say("closing_before", lib.LabViewFacade_IsGoingToClose())
    lib.LabViewFacade_ToForeground()
    for _ in range(3):
        lib.LabViewFacade_Update()
    subprocess.run([sys.executable, os.path.join(ORACLES, "x11window.py"), "close", "--name", "Voxenta"])
    frames = 0
    while not lib.LabViewFacade_IsGoingToClose() and frames < 500:
        lib.LabViewFacade_Update()
        frames += 1
    say("closing_after", lib.LabViewFacade_IsGoingToClose())
    lib.LabViewFacade_Terminate()
    say("closing_terminated", lib.LabViewFacade_IsGoingToClose())


def project(lib, name, folder, tiff, bmp):
    lib.LabViewFacade_Init()
    say("no_project_x", lib.LabViewFacade_GetCrosshairPositionX())
    say("created_bmp", lib.LabViewFacade_CreateProject(b"FromBmp", folder.encode(), bmp.encode(), False))
    say("created_tiff", lib.LabViewFacade_CreateProject(name.encode(), folder.encode(), tiff.encode(), False))
    say("created_null", lib.LabViewFacade_CreateProject(None, folder.encode(), tiff.encode(), False))
    lib.LabViewFacade_OpenProject(os.path.join(folder, name, name + ".vxg").encode())
    lib.LabViewFacade_OpenProject(None)
    opened = False
    for _ in range(500):
        lib.LabViewFacade_Update()
        lib.LabViewFacade_SetCrosshair(3, 4, 5, True)
        if lib.LabViewFacade_GetCrosshairPositionX() == 3:
            opened = True
            break
    say("opened", opened)
    say("crosshair", "%d,%d,%d" % (lib.LabViewFacade_GetCrosshairPositionX(), lib.LabViewFacade_GetCrosshairPositionY(),
                                   lib.LabViewFacade_GetCrosshairPositionZ()))
    # No Terminate: a host may simply end, and the process must end cleanly.


def main():
    lib = load(sys.argv[1])
    if sys.argv[2] == "lifecycle":
        lifecycle(lib)
    else:
        project(lib, *sys.argv[3:7])
    say("done", True)


main()
