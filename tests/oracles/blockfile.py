#!/usr/bin/python3
"""Independent reader and writer of the ".vxg" project block file.

Written from docs/block_file_format.md alone (struct and python3-lz4), as the
yardstick for the C++ block file code.

  blockfile.py read FILE
      Checks every byte rule of the format and prints one JSON object:
      firstHeader, mainHeader, records (in file order, with the SHA-256 of
      each decoded block), index (slot count, nodesPerFrame, used slots) and
      trailer. Exit 1 with a message on the first broken rule.
  blockfile.py write FILE SPEC.json
      Writes a finished block file. SPEC: {"blockSize": [x, y, z],
      "frameCount", "pyramidHeight", "channels", "dataType",
      "blocks": [{"frame", "id", "data": path of the raw block bytes}]}.
      Each block is stored as LZ4 when that is smaller, raw otherwise.
  blockfile.py expect FILE EXPECTED_JSON
      Reads FILE as above and checks that every field given in EXPECTED_JSON
      (a subset of the read output; lists must match in length) is equal.
"""
import hashlib
import json
import mmap
import os
import struct
import sys

import lz4.block

MAGIC = b"vxnt"
MAGIC_MASK = 0x5EDA8A6D
VERSION = 2
BLOCK_START = b"fvgu"
BLOCK_END = b"ixhF"
INDEX_DONE = b"INDX"
MAX_PAYLOAD = 1 << 30
BYTES_PER_COMPONENT = {0: 1, 1: 2, 2: 4, 3: 2, 4: 4}


class FormatError(Exception):
    pass


def check(condition, message):
    if not condition:
        raise FormatError(message)


def nodes_per_frame(height, k=8):
    return (k ** (height + 1) - 1) // (k - 1)


def block_bytes(header):
    bx, by, bz = header["blockSize"]
    bpv = BYTES_PER_COMPONENT[header["dataType"]] * header["channels"]
    stride = (bx * bpv + 3) // 4 * 4
    return stride * by * bz


def decode_payload(payload, expected, check_raw=True):
    check(len(payload) >= 8, "payload shorter than its size prefix")
    compressed, uncompressed = struct.unpack_from("<ii", payload, 0)
    check(uncompressed == expected, "uncompressed size %d, block needs %d" % (uncompressed, expected))
    data = payload[8:]
    if compressed == -1:
        check(len(data) == uncompressed, "raw payload holds %d bytes, not %d" % (len(data), uncompressed))
        # Raw only when LZ4 would not have made it smaller.
        check(not check_raw or len(lz4.block.compress(data, store_size=False)) >= uncompressed,
              "block stored raw although LZ4 makes it smaller")
        return data, compressed
    check(compressed == len(data), "compressed size %d, payload holds %d" % (compressed, len(data)))
    check(compressed < uncompressed, "compressed form not smaller than the raw data")
    out = lz4.block.decompress(data, uncompressed_size=uncompressed)
    check(len(out) == uncompressed, "LZ4 data decodes to %d bytes" % len(out))
    return out, compressed


def old_table_end(blob, pos, limit):
    """End of a whole earlier index table at pos (a project extended after it
    was finished keeps it among its records), or 0."""
    if pos + 24 > limit or blob[pos:pos + 4] == BLOCK_START:
        return 0
    slots, _, n = struct.unpack_from("<iii", blob, pos)
    if n <= 0 or slots != n or pos + 24 + 8 * n > limit:
        return 0
    end = pos + 24 + 8 * n
    (offset,) = struct.unpack_from("<Q", blob, end - 12)
    return end if offset == pos and blob[end - 4:end] == INDEX_DONE else 0


def read(path, slot_offsets=False, check_raw=True):
    """slot_offsets: the index also lists every slot's record offset (0: none).
    check_raw: a block stored raw is compressed again to check that LZ4 would
    not have made it smaller (callers after the voxels alone skip that)."""
    with open(path, "rb") as f:
        # Mapped, not read: project files run to hundreds of MB.
        size = os.fstat(f.fileno()).st_size
        blob = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
    size = len(blob)
    check(size >= 36, "file shorter than its headers")
    check(blob[0:4] == MAGIC, "magic %r is not vxnt" % blob[0:4])
    (version,) = struct.unpack_from("<I", blob, 4)
    check(version == VERSION, "version word %08x" % version)
    fields = struct.unpack_from("<7i", blob, 8)
    header = {"blockSize": list(fields[0:3]), "frameCount": fields[3], "pyramidHeight": fields[4],
              "channels": fields[5], "dataType": fields[6]}
    check(all(v > 0 for v in fields[0:3]), "block size %r" % (fields[0:3],))
    check(fields[3] >= 1 and 0 <= fields[4] <= 9, "frames or height out of range")
    check(1 <= fields[5] <= 4 and fields[6] in BYTES_PER_COMPONENT, "channels or data type out of range")
    expected = block_bytes(header)

    check(blob[-4:] == INDEX_DONE, "file does not end with INDX")
    (index_offset,) = struct.unpack_from("<Q", blob, size - 12)
    check(36 <= index_offset <= size - 24, "index offset %d outside the file" % index_offset)
    slots, per_frame, n = struct.unpack_from("<iii", blob, index_offset)
    check(index_offset + 24 + 8 * n == size, "index table does not end at the end of the file")
    check(slots == n and n > 0 and n & (n - 1) == 0, "slot count %d, n %d" % (slots, n))
    check(per_frame == nodes_per_frame(header["pyramidHeight"]), "nodesPerFrame %d" % per_frame)
    offsets = struct.unpack_from("<%dQ" % n, blob, index_offset + 12)
    (table_offset, magic) = struct.unpack_from("<Q4s", blob, index_offset + 12 + 8 * n)
    check(table_offset == index_offset and magic == INDEX_DONE, "index table trailer")

    # Records lie back to back between the headers and the index table (with,
    # in an extended project, whole earlier tables among them).
    records = {}
    listed = []
    pos = 36
    while pos < index_offset:
        table_end = old_table_end(blob, pos, index_offset)
        if table_end:
            pos = table_end
            continue
        check(pos + 24 <= index_offset, "record at %d runs into the index" % pos)
        check(blob[pos:pos + 4] == BLOCK_START, "no start marker at %d" % pos)
        payload_size, timepoint, path, kind = struct.unpack_from("<4i", blob, pos + 4)
        check(1 <= payload_size <= MAX_PAYLOAD, "payload size %d at %d" % (payload_size, pos))
        end = pos + 20 + payload_size
        check(end + 4 <= index_offset, "record at %d runs into the index" % pos)
        check(blob[end:end + 4] == BLOCK_END, "no end marker for the record at %d" % pos)
        check(kind == 0, "kind %d in a project file" % kind)
        # A view, not a copy: project files run to hundreds of MB.
        data, compressed = decode_payload(memoryview(blob)[pos + 20:end], expected, check_raw)
        entry = {"offset": pos, "frame": timepoint, "id": path, "payloadSize": payload_size,
                 "compressedSize": compressed, "sha256": hashlib.sha256(data).hexdigest()}
        records[pos] = entry
        listed.append(entry)
        pos = end + 4

    used = []
    for slot, offset in enumerate(offsets):
        if offset == 0:
            continue
        check(offset in records, "slot %d points at %d, where no record starts" % (slot, offset))
        rec = records[offset]
        # A frame may share the record of the same block of an earlier frame
        # (a skipped time point of a live project).
        check(rec["id"] == slot % per_frame and rec["frame"] <= slot // per_frame,
              "slot %d holds block %d of frame %d" % (slot, rec["id"], rec["frame"]))
        used.append(slot)
    result = {"firstHeader": {"magic": MAGIC.decode(), "version": version}, "mainHeader": header,
              "records": listed,
              "index": {"slotCount": slots, "nodesPerFrame": per_frame, "usedSlots": used,
                        "tableSize": 24 + 8 * n},
              "trailer": {"indexOffset": index_offset, "magic": INDEX_DONE.decode()}}
    if slot_offsets:
        result["index"]["slotOffsets"] = list(offsets)
    return result


def write(path, spec):
    header = spec
    expected = block_bytes(header)
    per_frame = nodes_per_frame(spec["pyramidHeight"])
    n = per_frame * spec["frameCount"]
    slots = 1
    while slots < n:
        slots *= 2
    offsets = [0] * slots
    out = bytearray(MAGIC + struct.pack("<I", VERSION))
    out += struct.pack("<7i", *spec["blockSize"], spec["frameCount"], spec["pyramidHeight"],
                       spec["channels"], spec["dataType"])
    for block in spec["blocks"]:
        with open(block["data"], "rb") as f:
            data = f.read()
        if len(data) != expected:
            raise FormatError("%s holds %d bytes, a block needs %d" % (block["data"], len(data), expected))
        packed = lz4.block.compress(data, store_size=False)
        if len(packed) < len(data):
            payload = struct.pack("<ii", len(packed), len(data)) + packed
        else:
            payload = struct.pack("<ii", -1, len(data)) + data
        offsets[block["id"] + block["frame"] * per_frame] = len(out)
        out += BLOCK_START + struct.pack("<4i", len(payload), block["frame"], block["id"], 0)
        out += payload + BLOCK_END
    index_offset = len(out)
    out += struct.pack("<iii", slots, per_frame, slots)
    out += struct.pack("<%dQ" % slots, *offsets)
    out += struct.pack("<Q", index_offset) + INDEX_DONE
    with open(path, "wb") as f:
        f.write(out)


def match(actual, expected, where):
    if isinstance(expected, dict):
        check(isinstance(actual, dict), "%s: not an object" % where)
        for key, value in expected.items():
            check(key in actual, "%s.%s missing" % (where, key))
            match(actual[key], value, where + "." + key)
    elif isinstance(expected, list):
        check(isinstance(actual, list) and len(actual) == len(expected),
              "%s: %r, expected %r" % (where, actual, expected))
        for i, (a, e) in enumerate(zip(actual, expected)):
            match(a, e, "%s[%d]" % (where, i))
    else:
        check(actual == expected, "%s: %r, expected %r" % (where, actual, expected))


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "read":
            print(json.dumps(read(argv[2])))
        elif len(argv) == 4 and argv[1] == "expect":
            match(read(argv[2]), json.loads(argv[3]), "file")
        elif len(argv) == 4 and argv[1] == "write":
            with open(argv[3]) as f:
                write(argv[2], json.load(f))
        else:
            print(__doc__)
            return 2
    except FormatError as error:
        print("format error: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
