#!/usr/bin/python3
"""The examples host's film command: a small converted volume filmed turning
once between two key frames; the MP4 read back with ffprobe and ffmpeg, its
pictures compared with numpy; an existing file and a wrong name refused.

    film_test.py VOXENTA_CONVERT
"""
import json
import os
import subprocess
import sys
import unittest

import numpy as np
import tifffile

import privatehome

CONVERT = None
HOME = None


def run(*args):
    return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=120)


class Film(unittest.TestCase):
    def test_the_volume_turns_once(self):
        z, y, x = np.mgrid[0:24, 0:48, 0:64]
        volume = ((x > 8) & (x < 30) & (y > 10) & (y < 20)) * 200 + ((x > 40) & (y > 30)) * 120
        tifffile.imwrite(os.path.join(HOME, "boxes.tif"), volume.astype(np.uint8))
        done = run("convert", os.path.join(HOME, "boxes.tif"), os.path.join(HOME, "projects"))
        self.assertEqual(done.returncode, 0, done.stderr)
        project = os.path.join(HOME, "projects", "boxes", "boxes.vxg")
        out = os.path.join(HOME, "turn.mp4")
        done = run("film", project, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        # 4 s at 30 frames a second; the film ends after the frame at 4 s.
        self.assertEqual(done.stdout, out + ": 121 frames of 640 x 360\n")
        info = json.loads(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-print_format", "json",
                                          "-show_streams", out], check=True, capture_output=True).stdout)
        video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
        self.assertEqual((video["codec_name"], video["pix_fmt"], video["width"], video["height"],
                          video["nb_read_frames"]), ("h264", "yuv420p", 640, 360, "121"))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:v", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
        frames = np.frombuffer(raw, np.uint8).reshape(-1, 360, 640, 3).astype(float)

        def apart(a, b):
            return np.abs(frames[a] - frames[b]).mean()
        # Half a turn on, the boxes stand elsewhere; a whole turn brings them back.
        self.assertGreater(apart(0, 60), 0.3)
        self.assertLess(apart(0, 120), apart(0, 60) / 5)
        self.assertGreater(apart(0, 30), apart(0, 120))

        # An existing file is left as it is; a name without .mp4 is refused.
        done = run("film", project, out)
        self.assertEqual(done.returncode, 2)
        self.assertIn("exists already", done.stderr)
        self.assertEqual(run("film", project, os.path.join(HOME, "turn.avi")).returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(HOME, "turn.avi")))


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    HOME = privatehome.make("voxenta-film-")
    unittest.main()
