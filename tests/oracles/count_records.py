"""Independent checks of counts and their proofreading.

  records DB EXPERIMENT   JSON of the stored "proofSession" (decoded field by
                          field with struct), "lastTempPoints", the counting
                          points and "countUniqueID"
  divide INPUT.json       the regions of a proofreading set-up, recomputed
                          with numpy (float32 like the engine): INPUT holds
                          "min", "max", "voxel" and "points"
  files CSV JSON          what Python's csv and json modules read from the
                          exported files (JSON members in file order)
  write-rows PATH         a count CSV written with the csv module
  write-markers PATH      another viewer's marker rows
"""
import csv
import json
import math
import struct
import sys

POINT = "<3f2i"


def records(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=False)
    e = exp.encode() + b"::"
    out = {"session": None, "lastTempPoints": None, "points": {}, "countUniqueID": None}
    data = db.get(e + b"proofSession")
    if data is not None:
        at = 0

        def take(fmt):
            nonlocal at
            values = struct.unpack_from(fmt, data, at)
            at += struct.calcsize(fmt)
            return values

        names_i = ["regionsProofed", "regionCount", "additions", "deletions", "currentRegion", "step",
                   "originalCount", "finalCount"]
        names_f = ["predictedTotal", "totalSeconds", "percentProofed", "mean", "standardDeviation", "samplingError"]
        s = dict(zip(names_i, take("<8i")))
        s.update(zip(names_f, take("<6f")))
        s["regionSize"] = list(take("<3f"))
        s["boundsMin"] = list(take("<3f"))
        s["boundsMax"] = list(take("<3f"))
        (n,) = take("<i")
        s["sampledRegions"] = list(take("<%di" % n))
        (n,) = take("<i")
        s["regionCorners"] = [list(take("<3f")) for _ in range(n)]
        (n,) = take("<i")
        s["secondsPerRegion"] = [[*take("<i"), *take("<f")] for _ in range(n)]
        (n,) = take("<i")
        s["countPerRegion"] = [list(take("<2i")) for _ in range(n)]
        s["trailingBytes"] = len(data) - at
        out["session"] = s
    data = db.get(e + b"lastTempPoints")
    if data is not None:
        (n,) = struct.unpack_from("<i", data, 0)
        assert len(data) == 4 + 12 * n, "lastTempPoints length"
        out["lastTempPoints"] = [list(struct.unpack_from("<3f", data, 4 + 12 * i)) for i in range(n)]
    prefix = e + b"countingPoints::"
    for key, value in db.iterator(prefix=prefix):
        out["points"][key[len(prefix):].decode()] = list(struct.unpack(POINT, value))
    value = db.get(e + b"countUniqueID")
    if value is not None:
        out["countUniqueID"] = struct.unpack("<i", value)[0]
    db.close()
    print(json.dumps(out, sort_keys=True))


def divide(path):
    """Regions of at most 100 points: d parts per axis (a thin axis whole),
    corners along x, then y, then z, points on shared faces in both; more
    parts until every region fits, but never below one voxel nor more
    regions than points."""
    import numpy as np
    f = np.float32
    with open(path) as source:
        spec = json.load(source)
    lo = np.array(spec["min"], dtype=f)
    hi = np.array(spec["max"], dtype=f)
    voxel = np.array(spec["voxel"], dtype=f)
    pts = np.array(spec["points"], dtype=f).reshape(-1, 3)
    n = len(pts)
    e = np.abs(hi - lo)
    if n <= 100:
        print(json.dumps({"corners": [lo.tolist()], "counts": [n], "size": e.tolist(), "regions": 1,
                          "percent": {"1": 100.0}}))
        return
    thin = -1
    if f(3) * e[0] <= e[1] and f(3) * e[0] <= e[2]:
        thin = 0
    elif f(3) * e[1] <= e[0] and f(3) * e[1] <= e[2]:
        thin = 1
    elif f(3) * e[2] <= e[1] and f(3) * e[2] <= e[0]:
        thin = 2
    d = int(math.ceil(math.cbrt(n // 100))) - 1
    while True:
        d += 1
        size = (e / f(d)).astype(f)
        if thin >= 0:
            size[thin] = e[thin]
        count = d * d if thin >= 0 else d * d * d
        corners = [lo.copy()]
        counts = []
        full = False
        for i in range(count):
            c = corners[-1]
            top = (c + size).astype(f)
            inside = np.all((pts >= c) & (pts <= top), axis=1)
            counts.append(int(inside.sum()))
            if counts[-1] > 100:
                full = True
            if i == count - 1:
                break
            if top[0] >= hi[0]:
                if top[1] >= hi[1]:
                    corners.append(np.array([lo[0], lo[1], top[2]], dtype=f))
                else:
                    corners.append(np.array([lo[0], top[1], c[2]], dtype=f))
            else:
                corners.append(np.array([top[0], c[1], c[2]], dtype=f))
        if not full:
            break
        nxt = d + 1
        further = (nxt * nxt if thin >= 0 else nxt ** 3) <= n
        for axis in range(3):
            if axis != thin and e[axis] / f(nxt) < voxel[axis]:
                further = False
        if not further:
            break
    share = float(np.prod(size.astype(np.float64))) / float(np.prod(e.astype(np.float64)))
    percent = {str(s): math.ceil(len(corners) / s) * 100.0 * share for s in range(1, len(corners) - 1)}
    print(json.dumps({"corners": [c.tolist() for c in corners], "counts": counts, "size": size.tolist(),
                      "regions": count, "percent": percent}))


def files(csv_path, json_path):
    with open(csv_path, newline="") as source:
        rows = list(csv.reader(source))
    with open(json_path) as source:
        text = source.read()
    comment = ""
    if text.startswith("/**"):
        end = text.index("**/\n") + 4
        comment, text = text[:end], text[end:]
    order = []

    def pairs(items):
        order.append([k for k, _ in items])
        return dict(items)

    document = json.loads(text, object_pairs_hook=pairs)
    print(json.dumps({"rows": rows, "json": document, "order": order, "comment": comment}))


def write_rows(path):
    # Lines end in CR LF (the csv module's default), plus a bare CR line.
    rows = [["color", "x", "y", "z"], ["3", "1.5", "2.5", "3.5"], ["Green", "1", "2", "3"],
            ["1", "2", "3"], ["1", "2", "3", "4", "5"], ["color", "x", "y", "z"], ["# 4", "5", "6", "7"],
            ["Violet", "-1e3", "+0.25", "7"]]
    with open(path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerows(rows)
        out.write("\r1,,,8,9,10\n")


def write_markers(path):
    with open(path, "w", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerows([["10", "20", "30", "5"], ["1", "2", "3"], ["#0", "0", "0", "0"],
                          ["0", "100", "0", "1", "2", "name"]])


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "records":
        records(sys.argv[2], sys.argv[3])
    elif command == "divide":
        divide(sys.argv[2])
    elif command == "files":
        files(sys.argv[2], sys.argv[3])
    elif command == "write-rows":
        write_rows(sys.argv[2])
    elif command == "write-markers":
        write_markers(sys.argv[2])
    else:
        sys.exit("unknown command " + command)
