"""Multivariate data sets: CSV fixtures, their own parse, and the stored
table record read with plyvel and struct.

  patterns TEXTS_JSON            which texts the decimal and the integer
                                 pattern match whole: [[decimal, integer], ...]
  fixture CSV HEADER CRLF ROWS   writes a CSV file with the csv module: columns
                                 id, x, label, y (x = id / 4, label "L<id % 13>",
                                 y = 0.5 - id % 101), spaces around some fields,
                                 a blank line before row 5, row 7 short (id and
                                 x only), a five-field line after row 9
  check DB EXPERIMENT CSV HEADER the record and the row count stored for the
                                 file against this script's parse of it;
                                 prints "same" or both as JSON
  record DB EXPERIMENT STEM      the decoded record as JSON
  dump DB                        every key and value in hex, as JSON
"""
import csv
import json
import re
import struct
import sys

DECIMAL = re.compile(r"[-+]?[0-9]*\.?[0-9]+")
INTEGER = re.compile(r"[-+]?[0-9]+")
BLANKS = " \t\n\v\f\r"
FLT_MAX = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def fixture(path, header, crlf, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\r\n" if crlf else "\n")
        if header:
            w.writerow(["id", " x ", "label ", "y"])
        for i in range(rows):
            if i == 5:
                w.writerow([])
            x = "%g" % (i / 4)
            if i == 7:
                w.writerow([" %d " % i, x])
                continue
            w.writerow([" %d " % i, x, " L%d" % (i % 13), "%g " % (0.5 - i % 101)])
            if i == 9:
                w.writerow(["1", "2", "3", "4", "5"])


def fields(line):
    return [piece.strip(BLANKS) for piece in line.strip(BLANKS).split(",")]


def parse(path, header):
    """The table the import should store: independent of the C++ code."""
    text = open(path, "rb").read().decode("latin-1")
    lines = text.split("\n")
    names, first = [], 0
    if header and lines:
        names, first = fields(lines[0]), 1
    types = []
    if first < len(lines):
        types = [0 if DECIMAL.fullmatch(p) else 2 for p in fields(lines[first])]
    rows = {}
    for i in range(first, len(lines)):
        if not lines[i].strip(BLANKS):
            continue
        row = fields(lines[i])
        if len(row) > len(types):
            continue
        rows[i - first] = row + [""] * (len(types) - len(row))
    keys = sorted(rows, key=str)
    columns = []
    for j, t in enumerate(types):
        high, low, cats, values = -FLT_MAX, FLT_MAX, {}, []
        for k in keys:
            p = rows[k][j]
            if t == 0:
                if DECIMAL.fullmatch(p):
                    v = f32(float(p))
                    high = v if v >= high else high
                    low = v if v <= low else low
                else:
                    v = -FLT_MAX
                values.append(v)
            else:
                values.append(p)
                cats[p] = cats[p] + 1 if p in cats else 0
                high, low = float(len(cats) - 1), 0.0
        name = names[j] if j < len(names) else ""
        columns.append([name, values, high, low, sorted([c, n] for c, n in cats.items())])
    stem = path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    return {"name": stem, "types": types, "columns": columns, "count": len(rows)}


def decode(data):
    at = 0

    def take(fmt):
        nonlocal at
        v = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return v

    def text():
        (n,) = take("<i")
        return take("<%ds" % n)[0].decode("latin-1")

    n = take("<i")[0]
    out = {"name": text(), "types": list(take("<%di" % take("<i")[0])), "columns": []}
    for t in out["types"][:n]:
        name = text()
        count = take("<i")[0]
        values = [take("<f")[0] if t == 0 else take("<i")[0] if t == 1 else text() for _ in range(count)]
        high, low = take("<2f")
        cats = [[text(), take("<i")[0]] for _ in range(take("<i")[0])]
        out["columns"].append([name, values, high, low, cats])
    assert at == len(data), "%d bytes after the record" % (len(data) - at)
    return out


def stored(folder, experiment, stem):
    import plyvel

    db = plyvel.DB(folder, create_if_missing=False)
    try:
        record = db.get(("%s::multivariateData::%s" % (experiment, stem)).encode("latin-1"))
        count = db.get(("%s::mvdCount" % experiment).encode())
    finally:
        db.close()
    out = decode(record)
    out["count"] = struct.unpack("<i", count)[0]
    return out


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "patterns":
        texts = json.loads(args[0])
        print(json.dumps([[bool(DECIMAL.fullmatch(t)), bool(INTEGER.fullmatch(t))] for t in texts]))
    elif command == "fixture":
        fixture(args[0], args[1] == "1", args[2] == "1", int(args[3]))
    elif command == "check":
        expected = parse(args[2], args[3] == "1")
        got = stored(args[0], args[1], expected["name"])
        print("same" if got == expected else json.dumps({"expected": expected, "stored": got}))
    elif command == "record":
        print(json.dumps(stored(args[0], args[1], args[2])))
    elif command == "dump":
        import plyvel

        db = plyvel.DB(args[0], create_if_missing=False)
        try:
            print(json.dumps([[k.hex(), v.hex()] for k, v in db]))
        finally:
            db.close()
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
