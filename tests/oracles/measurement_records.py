"""Independent reader and writer of the measurement records of a project's
metadata database (LevelDB through plyvel, records through struct), and of
the measurement files (Python's csv and json).

  dump DB EXPERIMENT          JSON of the distance, label and angle records,
                              the two counters and the older families (DB may
                              be a closed project's metadata archive ".vxm")
  write-older DB EXPERIMENT   older "measurements::" and "angles::" records
                              (project coordinates), "voxelSize" and counters
  write-gaps DB EXPERIMENT    measurements with missing and short anchors,
                              a missing angle, a collinear angle
  decode TYPE HEX             a change record's payload (513, 514)
  csv FILE                    the rows of a CSV file
  json FILE                   the document and the order of its keys
"""
import csv
import json
import shutil
import struct
import sys
import tempfile
import zipfile

ANCHOR = "<5f"       # x, y, z, segment length, cumulative length: 20 bytes
ANGLE = "<10f"       # vertex, first reference, second reference, angle: 40 bytes
LABEL = "<3f"
COUNTER = "<i"


def records(db, prefix, fmt):
    out = {}
    size = struct.calcsize(fmt)
    for key, value in db.iterator(prefix=prefix):
        # The value's length last: records have exactly their layout's size.
        fields = list(struct.unpack(fmt, value[:size])) if len(value) >= size else []
        out[key[len(prefix):].decode()] = fields + [len(value)]
    return out


def dump(path, exp):
    if path.endswith(".vxm"):
        folder = tempfile.mkdtemp()
        try:
            with zipfile.ZipFile(path) as archive:
                archive.extractall(folder)
            dump(folder, exp)
        finally:
            shutil.rmtree(folder)
        return
    import plyvel
    db = plyvel.DB(path, create_if_missing=False)
    e = exp.encode() + b"::"
    counters = {}
    for name in ["numberOfMeasurements", "numberOfAngles"]:
        value = db.get(e + name.encode())
        counters[name] = None if value is None else [len(value), struct.unpack(COUNTER, value[:4])[0]]
    older = [k.decode() for p in (b"measurements::", b"angles::") for k, _ in db.iterator(prefix=e + p)]
    result = {
        "distances": records(db, e + b"distanceMeasurements::", ANCHOR),
        "labels": records(db, e + b"measurementsLabelPos::", LABEL),
        "angles": records(db, e + b"angleMeasurements::", ANGLE),
        "counters": counters,
        "older": older,
    }
    db.close()
    print(json.dumps(result, sort_keys=True))


def write_older(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    db.put(b"voxelSize", struct.pack("<3f", 0.5, 0.5, 2.0))
    db.put(e + b"numberOfMeasurements", struct.pack(COUNTER, 1))
    db.put(e + b"numberOfAngles", struct.pack(COUNTER, 1))
    # Project coordinates, with lengths that loading measures again.
    db.put(e + b"measurements::1::1", struct.pack(ANCHOR, 1, 1, 2, 0, 0))
    db.put(e + b"measurements::1::2", struct.pack(ANCHOR, 4, 5, 2, 9, 9))
    db.put(e + b"angles::1", struct.pack(ANGLE, 0, 0, 0, 2, 0, 0, 0, 0, 4, 7))
    db.close()


def write_gaps(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    db.put(e + b"numberOfMeasurements", struct.pack(COUNTER, 4))
    # Measurement 1: anchors 1, 2 and 4 (3 is missing).
    db.put(e + b"distanceMeasurements::1::1", struct.pack(ANCHOR, 1, 0, 0, 0, 0))
    db.put(e + b"distanceMeasurements::1::2", struct.pack(ANCHOR, 1, 2, 0, 0, 0))
    db.put(e + b"distanceMeasurements::1::4", struct.pack(ANCHOR, 1, 2, 3, 0, 0))
    # Measurement 2: a single anchor.
    db.put(e + b"distanceMeasurements::2::1", struct.pack(ANCHOR, 5, 5, 5, 0, 0))
    # Measurement 3: anchors 1 to 3, the second cut short; anchor 10 sorts
    # before 2 as text.
    db.put(e + b"distanceMeasurements::3::1", struct.pack(ANCHOR, 0, 0, 0, 0, 0))
    db.put(e + b"distanceMeasurements::3::2", struct.pack("<2f", 9, 9))
    db.put(e + b"distanceMeasurements::3::3", struct.pack(ANCHOR, 0, 3, 0, 0, 0))
    db.put(e + b"distanceMeasurements::3::10", struct.pack(ANCHOR, 0, 3, 4, 0, 0))
    db.put(e + b"measurementsLabelPos::3", struct.pack(LABEL, 7, 8, 9))
    # Measurement 9 lies beyond the counter.
    db.put(e + b"distanceMeasurements::9::1", struct.pack(ANCHOR, 1, 1, 1, 0, 0))
    db.put(e + b"distanceMeasurements::9::2", struct.pack(ANCHOR, 2, 2, 2, 0, 0))
    db.put(e + b"numberOfAngles", struct.pack(COUNTER, 3))
    db.put(e + b"angleMeasurements::1", struct.pack(ANGLE, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0))
    # Angle 2 is missing; angle 3 has collinear arms.
    db.put(e + b"angleMeasurements::3", struct.pack(ANGLE, 0, 0, 0, 1, 1, 1, -2, -2, -2, 0))
    db.close()


def decode(kind, data):
    kind = int(kind)
    (count,) = struct.unpack_from("<i", data, 0)
    at = 4
    out = []
    if kind == 513:
        for _ in range(count):
            out.append(list(struct.unpack_from(ANGLE, data, at)))
            at += 40
    elif kind == 514:
        for _ in range(count):
            (anchors,) = struct.unpack_from("<i", data, at)
            at += 4
            out.append([list(struct.unpack_from(ANCHOR, data, at + 20 * i)) for i in range(anchors)])
            at += 20 * anchors
    else:
        sys.exit("unknown record %d" % kind)
    assert at == len(data), "payload size"
    print(json.dumps(out))


def read_csv(path):
    with open(path, newline="") as f:
        print(json.dumps(list(csv.reader(f))))


def read_json(path):
    with open(path) as f:
        text = f.read()
    orders = []

    def keep(pairs):
        orders.append([k for k, _ in pairs])
        return dict(pairs)

    document = json.loads(text, object_pairs_hook=keep)
    print(json.dumps({"document": document, "orders": orders}))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif command == "write-older":
        write_older(sys.argv[2], sys.argv[3])
    elif command == "write-gaps":
        write_gaps(sys.argv[2], sys.argv[3])
    elif command == "decode":
        decode(sys.argv[2], bytes.fromhex(sys.argv[3]))
    elif command == "csv":
        read_csv(sys.argv[2])
    elif command == "json":
        read_json(sys.argv[2])
    else:
        sys.exit("unknown command " + command)
