#!/usr/bin/python3
"""Reads and writes point-trace records with plyvel and struct, and point-trace
CSV and JSON files with the csv and json modules.

usage: trace_records.py dump DB EXPERIMENT     JSON {"tracking": {suffix: trace},
                                               "older": {suffix: trace}} where a trace
                                               is {"name": n, "points": [[f, x, y, z]]}
                                               or "damaged"
       trace_records.py write-records DB EXPERIMENT
                                               older traces::Red (frame 3 at 2, 4, 6)
                                               and traces::Pink (named "Magenta"); a
                                               tracking::Eraser record and a Blue one
                                               counting past its bytes
       trace_records.py read-csv PATH          JSON list of the rows
       trace_records.py json-names PATH        the member names of "traceList" in
                                               file order, then the document
       trace_records.py write-csv PATH KIND    KIND "lf" or "crlf": the same points
                                               (Red frame 4 twice, a blank last
                                               line); "eraser", "magenta", "word",
                                               "coord", "short": one bad line
       trace_records.py write-json PATH KIND   KIND "empty": an empty traceList;
                                               "broken": no JSON; "types": a frame
                                               given as text; "magenta": a member
                                               named no trace
"""
import csv
import json
import struct
import sys


def parse_trace(value):
    (n,) = struct.unpack_from("<i", value, 0)
    name = value[4:4 + n].decode()
    at = 4 + n
    (count,) = struct.unpack_from("<i", value, at)
    at += 4
    if count < 0 or at + 16 * count != len(value):
        raise ValueError("count does not match the bytes")
    points = [list(struct.unpack_from("<I3f", value, at + 16 * i)) for i in range(count)]
    return {"name": name, "points": points}


def encode_trace(name, points):
    data = struct.pack("<i", len(name)) + name.encode() + struct.pack("<i", len(points))
    for frame, x, y, z in points:
        data += struct.pack("<I3f", frame, x, y, z)
    return data


def dump(path, exp):
    import plyvel
    db = plyvel.DB(path)
    out = {"tracking": {}, "older": {}}
    for family, name in ((b"tracking::", "tracking"), (b"traces::", "older")):
        prefix = exp.encode() + b"::" + family
        for key, value in db.iterator(prefix=prefix):
            try:
                out[name][key[len(prefix):].decode()] = parse_trace(value)
            except (struct.error, ValueError, UnicodeDecodeError):
                out[name][key[len(prefix):].decode()] = "damaged"
    db.close()
    print(json.dumps(out))


def write_records(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    base = exp.encode() + b"::"
    db.put(base + b"traces::Red", encode_trace("Red", [(3, 2, 4, 6)]))
    db.put(base + b"traces::Pink", encode_trace("Magenta", [(1, 1, 1, 1)]))
    db.put(base + b"tracking::Eraser", encode_trace("Eraser", [(1, 1, 1, 1)]))
    # One point counted, none held.
    db.put(base + b"tracking::Blue", encode_trace("Blue", [(1, 1, 1, 1)])[:-16])
    db.close()


def read_csv(path):
    with open(path, newline="") as f:
        print(json.dumps(list(csv.reader(f))))


def json_names(path):
    with open(path) as f:
        pairs = json.load(f, object_pairs_hook=lambda items: items)
    names = [name for name, _ in dict(pairs)["traceList"]]
    with open(path) as f:
        print(json.dumps([names, json.load(f)]))


ROWS = [["Red", 4, "1.5", "2", "3"], ["Blue", 0, "-1", "0.25", "7", "extra"], ["Red", 4, "9", "9", "9"]]
BAD = {"eraser": ["Eraser", 1, "1", "2", "3"], "magenta": ["Magenta", 1, "1", "2", "3"],
       "word": ["Red", "one", "1", "2", "3"], "coord": ["Red", 1, "abc", "2", "3"], "short": ["Red", 1, "2"]}


def write_csv(path, kind):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\r\n" if kind == "crlf" else "\n")
        w.writerow(["series", "frame", "x", "y", "z"])
        if kind in ("lf", "crlf"):
            w.writerows(ROWS)
            w.writerow([])
        else:
            w.writerow(["Green", 2, "1", "2", "3"])
            w.writerow(BAD[kind])


def write_json(path, kind):
    docs = {"empty": {"traceList": {}},
            "types": {"traceList": {"Red": [{"frame": "4", "x": 1, "y": 2, "z": 3}]}},
            "magenta": {"traceList": {"Red": [], "Magenta": [{"frame": 1, "x": 1, "y": 2, "z": 3}]}}}
    with open(path, "w") as f:
        if kind == "broken":
            f.write('{"traceList": {"Red": [')
        else:
            json.dump(docs[kind], f)


def main():
    command = sys.argv[1]
    if command == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif command == "write-records":
        write_records(sys.argv[2], sys.argv[3])
    elif command == "read-csv":
        read_csv(sys.argv[2])
    elif command == "json-names":
        json_names(sys.argv[2])
    elif command == "write-csv":
        write_csv(sys.argv[2], sys.argv[3])
    elif command == "write-json":
        write_json(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
