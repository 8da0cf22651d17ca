#!/usr/bin/python3
"""The yardstick of mask_bench: numpy on the same 256^3 uint16 mask.

usage: mask_peer.py [size] [repeats]

Prints the best of `repeats` runs, in milliseconds, of
  stroke R: a ball of radius R (0.25 and 0.9) painted into a zero mask by a
            distance test over every voxel (voxel centres in the volume's
            unit box, centred on the origin);
  count:    numpy.bincount(minlength=65536) of the mask with the ball of 0.25.
"""
import sys
import time

import numpy as np


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    centre = (np.float32(0.05), np.float32(-0.03), np.float32(0.02))
    axis = (np.arange(size, dtype=np.float32) + np.float32(0.5)) / np.float32(size) - np.float32(0.5)
    x = (axis - centre[0]).reshape(1, 1, size)
    y = (axis - centre[1]).reshape(1, size, 1)
    z = (axis - centre[2]).reshape(size, 1, 1)
    mask = np.zeros((size, size, size), np.uint16)
    for radius in (0.9, 0.25):
        best = float("inf")
        for _ in range(repeats):
            mask[...] = 0
            start = time.perf_counter()
            inside = x * x + y * y + z * z <= np.float32(radius) * np.float32(radius)
            mask[inside] = 1
            best = min(best, time.perf_counter() - start)
        print(f"stroke {radius}: {best * 1000.0:.2f}")
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        counts = np.bincount(mask.ravel(), minlength=65536)
        best = min(best, time.perf_counter() - start)
    print(f"painted: {int(counts[1])}")
    print(f"count: {best * 1000.0:.2f}")


if __name__ == "__main__":
    main()
