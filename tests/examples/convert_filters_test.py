#!/usr/bin/python3
"""The host's convert with filters and with an empty volume: sources that
tifffile and h5py wrote, converted by the host, read back through the
Python module and checked against numpy; wrong options end with the usage
and exit code 2.

Usage: convert_filters_test.py HOST ORACLES_DIR (the build's python folder
on PYTHONPATH).
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import tifffile

HOST, ORACLES = sys.argv[1], sys.argv[2]
del sys.argv[1:3]

HOME = tempfile.mkdtemp(prefix="convert-filters-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

import _pyvoxenta as vx  # noqa: E402

RNG = np.random.default_rng(3)
RGB = RNG.integers(0, 256, (4, 6, 9, 3), dtype=np.uint8)  # z, y, x, channels
RGB[0, 0, :3, 1] = (0, 1, 255)
RGB_PATH = os.path.join(HOME, "rgb.tif")
tifffile.imwrite(RGB_PATH, RGB, photometric="rgb", planarconfig="contig")


def host(*args):
    return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=60)


def converted(*args):
    """Runs convert into a new folder; the project file and the host's output."""
    out = tempfile.mkdtemp(dir=HOME)
    run = host("convert", *[out if a == "OUT" else a for a in args])
    if run.returncode != 0:
        raise AssertionError("convert %s: %d\n%s%s" % (args, run.returncode, run.stdout, run.stderr))
    return re.search(r"^project: (.*)$", run.stdout, re.M).group(1), run.stdout


def voxels(vxg, like):
    """Every frame of a one-block project, cropped to the source's (z, y, x);
    the padding beyond the source must be zero."""
    project = vx.OpenProject(vxg)
    assert project.GetStatus() == vx.PS_VALID and project.GetPyramidHeight() == 0
    frames = []
    for frame in range(project.GetFrameCount()):
        block = project.GetBlock(frame, 0, True)
        for _ in range(200):
            if block.Valid():
                break
            project.Wait()
            block = project.GetBlock(frame, 0, True)
        array = vx.GetRasterAsNumpyArray(block)
        z, y, x = like[:3]
        padding = array.copy()
        padding[:z, :y, :x] = 0
        assert not padding.any(), "padding beyond the source is not zero"
        frames.append(array[:z, :y, :x])
    project.Close()
    return frames


def summary(stdout, key):
    return re.search(r"^%s +(.*)$" % key, stdout, re.M).group(1)


class Filters(unittest.TestCase):
    def test_each_filter_and_a_chain(self):
        r = RGB.astype(np.int64)
        cases = [  # options, expected (z, y, x, channels), data type line
            (["--channel", "1"], RGB[..., 1:2], "uint8"),
            (["--invert"], 255 - RGB, "uint8"),
            (["--channel", "2", "--to-16bit"], r[..., 2:3] << 8, "uint16"),
            (["--to-float", "--channel", "0"], RGB[..., 0:1].astype(np.float32) * np.float32(1 / 255), "float32"),
            (["--transform", "0.5", "10", "--channel", "1"], np.floor(r[..., 1:2] * 0.5 + 10), "uint8"),
            # the order on the command line does not matter: channel, 16 bit, inverted, transform
            (["--transform", "2", "-1000", "--invert", "--to-16bit", "--channel", "1"],
             np.clip((65535 - (r[..., 1:2] << 8)) * 2 - 1000, 0, 65535), "uint16"),
        ]
        for options, expected, kind in cases:
            with self.subTest(options=options):
                vxg, stdout = converted(RGB_PATH, "OUT", *options)
                self.assertEqual(summary(stdout, "data type"), kind)
                self.assertEqual(summary(stdout, "channels"), str(expected.shape[3]))
                self.assertIn("filtered", stdout)
                [got] = voxels(vxg, expected.shape)
                if kind == "float32":
                    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=0)
                else:
                    np.testing.assert_array_equal(got, expected.astype(got.dtype))

    def test_a_filtered_imaris_file_keeps_its_voxel_size_and_zero_padding(self):
        path = os.path.join(HOME, "plain.ims")
        made = subprocess.run([sys.executable, os.path.join(ORACLES, "imaris_fixture.py"), "plain", path, "uint16"],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        import h5py
        with h5py.File(path, "r") as f:
            data = f["DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data"][()]
        plain_vxg, plain = converted(path, "OUT")
        inverted_vxg, inverted = converted(path, "OUT", "--invert")
        self.assertEqual(summary(inverted, "voxel size"), summary(plain, "voxel size"))
        self.assertNotEqual(summary(plain, "voxel size").split()[0], "1")
        # The source is read in boxes past its edge (13 x 9 x 4 in a larger
        # block): the inverted zeros there must not reach the project.
        [got] = voxels(inverted_vxg, data.shape)
        np.testing.assert_array_equal(got[..., 0], 65535 - data)
        [same] = voxels(plain_vxg, data.shape)
        np.testing.assert_array_equal(same[..., 0], data)


class EmptyVolumes(unittest.TestCase):
    def test_zeros_of_the_given_shape(self):
        vxg, stdout = converted("--empty", "10x7x3", "OUT", "--type", "uint16", "--channels", "2", "--frames", "2")
        self.assertTrue(vxg.endswith(os.path.join("empty", "empty.vxg")), vxg)
        self.assertEqual((summary(stdout, "data type"), summary(stdout, "channels"), summary(stdout, "frames")),
                         ("uint16", "2", "2"))
        frames = voxels(vxg, (3, 7, 10))
        self.assertEqual(len(frames), 2)
        for frame in frames:
            self.assertEqual((frame.shape, frame.dtype), ((3, 7, 10, 2), np.dtype(np.uint16)))
            self.assertFalse(frame.any())

    def test_filters_over_an_empty_volume(self):
        vxg, stdout = converted("--empty", "5x3x2", "OUT", "--name", "bright", "--invert")
        self.assertTrue(vxg.endswith(os.path.join("bright", "bright.vxg")), vxg)
        [got] = voxels(vxg, (2, 3, 5))
        np.testing.assert_array_equal(got, np.full((2, 3, 5, 1), 255, np.uint8))


class WrongOptions(unittest.TestCase):
    def test_usage_and_exit_code_2(self):
        out = os.path.join(HOME, "refused")
        cases = [
            [RGB_PATH, out, "--channel"],
            [RGB_PATH, out, "--channel", "x"],
            [RGB_PATH, out, "--channel", "-1"],
            [RGB_PATH, out, "--channel", "3"],  # the source has three
            [RGB_PATH, out, "--to-16bit", "--to-float"],
            [RGB_PATH, out, "--transform", "1"],
            [RGB_PATH, out, "--transform", "1", "nan"],
            [RGB_PATH, out, "--transform", "1e40", "0"],
            [RGB_PATH, out, "--type", "uint8"],  # only with --empty
            ["--empty", "10x7", out],
            ["--empty", "0x7x3", out],
            ["--empty", "10x7x3x", out],
            ["--empty", "10x7x3", out, "--channels", "5"],
            ["--empty", "10x7x3", out, "--type", "int8"],
            ["--empty", "10x7x3", out, "--frames", "0"],
            ["--empty", "10x7x3"],
        ]
        for args in cases:
            with self.subTest(args=args[2:] if args[0] == RGB_PATH else args):
                run = host("convert", *args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn("usage:", run.stderr)
                self.assertNotIn("project:", run.stdout)
        self.assertFalse(os.path.exists(os.path.join(out, "rgb")))

    def test_help_names_the_options(self):
        run = host("--help")
        self.assertEqual(run.returncode, 0)
        for option in ("--channel N", "--to-16bit", "--to-float", "--invert", "--transform SCALE OFFSET",
                       "--empty WxHxD", "--type", "--channels N", "--frames N"):
            self.assertIn(option, run.stdout)


if __name__ == "__main__":
    unittest.main()
