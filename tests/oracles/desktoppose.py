#!/usr/bin/python3
"""Checks the eye pose of the desktop view against the camera's direction.

usage: desktoppose.py <dx dy dz m0 ... m15> ...   (groups of 19 numbers)

Each group is a camera direction and the 4 x 4 pose the application used
(column by column). The desktop pose carries the camera's pitch only: it is
the tracking-space view along +Y with +Z up, turned about the X axis by the
direction's elevation. Exit 0 when every pose matches within 1e-4.
"""
import math
import sys

import numpy as np


def expected(direction):
    d = np.asarray(direction, dtype=float)
    d = d / np.linalg.norm(d)
    pitch = math.atan2(d[2], math.hypot(d[0], d[1]))
    c, s = math.cos(pitch), math.sin(pitch)
    turn = np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]], dtype=float)
    # Columns: x stays, y (up) is world +Z, z (back) is world -Y.
    base = np.array([[1, 0, 0, 0], [0, 0, -1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=float)
    return turn @ base


def main(argv):
    values = [float(v) for v in argv]
    if not values or len(values) % 19:
        print("expected groups of 19 numbers")
        return 2
    failures = []
    for at in range(0, len(values), 19):
        direction = values[at:at + 3]
        pose = np.asarray(values[at + 3:at + 19]).reshape(4, 4).T  # given column by column
        want = expected(direction)
        if not np.allclose(pose, want, atol=1e-4):
            failures.append("direction %s:\n%s\nexpected\n%s" % (direction, pose, want))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
