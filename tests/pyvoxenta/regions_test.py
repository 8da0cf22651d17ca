#!/usr/bin/python3
"""Regions and masks from Python: a box of the open volume converted into a
project of its own with the chosen channels and their colours, the slice
export of a project and its painted mask, and per-label statistics of the
whole volume and of a stored region, checked with tifffile, plyvel and
numpy (tests/oracles/maskexport.py).

Run by CTest with the build's python folder on PYTHONPATH, VX_DATA_ARCHIVE
naming data.qx, VX_XVFB_DISPLAY_FILE the virtual X server's display file and
VX_CONVERT_EXE the examples host.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import numpy as np
import tifffile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, Application, convert, vx, wait_for_export  # noqa: E402

MASKEXPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles", "maskexport.py")
SOURCE = (50, 40, 30)  # x, y, z of the masked volume; its pyramid is one block of 52 x 40 x 32


def oracle(*args):
    done = subprocess.run([sys.executable, MASKEXPORT, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    return done.stdout


def metadata(vxg):
    """Key -> value of a closed project's metadata database, read by plyvel."""
    import plyvel
    folder = tempfile.mkdtemp(dir=HOME)
    with zipfile.ZipFile(os.path.splitext(vxg)[0] + ".vxm") as archive:
        archive.extractall(folder)
    db = plyvel.DB(folder, create_if_missing=False)
    try:
        return dict(db)
    finally:
        db.close()


def int_list(value):
    count = int.from_bytes(value[:4], "little", signed=True)
    return list(np.frombuffer(value[4:4 + 4 * count], "<i4"))


def text(value):
    return value[4:4 + int.from_bytes(value[:4], "little")].decode()


def image_slices(folder, name, depth):
    return np.stack([tifffile.imread(os.path.join(folder, "Image", "%s_C-1_Z-%05d.tiff" % (name, z)))
                     for z in range(depth)])


def masked_fixture():
    """maskexport.py's volume and mask ("data"), the source box converted
    into the project "brain" with the mask file beside it; its .vxg."""
    data = os.path.join(HOME, "masked-volume")
    if os.path.isdir(data):
        return data, os.path.join(HOME, "masked", "brain", "brain.vxg")
    recipe = os.path.join(HOME, "make.json")
    with open(recipe, "w") as f:
        f.write('{"dims": [52, 40, 32], "block": [52, 40, 32], "height": 0, "dtype": "uint16", "channels": 1, '
                '"seed": 6, "labels": [0, 3, 7, 40000], "painted": [[0, 0, 0]], "vxk": "%s"}'
                % os.path.join(HOME, "mask.vxk"))
    oracle("make", data, recipe)
    x, y, z = SOURCE
    volume = np.fromfile(os.path.join(data, "volume.raw"), np.uint16).reshape(32, 40, 52)[:z, :y, :x]
    tifffile.imwrite(os.path.join(HOME, "brain.tif"), volume)
    vxg = convert(os.path.join(HOME, "brain.tif"), os.path.join(HOME, "masked"), "brain")
    shutil.copy(os.path.join(HOME, "mask.vxk"), os.path.join(HOME, "masked", "brain", "brain.vxk"))
    return data, vxg


class Masks(unittest.TestCase):
    def test_export_of_slices_with_and_without_masks(self):
        data, vxg = masked_fixture()
        for masks in (True, False):
            with self.subTest(masks=masks):
                folder = tempfile.mkdtemp(dir=HOME) + "/"
                project = vx.OpenProject(vxg)
                extractor = vx.MaskOctreeRasterExtractor(None)
                self.assertTrue(extractor.ExportTiffFile(project, folder, masks))
                self.assertEqual(wait_for_export(extractor), vx.MaskOctreeRasterExtractor.Finished,
                                 extractor.GetLastError())
                self.assertEqual(oracle("slices", data, folder, "brain", "1" if masks else "0", *map(str, SOURCE)),
                                 "ok\n")
                self.assertEqual(os.path.isdir(folder + "Mask"), masks)
                # A box of the mask read back as one raster.
                box = vx.GetRasterAsNumpyArray(extractor.GetCustomBlock(project, 0, 0, (3, 4, 5), (6, 7, 2)), False)
                mask = np.fromfile(os.path.join(data, "mask.raw"), "<u2").reshape(32, 40, 52)
                np.testing.assert_array_equal(box[:, :, :6], mask[5:7, 4:11, 3:9])
                project.Close()

    def test_statistics_of_the_whole_volume_equal_numpy(self):
        data, vxg = masked_fixture()
        project = vx.OpenProject(vxg)
        calculator = vx.MaskStatsCalculator(project)
        self.assertTrue(calculator.Calculate("", True))
        self.assertEqual(calculator.GetMaskStatisticsStatus(), vx.MSS_FINISHED)
        self.assertEqual(calculator.GetNumVoxelsProcessed(), 60000)
        self.assertFalse(calculator.Calculate("", True))  # a calculator measures once
        x, y, z = SOURCE
        mask = np.fromfile(os.path.join(data, "mask.raw"), "<u2").reshape(32, 40, 52)[:z, :y, :x]
        volume = np.fromfile(os.path.join(data, "volume.raw"), np.uint16).reshape(32, 40, 52)[:z, :y, :x]
        records = {r.maskId: r for r in calculator.GetResults()}
        self.assertEqual(sorted(records), [0, 3, 7, 40000])
        for label, record in records.items():
            values = volume[mask == label].astype(float)
            self.assertEqual(record.voxelCount, values.size)
            self.assertEqual(record.numChannels, 1)
            self.assertAlmostEqual(record.meanR, values.mean(), places=6)
            self.assertEqual((record.minR, record.maxR), (values.min(), values.max()))
            self.assertEqual(len(record.voxelPositionsFromCenterSum), 3)
        csv, ref = os.path.join(HOME, "whole.csv"), os.path.join(HOME, "whole.ref")
        self.assertTrue(calculator.ExportResultsToCSV(csv))
        oracle("stats", data, ref, "0", "0", "0", *map(str, SOURCE), "1", "1", "1", "??")
        with open(csv, "rb") as got, open(ref, "rb") as want:
            self.assertEqual(got.read(), want.read())
        project.Close()


class Regions(unittest.TestCase):
    """Through the application: the region reader needs the session's volume."""

    @classmethod
    def setUpClass(cls):
        cls.session = Application()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def tearDown(self):
        self.session.close_project()

    def test_a_box_becomes_a_project_of_the_chosen_channels_and_their_colours(self):
        rgb = np.random.default_rng(3).integers(0, 256, (12, 20, 24, 3), dtype=np.uint8)
        folder = tempfile.mkdtemp(dir=HOME)
        tifffile.imwrite(os.path.join(folder, "rgb.tif"), rgb, photometric="rgb")
        vxg = convert(os.path.join(folder, "rgb.tif"), folder, "rgb", (0.5, 0.5, 2.0))
        volume = self.session.open(vxg)
        self.assertTrue(volume.SaveShaderSettings())  # stores the colour switch the region copies
        store = volume.GetProjectFile()
        half = np.array(store.GetProjectDimensionsInUnitVoxels()) / 2
        voxel = np.array(store.GetVoxelSize())
        start, end = np.array([1, 2, 3]), np.array([10, 12, 9])
        # A quarter voxel inside each face, as the host places it.
        roi = volume.GetROIManager()
        roi.SetRoiBB(tuple((start + 0.25 - half) * voxel), tuple((end - 0.25 - half) * voxel), False)
        region = vx.GetProjectExtractorDataProvider(self.session.core)
        self.assertTrue(region.Valid())
        region.SetIncludedChannels([2, 0])
        self.assertEqual(region.GetSize(), (9, 10, 6))
        self.assertEqual(region.GetVoxelDimensions(), (0.5, 0.5, 2.0))

        made = vx.CreateProject(folder, "part")
        driver = vx.ConversionDriver()
        driver.SetInput(region)
        driver.SetOutput(made)
        driver.Start()
        self.assertFalse(driver.HasFailed(), driver.GetLastError())
        made.SetVoxelSize(region.GetVoxelDimensions())
        vx.ProjectExtractorReader.CopyColorsToROIProject(volume, made, volume.GetShaderPreset(), [2, 0])
        made.Close()
        del made, driver, region, store, volume, roi
        self.session.close_project()

        part = vx.OpenProject(os.path.join(folder, "part"))
        self.assertEqual(part.GetVoxelSize(), (0.5, 0.5, 2.0))
        out = tempfile.mkdtemp(dir=HOME) + "/"
        extractor = vx.MaskOctreeRasterExtractor(None)
        self.assertTrue(extractor.ExportTiffFile(part, out, False))
        self.assertEqual(wait_for_export(extractor), vx.MaskOctreeRasterExtractor.Finished)
        part.Close()
        del part
        np.testing.assert_array_equal(image_slices(out, "part", 6), rgb[3:9, 2:12, 1:10][..., [2, 0]])
        # The colour switch and the active render's per-channel settings of
        # the chosen channels, in their order.
        source, copied = metadata(vxg), metadata(os.path.join(folder, "part", "part.vxg"))
        switch = int_list(source[b"default::colorSwitch::"])
        self.assertEqual(int_list(copied[b"default::colorSwitch::"]), [switch[2], switch[0]])
        key = b"default::renders::Volume::u_contrastRGBA"
        values = text(source[key]).split()
        self.assertEqual(text(copied[key]).split(), [values[2], values[0], values[2], values[3]])

    def test_the_main_and_attached_project_become_one_project_of_both_channels(self):
        # Two volumes of one size and one value each, opened as the session's
        # main and attached project: each channel of the combined project
        # holds only its own project's value, over as many voxels as the other's.
        folder = tempfile.mkdtemp(dir=HOME)
        made = []
        for name, value in (("sixty", 60), ("two-hundred", 200)):
            tifffile.imwrite(os.path.join(folder, name + ".tif"), np.full((6, 10, 12), value, np.uint8))
            made.append(convert(os.path.join(folder, name + ".tif"), folder, name))
        self.assertTrue(self.session.app.OpenProjectByPath(made[0], made[1]))
        deadline = time.monotonic() + 30
        while self.session.core.GetAttachedProject() is None and time.monotonic() < deadline:
            self.session.frames(1)
        self.assertIsNotNone(self.session.core.GetAttachedProject())
        both = vx.GetCombinedDataProvider(self.session.core)
        self.assertTrue(both.Valid())

        project = vx.CreateProject(folder, "both")
        driver = vx.ConversionDriver()
        driver.SetInput(both)
        driver.SetOutput(project)
        driver.Start()
        self.assertFalse(driver.HasFailed(), driver.GetLastError())
        project.Close()
        del project, driver, both
        self.session.close_project()

        project = vx.OpenProject(os.path.join(folder, "both"))
        self.assertEqual(project.GetChannelCount(), 2)
        out = tempfile.mkdtemp(dir=HOME) + "/"
        extractor = vx.MaskOctreeRasterExtractor(None)
        self.assertTrue(extractor.ExportTiffFile(project, out, False))
        self.assertEqual(wait_for_export(extractor), vx.MaskOctreeRasterExtractor.Finished)
        project.Close()
        del project
        got = np.stack([tifffile.imread(os.path.join(out, "Image", f)) for f in sorted(os.listdir(out + "Image"))])
        first, second = got[..., 0], got[..., 1]
        self.assertEqual(set(np.unique(first)) - {0}, {60})
        self.assertEqual(set(np.unique(second)) - {0}, {200})
        # Volumes of one size, each sampled whole on the one grid.
        self.assertGreater(np.count_nonzero(first), 0)
        self.assertAlmostEqual(np.count_nonzero(second) / np.count_nonzero(first), 1.0, delta=0.15)

    def test_statistics_of_a_stored_region_equal_numpy_from_python_and_the_host(self):
        data, vxg = masked_fixture()
        volume = self.session.open(vxg)
        store = volume.GetProjectFile()
        experiment = store.GetCurrentExperiment()
        corner, size = np.array([5, 3, 2]), np.array([20, 15, 9])
        half = np.array(store.GetProjectDimensionsInUnitVoxels()) / 2
        roi = volume.GetROIManager()
        roi.SetRoiBB(tuple(corner - half), tuple(corner + size - half), False)
        roi.SaveRoiMeta()
        region = roi.GetSelectedRoiID()
        self.assertGreater(region, 0)
        labels = ((np.arange(size[0])[None, None, :] // 4 + np.arange(size[1])[None, :, None] // 5
                   + np.arange(size[2])[:, None, None]) % 3 * 9).astype(np.uint16)
        self.assertTrue(store.SetMaskRaster(vx.GetRasterFromNumpyArray(labels), region, experiment))
        # numpy gets the mask as the project gives it back (kept at the block size).
        stored = vx.GetRasterAsNumpyArray(store.GetMaskRaster(experiment, tuple(int(v) for v in size), region), False)
        raw = os.path.join(HOME, "region.raw")
        stored[:, :, :size[0]].astype("<u2").tofile(raw)
        ref = os.path.join(HOME, "region.ref")
        oracle("stats", data, ref, *map(str, corner), *map(str, size), "1", "1", "1", "??", raw)
        with open(ref, "rb") as f:
            want = f.read()

        calculator = vx.MaskStatsCalculator(store)
        self.assertTrue(calculator.Calculate(experiment, False, region))
        self.assertEqual(calculator.GetTotalVoxelCount(), int(np.prod(size)))
        csv = os.path.join(HOME, "region.csv")
        self.assertTrue(calculator.ExportResultsToCSV(csv))
        with open(csv, "rb") as f:
            self.assertEqual(f.read(), want)
        del calculator, store, volume
        self.session.close_project()

        host = os.path.join(HOME, "host-region.csv")
        done = subprocess.run([os.environ["VX_CONVERT_EXE"], "mask-stats", vxg, host, "--region", str(region)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(host, "rb") as f:
            self.assertEqual(f.read(), want)


if __name__ == "__main__":
    unittest.main()
