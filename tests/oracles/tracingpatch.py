#!/usr/bin/python3
"""Model of the tracing tool's patch analysis, written from its description.

Usage: tracingpatch.py IMAGE...   (each a raw 512 x 512 byte file)
Prints one line per image: "cx cy d" (d as repr; "nan" when not finite).

Centroid with weights v^4 (exact integers), truncated; then per ring
j = trunc(sqrt(float32(dx^2 + dy^2))) the smallest i in 2..254 whose count
of values 1..i exceeds half the ring's pixel count (rings with fewer than
2 pixels per unit of radius, or no such i, give 0); q_j = m^4,
D = sqrt(2 * sum_j float32(j^3 * q_j / sum(j q_j))) summed in float32.
"""
import sys

import numpy as np

N = 512


def analyse(img):
    img = img.astype(np.int64)
    w = img ** 4
    s = int(w.sum())
    if s == 0:
        return 256, 256, 5.0
    ys, xs = np.mgrid[0:N, 0:N]
    sx = int((w * xs).sum())
    sy = int((w * ys).sum())
    cx = int(float(sx) / float(s))
    cy = int(float(sy) / float(s))
    d2 = ((xs - cx) ** 2 + (ys - cy) ** 2).astype(np.float32)
    ring = np.sqrt(d2).astype(np.int64)
    inside = ring < N
    counts = np.bincount(ring[inside], minlength=N)
    q = np.zeros(N)
    for j in range(1, N):
        n = int(counts[j])
        if n // j < 2:
            continue
        vals = img[(ring == j)]
        hist = np.bincount(vals, minlength=256)
        cum = np.cumsum(hist[1:255])  # cum[k] = count of values 1..k+1
        m = 0
        for i in range(2, 255):
            if cum[i - 1] > n // 2:
                m = i
                break
        q[j] = float(m) ** 4
    total = 0.0
    for j in range(1, N):
        total += j * q[j]
    if total == 0.0:
        return cx, cy, float("nan")
    acc = np.float32(0.0)
    for j in range(1, N):
        acc = np.float32(acc + np.float32(float(j) ** 3 * (q[j] / total)))
    return cx, cy, float(np.sqrt(np.float32(2.0) * acc))


def main():
    for path in sys.argv[1:]:
        img = np.fromfile(path, dtype=np.uint8)
        if img.size != N * N:
            sys.exit("%s: %d bytes, not %d" % (path, img.size, N * N))
        cx, cy, d = analyse(img.reshape(N, N))
        print("%d %d %r" % (cx, cy, d))


if __name__ == "__main__":
    main()
