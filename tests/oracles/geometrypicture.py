#!/usr/bin/python3
"""Checks a picture of the geometry renderer (PNG, top row first) against the
scene it was drawn from, projected here on its own.

usage: geometrypicture.py <picture.png> <size> <eye z> <vertical fov degrees>
         line <y> <x0> <x1> <half width>
         sphere <x> <y> <radius>
         box <x> <y>
         billboard <x> <y> <half size>

The camera sits at (0, 0, eye z) looking at the origin with y up; every
object lies in the plane z = 0. Checks:
- line: along the line's row, between the projections of x0 and x1 (a margin
  kept at each end), the pixels are red; 4 pixels beyond the half width on
  either side they are black.
- sphere: the pixel at the projected centre is green (lit, so not exact);
  beyond 1.5 projected radii it is black.
- box: the projected centre is blue, and the box shows at least two clearly
  different shades of blue (its faces are lit differently).
- billboard: the 2 x 2 checker texture (red, green / blue, white from the
  lower left) appears in the four quadrants, exact to 8 levels.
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

    def pixel(x, y):
        """Column and row (top row 0) of the scene point (x, y, 0)."""
        nx, ny = x * scale / eye, y * scale / eye
        return int((nx * 0.5 + 0.5) * size), height - 1 - int((ny * 0.5 + 0.5) * size)

    def at(x, y):
        col, row = pixel(x, y)
        return picture[row, col]

    def check(condition, what):
        if not condition:
            failures.append(what)

    args = argv[4:]
    while args:
        kind = args[0]
        if kind == "line":
            y, x0, x1, half = map(float, args[1:5])
            args = args[5:]
            halfpx = half * scale / eye * 0.5 * size
            _, row = pixel(0.0, y)
            c0, _ = pixel(x0, y)
            c1, _ = pixel(x1, y)
            for col in range(c0 + 8, c1 - 8, 5):
                r, g, b = picture[row, col]
                check(r >= 200 and g <= 40 and b <= 40, f"line pixel ({col}, {row}) is {r, g, b}, not red")
                for off in (-1, 1):
                    far = row + off * int(math.ceil(halfpx + 4))
                    check(picture[far, col].max() <= 10, f"pixel ({col}, {far}) beside the line is not black")
        elif kind == "sphere":
            x, y, radius = map(float, args[1:4])
            args = args[4:]
            r, g, b = at(x, y)
            check(g >= 100 and g > 2 * r and g > 2 * b, f"sphere centre is {r, g, b}, not green")
            check(at(x + 1.5 * radius, y).max() <= 10, "beyond the sphere is not black")
            check(at(x, y - 1.5 * radius).max() <= 10, "below the sphere is not black")
        elif kind == "box":
            x, y = map(float, args[1:3])
            args = args[3:]
            r, g, b = at(x, y)
            check(b >= 80 and b > r and b > g, f"box centre is {r, g, b}, not blue")
            col, row = pixel(x, y)
            patch = picture[row - 25:row + 26, col - 25:col + 26].reshape(-1, 3)
            blues = sorted({int(p[2]) for p in patch if p[2] >= 40 and p[2] > p[0] and p[2] > p[1]})
            check(len(blues) >= 2 and blues[-1] - blues[0] >= 20, f"box shades {blues} show no lit faces")
        elif kind == "billboard":
            x, y, half = map(float, args[1:4])
            args = args[4:]
            quads = {(-1, -1): (255, 0, 0), (1, -1): (0, 255, 0), (-1, 1): (0, 0, 255), (1, 1): (255, 255, 255)}
            for (sx, sy), want in quads.items():
                got = at(x + sx * half / 2, y + sy * half / 2)
                check(np.abs(got - np.array(want)).max() <= 8, f"billboard quadrant {sx, sy} is {tuple(got)}, not {want}")
        else:
            print(f"unknown object {kind}")
            return 2
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
