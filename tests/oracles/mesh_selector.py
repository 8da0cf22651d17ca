#!/usr/bin/python3
"""numpy figures for the mesh selector tool's tests, independent of the library.

usage:
  mesh_selector.py label PX PY PZ X0 X1 X2 Y0 Y1 Y2 Z0 Z1 Z2 W H
      the six corners of the selection label (background then text: one
      corner and the far ends of its two edges) beside a controller at P
      with world axes X, Y, Z, for a label of W x H pixels (0.00015 world
      units per pixel); one "x y z" line each
  mesh_selector.py voxelise M0 .. M15 CX CY CZ HALF LO0 LO1 LO2 HI0 HI1 HI2 NX NY NZ
      the mask of an axis-aligned cube (centre C, half size HALF, mesh
      space) on the grid of the cube's box: the box is the cube's eight
      corners through M (column by column) clamped to the volume box LO..HI,
      divided into N voxels; voxel (i, j, k) stands for the box's corner
      plus (i, j, k) voxel sizes. Prints two hex strings, x fastest: 1 for
      voxels inside the cube, and 1 for voxels within 1e-3 of its surface
      (either answer is right there)
"""
import sys

import numpy as np


def label(args):
    p, x, y, z = (np.array(args[i:i + 3], dtype=np.float64) for i in (0, 3, 6, 9))
    w, h = args[12], args[13]
    s = 0.00015
    b = p + (0.075 + w * s) * x + 0.05 * z
    c = b + 0.001 * y
    bw, bh = (w + 10) * s, (h + 10) * s
    tw, th = w * s, h * s
    corners = [b + bw * x - bh * z, b + bw * x + bh * z, b - bw * x - bh * z,
               c - tw * x + th * z, c + tw * x + th * z, c - tw * x - th * z]
    for v in corners:
        print("%.9g %.9g %.9g" % tuple(v))


def voxelise(args):
    m = np.array(args[:16], dtype=np.float64).reshape(4, 4).T
    centre = np.array(args[16:19])
    half = args[19]
    lo_box, hi_box = np.array(args[20:23]), np.array(args[23:26])
    n = np.array(args[26:29], dtype=np.int64)
    signs = np.array([[(i >> a & 1) * 2 - 1 for a in range(3)] for i in range(8)], dtype=np.float64)
    corners = centre + half * signs
    world = (m @ np.c_[corners, np.ones(8)].T).T[:, :3]
    lo = np.clip(world.min(axis=0), lo_box, hi_box)
    hi = np.clip(world.max(axis=0), lo_box, hi_box)
    v = (hi - lo) / n
    zs, ys, xs = np.meshgrid(np.arange(n[2]), np.arange(n[1]), np.arange(n[0]), indexing="ij")
    points = lo + np.c_[xs.ravel(), ys.ravel(), zs.ravel()] * v
    local = (np.linalg.inv(m) @ np.c_[points, np.ones(len(points))].T).T[:, :3]
    depth = half - np.abs(local - centre).max(axis=1)  # > 0 inside
    print((depth > 0).astype(np.uint8).tobytes().hex())
    print((np.abs(depth) < 1e-3).astype(np.uint8).tobytes().hex())


def main():
    command, args = sys.argv[1], [float(a) for a in sys.argv[2:]]
    {"label": label, "voxelise": voxelise}[command](args)


if __name__ == "__main__":
    main()
