#!/usr/bin/python3
"""The examples host's region and mask commands: extract, combine,
export-masks and mask-stats, checked with tifffile and numpy.

    regions_test.py VOXENTA_CONVERT [unittest arguments, e.g. a class name]

A numpy volume of 50 x 40 x 30 voxels (16 bits) with a painted mask
(tests/oracles/maskexport.py make, into the one padded block of 52 x 40 x 32
the conversion makes of it) is converted by the host into the project
"brain", the mask file beside it; a 24 x 20 x 12 RGB stack into "rgb". HOME
and the XDG folders point into a fresh temporary folder.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
MASKEXPORT = os.path.join(HERE, "..", "oracles", "maskexport.py")
CONVERT = None
HOME = None
DATA = None
SOURCE = (50, 40, 30)  # x, y, z


def run(*args, timeout=60):
    return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=timeout)


def run_all(command_lines):
    """The host run on each command line, side by side (each run is mostly
    the host's start), in the order given."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda args: run(*args), command_lines))


def oracle(*args):
    done = subprocess.run([sys.executable, MASKEXPORT, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    return done.stdout


def project_of(out):
    return [line[len("project: "):] for line in out.splitlines() if line.startswith("project: ")][-1]


def volume():
    """The numpy volume of the fixture, (z, y, x), the source box only."""
    x, y, z = SOURCE
    return np.fromfile(os.path.join(DATA, "volume.raw"), dtype=np.uint16).reshape(32, 40, 52)[:z, :y, :x]


def read_slices(folder, name, kind, tag, depth):
    return np.stack([tifffile.imread(os.path.join(folder, kind, "%s_C-%d_Z-%05d.tiff" % (name, tag, z)))
                     for z in range(depth)])


def setUpModule():
    global HOME, DATA
    HOME = tempfile.mkdtemp(prefix="regions-")
    for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp"),
                      ("XDG_DOCUMENTS_DIR", "documents")):
        os.environ[name] = os.path.join(HOME, sub)
        os.makedirs(os.environ[name], mode=0o700, exist_ok=True)
    DATA = os.path.join(HOME, "fixture")
    recipe = os.path.join(HOME, "make.json")
    with open(recipe, "w") as f:
        f.write('{"dims": [52, 40, 32], "block": [52, 40, 32], "height": 0, "dtype": "uint16", "channels": 1, '
                '"seed": 4, "labels": [0, 3, 7, 40000], "painted": [[0, 0, 0]], "vxk": "%s"}'
                % os.path.join(HOME, "mask.vxk"))
    oracle("make", DATA, recipe)
    tifffile.imwrite(os.path.join(HOME, "brain.tif"), volume())
    done = run("convert", os.path.join(HOME, "brain.tif"), os.path.join(HOME, "projects"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "block size    52 x 40 x 32" in done.stdout, done.stdout
    shutil.copy(os.path.join(HOME, "mask.vxk"), os.path.join(HOME, "projects", "brain", "brain.vxk"))
    rgb = np.random.default_rng(8).integers(0, 256, (12, 20, 24, 3), dtype=np.uint8)
    np.save(os.path.join(HOME, "rgb.npy"), rgb)
    tifffile.imwrite(os.path.join(HOME, "rgb.tif"), rgb, photometric="rgb")
    done = run("convert", os.path.join(HOME, "rgb.tif"), os.path.join(HOME, "projects"))
    assert done.returncode == 0, done.stdout + done.stderr


def tearDownModule():
    shutil.rmtree(HOME, ignore_errors=True)


class Arguments(unittest.TestCase):
    def test_bad_command_lines_show_the_usage_and_exit_2(self):
        brain = os.path.join(HOME, "projects", "brain")
        out = os.path.join(HOME, "never")
        cases = [
            ["extract", brain, out],
            ["extract", brain, "--box", "1", "2", "3", "4", "5", out],
            ["extract", brain, "--box", "5", "2", "3", "4", "5", "6", out],  # x1 below x0
            ["extract", brain, "--box", "1", "2", "3", "1", "5", "6", out],  # empty in x
            ["extract", brain, "--box", "1", "2", "3", "4.5", "5", "6", out],
            ["extract", brain, "--box", "1", "2", "3", "4", "5", "99999999999", out],
            ["extract", brain, "--box", "1", "2", "3", "4", "5", "6"],
            ["extract", brain, "--box", "1", "2", "3", "4", "5", "6", out, "extra"],
            ["extract", brain, "--box", "1", "2", "3", "4", "5", "6", out, "--channels", "0,x"],
            ["extract", brain, "--box", "1", "2", "3", "4", "5", "6", out, "--channels", ""],
            ["export-masks", brain],
            ["combine", brain, out],
            ["combine", brain, brain, out, "more"],
            ["export-masks", brain, out, "more"],
            ["mask-stats", brain],
            ["mask-stats", brain, out, "--region"],
            ["mask-stats", brain, out, "--region", "0"],
            ["mask-stats", brain, out, "--region", "two"],
            ["mask-stats", brain, out, "--area", "2"],
        ]
        for args, done in zip(cases, run_all(cases)):
            with self.subTest(args=args[0:1] + args[2:]):
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("usage:", done.stderr)
                self.assertIn("extract PROJECT --box X0 Y0 Z0 X1 Y1 Z1 OUTPUT", done.stderr)
                self.assertFalse(os.path.exists(out))
        helped = run("--help")
        self.assertEqual(helped.returncode, 0)
        for line in ("combine MAIN ATTACHED OUTPUT", "export-masks PROJECT OUTPUT_DIR",
                     "mask-stats PROJECT OUT.csv [--region ID]"):
            self.assertIn(line, helped.stdout)

    def test_unreadable_projects_end_with_a_message(self):
        missing = os.path.join(HOME, "no-such-project")
        cases = [["extract", missing, "--box", "0", "0", "0", "1", "1", "1", os.path.join(HOME, "x1")],
                 ["combine", os.path.join(HOME, "projects", "brain"), missing, os.path.join(HOME, "x4")],
                 ["combine", missing, os.path.join(HOME, "projects", "brain"), os.path.join(HOME, "x5")],
                 ["export-masks", missing, os.path.join(HOME, "x2")],
                 ["mask-stats", missing, os.path.join(HOME, "x3.csv")]]
        for args, done in zip(cases, run_all(cases)):
            with self.subTest(command=args[0]):
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(missing + " is not a readable project", done.stderr)
                self.assertFalse(os.path.exists(args[-1]))


class Extract(unittest.TestCase):
    def export(self, project):
        folder = tempfile.mkdtemp(dir=HOME)
        done = run("export-masks", project, folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return folder

    def test_a_box_becomes_a_project_of_those_voxels(self):
        out = os.path.join(HOME, "regions", "part")
        done = run("extract", os.path.join(HOME, "projects", "brain"), "--box", "5", "3", "2", "25", "18", "11", out)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(project_of(done.stdout), os.path.join(out, "part.vxg"))
        folder = self.export(os.path.join(out, "part.vxg"))
        got = read_slices(folder, "part", "Image", 1, 9)
        np.testing.assert_array_equal(got, volume()[2:11, 3:18, 5:25])
        self.assertFalse(os.path.exists(os.path.join(folder, "Image", "part_C-1_Z-00009.tiff")))

    def test_chosen_channels_in_their_order(self):
        rgb = np.load(os.path.join(HOME, "rgb.npy"))
        cases = (("2,0", rgb[..., [2, 0]]), ("1", rgb[..., 1]), (None, rgb))
        # A project opens in one program at a time: each extract, run side by
        # side with the others, reads a copy converted from the same stack.
        copies = ["rgb-%d" % i for i in range(1, len(cases))]
        for name in copies:
            shutil.copy(os.path.join(HOME, "rgb.tif"), os.path.join(HOME, name + ".tif"))
        for done in run_all([["convert", os.path.join(HOME, name + ".tif"), os.path.join(HOME, "projects")]
                             for name in copies]):
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        outs = [tempfile.mkdtemp(dir=HOME) for _ in cases]  # an empty folder takes the project too
        command_lines = [["extract", os.path.join(HOME, "projects", name), "--box", "1", "2", "3", "10", "12", "9", out]
                         + (["--channels", channels] if channels else [])
                         for (channels, _), name, out in zip(cases, ["rgb"] + copies, outs)]
        for (channels, want), out, done in zip(cases, outs, run_all(command_lines)):
            with self.subTest(channels=channels):
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                name = os.path.basename(out)
                got = read_slices(self.export(out), name, "Image", 1, 6)
                np.testing.assert_array_equal(got, want[3:9, 2:12, 1:10])

    def test_refusals_leave_no_project_and_the_users_files_alone(self):
        brain = os.path.join(HOME, "projects", "brain")
        taken = os.path.join(HOME, "taken")
        os.makedirs(taken)
        with open(os.path.join(taken, "notes.txt"), "w") as f:
            f.write("mine")
        cases = [  # box, output, channels, exit code, message
            (("0", "0", "0", "51", "40", "30"), os.path.join(HOME, "wide"), None, 2,
             "reaches outside the volume of 50 x 40 x 30 voxels"),
            (("-1", "0", "0", "5", "5", "5"), os.path.join(HOME, "below"), None, 2, "reaches outside the volume"),
            (("0", "0", "0", "5", "5", "5"), os.path.join(HOME, "channel"), "1", 2, "the volume has 1 channel(s)"),
            (("0", "0", "0", "5", "5", "5"), taken, None, 1, "exists already"),
        ]
        for box, out, channels, code, message in cases:
            with self.subTest(out=os.path.basename(out)):
                args = ["extract", brain, "--box", *box, out] + (["--channels", channels] if channels else [])
                done = run(*args)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                if out != taken:
                    self.assertFalse(os.path.exists(out))
        self.assertEqual(os.listdir(taken), ["notes.txt"])
        with open(os.path.join(taken, "notes.txt")) as f:
            self.assertEqual(f.read(), "mine")


class Combine(unittest.TestCase):
    def test_two_projects_become_one_of_both_channels_each_sampled_whole(self):
        # Two volumes of one size and one value each: each channel holds only
        # its own project's value (0 outside it), over as many voxels as the
        # other's.
        for name, value in (("thousand", 1000), ("three-thousand", 3000)):
            tifffile.imwrite(os.path.join(HOME, name + ".tif"), np.full((12, 16, 20), value, np.uint16))
            done = run("convert", os.path.join(HOME, name + ".tif"), os.path.join(HOME, "projects"))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        out = os.path.join(HOME, "combined", "both")
        done = run("combine", os.path.join(HOME, "projects", "thousand"), os.path.join(HOME, "projects", "three-thousand"),
                   out)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(project_of(done.stdout), os.path.join(out, "both.vxg"))
        folder = tempfile.mkdtemp(dir=HOME)
        done = run("export-masks", out, folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        files = sorted(os.listdir(os.path.join(folder, "Image")))
        got = np.stack([tifffile.imread(os.path.join(folder, "Image", f)) for f in files])
        self.assertEqual(got.ndim, 4)  # z, y, x and the channels
        first, second = got[..., 0], got[..., 1]
        self.assertEqual(set(np.unique(first)) - {0}, {1000})
        self.assertEqual(set(np.unique(second)) - {0}, {3000})
        # Volumes of one size, each sampled whole on the one grid.
        self.assertGreater(np.count_nonzero(first), 0)
        self.assertAlmostEqual(np.count_nonzero(second) / np.count_nonzero(first), 1.0, delta=0.15)

    def test_refusals_leave_no_project_and_the_users_files_alone(self):
        rgb = os.path.join(HOME, "projects", "rgb")
        taken = os.path.join(HOME, "taken-combine")
        os.makedirs(taken)
        with open(os.path.join(taken, "notes.txt"), "w") as f:
            f.write("mine")
        cases = [  # main, attached, output, exit code, message
            (rgb, rgb, os.path.join(HOME, "six"), 1, "cannot be combined"),  # six channels in all
            (rgb, os.path.join(HOME, "projects", "brain"), taken, 1, "exists already"),
        ]
        for main, attached, out, code, message in cases:
            with self.subTest(out=os.path.basename(out)):
                done = run("combine", main, attached, out)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                if out != taken:
                    self.assertFalse(os.path.exists(out))
        self.assertEqual(os.listdir(taken), ["notes.txt"])


class ExportMasks(unittest.TestCase):
    def test_slices_equal_numpy_read_by_tifffile(self):
        folder = os.path.join(HOME, "export")
        for round in range(2):  # the second export replaces the first one's slices
            done = run("export-masks", os.path.join(HOME, "projects", "brain"), folder)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn("slices: 30 of 50 x 40 voxels", done.stdout)
            self.assertEqual(oracle("slices", DATA, folder + "/", "brain", "1", *map(str, SOURCE)), "ok\n")
            self.assertEqual(sorted(os.listdir(os.path.join(folder, "Mask")))[-1], "brain_C-0_Z-00029.tiff")
            self.assertEqual(len(os.listdir(os.path.join(folder, "Image"))), 30)

    def test_a_folder_that_is_a_file_is_refused(self):
        path = os.path.join(HOME, "a-file")
        with open(path, "w") as f:
            f.write("mine")
        done = run("export-masks", os.path.join(HOME, "projects", "brain"), path)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("is not a folder", done.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), "mine")


class MaskStats(unittest.TestCase):
    def test_whole_volume_equals_numpy(self):
        csv, ref = os.path.join(HOME, "stats.csv"), os.path.join(HOME, "stats.ref")
        with open(csv, "w") as f:
            f.write("an older table")
        done = run("mask-stats", os.path.join(HOME, "projects", "brain"), csv)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("voxels: 60000", done.stdout)
        self.assertIn("labels: 4", done.stdout)
        oracle("stats", DATA, ref, "0", "0", "0", *map(str, SOURCE), "1", "1", "1", "??")
        with open(csv, "rb") as got, open(ref, "rb") as want:
            self.assertEqual(got.read(), want.read())

    def test_a_region_the_project_lacks_is_named(self):
        csv = os.path.join(HOME, "region.csv")
        done = run("mask-stats", os.path.join(HOME, "projects", "brain"), csv, "--region", "4")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("holds no region 4 (its regions: none)", done.stderr)
        self.assertFalse(os.path.exists(csv))


if __name__ == "__main__":
    CONVERT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
