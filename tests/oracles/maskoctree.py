#!/usr/bin/python3
"""Independent writer of the ".vxk" mask octree file.

Written from docs/mask_octree_format.md alone, as the yardstick for the C++
mask octree reader. Blocks are appended one at a time the way the painting
code does it: each new record goes where the previous index table began, and
a new table is written after it.

  maskoctree.py write FILE SPEC.json
      SPEC: {"blockSize": [x, y, z] (the project's block size),
      "frameCount", "pyramidHeight",
      "blocks": [{"frame", "node", "data": path of the uint16 values,
      x fastest, of one mask block without row padding}]}
"""
import json
import struct
import sys

import numpy as np

MAGIC_MASK = 0x5EDA8A6D
VERSION = 2
BLOCK_START = b"fvgu"
BLOCK_END = b"ixhF"
INDEX_DONE = b"INDX"


def nodes_per_frame(height):
    return (8 ** (height + 1) - 1) // 7


def write(path, spec):
    dims = [(v + 3) // 4 * 4 for v in spec["blockSize"]]
    per_frame = nodes_per_frame(spec["pyramidHeight"])
    n = per_frame * spec["frameCount"]
    slots = 1
    while slots < n:
        slots *= 2
    offsets = [0] * slots
    out = bytearray(struct.pack("<iI", MAGIC_MASK, VERSION))
    out += struct.pack("<7i", *dims, spec["frameCount"], spec["pyramidHeight"], 1, 1)
    write_at = len(out)
    for block in spec["blocks"]:
        values = np.fromfile(block["data"], dtype="<u2").reshape(dims[2], dims[1], dims[0])
        stride = (dims[0] * 2 + 3) // 4 * 4
        rows = np.zeros((dims[2], dims[1], stride), dtype=np.uint8)
        rows[:, :, :dims[0] * 2] = values.view(np.uint8).reshape(dims[2], dims[1], dims[0] * 2)
        payload = rows.tobytes()
        del out[write_at:]
        offsets[block["node"] + block["frame"] * per_frame] = write_at
        out += BLOCK_START + struct.pack("<4i", len(payload), block["frame"], block["node"], 2)
        out += payload + BLOCK_END
        write_at = len(out)
        out += struct.pack("<iii", slots, per_frame, slots)
        out += struct.pack("<%dQ" % slots, *offsets)
        out += struct.pack("<Q", write_at) + INDEX_DONE
    with open(path, "wb") as f:
        f.write(out)


def main(argv):
    if len(argv) == 4 and argv[1] == "write":
        with open(argv[3]) as f:
            write(argv[2], json.load(f))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
