#!/usr/bin/python3
"""Checks a picture of drawn atoms (PNG, top row first) against the atoms'
places and colours, projected here on their own.

usage: moleculepicture.py <picture.png> <size> <eye z> <vertical fov degrees>
         <x> <y> <radius> <r> <g> <b> ...

The camera sits at (0, 0, eye z) looking at the origin with y up; every atom
lies in the plane z = 0. At each projected centre the pixel's strongest
channel is the atom colour's strongest one (spheres are lit, so the colour is
not exact) and clearly above black; beyond 1.5 projected radii to the right
it is black.
"""
import math
import sys

import numpy as np
from PIL import Image


def main(argv):
    picture = np.asarray(Image.open(argv[0]).convert("RGB")).astype(int)
    size, eye, fov = int(argv[1]), float(argv[2]), float(argv[3])
    scale = 1.0 / math.tan(math.radians(fov) / 2.0)
    height = picture.shape[0]
    failures = []

    def at(x, y):
        nx, ny = x * scale / eye, y * scale / eye
        return picture[height - 1 - int((ny * 0.5 + 0.5) * size), int((nx * 0.5 + 0.5) * size)]

    args = list(map(float, argv[4:]))
    if not args or len(args) % 6:
        print("atoms come as six numbers each", file=sys.stderr)
        return 2
    for i in range(0, len(args), 6):
        x, y, radius, r, g, b = args[i:i + 6]
        want = int(np.argmax([r, g, b]))
        got = at(x, y)
        if got.max() < 60 or int(np.argmax(got)) != want:
            failures.append(f"atom at ({x}, {y}) is {tuple(got)}, expected mostly {'RGB'[want]}")
        if at(x + 1.5 * radius, y).max() > 10:
            failures.append(f"beside the atom at ({x}, {y}) is not black")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
