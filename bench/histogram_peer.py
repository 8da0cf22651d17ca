#!/usr/bin/python3
"""The yardstick of histogram_bench: numpy.histogram over the same voxels.

usage: histogram_peer.py RAW [repeats]

RAW holds the 256^3 uint16 voxels (x fastest). Prints the best of `repeats`
runs, in milliseconds, of numpy.histogram with 256 bins over the value range
(the file is read before the clock starts):
  histogram: <ms>
"""
import sys
import time

import numpy as np


def main():
    voxels = np.fromfile(sys.argv[1], dtype="<u2")
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        counts, _ = np.histogram(voxels, bins=256, range=(0, 65535))
        best = min(best, time.perf_counter() - start)
    assert counts.sum() == voxels.size
    print(f"histogram: {best * 1000.0:.2f}")


if __name__ == "__main__":
    main()
