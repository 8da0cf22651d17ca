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

  maskoctree.py read FILE OUTDIR
      Parses FILE from the start (headers, then records one after another,
      each followed by an index table) and checks that it ends with a table
      that names every record. Prints key=value lines: header, the records
      as "record.<i>=offset,frame,node,size", "tables=" the table positions
      and "index=" the last table's used slots as slot:offset; writes each
      payload to OUTDIR/<frame>_<node>.raw (the last record of a block wins).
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


def read(path, outdir):
    data = open(path, "rb").read()
    magic, version = struct.unpack_from("<iI", data, 0)
    if magic != MAGIC_MASK or version != VERSION:
        raise SystemExit("bad first header")
    header = struct.unpack_from("<7i", data, 8)
    print("header=" + ",".join(str(v) for v in header))
    dims = header[0:3]
    expected = (dims[0] * 2 + 3) // 4 * 4 * dims[1] * dims[2]
    at = 36
    records = []
    tables = []
    while at < len(data):
        if data[at:at + 4] == BLOCK_START:
            size, frame, node, kind = struct.unpack_from("<4i", data, at + 4)
            if size != expected or kind != 2:
                raise SystemExit("record at %d: size %d kind %d" % (at, size, kind))
            payload = data[at + 20:at + 20 + size]
            if data[at + 20 + size:at + 24 + size] != BLOCK_END:
                raise SystemExit("record at %d has no end marker" % at)
            records.append((at, frame, node, size))
            with open("%s/%d_%d.raw" % (outdir, frame, node), "wb") as f:
                f.write(payload)
            at += 24 + size
        else:
            slots, per_frame, count = struct.unpack_from("<iii", data, at)
            offsets = struct.unpack_from("<%dQ" % count, data, at + 12)
            own, = struct.unpack_from("<Q", data, at + 12 + 8 * count)
            if own != at or data[at + 20 + 8 * count:at + 24 + 8 * count] != INDEX_DONE:
                raise SystemExit("no index table at %d" % at)
            tables.append((at, per_frame, offsets))
            at += 24 + 8 * count
    if not tables or tables[-1][0] + 24 + 8 * len(tables[-1][2]) != len(data):
        raise SystemExit("the file does not end with an index table")
    last = tables[-1][2]
    per_frame = tables[-1][1]
    for (offset, frame, node, _) in records:
        if last[node + frame * per_frame] != offset:
            raise SystemExit("record at %d is not in the last table" % offset)
    for i, r in enumerate(records):
        print("record.%d=%d,%d,%d,%d" % (i, *r))
    print("records=%d" % len(records))
    print("tables=" + ",".join(str(t[0]) for t in tables))
    print("index=" + ",".join("%d:%d" % (i, o) for i, o in enumerate(last) if o))


def main(argv):
    if len(argv) == 4 and argv[1] == "write":
        with open(argv[3]) as f:
            write(argv[2], json.load(f))
        return 0
    if len(argv) == 4 and argv[1] == "read":
        read(argv[2], argv[3])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
