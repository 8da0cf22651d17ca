#!/usr/bin/python3
"""The examples host's fly command on a small project: the breakdown of the
median frame (blocks listed and uploaded, the selection's time against the
rest) and the frames by blocks listed, against its frame times.

    fly_test.py VOXENTA_CONVERT
"""
import os
import re
import subprocess
import sys
import unittest

import privatehome

CONVERT = None
HOME = None


def run(*args):
    return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=120)


class Fly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = run("convert", "--empty", "64x64x64", os.path.join(HOME, "projects"), "--name", "cube")
        assert done.returncode == 0, done.stderr
        cls.project = os.path.join(HOME, "projects", "cube", "cube.vxg")

    def test_breakdown_of_the_median_frame(self):
        # Two frames: the first, which uploads the one block, is the slower
        # and sits at the median's place.
        done = run("fly", self.project, "--frames", "2", "--size", "64", "48")
        self.assertEqual(done.returncode, 0, done.stderr)
        median = float(re.search(r"frame time +median ([0-9.]+) ms", done.stdout).group(1))
        line = re.search(r"median frame +frame (\d+): (\d+) block\(s\) listed, (\d+) uploaded; "
                         r"selection and uploads ([0-9.]+) ms, the rest ([0-9.]+) ms", done.stdout)
        self.assertIsNotNone(line, done.stdout)
        frame, listed, uploaded, selection, rest = line.groups()
        self.assertEqual((int(frame), int(listed), int(uploaded)), (0, 1, 1))
        self.assertAlmostEqual(float(selection) + float(rest), median, delta=0.15)
        groups = re.findall(r" (\d+) listed: (\d+) frame\(s\), median ([0-9.]+) ms;",
                            re.search(r"by blocks(.*)", done.stdout).group(1))
        self.assertEqual([(int(a), int(b)) for a, b, _ in groups], [(1, 2)])
        self.assertAlmostEqual(float(groups[0][2]), median, delta=0.05)


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    HOME = privatehome.make("voxenta-fly-")
    unittest.main()
