#!/usr/bin/python3
"""Scene model (.bdae) test files, and their reading here with struct,
xml.etree and numpy.

usage: bdae.py write <folder>
       bdae.py tree <file.bdae>
       bdae.py silhouette <file.bdae> <picture.png> <size> <eye z> <fov degrees>

write: writes tree.bdae, picture.bdae, two files with nothing to build
  (no-scene.bdae, not-xml.bdae) and the damaged files (empty.bdae,
  huge-*.bdae, negative-*.bdae) into the folder.
tree: prints the node tree of a file as this reader builds it, nodes in
  depth-first order, one line each:
    node <name> <parent name> <world matrix, 16 numbers column by column> <parts>
  followed, per geometry part of the node, by
    part <index count> <index bytes> <vertex count> <first index> <last index> <symbol> <material or ->
  where material is the bound material's name (- for an unbound symbol).
silhouette: the triangles of the file, projected with a camera at (0, 0, eye z)
  looking at the origin (y up, square picture), rasterised at pixel centres;
  the picture's non-black pixels must match except along the silhouette's
  edges. Exit status 0 when they do.

Layout: four tables (string map, material table, material binding map,
geometry table) then the XML scene, all little-endian, strings as int32
length and bytes. A material body stores its channels in the order
1 2 0 9 5 6 4 3 8 7, each as five floats, a texture string and an int32
kind, then an int32 value. A geometry part is six attribute offsets, the
vertex count, the index count, the stride, the indices (uint16, or uint32
above 65535 indices), the vertex bytes and the material symbol.
"""
import math
import re
import struct
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np

CHANNEL_ORDER = [1, 2, 0, 9, 5, 6, 4, 3, 8, 7]


# --- writing ---------------------------------------------------------------

def i32(value):
    return struct.pack("<i", value)


def string(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return i32(len(data)) + data


def string_map(entries):
    return i32(len(entries)) + b"".join(string(k) + string(v) for k, v in entries)


def material_body(channels, value=0):
    """channels: {number: (kind, [5 floats], texture)}; missing ones are zero."""
    out = b""
    for number in CHANNEL_ORDER:
        kind, values, texture = channels.get(number, (0, [0.0] * 5, ""))
        out += struct.pack("<5f", *values) + string(texture) + i32(kind)
    return out + i32(value)


def part(positions, indices, symbol, normals=None, uvs=None):
    """A part with positions (n x 3), optional normals (signed bytes) and uvs."""
    positions = np.asarray(positions, dtype="<f4").reshape(-1, 3)
    count = len(positions)
    stride, offsets = 12, {"pos": 0}
    if normals is not None:
        offsets["normal"] = stride
        stride += 4  # three signed bytes and one byte of padding
    if uvs is not None:
        offsets["uv"] = stride
        stride += 8
    vertices = bytearray(stride * count)
    for i in range(count):
        base = i * stride
        vertices[base:base + 12] = positions[i].tobytes()
        if normals is not None:
            vertices[base + offsets["normal"]:base + offsets["normal"] + 3] = struct.pack("<3b", *normals[i])
        if uvs is not None:
            vertices[base + offsets["uv"]:base + offsets["uv"] + 8] = struct.pack("<2f", *uvs[i])
    header = [offsets["pos"], -1, -1, offsets.get("normal", -1), offsets.get("uv", -1), -1, count, len(indices), stride]
    width = "<u4" if len(indices) > 65535 else "<u2"
    return b"".join(i32(v) for v in header) + np.asarray(indices, dtype=width).tobytes() + bytes(vertices) + string(symbol)


def geometry_table(geometries):
    out = i32(len(geometries))
    for name, parts in geometries:
        out += string(name) + i32(len(parts)) + b"".join(parts)
    return out


def model(strings, materials, bindings, geometries, document):
    return (string_map(strings) + i32(len(materials)) + b"".join(string(n) + body for n, body in materials) +
            string_map(bindings) + geometry_table(geometries) + string(document))


TRIANGLE = [(-1, -1, 0), (1, -1, 0), (0, 1, 0)]


def box(x0, y0, z0, x1, y1, z1):
    """The corners and triangles (outward faces) of the box [x0, x1] x [y0, y1] x [z0, z1]."""
    p = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
         (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    faces = [(4, 5, 6, 7), (3, 2, 1, 0), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]
    indices = []
    for a, b, c, d in faces:
        indices += [a, b, c, a, c, d]
    return p, indices


def scene_document(scene_id, nodes):
    """The document text of one visual scene holding the node elements, in order."""
    return ('<?xml version="1.0" encoding="utf-8"?>\n<COLLADA><library_visual_scenes>'
            f'<visual_scene id="{scene_id}">' + "".join(nodes) + "</visual_scene></library_visual_scenes>"
            f'<scene><instance_visual_scene url="#{scene_id}"/></scene></COLLADA>\n')


def bind(symbol, target):
    """The scene text that binds a geometry's material symbol to a binding."""
    return (f'<bind_material><technique_common><instance_material symbol="{symbol}" target="#{target}"/>'
            "</technique_common></bind_material>")


def save(target, data):
    """Writes a model file, making its folder, and prints its path."""
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    print(target)


def tree_model():
    # Channel c carries kind c, values c + 0.1 k and texture "t<c>.png", so a
    # reader that mixes up the stored channel order is caught.
    channels = {c: (c, [c + 0.1 * k for k in range(5)], f"t{c}.png") for c in range(10)}
    box = [part(TRIANGLE, [0, 1, 2, 2, 1, 0], "matA", normals=[(0, 0, 127)] * 3, uvs=[(0, 0), (1, 0), (0.5, 1)]),
           part(TRIANGLE, [0, 1, 2], "unbound")]
    big32 = [part(TRIANGLE, [i % 3 for i in range(65536)], "matA")]
    big16 = [part(TRIANGLE, [(i + 1) % 3 for i in range(65535)], "matB")]
    document = """<?xml version="1.0" encoding="utf-8"?>
<COLLADA>
  <library_visual_scenes>
    <visual_scene id="other"><node name="not-built"/></visual_scene>
    <visual_scene id="main">
      <node name="table">
        <matrix>1 0 0 4  0 1 0 5  0 0 1 6  0 0 0 1</matrix>
        <translate>100 100 100</translate>
        <instance_geometry url="#box">
          <bind_material><technique_common>
            <instance_material symbol="matA" target="#wrong-target"/>
            <instance_material symbol="matA" target="#target-a"/>
          </technique_common></bind_material>
        </instance_geometry>
        <node name="leg"><translate>1.5 -2e2 +3</translate></node>
        <node name="top"><rotate>0 0 0 90</rotate><scale>2 2 2</scale></node>
        <node><rotate>0 0 1 90</rotate><translate> 0.25
          0.5	0.75 </translate></node>
      </node>
      <node name="lamp">
        <translate>abc 1 2</translate>
        <instance_geometry url="box">
          <bind_material><technique_common>
            <instance_material symbol="unbound" target="#no-such-target"/>
          </technique_common></bind_material>
        </instance_geometry>
        <node name="ghost"><instance_geometry url="#nowhere"/></node>
      </node>
      <node>
        <translate>0 0 -1</translate><rotate>1 1 0 45</rotate><scale>1 2 3</scale>
        <node name="big32"><instance_geometry url="#big32">
          <bind_material><technique_common><instance_material symbol="matA" target="target-a"/></technique_common></bind_material>
        </instance_geometry></node>
        <node name="big16"><instance_geometry url="#big16"/></node>
      </node>
    </visual_scene>
  </library_visual_scenes>
  <scene><instance_visual_scene url="##main"/></scene>
</COLLADA>
"""
    return model([("unit", "metre"), ("unit", "centimetre")],
                 [("matA", material_body({}, 1)), ("matA", material_body(channels, 7))],
                 [("target-a", "matA"), ("no-such-target", "gone")],
                 [("box", [part(TRIANGLE, [0, 1, 2], "replaced")]), ("box", box), ("big32", big32), ("big16", big16)],
                 document)


def picture_model():
    """Two nodes with the same two-triangle geometry, moved apart, and one
    hidden-by-nothing rotated triangle, all bound to a plain colour."""
    quad = part([(-0.5, -0.5, 0), (0.5, -0.5, 0), (0.5, 0.5, 0), (-0.5, 0.3, 0)], [0, 1, 2, 0, 2, 3], "paint")
    tri = part(TRIANGLE, [0, 1, 2], "paint")
    bind = ('<bind_material><technique_common><instance_material symbol="paint" target="#paint-target"/>'
            '</technique_common></bind_material>')
    document = f"""<COLLADA><library_visual_scenes><visual_scene id="s">
  <node name="left"><translate>-1.2 0.4 0</translate><instance_geometry url="#quad">{bind}</instance_geometry></node>
  <node name="right"><translate>1.1 0.6 0</translate><rotate>0 0 1 30</rotate><scale>1.5 1 1</scale>
    <instance_geometry url="#quad">{bind}</instance_geometry>
    <node name="below"><translate>-0.8 -1.6 0</translate><scale>0.6 0.6 1</scale>
      <instance_geometry url="#tri">{bind}</instance_geometry></node>
  </node>
</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene></COLLADA>"""
    colour = {2: (1, [1, 1, 1, 1, 0], "")}  # channel 2 is no texture: a plain colour
    return model([], [("Paint", material_body(colour))], [("paint-target", "Paint")],
                 [("quad", [quad]), ("tri", [tri])], document)


def write(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "tree.bdae").write_bytes(tree_model())
    (folder / "picture.bdae").write_bytes(picture_model())
    (folder / "empty.bdae").write_bytes(b"")
    # Documents with nothing to build: no scene element, and no XML at all.
    unnamed = "<COLLADA><library_visual_scenes><visual_scene><node name='x'/></visual_scene></library_visual_scenes></COLLADA>"
    (folder / "no-scene.bdae").write_bytes(model([], [], [], [], unnamed))
    (folder / "not-xml.bdae").write_bytes(model([], [], [], [], "<<not xml"))
    no_tables = i32(0) + i32(0) + i32(0)
    damaged = {
        # counts far beyond what the file holds
        "huge-strings": i32(0x7FFFFFFF),
        "huge-materials": i32(0) + i32(0x10000000),
        "huge-string": i32(1) + i32(0x7FFFFFF0) + b"key",
        "huge-parts": no_tables + i32(1) + string("g") + i32(0x7FFFFFFF),
        "huge-indices": no_tables + i32(1) + string("g") + i32(1) + b"".join(
            i32(v) for v in [0, -1, -1, -1, -1, -1, 3, 0x7FFFFFFF, 12]) + b"\0" * 64,
        "huge-vertices": no_tables + i32(1) + string("g") + i32(1) + b"".join(
            i32(v) for v in [0, -1, -1, -1, -1, -1, 0x7FFFFFFF, 3, 0x7FFFFFFF]) + i32(0) * 2 + b"\0" * 64,
        "negative-count": i32(-1),
        "negative-vertices": no_tables + i32(1) + string("g") + i32(1) + b"".join(
            i32(v) for v in [0, -1, -1, -1, -1, -1, -3, 3, 12]) + b"\0" * 64,
        "negative-length": i32(1) + i32(-5),
    }
    for name, data in damaged.items():
        (folder / f"{name}.bdae").write_bytes(data)
    return 0


# --- reading ---------------------------------------------------------------

class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise ValueError("short file")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def int(self):
        return struct.unpack("<i", self.take(4))[0]

    def string(self):
        return self.take(self.int()).decode("utf-8")


def read(path):
    r = Reader(Path(path).read_bytes())
    for _ in range(r.int()):
        r.string(), r.string()
    materials = {}
    for _ in range(r.int()):
        name = r.string()
        for _ in CHANNEL_ORDER:
            r.take(20), r.string(), r.int()
        r.int()
        materials[name] = True
    bindings = {}
    for _ in range(r.int()):
        key = r.string()
        bindings[key] = r.string()
    geometries = {}
    for _ in range(r.int()):
        gid = r.string()
        parts = []
        for _ in range(r.int()):
            pos, _, _, _, _, _, vcount, icount, stride = struct.unpack("<9i", r.take(36))
            width = 4 if icount > 65535 else 2
            indices = np.frombuffer(r.take(icount * width), dtype="<u4" if width == 4 else "<u2")
            vertices = np.frombuffer(r.take(vcount * stride), dtype=np.uint8).reshape(vcount, stride)
            positions = vertices[:, pos:pos + 12].copy().view("<f4").reshape(vcount, 3)
            parts.append({"indices": indices, "width": width, "positions": positions, "symbol": r.string()})
        geometries[gid] = parts
    document = r.string()
    return bindings, geometries, ET.fromstring(document)


NUMBER = re.compile(r"[ \t\n\r]*([+-]?)(\d+)(\.\d*)?([eE][+-]?\d*)?")


def numbers(text, count):
    """The transform numbers: a text that does not start a number gives 0
    (and every number after it), an exponent marker without digits gives 0."""
    out, text = [], text or ""
    for _ in range(count):
        m = NUMBER.match(text)
        if not m:
            out.append(0.0)
            continue
        text = text[m.end():]
        exponent = m.group(4)
        if exponent is not None and not exponent.lstrip("eE+-"):
            out.append(0.0)
            continue
        out.append(float(np.float32(float(m.group(0).strip()))))
    return out


def local_matrix(node):
    matrix = node.find("matrix")
    if matrix is not None:
        return np.array(numbers(matrix.text, 16), dtype=np.float64).reshape(4, 4)

    def values(tag, count, default):
        element = node.find(tag)
        return numbers(element.text, count) if element is not None else default

    tx, ty, tz = values("translate", 3, [0, 0, 0])
    sx, sy, sz = values("scale", 3, [1, 1, 1])
    ax, ay, az, degrees = values("rotate", 4, [0, 0, 0, 0])
    t = np.eye(4)
    t[:3, 3] = (tx, ty, tz)
    s = np.diag([sx, sy, sz, 1.0])
    r = np.eye(4)
    axis = np.array([ax, ay, az], dtype=np.float64)
    if np.linalg.norm(axis) > 1.1920929e-7:
        x, y, z = axis / np.linalg.norm(axis)
        a = math.radians(degrees)
        c, si = math.cos(a), math.sin(a)
        k = np.array([[0, -z, y], [z, 0, -x], [-y, x, 0]])
        r[:3, :3] = c * np.eye(3) + si * k + (1 - c) * np.outer([x, y, z], [x, y, z])
    return t @ r @ s


def walk(bindings, geometries, root):
    """Yields (name, parent name, world matrix, parts, bound material names)."""
    url = root.find("scene/instance_visual_scene").get("url").lstrip("#")

    def build(element, parent, parent_world, siblings):
        name = element.get("name")
        if name is None:
            name = f"{parent}-{siblings}"
        world = parent_world @ local_matrix(element)
        parts, bound = [], []
        geometry = element.find("instance_geometry")
        if geometry is not None and geometry.get("url", "").lstrip("#") in geometries:
            symbols = {}
            for im in geometry.findall("bind_material/technique_common/instance_material"):
                symbols[im.get("symbol")] = im.get("target", "").lstrip("#")
            parts = geometries[geometry.get("url").lstrip("#")]
            bound = [bindings.get(symbols[p["symbol"]], "") if p["symbol"] in symbols else "-" for p in parts]
        yield name, parent, world, parts, bound
        for i, child in enumerate(element.findall("node")):
            yield from build(child, name, world, i)

    count = 0
    for scene in root.findall("library_visual_scenes/visual_scene"):
        if scene.get("id") == url:
            for child in scene.findall("node"):
                yield from build(child, "root", np.eye(4), count)
                count += 1


def tree(path):
    bindings, geometries, root = read(path)
    for name, parent, world, parts, bound in walk(bindings, geometries, root):
        flat = " ".join(f"{v:.7g}" for v in world.T.reshape(-1))
        print(f"node {name} {parent} {flat} {len(parts)}")
        for p, material in zip(parts, bound):
            idx = p["indices"]
            print(f"part {len(idx)} {p['width']} {len(p['positions'])} {idx[0]} {idx[-1]} {p['symbol']} {material or '-'}")
    return 0


def coverage(path, size, eye, fov, names=None):
    """The pixels (top row first) that the triangles of the file, or of the
    nodes named, cover seen from a camera at (0, 0, eye) looking at the
    origin (y up, square picture), tested at pixel centres."""
    bindings, geometries, root = read(path)
    scale = 1.0 / math.tan(math.radians(fov) / 2.0)
    centres = (np.arange(size) + 0.5) / size * 2.0 - 1.0
    px, py = np.meshgrid(centres, -centres)  # top row first
    expected = np.zeros((size, size), dtype=bool)
    for name, _, world, parts, _ in walk(bindings, geometries, root):
        if names is not None and name not in names:
            continue
        for p in parts:
            points = np.c_[p["positions"], np.ones(len(p["positions"]))] @ world.T
            depth = eye - points[:, 2]
            ndc = points[:, :2] * scale / depth[:, None]
            for a, b, c in p["indices"].reshape(-1, 3):
                (ax, ay), (bx, by), (cx, cy) = ndc[a], ndc[b], ndc[c]
                area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
                if area == 0:
                    continue
                w0 = ((bx - px) * (cy - py) - (by - py) * (cx - px)) / area
                w1 = ((cx - px) * (ay - py) - (cy - py) * (ax - px)) / area
                expected |= (w0 >= 0) & (w1 >= 0) & (1 - w0 - w1 >= 0)
    return expected


def silhouette(path, picture_path, size, eye, fov):
    from PIL import Image
    picture = np.asarray(Image.open(picture_path).convert("RGB")).astype(int)
    drawn = picture.max(axis=2) > 20
    expected = coverage(path, size, eye, fov)
    # Pixels next to an edge of the expected silhouette may go either way.
    padded = np.pad(expected, 1, mode="edge")
    neighbours = [padded[1 + dy:1 + dy + size, 1 + dx:1 + dx + size] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
    edge = np.any([n != expected for n in neighbours], axis=0)
    wrong = (drawn != expected) & ~edge
    print(f"expected {expected.sum()} drawn {drawn.sum()} wrong {wrong.sum()}")
    if expected.sum() < 0.05 * size * size:
        print("the silhouette is too small to tell anything")
        return 1
    return 1 if wrong.any() else 0


def main(argv):
    if len(argv) == 2 and argv[0] == "write":
        return write(argv[1])
    if len(argv) == 2 and argv[0] == "tree":
        return tree(argv[1])
    if len(argv) == 6 and argv[0] == "silhouette":
        return silhouette(argv[1], argv[2], int(argv[3]), float(argv[4]), float(argv[5]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
