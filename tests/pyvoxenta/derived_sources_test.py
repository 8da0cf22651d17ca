#!/usr/bin/python3
"""Derived sources as a script builds them: filters chained over a TIFF
stack that tifffile wrote, and a volume of zeros, converted into projects
and read back; each project's voxels against numpy's own computation.

Run by CTest with the build's python folder on PYTHONPATH; HOME and the XDG
folders point into a fresh temporary folder.
"""
import atexit
import os
import shutil
import tempfile
import unittest

import numpy as np
import tifffile

HOME = tempfile.mkdtemp(prefix="pyvoxenta-derived-")
atexit.register(shutil.rmtree, HOME, True)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                  ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
    os.environ[name] = os.path.join(HOME, sub)
    os.makedirs(os.environ[name], mode=0o700, exist_ok=True)

import _pyvoxenta as vx  # noqa: E402

RNG = np.random.default_rng(11)
# (z, y, x, channels): small enough for one block, odd widths for row padding.
RGB = RNG.integers(0, 256, (3, 5, 7, 3), dtype=np.uint8)
GREY16 = RNG.integers(0, 65536, (4, 6, 9), dtype=np.uint16)
GREY16[0, 0, :4] = (0, 255, 256, 65535)


def write_fixtures():
    folder = tempfile.mkdtemp(dir=HOME)
    rgb, grey = os.path.join(folder, "rgb.tif"), os.path.join(folder, "grey.tif")
    tifffile.imwrite(rgb, RGB, photometric="rgb", planarconfig="contig")
    tifffile.imwrite(grey, GREY16, photometric="minisblack")
    return rgb, grey


RGB_PATH, GREY_PATH = write_fixtures()


def convert(source):
    """Converts the source into a new project; (frames of voxels as numpy, project)."""
    folder = tempfile.mkdtemp(dir=HOME)
    project = vx.CreateProject(folder, "p")
    driver = vx.ConversionDriver()
    driver.SetInput(source)
    driver.SetOutput(project)
    driver.Start()
    failed, error = driver.HasFailed(), driver.GetLastError()
    del driver
    project.Close()
    if failed:
        raise AssertionError("conversion failed: " + error)
    opened = vx.OpenProject(os.path.join(folder, "p", "p.vxg"))
    assert opened.GetStatus() == vx.PS_VALID
    assert opened.GetPyramidHeight() == 0  # one block holds the volume
    frames = []
    for frame in range(opened.GetFrameCount()):
        block = opened.GetBlock(frame, 0, True)
        for _ in range(200):
            if block.Valid():
                break
            opened.Wait()
            block = opened.GetBlock(frame, 0, True)
        frames.append(vx.GetRasterAsNumpyArray(block))
    return frames, opened


def crop(array, like):
    """The block's voxels over the source; the rest must be zero."""
    z, y, x = like.shape[:3]
    rest = array.copy()
    rest[:z, :y, :x] = 0
    assert not rest.any(), "voxels beyond the source are not zero"
    return array[:z, :y, :x]


class Filters(unittest.TestCase):
    def test_chains_convert_to_the_values_numpy_computes(self):
        rgb, grey = vx.OpenTIFF(RGB_PATH), vx.OpenTIFF(GREY_PATH)
        g = GREY16.astype(np.int64)
        cases = [  # name, source, expected (z, y, x, channels), dtype
            ("second channel", lambda: vx.ExtractChannel(rgb, 1), RGB[..., 1:2], np.uint8),
            ("channel to 16 bit", lambda: vx.ConvertTo16Bit(vx.ExtractChannel(rgb, 2)),
             RGB[..., 2:3].astype(np.uint16) << 8, np.uint16),
            ("16 bit to 8 bit", lambda: vx.ConvertTo8Bit(grey), (GREY16 >> 8)[..., None], np.uint8),
            ("16 bit to float", lambda: vx.ConvertToFloat(grey),
             (GREY16.astype(np.float32) * np.float32(1 / 65535))[..., None], np.float32),
            ("inverted", lambda: vx.Invert(grey), (65535 - GREY16)[..., None], np.uint16),
            ("inverted twice", lambda: vx.Invert(vx.Invert(rgb)), RGB, np.uint8),
            ("transform clamps", lambda: vx.ApplyTransform(grey, 2.0, -1000.0),
             np.clip(g * 2 - 1000, 0, 65535)[..., None], np.uint16),
            ("halved plus ten", lambda: vx.ApplyTransform(vx.ExtractChannel(rgb, 0), 0.5, 10.0),
             np.floor(RGB[..., 0:1] * 0.5 + 10), np.uint8),
            ("channels recombined", lambda: vx.Combine2(vx.ExtractChannel(rgb, 2), vx.ExtractChannel(rgb, 0)),
             RGB[..., [2, 0]], np.uint8),
        ]
        for name, make, expected, dtype in cases:
            with self.subTest(name):
                frames, project = convert(make())
                self.assertEqual(len(frames), 1)
                self.assertEqual(frames[0].dtype, np.dtype(dtype))
                got = crop(frames[0], expected)
                if dtype == np.float32:
                    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=0)
                else:
                    np.testing.assert_array_equal(got, expected.astype(dtype))
                project.Close()

    def test_a_filter_reads_on_demand_and_describes_its_source(self):
        rgb = vx.OpenTIFF(RGB_PATH)
        source = vx.ConvertToFloat(vx.ExtractChannel(rgb, 1))
        self.assertEqual((source.GetSize(), source.GetFrameCount()), ((7, 5, 3), 1))
        self.assertEqual((source.GetDataType(), source.GetChannelsCount()), (vx.FLOAT, vx.SingleChannel))
        self.assertEqual(source.HasSupportOfArbitraryReads(), rgb.HasSupportOfArbitraryReads())
        plane = vx.GetRasterAsNumpyArray(source.ReadBlock((0, 0, 2), (7, 5, 1), 0), False)
        np.testing.assert_allclose(plane[0], RGB[2, :, :, 1] * np.float32(1 / 255), rtol=1e-6)

    def test_bad_arguments_raise(self):
        rgb = vx.OpenTIFF(RGB_PATH)
        for call in (lambda: vx.ExtractChannel(rgb, 3),
                     lambda: vx.ExtractChannel(rgb, -1),
                     lambda: vx.ExtractChannel(vx.DataProvider(), 0),
                     lambda: vx.Invert(vx.DataProvider()),
                     lambda: vx.ConvertTo16Bit(vx.DataProvider()),
                     lambda: vx.Combine2(rgb, vx.DataProvider()),
                     lambda: vx.ApplyTransform(rgb, float("nan"), 0.0),
                     lambda: vx.ApplyTransform(rgb, 1.0, float("inf")),
                     lambda: vx.OpenEmptyReader((4, 4, 4), 0, vx.UINT8, 1),
                     lambda: vx.OpenEmptyReader((4, 4, 4), 5, vx.UINT8, 1),
                     lambda: vx.OpenEmptyReader((4, 4, 4), vx.SingleChannel, 7, 1)):
            with self.assertRaises(ValueError):
                call()
        with self.assertRaises(TypeError):
            vx.Invert("rgb.tif")


class EmptyVolumes(unittest.TestCase):
    def test_an_empty_source_converts_into_zeros_of_its_shape(self):
        source = vx.OpenEmptyReader((9, 6, 5), vx.TwoChannels, vx.UINT16, 3)
        self.assertEqual((source.GetSize(), source.GetFrameCount()), ((9, 6, 5), 3))
        self.assertTrue(source.HasSupportOfArbitraryReads())
        # Any block, inside the volume or not, of any frame.
        outside = source.ReadBlock((100, -3, 7), (3, 2, 1), 40)
        self.assertEqual((outside.GetDataType(), outside.GetSize()), (vx.Raster.RG16, (3, 2, 1)))
        frames, project = convert(source)
        self.assertEqual(len(frames), 3)
        for frame in frames:
            self.assertEqual((frame.dtype, frame.shape[3]), (np.dtype(np.uint16), 2))
            self.assertFalse(frame.any())
        self.assertEqual(project.GetDataType(), vx.UINT16)
        project.Close()

    def test_filters_chain_over_an_empty_source(self):
        frames, project = convert(vx.Invert(vx.OpenEmptyReader((5, 4, 3), vx.SingleChannel, vx.UINT8, 1)))
        np.testing.assert_array_equal(crop(frames[0], np.zeros((3, 4, 5))), np.full((3, 4, 5, 1), 255, np.uint8))
        project.Close()
        default = vx.OpenEmptyReader()
        self.assertEqual((default.GetSize(), default.GetFrameCount(), default.GetDataType()), ((0, 0, 0), 1, vx.UINT8))


if __name__ == "__main__":
    unittest.main()
