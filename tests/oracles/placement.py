#!/usr/bin/python3
"""Checks a project's default placement against its box.

usage: placement.py <minx miny minz maxx maxy maxz mirror m0 ... m15> ...
(groups of 23 numbers; the matrix column by column)

The default placement scales the box so that its longest side is one world
unit (0.01 for an empty box) and puts the centre of the data at (0, 0, 1.2);
in mirror mode the box stays at the origin of the user frame, whose centre
offset (0, 0.3, 1.3) moves it. Exit 0 when every matrix matches within 1e-5.
"""
import sys

import numpy as np


def translate(v):
    m = np.eye(4)
    m[:3, 3] = v
    return m


def expected(lo, hi, mirror):
    extent = hi - lo
    with np.errstate(divide="ignore"):
        f = np.float32(1.0) / np.float32(extent.max())
    if not np.isfinite(f):
        f = 0.01
    scale = np.diag([f, f, f, 1.0])
    if mirror:
        return translate([0.0, 0.3, 1.3]) @ scale
    c = (lo + hi) / 2.0
    return translate([-c[0] * f, -c[1] * f, 1.2 - c[2] * f]) @ scale


def main(argv):
    values = [float(v) for v in argv]
    if not values or len(values) % 23:
        print("expected groups of 23 numbers")
        return 2
    failures = []
    for at in range(0, len(values), 23):
        lo = np.asarray(values[at:at + 3])
        hi = np.asarray(values[at + 3:at + 6])
        mirror = values[at + 6] != 0
        model = np.asarray(values[at + 7:at + 23]).reshape(4, 4).T
        want = expected(lo, hi, mirror)
        if not np.allclose(model, want, atol=1e-5):
            failures.append("box %s..%s mirror %s:\n%s\nexpected\n%s" % (lo, hi, mirror, model, want))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
