#!/usr/bin/python3
"""What a camera at the origin looking along -Z sees of the default main menu
panel (a patch of the cylinder of radius 1.175 round the vertical axis,
half-height 0.4, half-angle 0.5 from -Z), ray-traced with numpy, when the
panel's surface shows a checker of cells x cells squares, red where
(column + row) is even and green where odd, column counted from the left
edge and row from the bottom.

Arguments: width height vertical_fov_degrees cells out_path. Writes one byte
per pixel, rows bottom first: 0 nothing, 1 red, 2 green."""
import math
import sys

import numpy as np


def main(argv):
    width, height = int(argv[0]), int(argv[1])
    fov = math.radians(float(argv[2]))
    cells = int(argv[3])
    tan = math.tan(fov / 2)
    x = (2 * (np.arange(width) + 0.5) / width - 1) * tan * width / height
    y = (2 * (np.arange(height) + 0.5) / height - 1) * tan
    dx, dy = np.meshgrid(x, y)  # rows bottom first
    # The ray (dx, dy, -1) t meets x^2 + z^2 = r^2 at t = r / |(dx, -1)|.
    t = 1.175 / np.sqrt(dx * dx + 1)
    height_at = dy * t
    angle = np.arctan2(dx * t, t)
    inside = (np.abs(height_at) <= 0.4) & (np.abs(angle) <= 0.5)
    u = (angle / 0.5 + 1) / 2
    v = (height_at / 0.4 + 1) / 2
    parity = (np.floor(u * cells) + np.floor(v * cells)).astype(int) % 2
    picture = np.where(inside, 1 + parity, 0).astype(np.uint8)
    with open(argv[4], "wb") as out:
        out.write(picture.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
