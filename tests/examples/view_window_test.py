#!/usr/bin/env python3
"""A new user's first look, through the desktop window of the examples host.

    view_window_test.py VOXENTA_CONVERT PICTURES_DIR [--update]

The stent CT (16 bits, values 0 to 2000) becomes a project in a private
temporary home, whose volume library lists it; `voxenta_convert view` starts
with an empty session. xdotool presses Control (the library shows), clicks
the stent's row (the volume shows, windowed to its data's range) and presses
Control again (the volume menu shows over it); the screenshots are compared
with the reference pictures in PICTURES_DIR. --update writes the references
instead, for a person to check.

Runs on the X server named by VX_XVFB_DISPLAY_FILE (the CTest fixture), else
on an Xvfb of its own. Exits 77 (skipped) when xdotool, Xvfb or ImageMagick
is missing.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
WINDOW_TIMEOUT = 20.0
# A loaded machine of two cores took more than 20 s to show the opened stent.
PICTURE_TIMEOUT = 45.0
# The stent's row: the first (and only) row of the list, in window pixels of
# the 1200 x 800 window that the layout fixes.
ROW = (650, 90)
# Pictures match when the mean channel difference is at most MEAN_TOLERANCE
# (of 255) and at most OFF_FRACTION of the pixels differ by more than
# OFF_LEVEL in a channel. The stent shows dimly in the default render: an
# empty black scene is 0.44 and 1.9 % off from it.
MEAN_TOLERANCE = 0.2
OFF_LEVEL = 8
OFF_FRACTION = 0.002


def run(args, env, timeout=10.0):
    return subprocess.run(args, env=env, check=True, timeout=timeout, capture_output=True, text=True).stdout


def make_stent_project(convert, home, env):
    import imageio
    import numpy as np
    import tifffile
    volume = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources/images/stent.npz"))["arr_0"]
    source = os.path.join(home, "stent.tif")
    # 16 bits of which only 0 to 2000 are used: the first opening windows the
    # data's range, not the type's.
    tifffile.imwrite(source, volume.clip(0, 2000).astype(np.uint16))
    out = run([convert, "convert", source, os.path.join(home, "projects"), "--name", "stent"], env, 60.0)
    return [line[len("project: "):] for line in out.splitlines() if line.startswith("project: ")][-1]


def write_library(env, project):
    folder = os.path.join(env["XDG_DATA_HOME"], "Voxenta")
    os.makedirs(folder, exist_ok=True)
    entry = {"name": "stent", "path": project, "displayPath": "", "type": "dense", "notes": "", "thumbnail": ""}
    with open(os.path.join(folder, "VoxentaProjectsLibrary.json"), "w") as index:
        json.dump({"Folders": [], "SyncedFolders": [], "Projects": {"stent": entry}, "Version": "1.2"}, index)


def start_xvfb(home):
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-dpi", "96", "-nolisten", "tcp", "-screen", "0",
                               "1920x1080x24"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(home, "xvfb.log"), "w"))
    os.close(write)
    # The number is written once the server accepts connections.
    ready, _, _ = select.select([read], [], [], WINDOW_TIMEOUT)
    display = os.read(read, 64).decode().strip() if ready else ""
    os.close(read)
    if not display:
        server.kill()
        sys.exit("Xvfb did not start")
    return server, ":" + display


def screenshot(window, env, path):
    run(["import", "-window", window, "png:" + path], env)
    from PIL import Image
    return Image.open(path).convert("RGB")


def difference(a, b):
    import numpy as np
    if a.size != b.size:
        return float("inf"), 1.0
    d = np.abs(np.asarray(a, dtype=np.int16) - np.asarray(b, dtype=np.int16))
    return float(d.mean()), float((d.max(axis=2) > OFF_LEVEL).mean())


def matches(a, b):
    mean, off = difference(a, b)
    return mean <= MEAN_TOLERANCE and off <= OFF_FRACTION


def await_picture(window, env, reference, path, update, before=None):
    """Screenshots until one matches the reference (or, updating, until two in
    a row are the same and differ from the picture before; that one becomes
    the reference unless none is named). Returns None or (the last
    screenshot, its difference), and the last screenshot."""
    from PIL import Image
    wanted = None if update else Image.open(reference).convert("RGB")
    previous = None
    deadline = time.monotonic() + PICTURE_TIMEOUT
    while True:
        shot = screenshot(window, env, path)
        if wanted is not None and matches(shot, wanted):
            return None, shot
        changed = before is None or difference(shot, before)[0] > 0.0
        if wanted is None and changed and previous is not None and difference(shot, previous)[0] == 0.0:
            if reference:
                shot.save(reference)
                print("wrote", reference)
            return None, shot
        if time.monotonic() > deadline:
            return (shot, difference(shot, wanted if wanted is not None else previous)), shot
        previous = shot
        time.sleep(1.0 if update else 0.25)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    convert, pictures = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    update = "--update" in sys.argv[3:]
    missing = [tool for tool in ("xdotool", "Xvfb", "import") if not shutil.which(tool)]
    if missing:
        print("skipped: %s not installed (scripts/install-deps.sh)" % ", ".join(missing))
        return SKIP

    home = tempfile.mkdtemp(prefix="vx-view-window-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_DOCUMENTS_DIR=os.path.join(home, "Documents"),
               XDG_RUNTIME_DIR=runtime, TMPDIR=home)
    server = host = None
    ok = False
    try:
        project = make_stent_project(convert, home, env)
        write_library(env, project)
        display_file = os.environ.get("VX_XVFB_DISPLAY_FILE")
        if display_file and os.path.isfile(display_file):
            env["DISPLAY"] = ":" + open(display_file).read().strip()
        else:
            server, env["DISPLAY"] = start_xvfb(home)

        log = open(os.path.join(home, "host.log"), "w")
        host = subprocess.Popen([convert, "view"], env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        window = run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Voxenta$"], env,
                     WINDOW_TIMEOUT).split()[0]
        run(["xdotool", "windowfocus", "--sync", window], env)
        # The first frames are drawn before the keys count.
        _, shot = await_picture(window, env, None, os.path.join(home, "shot.png"), True)

        results = {}
        run(["xdotool", "key", "--clearmodifiers", "ctrl"], env)
        results["library"], shot = await_picture(window, env, os.path.join(pictures, "view_library.png"),
                                                 os.path.join(home, "library.png"), update, shot)
        run(["xdotool", "mousemove", "--window", window, str(ROW[0]), str(ROW[1])], env)
        time.sleep(0.2)
        run(["xdotool", "click", "1"], env)
        results["stent"], shot = await_picture(window, env, os.path.join(pictures, "view_stent.png"),
                                               os.path.join(home, "stent.png"), update, shot)
        run(["xdotool", "mousemove", "--window", window, "5", "5"], env)
        run(["xdotool", "key", "--clearmodifiers", "ctrl"], env)
        results["volume menu"], _ = await_picture(window, env, os.path.join(pictures, "view_volume_menu.png"),
                                                  os.path.join(home, "volume_menu.png"), update, shot)
        ok = True
        for name, failed in results.items():
            if failed:
                shot, (mean, off) = failed
                kept = os.path.join(tempfile.gettempdir(), "view_window_%s.png" % name.replace(" ", "_"))
                shot.save(kept)
                print("%s: no match within %.0f s (mean difference %.2f, %.2f %% of the pixels off); "
                      "last screenshot: %s" % (name, PICTURE_TIMEOUT, mean, 100.0 * off, kept))
                ok = False
        if ok:
            print("the library, the stent and its volume menu show as in the references")
    except subprocess.TimeoutExpired as error:
        print("timed out:", " ".join(error.cmd))
    except subprocess.CalledProcessError as error:
        print("failed:", " ".join(error.cmd), error.stderr)
    finally:
        if host:
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
        if server:
            server.kill()
            server.wait()
        if not ok and os.path.exists(os.path.join(home, "host.log")):
            print(open(os.path.join(home, "host.log")).read()[-4000:])
        shutil.rmtree(home, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
