#!/usr/bin/python3
"""Binary glTF 2.0 files written from the format alone (12-byte header, a
JSON chunk padded with spaces, a BIN chunk padded with zeros).

usage: glb.py OUT VARIANT
  good      one mesh with two triangle primitives:
            - indexed (uint16): a quad of 4 vertices whose POSITION, TEXCOORD_0
              and COLOR_0 (three floats) interleave in one buffer view with
              byteStride 32
            - not indexed: one triangle of 3 vertices, attributes tightly packed
            both use material 0, whose base colour texture is an embedded PNG
            (4 x 2, PIL). The first vertex has uv (0.25, 0.2) and colour
            (0.5, 0.5, 0.5).
  outside   as good, but the quad's POSITION accessor claims 40 vertices
  index     as good, but one index names vertex 9
  external  as good, but the image is a URI "../secret.png"
"""
import io
import json
import struct
import sys

from PIL import Image


def pad(data, fill):
    return data + fill * ((4 - len(data) % 4) % 4)


def build(variant):
    quad = [((0, 0, 0), (0.25, 0.2), (0.5, 0.5, 0.5)),
            ((1, 0, 0), (1.0, 0.0), (1.0, 0.0, 0.0)),
            ((1, 1, 0), (1.0, 1.0), (0.0, 1.0, 0.0)),
            ((0, 1, 0), (0.0, 1.0), (0.0, 0.0, 1.0))]
    interleaved = b"".join(struct.pack("<3f2f3f", *p, *uv, *c) for p, uv, c in quad)
    indices = [0, 1, 2, 0, 2, 3] if variant != "index" else [0, 1, 9, 0, 2, 3]
    index_bytes = pad(struct.pack("<6H", *indices), b"\0")
    tri = [(0, 0, 2), (1, 0, 2), (0, 1, 2)]
    tri_pos = b"".join(struct.pack("<3f", *p) for p in tri)
    tri_uv = struct.pack("<6f", 0, 0, 1, 0, 0, 1)
    tri_col = struct.pack("<9f", 1, 1, 1, 1, 1, 1, 1, 1, 1)
    png = io.BytesIO()
    Image.new("RGB", (4, 2), (20, 40, 60)).save(png, format="PNG")
    png = png.getvalue()

    blob = b""
    views = []

    def add(data, stride=None, target=None):
        nonlocal blob
        view = {"buffer": 0, "byteOffset": len(blob), "byteLength": len(data)}
        if stride:
            view["byteStride"] = stride
        if target:
            view["target"] = target
        views.append(view)
        blob = pad(blob + data, b"\0")
        return len(views) - 1

    v_inter = add(interleaved, stride=32, target=34962)
    v_index = add(index_bytes[:12], target=34963)
    v_pos = add(tri_pos)
    v_uv = add(tri_uv)
    v_col = add(tri_col)
    v_png = add(png)
    quad_count = 40 if variant == "outside" else 4
    accessors = [
        {"bufferView": v_inter, "byteOffset": 0, "componentType": 5126, "count": quad_count, "type": "VEC3",
         "min": [0, 0, 0], "max": [1, 1, 0]},
        {"bufferView": v_inter, "byteOffset": 12, "componentType": 5126, "count": 4, "type": "VEC2"},
        {"bufferView": v_inter, "byteOffset": 20, "componentType": 5126, "count": 4, "type": "VEC3"},
        {"bufferView": v_index, "componentType": 5123, "count": 6, "type": "SCALAR"},
        {"bufferView": v_pos, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 2], "max": [1, 1, 2]},
        {"bufferView": v_uv, "componentType": 5126, "count": 3, "type": "VEC2"},
        {"bufferView": v_col, "componentType": 5126, "count": 3, "type": "VEC3"},
    ]
    image = {"bufferView": v_png, "mimeType": "image/png"}
    if variant == "external":
        image = {"uri": "../secret.png"}
    gltf = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(blob)}],
        "bufferViews": views,
        "accessors": accessors,
        "images": [image],
        "textures": [{"source": 0}],
        "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
        "meshes": [{"primitives": [
            {"attributes": {"POSITION": 0, "TEXCOORD_0": 1, "COLOR_0": 2}, "indices": 3, "material": 0},
            {"attributes": {"POSITION": 4, "TEXCOORD_0": 5, "COLOR_0": 6}, "material": 0},
        ]}],
        "nodes": [{"mesh": 0}],
        "scenes": [{"nodes": [0]}],
        "scene": 0,
    }
    text = pad(json.dumps(gltf).encode(), b" ")
    body = struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(blob), b"BIN\0") + blob
    return struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body


if __name__ == "__main__":
    open(sys.argv[1], "wb").write(build(sys.argv[2]))
