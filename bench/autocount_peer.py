#!/usr/bin/python3
"""The yardstick of autocount_bench, with scipy on the same data.

usage: autocount_peer.py <tile.u8> <size> <taps> <threshold> <candidates.f32> <radius> [repeats]

Prints the best of `repeats` runs, in milliseconds, of
  gpu stages: scipy.ndimage.correlate1d along x, y and z with the same
              normalised Gaussian (taps, sigma taps / 4) and then
              distance_transform_edt of the voxels at or above threshold;
  merge:      cKDTree build plus query_ball_point(radius) of every candidate.
"""
import sys
import time

import numpy as np
from scipy import ndimage
from scipy.spatial import cKDTree


def main():
    path, size, taps, threshold, cpath, radius = sys.argv[1:7]
    repeats = int(sys.argv[7]) if len(sys.argv) > 7 else 3
    size, taps, threshold, radius = int(size), int(taps), float(threshold), float(radius)
    tile = np.fromfile(path, dtype=np.uint8).reshape(size, size, size).astype(np.float32) / 255.0
    half = taps // 2
    i = np.arange(-half, half + 1, dtype=np.float64)
    w = np.exp(-(i * i) / (2 * (taps / 4.0) ** 2))
    w /= w.sum()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        v = tile
        for axis in (2, 1, 0):
            v = ndimage.correlate1d(v, w, axis=axis, mode="nearest")
        ndimage.distance_transform_edt(v >= threshold)
        best = min(best, time.perf_counter() - start)
    print(f"gpu stages: {best * 1000.0:.2f}")
    points = np.fromfile(cpath, dtype=np.float32).reshape(-1, 3)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        tree = cKDTree(points)
        tree.query_ball_point(points, radius)
        best = min(best, time.perf_counter() - start)
    print(f"merge: {best * 1000.0:.2f}")


if __name__ == "__main__":
    main()
