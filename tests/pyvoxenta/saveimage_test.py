#!/usr/bin/python3
"""Captured pictures from a Python script: PNG and JPEG bytes of a raster
made from numpy, a resized copy, and PNG and TIFF files written at once.

Run by CTest with the build's python folder on PYTHONPATH.
"""
import io
import os
import sys
import unittest

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, vx  # noqa: E402


class SaveImageTest(unittest.TestCase):
    def setUp(self):
        # Memory row 0 (the picture's bottom) red, row 1 blue.
        pixels = np.zeros((1, 2, 2, 3), np.uint8)
        pixels[0, 0, :, 0] = 255
        pixels[0, 1, :, 2] = 255
        self.raster = vx.GetRasterFromNumpyArray(pixels)

    def test_bytes_come_out_bottom_up(self):
        png = vx.Raster2PNG(self.raster)
        self.assertIsInstance(png, bytes)
        self.assertEqual(Image.open(io.BytesIO(png)).convert("RGB").getpixel((0, 0)), (0, 0, 255))
        jpeg = vx.Raster2JPEG(self.raster, 95)
        self.assertEqual(Image.open(io.BytesIO(jpeg)).format, "JPEG")
        self.assertEqual(vx.Raster2JPEG(self.raster, 101), b"")

    def test_files_and_resize(self):
        bigger = vx.Resize(self.raster, (4, 6))
        self.assertEqual(tuple(bigger.GetSize()), (4, 6, 1))
        path = os.path.join(HOME, "still.png")
        self.assertTrue(vx.WritePngFile(bigger, path, vx.Location.UserPictures, False))
        with Image.open(path) as image:
            self.assertEqual(image.size, (4, 6))
        tiff = os.path.join(HOME, "still.tif")
        self.assertTrue(vx.WriteTiffFile(self.raster, 3, [2], tiff, False))
        self.assertFalse(vx.WriteTiffFile(self.raster, 3, [1, 1], tiff, False))


if __name__ == "__main__":
    unittest.main()
