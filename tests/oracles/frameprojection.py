#!/usr/bin/python3
"""Checks that a glow line shows in a window picture where the camera
projects it, and nowhere beside it.

usage: frameprojection.py <picture.png> <eye x y z> <direction x y z>
                          <up x y z> <vertical fov degrees> <p0 x y z> <p1 x y z>

The picture is the whole window (top row first). The camera is a symmetric
perspective of the given vertical field of view and the picture's aspect,
projected here with numpy. Checks: at 15 points between 15 % and 85 % of the
projected line some pixel within 2 of it is bright (any channel above 80);
25 pixels to either side of those points, across the line, all is dark
(every channel below 30).
"""
import math
import sys

import numpy as np
from PIL import Image


def main(argv):
    picture = np.asarray(Image.open(argv[0]).convert("RGB")).astype(int)
    numbers = [float(v) for v in argv[1:]]
    eye, forward, up = (np.array(numbers[i:i + 3]) for i in (0, 3, 6))
    fov = numbers[9]
    p0, p1 = np.array(numbers[10:13]), np.array(numbers[13:16])
    height, width = picture.shape[:2]
    f = forward / np.linalg.norm(forward)
    s = np.cross(f, up)
    s /= np.linalg.norm(s)
    u = np.cross(s, f)
    tan_half = math.tan(math.radians(fov) / 2.0)
    aspect = width / height

    def project(p):
        r = p - eye
        depth = np.dot(r, f)
        nx = np.dot(r, s) / (depth * tan_half * aspect)
        ny = np.dot(r, u) / (depth * tan_half)
        return np.array([(nx * 0.5 + 0.5) * width, height - (ny * 0.5 + 0.5) * height])

    a, b = project(p0), project(p1)
    along = (b - a) / np.linalg.norm(b - a)
    across = np.array([-along[1], along[0]])
    failures = []

    def window(point, radius):
        col, row = int(round(point[0])), int(round(point[1]))
        r0, r1 = max(row - radius, 0), min(row + radius + 1, height)
        c0, c1 = max(col - radius, 0), min(col + radius + 1, width)
        return picture[r0:r1, c0:c1]

    for t in np.linspace(0.15, 0.85, 15):
        point = a + (b - a) * t
        if not (0 <= point[0] < width and 0 <= point[1] < height):
            failures.append("projected point %s is outside the %dx%d picture" % (point, width, height))
            continue
        if window(point, 2).max() <= 80:
            failures.append("no line at %s" % point)
        for side in (-25, 25):
            beside = point + across * side
            if 0 <= beside[0] < width and 0 <= beside[1] < height and window(beside, 1).max() >= 30:
                failures.append("light beside the line at %s" % beside)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
