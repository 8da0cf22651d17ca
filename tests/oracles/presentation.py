#!/usr/bin/python3
"""Presentation files (.vxp), written and read with struct from the layout in
docs/presentation_file_format.md, independently of the library.

Little-endian; a string is an int32 byte count and the bytes, a list an int32
count and its elements, an embedded file a uint64 byte count and the bytes.
Version 1 narrations have no thumbnail; learning modules and the play order
follow only from version 3 on. Exercise bodies by type: 0 menu, 1 multiple
choice, 2 controller (points before the explanation), 3 prompt, 4 mesh
selection; any other type has no body.

Importable: fixture(version) gives the fixture record, pack(record) its
bytes, unpack(data) a record, dump(record) the canonical lines the tests
compare (strings and bytes in hexadecimal).

build(spec) gives a record from a small JSON description (see build).

usage: presentation.py write VERSION OUT   the fixture of that version; prints its dump
       presentation.py build JSON OUT      the record JSON describes; prints its dump
       presentation.py dump FILE           decodes FILE; prints its dump, then end=<offset>
"""
import json
import struct
import sys


def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def i32(v): return struct.pack("<i", v)
def u64(v): return struct.pack("<Q", v)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return i32(len(b)) + b


def texts(items):
    return i32(len(items)) + b"".join(text(s) for s in items)


def embedded(b):
    return u64(len(b)) + b


def raster(kind, size, voxel_bytes):
    """A serialised raster: type, three dimensions, rows padded to 4 bytes."""
    stride = (size[0] * voxel_bytes + 3) // 4 * 4
    return struct.pack("<4i", kind, *size) + bytes((7 * i) % 251 for i in range(stride * size[1] * size[2]))


def pack_exercise(e):
    out = i32(e["version"]) + i32(e["type"])
    t = e["type"]
    if t == 0:
        out += i32(e["cv"]) + text(e["prompt"]) + text(e["explanation"]) + i32(e["points"])
        out += i32(len(e["events"])) + b"".join(b"".join(text(f) for f in ev) for ev in e["events"])
    elif t == 1:
        out += i32(e["cv"]) + text(e["prompt"]) + text(e["explanation"]) + texts(e["options"])
        out += i32(e["points"]) + text(e["answer"])
    elif t == 2:
        out += i32(e["cv"]) + text(e["prompt"]) + i32(e["points"]) + text(e["explanation"])
        out += i32(len(e["steps"])) + b"".join(i32(v) + i32(b) + bytes([p]) for v, b, p in e["steps"])
    elif t == 3:
        out += i32(e["cv"]) + text(e["prompt"]) + text(e["explanation"]) + i32(e["points"])
    elif t == 4:
        out += i32(e["cv"]) + text(e["prompt"]) + text(e["explanation"]) + i32(e["points"]) + text(e["mesh"])
    return out


def pack(r):
    v = r["version"]
    out = u16(v) + u32(r["minBuild"])
    out += b"".join(text(r[k]) for k in ("title", "author", "created", "description"))
    out += texts(r["tags"]) + embedded(r["preview"])
    out += i32(len(r["projects"])) + b"".join(text(n) + text(h) + text(u) for n, h, u in r["projects"])
    out += i32(len(r["files"])) + b"".join(text(n) + i32(f) + embedded(b) for n, f, b in r["files"])
    out += i32(len(r["narrations"]))
    for name, seconds, recording, thumbnail in r["narrations"]:
        out += text(name) + i32(seconds) + embedded(recording)
        if v >= 2:
            out += embedded(thumbnail)
    if v >= 3:
        out += i32(len(r["modules"]))
        for mv, name, exercises in r["modules"]:
            out += i32(mv) + text(name) + i32(len(exercises)) + b"".join(pack_exercise(e) for e in exercises)
        out += i32(len(r["order"])) + b"".join(i32(o) for o in r["order"])
    return out


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("truncated at %d" % self.at)
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u16(self): return struct.unpack("<H", self.take(2))[0]
    def u32(self): return struct.unpack("<I", self.take(4))[0]
    def i32(self): return struct.unpack("<i", self.take(4))[0]
    def u64(self): return struct.unpack("<Q", self.take(8))[0]
    def byte(self): return self.take(1)[0]
    def text(self): return self.take(self.i32())
    def texts(self): return [self.text() for _ in range(self.i32())]
    def embedded(self): return self.take(self.u64())


def unpack_exercise(rd):
    e = {"version": rd.i32(), "type": rd.i32()}
    t = e["type"]
    if t in (0, 1, 3, 4):
        e["cv"], e["prompt"], e["explanation"] = rd.i32(), rd.text(), rd.text()
        if t == 0:
            e["points"] = rd.i32()
            e["events"] = [tuple(rd.text() for _ in range(5)) for _ in range(rd.i32())]
        elif t == 1:
            e["options"], e["points"], e["answer"] = rd.texts(), rd.i32(), rd.text()
        elif t == 3:
            e["points"] = rd.i32()
        else:
            e["points"], e["mesh"] = rd.i32(), rd.text()
    elif t == 2:
        e["cv"], e["prompt"], e["points"], e["explanation"] = rd.i32(), rd.text(), rd.i32(), rd.text()
        e["steps"] = [(rd.i32(), rd.i32(), rd.byte()) for _ in range(rd.i32())]
    return e


def unpack(data):
    rd = Reader(data)
    r = {"version": rd.u16(), "minBuild": rd.u32()}
    for k in ("title", "author", "created", "description"):
        r[k] = rd.text()
    r["tags"], r["preview"] = rd.texts(), rd.embedded()
    r["projects"] = [(rd.text(), rd.text(), rd.text()) for _ in range(rd.i32())]
    r["files"] = [(rd.text(), rd.i32(), rd.embedded()) for _ in range(rd.i32())]
    r["narrations"] = []
    for _ in range(rd.i32()):
        name, seconds, recording = rd.text(), rd.i32(), rd.embedded()
        thumbnail = rd.embedded() if r["version"] >= 2 else b""
        r["narrations"].append((name, seconds, recording, thumbnail))
    r["modules"], r["order"] = [], []
    if r["version"] >= 3:
        for _ in range(rd.i32()):
            mv, name = rd.i32(), rd.text()
            r["modules"].append((mv, name, [unpack_exercise(rd) for _ in range(rd.i32())]))
        r["order"] = [rd.i32() for _ in range(rd.i32())]
    return r, rd.at


def h(b):
    return (b.encode() if isinstance(b, str) else b).hex()


def dump_exercise(e):
    f = [str(e["version"]), str(e["type"])]
    t = e["type"]
    if t in (0, 1, 2, 3, 4):
        f += [str(e["cv"]), h(e["prompt"]), h(e["explanation"]), str(e["points"])]
    if t == 0:
        f.append("/".join("|".join(h(x) for x in ev) for ev in e["events"]))
    elif t == 1:
        f += ["/".join(h(o) for o in e["options"]), h(e["answer"])]
    elif t == 2:
        f.append("/".join("%d|%d|%d" % s for s in e["steps"]))
    elif t == 4:
        f.append(h(e["mesh"]))
    return "exercise=" + ",".join(f)


def dump(r):
    lines = ["formatVersion=%d" % r["version"], "minBuildNumber=%d" % r["minBuild"]]
    lines += ["%s=%s" % (k, h(r[k])) for k in ("title", "author", "created", "description")]
    lines += ["tags=" + ",".join(h(t) for t in r["tags"]), "preview=" + h(r["preview"])]
    lines += ["project=%s,%s,%s" % tuple(h(x) for x in p) for p in r["projects"]]
    lines += ["file=%s,%d,%s" % (h(n), f, h(b)) for n, f, b in r["files"]]
    lines += ["narration=%s,%d,%s,%s" % (h(n), s, h(rec), h(th)) for n, s, rec, th in r["narrations"]]
    for mv, name, exercises in r["modules"]:
        lines.append("module=%d,%s" % (mv, h(name)))
        lines += [dump_exercise(e) for e in exercises]
    lines.append("order=" + ",".join(str(o) for o in r["order"]))
    return lines


def fixture(version):
    """Every field away from its default; version 3 holds the five kinds and
    an unknown type between two known ones."""
    exercises = [
        {"version": 1, "type": 0, "cv": 1, "prompt": "Open the menu", "explanation": "", "points": 2,
         "events": [("open", "", "", "true", "Press open"), ("", "volume", "false", "", "")]},
        {"version": 1, "type": 1, "cv": 1, "prompt": "Which organ?", "explanation": "The heart pumps",
         "options": ["heart", "lung", ""], "points": 3, "answer": "heart"},
        {"version": 1, "type": 77},
        {"version": 2, "type": 2, "cv": 1, "prompt": "Pull the trigger", "explanation": "Trigger then grip",
         "points": 5, "steps": [(1, 4, 1), (1, 4, 0), (1, 2, 1)]},
        {"version": 1, "type": 3, "cv": 1, "prompt": "Read this", "explanation": "Continue when done", "points": 1},
        {"version": 1, "type": 4, "cv": 1, "prompt": "Select the mesh", "explanation": "", "points": 0x10,
         "mesh": "Left \u00b5 lobe"},
    ]
    return {
        "version": version, "minBuild": 4711, "title": "Brain tour \u00b5m", "author": "A. Author",
        "created": "2026-12-17T10:00:00Z", "description": "Two narrations\nand a quiz",
        "tags": ["anatomy", ""], "preview": raster(6, (3, 2, 1), 3),
        "projects": [("brain", "ab12cd", "https://example.invalid/brain"), ("", "", "")],
        "files": [("slide1.png", 2, b"\x89PNG slide"), ("empty", 0, b"")],
        "narrations": [("Intro", 42, b"recording one" * 3, raster(9, (2, 2, 1), 4) if version >= 2 else b""),
                       ("Outro", 0, b"", b"")],
        "modules": [(1, "Quiz", exercises), (1, "", [])] if version >= 3 else [],
        "order": [0, 1, 0, 1] if version >= 3 else [],
    }


def build(spec):
    """A record from a description: version (3), minBuild (0), title,
    projects [[name, hash, url]], narrations [{name, seconds, recording (hex),
    thumbnail: [type, w, h, bytes per voxel] for a patterned raster, a hex
    string for raw bytes, or absent}], modules [{name, exercises: exercise
    dicts as pack_exercise takes them}], order."""
    narrations = []
    for n in spec.get("narrations", []):
        thumb = n.get("thumbnail")
        if isinstance(thumb, list):
            thumb = raster(thumb[0], (thumb[1], thumb[2], 1), thumb[3])
        elif isinstance(thumb, str):
            thumb = bytes.fromhex(thumb)
        else:
            thumb = b""
        narrations.append((n["name"], n.get("seconds", 0), bytes.fromhex(n.get("recording", "")), thumb))
    return {
        "version": spec.get("version", 3), "minBuild": spec.get("minBuild", 0), "title": spec.get("title", ""),
        "author": "", "created": "2026-12-17T10:00:00Z", "description": "", "tags": [], "preview": b"",
        "projects": [tuple(p) for p in spec.get("projects", [])], "files": [],
        "narrations": narrations,
        "modules": [(1, m["name"], m.get("exercises", [])) for m in spec.get("modules", [])],
        "order": spec.get("order", []),
    }


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "write":
        r = fixture(int(sys.argv[2]))
        with open(sys.argv[3], "wb") as f:
            f.write(pack(r))
        print("\n".join(dump(r)))
    elif len(sys.argv) == 4 and sys.argv[1] == "build":
        r = build(json.loads(sys.argv[2]))
        with open(sys.argv[3], "wb") as f:
            f.write(pack(r))
        print("\n".join(dump(r)))
    elif len(sys.argv) == 3 and sys.argv[1] == "dump":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        r, end = unpack(data)
        print("\n".join(dump(r)))
        print("end=%d" % end)
        print("size=%d" % len(data))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
