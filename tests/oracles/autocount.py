#!/usr/bin/python3
"""Independent references for automatic counting, with numpy and scipy.

usage: autocount.py threshold <hists.f64> <bins> <out.i32>
       autocount.py kdtree <points.f64> <radius> <out.i32>
       autocount.py smooth <in.u8> <x> <y> <z> <tx> <ty> <tz> <threshold> <out.u8>
       autocount.py edt <in.u8> <x> <y> <z> <threshold> <vx> <vy> <vz> <out.f32>

threshold: rows of <bins> counts; writes the argmax (first on ties) of the
generalized histogram threshold score of each row.
kdtree: n x 3 points; for every point, the indices of cKDTree.query_ball_point
with that radius, written as count then sorted indices.
smooth: x-fastest 8-bit volume; values below threshold (of 255) count as 0,
then a normalised Gaussian of t taps (sigma t / 4) along x, y, z with
nearest-edge handling, each pass rounded to 8 bits.
edt: distance_transform_edt of the voxels at or above threshold, in units of
the smallest voxel edge.
"""
import sys

import numpy as np
from scipy import ndimage
from scipy.spatial import cKDTree

FMIN = float(np.finfo(np.float32).tiny)
FMAX = float(np.finfo(np.float32).max)


def ght_scores(n):
    n = n.astype(np.float64)
    x = np.arange(n.size, dtype=np.float64)
    csum = lambda v: np.cumsum(v)[:-1]
    dsum = lambda v: np.cumsum(v[::-1])[::-1][1:]
    w0 = np.maximum(csum(n), FMIN)
    w1 = np.maximum(dsum(n), FMIN)
    p0 = w0 / (w0 + w1)
    p1 = w1 / (w0 + w1)
    mu0 = csum(n * x) / w0
    mu1 = dsum(n * x) / w1
    d0 = csum(n * x ** 2) - w0 * mu0 ** 2
    d1 = dsum(n * x ** 2) - w1 * mu1 ** 2
    nu = FMAX + n.sum()
    tau2 = 22.0 ** 2
    c = FMIN + n.sum()
    v0 = np.maximum((p0 * nu * tau2 + d0) / (p0 * nu + w0), FMIN)
    v1 = np.maximum((p1 * nu * tau2 + d1) / (p1 * nu + w1), FMIN)
    f0 = np.log(w0) * (2 * w0 + c) - (w0 * np.log(v0) + d0 / v0)
    f1 = np.log(w1) * (2 * w1 + c) - (w1 * np.log(v1) + d1 / v1)
    return f0 + f1


def gaussian(taps):
    half = taps // 2
    sigma = taps / 4.0
    i = np.arange(-half, half + 1, dtype=np.float64)
    w = np.exp(-(i * i) / (2 * sigma * sigma))
    return w / w.sum()


def main(argv):
    mode = argv[1]
    if mode == "threshold":
        bins = int(argv[3])
        hists = np.fromfile(argv[2], dtype=np.float64).reshape(-1, bins)
        out = np.array([int(np.argmax(ght_scores(h))) for h in hists], dtype=np.int32)
        out.tofile(argv[4])
    elif mode == "kdtree":
        points = np.fromfile(argv[2], dtype=np.float64).reshape(-1, 3)
        tree = cKDTree(points)
        found = tree.query_ball_point(points, float(argv[3]))
        out = []
        for f in found:
            out.append(len(f))
            out.extend(sorted(f))
        np.array(out, dtype=np.int32).tofile(argv[4])
    elif mode == "smooth":
        x, y, z, tx, ty, tz = (int(v) for v in argv[3:9])
        threshold = float(argv[9])
        v = np.fromfile(argv[2], dtype=np.uint8).reshape(z, y, x).astype(np.float64) / 255.0
        v[v < threshold] = 0.0
        for axis, taps in ((2, tx), (1, ty), (0, tz)):
            v = ndimage.correlate1d(v, gaussian(taps), axis=axis, mode="nearest")
            v = np.round(np.clip(v, 0, 1) * 255.0) / 255.0
        np.round(v * 255.0).astype(np.uint8).tofile(argv[10])
    elif mode == "edt":
        x, y, z = (int(v) for v in argv[3:6])
        threshold = float(argv[6])
        size = np.array([float(v) for v in argv[7:10]])
        v = np.fromfile(argv[2], dtype=np.uint8).reshape(z, y, x).astype(np.float64) / 255.0
        sampling = (size / size.min())[::-1]
        d = ndimage.distance_transform_edt(v >= threshold, sampling=sampling)
        d.astype(np.float32).tofile(argv[10])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
