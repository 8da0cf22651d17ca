#!/usr/bin/python3
"""Write a 16-bit TIFF stack of SIZE x SIZE x DEPTH built from a real CT scan.

The recipe of the shared make_volume.py (the stent CT of python3-imageio
tiled, with mild noise so that it does not compress unrealistically well),
with the plane size free: SIZE 1024 gives the same files. SIZE is a multiple
of 128.
Usage: make_stack.py OUT_DIR DEPTH [SIZE]
"""
import os
import sys

import imageio
import numpy as np
import tifffile

STENT = os.path.join(os.path.dirname(imageio.__file__), 'resources', 'images', 'stent.npz')


def main():
    out = sys.argv[1]
    depth = int(sys.argv[2])
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    stent = np.load(STENT)['arr_0'].astype(np.uint16)  # (z, y, x) = 256 x 128 x 128
    reps = size // stent.shape[1]
    rng = np.random.default_rng(1)
    os.makedirs(out, exist_ok=True)
    for z in range(depth):
        plane = np.tile(stent[z % stent.shape[0]], (reps, reps))
        plane = plane + rng.integers(0, 16, size=plane.shape, dtype=np.uint16)
        tifffile.imwrite(os.path.join(out, f'slice_{z:04d}.tif'), plane)


if __name__ == '__main__':
    main()
