#!/usr/bin/python3
"""Checks the panorama lookup table (equirectangular pixel to cube face).

usage: panorama.py F PHONE FILE
FILE holds W*H lines "face u v", column by column (x outer, y inner).
The table is computed here with numpy from the pixel's direction: longitude
across the width (half the circle for the phone layout), latitude up the
height; the side face by longitude, the caps where the latitude passes the
face's edge; coordinates clamped into the face. Exit 0 when every face
matches and every coordinate is within 1e-3.
"""
import sys

import numpy as np


def table(f, phone):
    extent = np.pi if phone else 2 * np.pi
    w, h = int(extent * (2 / np.pi) * f), 2 * f
    b, eps, k = f * 0.5, (np.pi / 40) / f, extent / (2 * np.pi)
    x, y = np.meshgrid(np.arange(w), np.arange(h), indexing="ij")
    lon = ((2.0 * x / w) - 1) * k * np.pi
    lat = ((2.0 * y / h) - 1) * np.pi / 2
    X, Y, Z = np.cos(lat) * np.cos(lon), np.sin(lat), np.sin(lon) * np.cos(lat)
    near = lambda a: np.abs(a) < eps
    c, n = lon + np.pi / 4, lon - np.pi / 4
    front = ~(((c <= 0) & ~near(c)) | (n >= 0) | near(n))
    left = ~front & (((lon + 3 * np.pi / 4) > 0) | near(lon + 3 * np.pi / 4)) & (c < 0) & ~near(c)
    back = ~front & ~left & (((n <= 0) & ~near(n)) | (lon - 3 * np.pi / 4 >= 0) | near(lon - 3 * np.pi / 4))
    face = np.select([front, left, back], [2, 1, 4], 3)
    angle = np.select([front, left, back], [lon, lon + np.pi / 2, np.where(lon > 0, lon - np.pi, lon + np.pi)],
                      lon - np.pi / 2)
    g = np.arctan2(1, 1 / np.cos(angle))
    face = np.where(lat > g, 5, face)
    face = np.where(lat < -g, 0, face)
    with np.errstate(divide="ignore", invalid="ignore"):
        u = np.select([face == 0, face == 1, face == 2, face == 3, face == 4],
                      [b - b * Z / Y, b - b * X / Z, b + b * Z / X, b - b * X / Z, b + b * Z / X], b + b * Z / Y)
        v = np.select([face == 0, face == 1, face == 2, face == 3, face == 4],
                      [b - b * X / Y, b - b * Y / Z, b + b * Y / X, b + b * Y / Z, b - b * Y / X], b - b * X / Y)
    return face, np.clip(u, 0, f - 1), np.clip(v, 0, f - 1)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    f, phone = int(argv[0]), argv[1] == "1"
    face, u, v = table(f, phone)
    got = np.loadtxt(argv[2]).reshape(face.shape[0], face.shape[1], 3)
    bad = (got[..., 0] != face) | (np.abs(got[..., 1] - u) > 1e-3) | (np.abs(got[..., 2] - v) > 1e-3)
    if bad.any():
        for x, y in list(zip(*np.nonzero(bad)))[:10]:
            print("x %d y %d: got %s, expected face %d u %.4f v %.4f" % (x, y, got[x, y], face[x, y], u[x, y], v[x, y]))
        print("%d of %d entries differ" % (bad.sum(), bad.size))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
