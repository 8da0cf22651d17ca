#!/usr/bin/python3
"""Boxes of one level of a ".vxg" block tree, assembled with numpy.

  blocklevel.py boxes FILE CASES.json
      CASES: a list of {"frame", "level", "position": [x, y, z],
      "size": [x, y, z], "raw": path}. Each level is assembled from the
      file's blocks (read by blockfile.py; K = 8: block index digits from the
      root, bit 0 x, bit 1 y, bit 2 z), the box [position, position + size)
      is cut out (zeros beyond the level) and compared with the raw bytes
      (rows padded to 4 bytes, as the engine's rasters are). Prints every
      mismatch and exits 1 when there is one.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blockfile  # noqa: E402

DTYPES = {0: np.uint8, 1: np.uint16, 2: np.uint32, 3: np.float16, 4: np.float32}


def block_offset(index, level, block):
    offset = np.zeros(3, dtype=np.int64)
    for p in range(level - 1, -1, -1):
        digit = (index >> (3 * p)) & 7
        for axis in range(3):
            if digit & (1 << axis):
                offset[axis] += (1 << p) * block[axis]
    return offset


def level_array(blob, info, frame, level):
    header = info["mainHeader"]
    block = header["blockSize"]
    channels = header["channels"]
    dtype = DTYPES[header["dataType"]]
    side = 1 << level
    out = np.zeros((side * block[2], side * block[1], side * block[0], channels), dtype=dtype)
    first = (8 ** level - 1) // 7
    need = blockfile.block_bytes(header)
    item = np.dtype(dtype).itemsize * channels
    stride = (block[0] * item + 3) // 4 * 4
    for record in info["records"]:
        index = record["id"] - first
        if record["frame"] != frame or not 0 <= index < 8 ** level:
            continue
        at = record["offset"]
        data, _ = blockfile.decode_payload(blob[at + 20:at + 20 + record["payloadSize"]], need)
        rows = np.frombuffer(data, dtype=np.uint8).reshape(block[2], block[1], stride)[:, :, :block[0] * item]
        voxels = rows.copy().view(dtype).reshape(block[2], block[1], block[0], channels)
        x, y, z = block_offset(index, level, block)
        out[z:z + block[2], y:y + block[1], x:x + block[0]] = voxels
    return out


def cut(level, position, size):
    box = np.zeros((size[2], size[1], size[0], level.shape[3]), dtype=level.dtype)
    lo = [max(0, p) for p in position]
    hi = [min(p + s, n) for p, s, n in zip(position, size, (level.shape[2], level.shape[1], level.shape[0]))]
    if all(h > l for l, h in zip(lo, hi)):
        box[lo[2] - position[2]:hi[2] - position[2], lo[1] - position[1]:hi[1] - position[1],
            lo[0] - position[0]:hi[0] - position[0]] = \
            level[lo[2]:hi[2], lo[1]:hi[1], lo[0]:hi[0]]
    return box


def raw_box(path, size, dtype, channels):
    item = np.dtype(dtype).itemsize * channels
    stride = (size[0] * item + 3) // 4 * 4
    rows = np.fromfile(path, dtype=np.uint8).reshape(size[2], size[1], stride)[:, :, :size[0] * item]
    return rows.copy().view(dtype).reshape(size[2], size[1], size[0], channels)


def main(argv):
    if len(argv) != 4 or argv[1] != "boxes":
        print(__doc__)
        return 2
    info = blockfile.read(argv[2])
    with open(argv[2], "rb") as f:
        blob = f.read()
    header = info["mainHeader"]
    dtype = DTYPES[header["dataType"]]
    failures = 0
    with open(argv[3]) as f:
        cases = json.load(f)
    for case in cases:
        expected = cut(level_array(blob, info, case["frame"], case["level"]), case["position"], case["size"])
        got = raw_box(case["raw"], case["size"], dtype, header["channels"])
        if not np.array_equal(expected, got):
            failures += 1
            wrong = np.argwhere(expected != got)
            print("level %d box %s+%s: %d voxels differ, first at zyx %s" %
                  (case["level"], case["position"], case["size"], len(wrong), wrong[0][:3].tolist()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
