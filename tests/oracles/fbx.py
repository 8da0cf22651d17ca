#!/usr/bin/python3
"""A small binary FBX (7.4) writer, made from the format: a 27-byte header,
node records (end offset, property count, property bytes, name, properties,
children, and a 13-byte null record after children), a null record after
the top-level nodes, then a footer.

usage: fbx.py OUT TEXTURE_NAME
  One quad (two triangles after triangulation, 4 vertices) with a UV per
  polygon vertex, one material whose diffuse colour is a texture with an
  embedded 6 x 3 PNG (PIL, colour (30, 60, 90)) named TEXTURE_NAME.
"""
import io
import struct
import sys

from PIL import Image


class Long(int):
    """An int64 property (object ids)."""


def prop(value):
    if isinstance(value, Long):
        return b"L" + struct.pack("<q", value)
    if isinstance(value, bool):
        return b"C" + struct.pack("<?", value)
    if isinstance(value, int):
        return (b"I" + struct.pack("<i", value)) if -2**31 <= value < 2**31 else (b"L" + struct.pack("<q", value))
    if isinstance(value, float):
        return b"D" + struct.pack("<d", value)
    if isinstance(value, str):
        data = value.encode()
        return b"S" + struct.pack("<I", len(data)) + data
    if isinstance(value, bytes):
        return b"R" + struct.pack("<I", len(value)) + value
    kind, items = value  # arrays: ("d", [...]) or ("i", [...])
    data = struct.pack("<%d%s" % (len(items), kind), *items)
    return kind.encode() + struct.pack("<III", len(items), 0, len(data)) + data


def node(offset, name, props=(), children=()):
    """The node's bytes when it starts at `offset` in the file."""
    body = b"".join(prop(p) for p in props)
    head_len = 13 + len(name)
    child_bytes = b""
    at = offset + head_len + len(body)
    for child in children:
        data = child(at)
        child_bytes += data
        at += len(data)
    if children:
        child_bytes += b"\0" * 13
    end = offset + head_len + len(body) + len(child_bytes)
    return struct.pack("<IIIB", end, len(props), len(body), len(name)) + name.encode() + body + child_bytes


def n(name, *props, children=()):
    return lambda offset: node(offset, name, props, children)


def build(texture_name):
    png = io.BytesIO()
    Image.new("RGB", (6, 3), (30, 60, 90)).save(png, format="PNG")
    png = png.getvalue()
    geometry, model, material, texture, video = (Long(i) for i in (100, 200, 300, 400, 500))
    positions = [0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 2.0, 1.0, 0.0, 0.0, 1.0, 0.0]
    uvs = [0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0]
    top = [
        n("FBXHeaderExtension", children=[n("FBXHeaderVersion", 1003), n("FBXVersion", 7400)]),
        n("Objects", children=[
            n("Geometry", geometry, "quad\x00\x01Geometry", "Mesh", children=[
                n("Vertices", ("d", positions)),
                n("PolygonVertexIndex", ("i", [0, 1, 2, ~3])),
                n("LayerElementUV", 0, children=[
                    n("Version", 101), n("Name", "uv"),
                    n("MappingInformationType", "ByPolygonVertex"),
                    n("ReferenceInformationType", "IndexToDirect"),
                    n("UV", ("d", uvs)), n("UVIndex", ("i", [0, 1, 2, 3]))]),
                n("LayerElementMaterial", 0, children=[
                    n("Version", 101), n("Name", ""),
                    n("MappingInformationType", "AllSame"),
                    n("ReferenceInformationType", "IndexToDirect"),
                    n("Materials", ("i", [0]))]),
                n("Layer", 0, children=[
                    n("Version", 100),
                    n("LayerElement", children=[n("Type", "LayerElementUV"), n("TypedIndex", 0)]),
                    n("LayerElement", children=[n("Type", "LayerElementMaterial"), n("TypedIndex", 0)])]),
            ]),
            n("Model", model, "quad\x00\x01Model", "Mesh", children=[n("Version", 232)]),
            n("Material", material, "paint\x00\x01Material", "", children=[
                n("Version", 102), n("ShadingModel", "phong")]),
            n("Texture", texture, "paint\x00\x01Texture", "", children=[
                n("Type", "TextureVideoClip"), n("FileName", texture_name),
                n("RelativeFilename", texture_name)]),
            n("Video", video, "paint\x00\x01Video", "Clip", children=[
                n("Type", "Clip"), n("FileName", texture_name), n("RelativeFilename", texture_name),
                n("Content", png)]),
        ]),
        n("Connections", children=[
            n("C", "OO", model, Long(0)),
            n("C", "OO", geometry, model),
            n("C", "OO", material, model),
            n("C", "OP", texture, material, "DiffuseColor"),
            n("C", "OO", video, texture),
        ]),
    ]
    out = b"Kaydara FBX Binary  \x00\x1a\x00" + struct.pack("<I", 7400)
    for make in top:
        out += make(len(out))
    out += b"\0" * 13
    out += b"\xfa\xbc\xab\x09\xd0\xc8\xd4\x66\xb1\x76\xfb\x83\x1c\xf7\x26\x7e" + b"\0" * 4
    out += b"\0" * ((16 - len(out) % 16) % 16) + struct.pack("<I", 7400) + b"\0" * 120
    out += b"\xf8\x5a\x8c\x6a\xde\xf5\xd9\x7e\xec\xe9\x0c\xe3\x75\x8f\x29\x0b"
    return out


if __name__ == "__main__":
    open(sys.argv[1], "wb").write(build(sys.argv[2]))
