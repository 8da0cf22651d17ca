#!/usr/bin/python3
"""The yardsticks of maskstats_bench, in milliseconds (best of `repeats`,
inputs read or made before the clock starts):

  maskstats_peer.py bincount VOLUME LABELS [repeats]
      VOLUME: uint8 voxels, LABELS: uint16 labels of the same voxels. Counts,
      sums and sums of squares per label with numpy.bincount (the last two
      with weights).  Prints "bincount: <ms>".

  maskstats_peer.py tiff FOLDER W H D [repeats]
      Writes D uint16 W x H image slices and D uint16 mask slices (2 D single
      page files) with tifffile from memory. Prints "tiff: <ms>".
"""
import os
import sys
import time

import numpy as np


def bincount(volume, labels, repeats):
    v = np.fromfile(volume, dtype=np.uint8)
    l = np.fromfile(labels, dtype="<u2")
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        w = v.astype(np.float64)
        counts = np.bincount(l, minlength=65536)
        sums = np.bincount(l, weights=w, minlength=65536)
        squares = np.bincount(l, weights=w * w, minlength=65536)
        best = min(best, time.perf_counter() - start)
    assert counts.sum() == v.size and sums.sum() >= 0 and squares.sum() >= 0
    print("bincount: %.2f" % (best * 1000.0))


def tiff(folder, w, h, d, repeats):
    import tifffile
    rng = np.random.default_rng(1)
    image = rng.integers(0, 65535, size=(d, h, w), dtype=np.uint16)
    mask = rng.integers(0, 16, size=(d, h, w), dtype=np.uint16)
    best = float("inf")
    for r in range(repeats):
        out = os.path.join(folder, "peer%d" % r)
        os.makedirs(out + "/Image")
        os.makedirs(out + "/Mask")
        start = time.perf_counter()
        for z in range(d):
            tifffile.imwrite(out + "/Mask/m_C-0_Z-%05d.tiff" % z, mask[z])
        for z in range(d):
            tifffile.imwrite(out + "/Image/m_C-1_Z-%05d.tiff" % z, image[z])
        best = min(best, time.perf_counter() - start)
    print("tiff: %.2f" % (best * 1000.0))


def main(argv):
    if len(argv) >= 4 and argv[1] == "bincount":
        bincount(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 3)
        return 0
    if len(argv) >= 6 and argv[1] == "tiff":
        tiff(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]) if len(argv) > 6 else 3)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
