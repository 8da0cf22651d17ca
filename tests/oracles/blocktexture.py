#!/usr/bin/python3
"""What a voxel block texture must return when sampled.

usage: blocktexture.py check <folder>

<folder>/cases.txt lists "<type id> <width> <height> <depth>" per line; for
each, <id>.raw holds the raster bytes (rows padded to 4 bytes, x fastest) and
<id>.probe the float32 RGBA values a shader fetched for every voxel. Integer
channels read normalised (32-bit ones through 16-bit storage), floats as they
are; one-channel data reads (r, r, r, 0), two (r, g, 0, 0), three (r, g, b, 0).
"""
import sys
from pathlib import Path

import numpy as np

# type id: (numpy component type, channels)
TYPES = {
    0: (np.uint8, 1), 1: (np.uint16, 1), 2: (np.uint32, 1),
    3: (np.uint8, 2), 4: (np.uint16, 2), 5: (np.uint32, 2),
    6: (np.uint8, 3), 7: (np.uint16, 3), 8: (np.uint32, 3),
    9: (np.uint8, 4), 10: (np.uint16, 4), 11: (np.uint32, 4),
    12: (np.float32, 1), 13: (np.float32, 2), 14: (np.float32, 3), 15: (np.float32, 4),
    16: (np.float16, 1), 17: (np.float16, 2), 18: (np.float16, 3), 19: (np.float16, 4),
}


def expected(kind, channels, raw, size):
    w, h, d = size
    item = np.dtype(kind).itemsize
    row = w * channels * item
    stride = (row + 3) // 4 * 4
    rows = np.frombuffer(raw, np.uint8)[: stride * h * d].reshape(d * h, stride)[:, :row]
    values = np.frombuffer(rows.tobytes(), kind).reshape(d, h, w, channels).astype(np.float64)
    if kind == np.uint32:
        values = np.round(values / 4294967295.0 * 65535.0) / 65535.0
    elif np.issubdtype(kind, np.integer):
        values = values / np.iinfo(kind).max
    out = np.zeros((d, h, w, 4))
    if channels == 1:
        out[..., 0:3] = values[..., 0:1]
    else:
        out[..., :channels] = values
    return out


def main():
    folder = Path(sys.argv[2])
    bad = 0
    for line in (folder / "cases.txt").read_text().split("\n"):
        if not line.strip():
            continue
        type_id, w, h, d = map(int, line.split())
        kind, channels = TYPES[type_id]
        want = expected(kind, channels, (folder / f"{type_id}.raw").read_bytes(), (w, h, d))
        got = np.fromfile(folder / f"{type_id}.probe", np.float32).reshape(d, h, w, 4)
        tolerance = 1.5 / 65535 if kind == np.uint32 else 1e-6 * max(1.0, np.abs(want).max())
        error = np.abs(got - want).max()
        if not error <= tolerance:
            bad += 1
            print(f"type {type_id}: max error {error} > {tolerance}; first voxel got {got[0, 0, 0]} want {want[0, 0, 0]}")
    print(f"{bad} types differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
