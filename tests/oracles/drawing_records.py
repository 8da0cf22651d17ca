#!/usr/bin/python3
"""Reads and writes the free-hand drawing record with plyvel and struct, and
checks a picture of drawn strokes with numpy.

usage: drawing_records.py dump DB EXPERIMENT        JSON of "<exp>::drawings":
                                                    null when absent, else a list
                                                    of strokes, each a list of
                                                    [10 floats, strokeId, action, brushMode]
       drawing_records.py write-damaged DB EXPERIMENT  two strokes whose second
                                                    promises more points than follow
       drawing_records.py decode HEX                the 526 payload: {"slot", "node"}
       drawing_records.py decode-all HEX...         a list of those, one per payload
       drawing_records.py picture PNG X Y R G B ...  at each pixel (X, Y; top row 0)
                                                    the colour has the given one's
                                                    strongest channel and is not dark
"""
import json
import struct
import sys

NODE = "<10fHii"
assert struct.calcsize(NODE) == 50


def dump(path, exp):
    import plyvel
    db = plyvel.DB(path)
    value = db.get(exp.encode() + b"::drawings")
    db.close()
    if value is None:
        print("null")
        return
    strokes, at = [], 4
    (count,) = struct.unpack_from("<i", value, 0)
    for _ in range(count):
        (points,) = struct.unpack_from("<i", value, at)
        at += 4
        stroke = []
        for _ in range(points):
            stroke.append(list(struct.unpack_from(NODE, value, at)))
            at += 50
        strokes.append(stroke)
    if at != len(value):
        raise SystemExit("record has %d bytes, its counts cover %d" % (len(value), at))
    print(json.dumps(strokes))


def write_damaged(path, exp):
    import plyvel
    node = struct.pack(NODE, 1, 2, 3, 0, 0, 1, 255, 0, 15, 0.5, 4, 1, 1)
    value = struct.pack("<i", 2) + struct.pack("<i", 1) + node + struct.pack("<i", 9) + node
    db = plyvel.DB(path, create_if_missing=True)
    db.put(exp.encode() + b"::drawings", value)
    db.close()


def payload(data):
    if len(data) != 54:
        raise SystemExit("payload has %d bytes, not 54" % len(data))
    (slot,) = struct.unpack_from("<i", data, 0)
    return {"slot": slot, "node": list(struct.unpack_from(NODE, data, 4))}


def decode(data):
    print(json.dumps(payload(data)))


def picture(path, args):
    import numpy as np
    from PIL import Image
    image = np.asarray(Image.open(path).convert("RGB")).astype(int)
    failures = []
    for i in range(0, len(args), 5):
        x, y, r, g, b = (int(v) for v in args[i:i + 5])
        patch = image[max(y - 1, 0):y + 2, max(x - 1, 0):x + 2].reshape(-1, 3)
        found = patch[np.argmax(patch.sum(axis=1))]
        want = np.array([r, g, b])
        if found.max() < 60 or np.argmax(found) != np.argmax(want):
            failures.append("at (%d, %d) colour %s, expected like %s" % (x, y, list(found), [r, g, b]))
        elif want.min() == 0 and found[np.argmin(want)] > 0.5 * found.max():
            failures.append("at (%d, %d) colour %s is not like %s" % (x, y, list(found), [r, g, b]))
    if failures:
        raise SystemExit("\n".join(failures))
    print("ok")


def main():
    command = sys.argv[1]
    if command == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif command == "write-damaged":
        write_damaged(sys.argv[2], sys.argv[3])
    elif command == "decode":
        decode(bytes.fromhex(sys.argv[2]))
    elif command == "decode-all":
        print(json.dumps([payload(bytes.fromhex(h)) for h in sys.argv[2:]]))
    elif command == "picture":
        picture(sys.argv[2], sys.argv[3:])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
