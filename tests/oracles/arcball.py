#!/usr/bin/python3
"""The rotation a right-button drag gives a project, computed independently.

Usage: arcball.py W H X0 Y0 X1 Y1 P V M R
  W H        the window size in pixels
  X0 Y0 X1 Y1 the cursor at the first and second move
  P V M R    16 numbers each, column-major: the camera's projection and view,
             the project's corrected transform, its rotation before the drag
Prints "rotation=" and the 16 numbers of the rotation after the drag.
"""
import sys

import numpy as np


def matrix(values):
    return np.array(values, dtype=np.float64).reshape(4, 4).T  # column-major in


def arcball_point(x, y, w, h):
    nx = 2.0 * x / w - 1.0
    ny = 2.0 * (h - y) / h - 1.0
    if w < h:
        ny *= h / w
    else:
        nx *= w / h
    nx, ny = np.clip(nx, -1, 1), np.clip(ny, -1, 1)
    r = nx * nx + ny * ny
    if r > 1:
        return np.array([nx / np.sqrt(r), ny / np.sqrt(r), 0.0, 1.0])
    return np.array([nx, ny, -np.sqrt(1 - r), 1.0])


def rotation(angle, axis):
    k = axis / np.linalg.norm(axis)
    c, s = np.cos(angle), np.sin(angle)
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    out = np.eye(4)
    out[:3, :3] = c * np.eye(3) + s * kx + (1 - c) * np.outer(k, k)
    return out


def main():
    args = [float(a) for a in sys.argv[1:]]
    w, h, x0, y0, x1, y1 = args[:6]
    p, v, m, r = (matrix(args[6 + 16 * i: 22 + 16 * i]) for i in range(4))
    to_local = np.linalg.inv(v @ m)[:3, :3]

    def local(point):
        q = np.linalg.inv(p) @ point
        q = q / q[3]
        d = to_local @ q[:3]
        return d / np.linalg.norm(d)

    a = local(arcball_point(x0, y0, w, h))
    b = local(arcball_point(x1, y1, w, h))
    turn = rotation(np.arccos(min(1.0, float(a @ b))), np.cross(a, b))
    after = r @ turn
    print("rotation=" + " ".join(repr(float(x)) for x in after.T.reshape(-1)))


if __name__ == "__main__":
    main()
