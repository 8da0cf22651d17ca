#!/usr/bin/python3
"""Reads and writes onion tracking records with plyvel and struct, onion CSV
files with the csv module, and decodes the shared series block.

usage: onion_records.py dump DB EXPERIMENT     JSON {"multiTracking": {suffix: series},
                                               "older": {suffix: series}} where a series
                                               is {"color": [r, g, b], "points": [[f, x, y, z]]}
                                               or "damaged"
       onion_records.py write-records DB EXPERIMENT
                                               an older record onion_series::4 (orange,
                                               frame 0 at 2, 4, 6), a key without digits,
                                               a short record and one counting past its bytes
       onion_records.py read-csv PATH           JSON list of the rows
       onion_records.py write-csv PATH KIND     KIND "messy": CRLF lines, blank lines, a
                                               repeated header and an empty field; "five":
                                               a line of five fields; "word": a frame that
                                               is no number
       onion_records.py decode-series HEX       the shared block as {id: series}
"""
import csv
import json
import struct
import sys

HEADER = ["SERIES", "COLOR", "FRAME", "X", "Y", "Z"]


def parse_series(value, at=0):
    r, g, b, count = struct.unpack_from("<4i", value, at)
    at += 16
    if count < 0 or at + 16 * count > len(value):
        raise ValueError("count past the bytes")
    points = []
    for _ in range(count):
        frame, x, y, z = struct.unpack_from("<i3f", value, at)
        points.append([frame, x, y, z])
        at += 16
    return {"color": [r, g, b], "points": points}, at


def dump(path, exp):
    import plyvel
    db = plyvel.DB(path)
    out = {"multiTracking": {}, "older": {}}
    for family, name in ((b"multiTracking::", "multiTracking"), (b"onion_series::", "older")):
        prefix = exp.encode() + b"::" + family
        for key, value in db.iterator(prefix=prefix):
            suffix = key[len(prefix):].decode()
            try:
                series, end = parse_series(value)
                out[name][suffix] = series if end == len(value) else "damaged"
            except (struct.error, ValueError):
                out[name][suffix] = "damaged"
    db.close()
    print(json.dumps(out))


def write_records(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    base = exp.encode() + b"::"
    db.put(base + b"onion_series::4", struct.pack("<4i", 255, 127, 0, 1) + struct.pack("<i3f", 0, 2, 4, 6))
    good = struct.pack("<4i", 0, 0, 255, 1) + struct.pack("<i3f", 1, 1, 1, 1)
    db.put(base + b"multiTracking::abc", good)
    db.put(base + b"multiTracking::9", struct.pack("<2i", 1, 2))
    db.put(base + b"multiTracking::7", struct.pack("<4i", 1, 2, 3, 1000) + struct.pack("<i3f", 1, 1, 1, 1))
    db.close()


def read_csv(path):
    with open(path, newline="") as f:
        print(json.dumps(list(csv.reader(f))))


def write_csv(path, kind):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\r\n")
        w.writerow(HEADER)
        if kind == "messy":
            w.writerow([3, "Red", 1, "1.5", "2.5", "3.5"])
            f.write("\r\n\r\n   \r\n")
            w.writerow(HEADER)
            w.writerow([3, "Red", 2, "4", "5", "6"])
            w.writerow([8, "", "Blue", 0, "-1", "0.25", "7"])  # the empty field reads as absent
            w.writerow([3, "Red", 1, "9", "9", "9"])  # replaces the earlier frame 1
        elif kind == "five":
            w.writerow([1, "Red", 0, "1", "2", "3"])
            w.writerow([2, "Red", 0, "1", "2"])
        elif kind == "word":
            w.writerow([1, "Red", "one", "1", "2", "3"])


def decode_series(data):
    (count,) = struct.unpack_from("<i", data, 0)
    at, out = 4, {}
    for _ in range(count):
        (key,) = struct.unpack_from("<i", data, at)
        series, at = parse_series(data, at + 4)
        out[str(key)] = series
    if at != len(data):
        raise SystemExit("block has %d bytes, its counts cover %d" % (len(data), at))
    print(json.dumps(out))


def main():
    command = sys.argv[1]
    if command == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif command == "write-records":
        write_records(sys.argv[2], sys.argv[3])
    elif command == "read-csv":
        read_csv(sys.argv[2])
    elif command == "write-csv":
        write_csv(sys.argv[2], sys.argv[3])
    elif command == "decode-series":
        decode_series(bytes.fromhex(sys.argv[2]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
