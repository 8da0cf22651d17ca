#!/usr/bin/python3
"""The ray through a view point of a projection P and a view V, with numpy.

Usage: unproject.py P V X Y
P and V are 16 comma-separated numbers each, column by column (the order a
column-major matrix is stored in). Prints "direction=dx dy dz": the unit
vector from the near point inverse(P V)(x, y, -1, 1) to the far point
inverse(P V)(x, y, 1, 1), each divided by its w.
"""
import sys

import numpy as np


def matrix(text):
    return np.array([float(v) for v in text.split(",")], dtype=np.float64).reshape(4, 4).T


p, v = matrix(sys.argv[1]), matrix(sys.argv[2])
x, y = float(sys.argv[3]), float(sys.argv[4])
m = np.linalg.inv(p @ v)
near = m @ np.array([x, y, -1.0, 1.0])
far = m @ np.array([x, y, 1.0, 1.0])
d = far[:3] / far[3] - near[:3] / near[3]
d /= np.linalg.norm(d)
print("direction=%.9g %.9g %.9g" % tuple(d))
