"""Independent reader and writer of the annotation records of a project's
metadata database (LevelDB through plyvel, records through struct).

  dump DB EXPERIMENT          JSON of the counting points, counters, arrows,
                              boxes and what is left of the older families
  write-older DB EXPERIMENT   older "points::", "arrows::", "boxes::" records
                              (project coordinates) and "voxelSize"
  write-damaged DB EXPERIMENT points with a short value and a key without a
                              number beside good ones
  write-older-odd DB EXPERIMENT
                              older points the conversion must keep or may
                              convert: a valid point under a key without a
                              number, a short one, one whose current key is
                              taken, two with one identifier
  write-label-voxel DB EXPERIMENT
                              voxel size 0.3, the text "Nucleus" and one
                              label at voxel x 123.4, keyed as the program
                              names it (the float32 digits)
  write-rois DB EXPERIMENT    "voxelSize" and regions 3 and -2, one with its
                              corners swapped, and damaged ones (short,
                              non-finite, id 0)
  write-labels DB EXPERIMENT  label texts, older and current placed labels,
                              labels of texts no longer offered, damaged ones
  write-odd-keys DB EXPERIMENT
                              arrows under "arrowDecorations::03" (tip at
                              x 0) and "::3" (tip at x 9), a box under
                              "boxDecorations::05"
  write-taken-older DB EXPERIMENT
                              per older family of onion series, point traces
                              and labels: one record whose current key holds
                              a different record already, and one that
                              converts freely
  decode TYPE HEX             a change record's payload (506 507 508 509 214
                              215 230 241 527)
"""
import json
import struct
import sys

POINT = "<3f2i"    # 20 bytes
ARROW = "<10f8i3fi"  # 88 bytes
BOX = "<8f8ifi"     # 72 bytes
ROI_META = "<i6f"   # 28 bytes, voxel units
VEC3 = "<3f"
assert struct.calcsize(POINT) == 20 and struct.calcsize(ARROW) == 88 and struct.calcsize(BOX) == 72


def family(db, prefix, fmt):
    out = {}
    size = struct.calcsize(fmt)
    for key, value in db.iterator(prefix=prefix):
        # The value's length last: records have exactly their layout's size.
        # A value too short for its layout gives its length alone.
        fields = list(struct.unpack(fmt, value[:size])) if len(value) >= size else []
        fields = [None if isinstance(f, float) and f != f else f for f in fields]  # JSON has no NaN
        out[key[len(prefix):].decode()] = fields + [len(value)]
    return out


def label_string(data, at):
    (n,) = struct.unpack_from("<i", data, at)
    assert 0 <= n <= len(data) - at - 4, "text length"
    return data[at + 4:at + 4 + n].decode("utf-8"), at + 4 + n


def label(data, at, scaled=True):
    """One placed label from at: [x, y, z, text, scale], and where it ends."""
    x, y, z = struct.unpack_from("<3f", data, at)
    text, at = label_string(data, at + 12)
    scale = None
    if scaled:
        (scale,) = struct.unpack_from("<f", data, at)
        at += 4
    return [x, y, z, text, scale], at


def label_family(db, prefix, scaled):
    out = {}
    for key, value in db.iterator(prefix=prefix):
        try:
            record, end = label(value, 0, scaled)
            out[key[len(prefix):].decode()] = record + [end == len(value)]
        except (struct.error, AssertionError, UnicodeDecodeError):
            out[key[len(prefix):].decode()] = "damaged"
    return out


def dump(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=False)
    e = exp.encode() + b"::"
    counters = {}
    for name in ["countUniqueID", "m_arrow_count", "m_box_count", "m_next_arrow_id", "m_next_box_id"]:
        value = db.get(e + name.encode())
        counters[name] = None if value is None else [len(value), struct.unpack("<i", value[:4])[0]]
    older = [k.decode() for p in (b"points::", b"arrows::", b"boxes::") for k, _ in db.iterator(prefix=e + p)]
    result = {
        "points": family(db, e + b"countingPoints::", POINT),
        "arrows": family(db, e + b"arrowDecorations::", ARROW),
        "boxes": family(db, e + b"boxDecorations::", BOX),
        "counters": counters,
        "older": older,
        "rois": {
            "meta": family(db, e + b"roiMeta::", ROI_META),
            "min": family(db, e + b"roiMin::", VEC3),
            "max": family(db, e + b"roiMax::", VEC3),
            "mask": [k[len(e) + 9:].decode() for k, _ in db.iterator(prefix=e + b"roiMask::")],
        },
        "labels": label_family(db, e + b"labelInstancesScaled::", True),
        "olderLabels": label_family(db, e + b"labelInstances::", False),
    }
    db.close()
    print(json.dumps(result, sort_keys=True))


def write_older(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    db.put(b"voxelSize", struct.pack("<3f", 0.5, 0.5, 2.0))
    # Project coordinates; identifiers 4 and 12 (12 sorts first).
    db.put(e + b"points::4", struct.pack(POINT, 1.0, 2.0, 4.0, 3, 4))
    db.put(e + b"points::12", struct.pack(POINT, -1.5, 0.5, 8.0, 5, 12))
    db.put(e + b"arrows::3", struct.pack(ARROW, 1, 1, 2, 1, 2, 1, 4, 1, 0, 1, 10, 20, 30, 255, 255, 255, 255, 255,
                                         4.0, 0.001, 0.25, 3))
    db.put(e + b"boxes::5", struct.pack(BOX, 0, 0, 0, 1, 1, 2, 4, 1, 9, 8, 7, 255, 255, 255, 255, 255, 0.5, 5))
    db.close()


def write_damaged(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    db.put(e + b"countingPoints::1", struct.pack(POINT, 1, 1, 1, 0, 1))
    db.put(e + b"countingPoints::2", struct.pack("<3f", 2, 2, 2))           # shorter than a point
    db.put(e + b"countingPoints::x", struct.pack(POINT, 3, 3, 3, 1, 9))     # no number in the key
    db.put(e + b"countingPoints::7", struct.pack(POINT, 7, 7, 7, 2, 7))
    db.put(e + b"countUniqueID", b"\x01\x00")                                # a counter cut short
    db.put(e + b"arrowDecorations::0", struct.pack("<10f", *range(10)))     # shorter than an arrow
    db.put(e + b"boxDecorations::1", struct.pack(BOX, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 3, 255, 9, 9, 9, 255, 0.5, 1))
    db.close()


def write_older_odd(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    db.put(b"voxelSize", struct.pack("<3f", 0.5, 0.5, 2.0))
    db.put(e + b"points::4", struct.pack(POINT, 1.0, 2.0, 4.0, 3, 4))
    db.put(e + b"points::x", struct.pack(POINT, 3.0, 3.0, 6.0, 1, 9))     # no number in the key, id 9
    db.put(e + b"points::2", struct.pack("<3f", 2, 2, 2))                 # shorter than a point
    db.put(e + b"points::7", struct.pack(POINT, 7.0, 7.0, 7.0, 2, 7))     # its current key is taken
    db.put(e + b"countingPoints::7", struct.pack(POINT, 1.0, 1.0, 1.0, 5, 7))
    db.put(e + b"points::8", struct.pack(POINT, 8.0, 8.0, 8.0, 0, 8))     # two older points with id 8
    db.put(e + b"points::y", struct.pack(POINT, 9.0, 9.0, 9.0, 6, 8))
    db.close()


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def write_label_voxel(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    string = lambda t: struct.pack("<i", len(t.encode())) + t.encode()
    db.put(b"voxelSize", struct.pack("<3f", 0.3, 0.3, 0.3))
    db.put(e + b"labels::a", string("Nucleus"))
    x = float32(123.4)
    db.put(e + b"labelInstancesScaled::" + label_name("Nucleus", x, 0, 0, 1).encode(),
           struct.pack("<3f", x, 0, 0) + string("Nucleus") + struct.pack("<f", 1))
    db.close()


def write_rois(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    db.put(b"voxelSize", struct.pack(VEC3, 0.5, 0.5, 2.0))
    db.put(e + b"roiMeta::3", struct.pack(ROI_META, 3, 10, 10, 2, 20, 20, 4))
    db.put(e + b"roiMeta::-2", struct.pack(ROI_META, -2, 0, 0, 0, 2, 2, 2))
    db.put(e + b"roiMeta::2", struct.pack(ROI_META, 2, 6, 6, 6, 4, 4, 4))            # corners swapped
    db.put(e + b"roiMeta::7", struct.pack("<i3f", 7, 1, 1, 1))                         # shorter than a record
    db.put(e + b"roiMeta::8", struct.pack(ROI_META, 8, 1, float("nan"), 1, 2, 2, 2))  # not finite
    db.put(e + b"roiMeta::0", struct.pack(ROI_META, 0, 1, 1, 1, 2, 2, 2))             # id 0 means none
    db.put(e + b"roiMask::3", b"\x01\x02")
    db.put(e + b"roiMin::3", struct.pack(VEC3, 5, 5, 4))
    db.close()


def label_name(text, x, y, z, scale=None):
    name = text + "%f_%f_%f" % (x, y, z)
    return name if scale is None else name + "_scale:%f" % scale


def write_labels(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    string = lambda t: struct.pack("<i", len(t.encode())) + t.encode()
    scaled = lambda x, y, z, t, s: struct.pack("<3f", x, y, z) + string(t) + struct.pack("<f", s)
    crafted = label_name("Nucleus", 10, 20, 30, 1)  # a text that begins like a label's name
    db.put(b"voxelSize", struct.pack("<3f", 0.5, 0.5, 2.0))
    db.put(e + b"labels::a", string("A\r\nB"))
    db.put(e + b"labels::b", string("Nucleus"))
    db.put(e + b"labels::c", string(crafted))
    db.put(e + b"labels::d", struct.pack("<i", 99) + b"short")  # a length past its bytes
    db.put(e + b"labelInstances::" + label_name("Nucleus", 1, 2, 3).encode(),
           struct.pack("<3f", 1, 2, 3) + string("Nucleus"))
    db.put(e + b"labelInstances::" + label_name("Gone", 4, 5, 6).encode(), struct.pack("<3f", 4, 5, 6) + string("Gone"))
    for t, x, y, z, s in (("Nucleus", 10, 20, 30, 1), ("Stale", 7, 8, 9, 1), (crafted, 1, 1, 1, 2)):
        db.put(e + b"labelInstancesScaled::" + label_name(t, x, y, z, s).encode(), scaled(x, y, z, t, s))
    db.put(e + b"labelInstancesScaled::Short", struct.pack("<3f", 1, 1, 1) + struct.pack("<i", 3) + b"Nu")
    db.put(e + b"labelInstancesScaled::Cut", struct.pack("<2f", 1, 1))
    db.close()


def write_odd_keys(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    arrow = lambda x, id: struct.pack(ARROW, x, 0, 0, 1, x + 4, 0, 0, 1, 0, 1, 1, 2, 3, 255,
                                      255, 255, 255, 255, 4.0, 0.001, 0.5, id)
    db.put(e + b"arrowDecorations::03", arrow(0, 3))
    db.put(e + b"arrowDecorations::3", arrow(9, 3))
    db.put(e + b"boxDecorations::05",
           struct.pack(BOX, 0, 0, 0, 1, 2, 2, 2, 1, 9, 8, 7, 255, 255, 255, 255, 255, 0.1, 5))
    db.close()


def write_taken_older(path, exp):
    import plyvel
    db = plyvel.DB(path, create_if_missing=True)
    e = exp.encode() + b"::"
    series = lambda rgb, x: struct.pack("<4i", *rgb, 1) + struct.pack("<i3f", 0, x, x, x)
    db.put(e + b"onion_series::2", series((240, 0, 15), 1))
    db.put(e + b"multiTracking::2", series((0, 0, 255), 5))
    db.put(e + b"onion_series::5", series((255, 127, 0), 2))
    trace = lambda name, x: (struct.pack("<i", len(name)) + name.encode() + struct.pack("<i", 1)
                             + struct.pack("<I3f", 3, x, x, x))
    db.put(e + b"traces::Red", trace("Red", 1))
    db.put(e + b"tracking::Red", trace("Red", 5))
    db.put(e + b"traces::Blue", trace("Blue", 2))
    string = lambda t: struct.pack("<i", len(t.encode())) + t.encode()
    db.put(e + b"labels::a", string("Nucleus"))
    db.put(e + b"labelInstances::" + label_name("Nucleus", 1, 2, 3).encode(),
           struct.pack("<3f", 1, 2, 3) + string("Nucleus"))
    # Another label whose name has the same digits.
    db.put(e + b"labelInstancesScaled::" + label_name("Nucleus", 1, 2, 3, 0.0005).encode(),
           struct.pack("<3f", 1.0000001, 2, 3) + string("Nucleus") + struct.pack("<f", 0.0005))
    db.put(e + b"labelInstances::" + label_name("Nucleus", 4, 5, 6).encode(),
           struct.pack("<3f", 4, 5, 6) + string("Nucleus"))
    db.close()


def decode(kind, data):
    kind = int(kind)
    if kind == 215:
        assert len(data) == 24, "box size"
        print(json.dumps(list(struct.unpack("<6f", data))))
        return
    if kind in (230, 241):
        assert len(data) == 1, "bool size"
        print(json.dumps(bool(data[0])))
        return
    if kind == 527:
        (count,) = struct.unpack_from("<i", data, 0)
        labels, at = [], 4
        for _ in range(count):
            record, at = label(data, at)
            labels.append(record)
        assert at == len(data), "list size"
        print(json.dumps(labels))
        return
    if kind == 214:
        print(json.dumps(struct.unpack("<i", data)[0]))
        return
    (count,) = struct.unpack_from("<i", data, 0)
    if kind == 507:
        assert len(data) == 4 + 8 * count, "map size"
        values = struct.unpack_from("<%di" % (2 * count), data, 4)
        print(json.dumps([list(values[i:i + 2]) for i in range(0, len(values), 2)]))
        return
    fmt = {506: POINT, 508: ARROW, 509: BOX}[kind]
    size = struct.calcsize(fmt)
    assert len(data) == 4 + size * count, "list size"
    print(json.dumps([list(struct.unpack_from(fmt, data, 4 + i * size)) for i in range(count)]))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif command == "write-older":
        write_older(sys.argv[2], sys.argv[3])
    elif command == "write-damaged":
        write_damaged(sys.argv[2], sys.argv[3])
    elif command == "write-older-odd":
        write_older_odd(sys.argv[2], sys.argv[3])
    elif command == "write-label-voxel":
        write_label_voxel(sys.argv[2], sys.argv[3])
    elif command == "write-rois":
        write_rois(sys.argv[2], sys.argv[3])
    elif command == "write-labels":
        write_labels(sys.argv[2], sys.argv[3])
    elif command == "write-odd-keys":
        write_odd_keys(sys.argv[2], sys.argv[3])
    elif command == "write-taken-older":
        write_taken_older(sys.argv[2], sys.argv[3])
    elif command == "decode":
        decode(sys.argv[2], bytes.fromhex(sys.argv[3]))
    else:
        sys.exit("unknown command " + command)
