#!/usr/bin/python3
"""Avatar GLB fixtures written from the glTF 2.0 format alone.

usage: avatar_glb.py OUT VARIANT

  good      scene 0 with three nodes:
            - "Body" (translation (0, 0.648, 0)): one indexed (uint16) triangle
              with POSITION, NORMAL, TEXCOORD_0 (all uv (0.25, 0.25)), material
              0 and three POSITION morph targets in one view; target 0 is a
              sparse accessor over zeros whose patch moves vertex 1 by
              (0, 0.5, 0)
            - "Wolf3D_Hands": an indexed triangle over the top left corner
            - "Plain": a non-indexed triangle over the bottom right corner
            material 0's base colour texture is a 2 x 2 RGBA PNG whose first
            pixel is (200, 40, 10, 255)
  truncated the good file cut to half its length
  accessor  the body's POSITION accessor claims 300 vertices
  view      a buffer view reaches past the end of the buffer
  sparse    the sparse patch names vertex 7 of 3
  index     the body's indices name vertex 5 of 3
  external  a second buffer with the URI "../secret.bin"
  nopixels  the image's view holds bytes that are no picture
  cycle     the body node names itself as its child
  notglb    a text file
  big       as good, but the body has 70000 vertices (uint32 indices), about
            5 MB of buffers

Prints key=value lines: views=N, and view<i>=hex of the bytes the GL buffer
of view i must hold (the sparse patch applied), for the good file.
"""
import io
import json
import struct
import sys

from PIL import Image


def pad4(data, fill=b"\0"):
    return data + fill * ((4 - len(data) % 4) % 4)


def build(variant):
    blob = b""
    views = []
    accessors = []

    def view(data, target=None):
        nonlocal blob
        blob = pad4(blob)
        entry = {"buffer": 0, "byteOffset": len(blob), "byteLength": len(data)}
        if target:
            entry["target"] = target
        views.append(entry)
        blob += data
        return len(views) - 1

    def accessor(view_index, count, kind, component=5126, offset=0, **extra):
        entry = {"bufferView": view_index, "byteOffset": offset, "componentType": component,
                 "count": count, "type": kind}
        entry.update(extra)
        accessors.append(entry)
        return len(accessors) - 1

    n = 3
    index_type = 5123
    if variant == "big":
        import numpy as np
        n = 70002
        index_type = 5125
        rng = np.random.default_rng(1)
        v_pos = view((rng.random((n, 3), dtype=np.float32) - 0.5).tobytes(), 34962)
        v_nrm = view(np.tile(np.float32([0, 0, 1]), (n, 1)).tobytes(), 34962)
        v_uv = view(np.full((n, 2), 0.25, np.float32).tobytes(), 34962)
        v_idx = view(np.arange(n, dtype=np.uint32).tobytes(), 34963)
        v_tgt = view((rng.random((3 * n, 3), dtype=np.float32) * 0.01).tobytes(), 34962)
    else:
        body = [(0.5, -0.5, 0.0), (-0.5, -0.5, 0.0), (0.0, 0.5, 0.0)]
        v_pos = view(b"".join(struct.pack("<3f", *p) for p in body), 34962)
        v_nrm = view(struct.pack("<9f", 0, 0, 1, 0, 0, 1, 0, 0, 1), 34962)
        v_uv = view(struct.pack("<6f", *([0.25] * 6)), 34962)
        indices = [0, 1, 2] if variant != "index" else [0, 1, 5]
        v_idx = view(pad4(struct.pack("<3H", *indices)), 34963)
        targets = struct.pack("<9f", *([0.0] * 9))  # target 0: zeros, patched sparsely
        targets += struct.pack("<9f", 0.01, 0, 0, 0.01, 0, 0, 0.01, 0, 0)
        targets += struct.pack("<9f", 0, 0, 0.02, 0, 0, 0.02, 0, 0, 0.02)
        v_tgt = view(targets, 34962)
    v_sidx = view(pad4(struct.pack("<H", 7 if variant == "sparse" else 1)))
    v_sval = view(struct.pack("<3f", 0.0, 0.5, 0.0))
    hands = [(0.95, 0.95, 0.0), (0.6, 0.95, 0.0), (0.95, 0.6, 0.0)]
    v_hpos = view(b"".join(struct.pack("<3f", *p) for p in hands), 34962)
    v_hidx = view(pad4(struct.pack("<3H", 0, 1, 2)), 34963)
    plain = [(-0.95, -0.95, 0.0), (-0.6, -0.95, 0.0), (-0.95, -0.6, 0.0)]
    v_ppos = view(b"".join(struct.pack("<3f", *p) for p in plain), 34962)
    png = io.BytesIO()
    picture = Image.new("RGBA", (2, 2), (0, 0, 255, 255))
    picture.putpixel((0, 0), (200, 40, 10, 255))
    picture.save(png, format="PNG")
    v_img = view(png.getvalue() if variant != "nopixels" else b"this is no picture")

    a_pos = accessor(v_pos, 300 if variant == "accessor" else n, "VEC3",
                     min=[-0.5, -0.5, 0], max=[0.5, 0.5, 0])
    a_nrm = accessor(v_nrm, n, "VEC3")
    a_uv = accessor(v_uv, n, "VEC2")
    a_idx = accessor(v_idx, n, "SCALAR", component=index_type)
    a_t0 = accessor(v_tgt, n, "VEC3", sparse={
        "count": 1, "indices": {"bufferView": v_sidx, "componentType": 5123},
        "values": {"bufferView": v_sval}})
    a_t1 = accessor(v_tgt, n, "VEC3", offset=12 * n)
    a_t2 = accessor(v_tgt, n, "VEC3", offset=24 * n)
    a_hpos = accessor(v_hpos, 3, "VEC3")
    a_hidx = accessor(v_hidx, 3, "SCALAR", component=5123)
    a_ppos = accessor(v_ppos, 3, "VEC3")

    blob = pad4(blob)
    if variant == "view":
        views[v_ppos]["byteLength"] = len(blob) + 64
    buffers = [{"byteLength": len(blob)}]
    if variant == "external":
        buffers.append({"byteLength": 16, "uri": "../secret.bin"})
    doc = {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": [0, 1, 2]}],
        "nodes": [
            {"name": "Body", "mesh": 0, "translation": [0, 0.648, 0]},
            {"name": "Hands", "mesh": 1, "translation": [0, 0.648, 0]},
            {"name": "Plain", "mesh": 2, "translation": [0, 0.648, 0]},
        ],
        "meshes": [
            {"name": "Body", "primitives": [{
                "attributes": {"POSITION": a_pos, "NORMAL": a_nrm, "TEXCOORD_0": a_uv},
                "indices": a_idx, "material": 0,
                "targets": [{"POSITION": a_t0}, {"POSITION": a_t1}, {"POSITION": a_t2}]}]},
            {"name": "Wolf3D_Hands", "primitives": [{
                "attributes": {"POSITION": a_hpos}, "indices": a_hidx, "material": 0}]},
            {"name": "Plain", "primitives": [{"attributes": {"POSITION": a_ppos}, "material": 0}]},
        ],
        "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
        "textures": [{"source": 0}],
        "images": [{"bufferView": v_img, "mimeType": "image/png"}],
        "accessors": accessors,
        "bufferViews": views,
        "buffers": buffers,
    }
    if variant == "cycle":
        doc["nodes"][0]["children"] = [0]
    text = pad4(json.dumps(doc).encode(), b" ")
    total = 12 + 8 + len(text) + 8 + len(blob)
    data = struct.pack("<4sII", b"glTF", 2, total)
    data += struct.pack("<I4s", len(text), b"JSON") + text
    data += struct.pack("<I4s", len(blob), b"BIN\0") + blob

    expected = []
    for entry in views:
        start = entry["byteOffset"]
        expected.append(bytearray(blob[start:start + entry["byteLength"]]))
    expected[v_tgt][12:24] = struct.pack("<3f", 0.0, 0.5, 0.0)
    return data, expected


def main():
    out, variant = sys.argv[1], sys.argv[2]
    if variant == "notglb":
        open(out, "wb").write(b"<html>not an avatar</html>\n")
        return
    data, expected = build("good" if variant == "truncated" else variant)
    if variant == "truncated":
        data = data[:len(data) // 2]
    open(out, "wb").write(data)
    print("views=%d" % len(expected))
    for i, view in enumerate(expected):
        print("view%d=%s" % (i, bytes(view).hex()))


if __name__ == "__main__":
    main()
