#!/usr/bin/python3
"""Narration files (.vxn), read and written with struct from their layout,
independently of the library.

Little-endian: u16 formatVersion, u32 minBuildNumber, the project names and
the supplementary file paths (each an int32 count, then per string an int32
byte count and the bytes), int32 duration in seconds, u64 size and the
recording bytes, u64 size and the preview bytes (int32 data type, int32 x, y,
z, then the voxel bytes; size 0 when there is no preview).

usage: narrationfile.py dump FILE        prints key=value lines of every field
       narrationfile.py write FILE VERSION BUILD
                                         writes a fixture record with those header values
"""
import hashlib
import struct
import sys


def read(data):
    pos = 0

    def take(n):
        nonlocal pos
        if n < 0 or pos + n > len(data):
            raise ValueError("cut at %d" % pos)
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def unpack(fmt):
        return struct.unpack("<" + fmt, take(struct.calcsize("<" + fmt)))[0]

    def strings():
        return [take(unpack("i")).decode() for _ in range(unpack("i"))]

    record = {"formatVersion": unpack("H"), "minBuildNumber": unpack("I")}
    record["projects"] = strings()
    record["supplementary"] = strings()
    record["duration"] = unpack("i")
    record["recording"] = take(unpack("Q"))
    record["preview"] = take(unpack("Q"))
    if pos != len(data):
        raise ValueError("%d bytes after the preview" % (len(data) - pos))
    return record


def pack(record):
    def strings(items):
        out = struct.pack("<i", len(items))
        for s in items:
            b = s.encode()
            out += struct.pack("<i", len(b)) + b
        return out

    return (struct.pack("<HI", record["formatVersion"], record["minBuildNumber"]) + strings(record["projects"]) +
            strings(record["supplementary"]) + struct.pack("<i", record["duration"]) +
            struct.pack("<Q", len(record["recording"])) + record["recording"] +
            struct.pack("<Q", len(record["preview"])) + record["preview"])


def fixture(version, build):
    # A 4x2x1 raster of data type 0 (one byte per voxel).
    preview = struct.pack("<iiii", 0, 4, 2, 1) + bytes([1, 2, 3, 4, 5, 6, 7, 8])
    return {"formatVersion": version, "minBuildNumber": build, "projects": ["Brain", "Äpfel"],
            "supplementary": ["supplemental/a.png"], "duration": 42, "recording": bytes(range(256)) * 3,
            "preview": preview}


def dump(record):
    print("formatVersion=%d" % record["formatVersion"])
    print("minBuildNumber=%d" % record["minBuildNumber"])
    print("projects=%s" % "|".join(record["projects"]))
    print("supplementary=%s" % "|".join(record["supplementary"]))
    print("duration=%d" % record["duration"])
    print("recording=%s" % hashlib.sha256(record["recording"]).hexdigest())
    print("recordingSize=%d" % len(record["recording"]))
    print("previewSize=%d" % len(record["preview"]))
    if record["preview"]:
        t, x, y, z = struct.unpack("<iiii", record["preview"][:16])
        print("previewRaster=%d %d %d %d" % (t, x, y, z))
        print("previewVoxels=%s" % record["preview"][16:].hex())


def main(argv):
    if argv[1] == "dump":
        dump(read(open(argv[2], "rb").read()))
    elif argv[1] == "write":
        with open(argv[2], "wb") as f:
            f.write(pack(fixture(int(argv[3]), int(argv[4]))))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
