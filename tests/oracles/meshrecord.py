#!/usr/bin/python3
"""Surface mesh records in a project database (LevelDB), read and written here
with plyvel, struct, lz4.block and numpy, independently of the library.

Keys are b"default::<inner key>". A mesh record is: int32 count + LZ4 block
(vertices), int32 raw size, int32 floats per vertex, int32 count + LZ4 block
(indices), int32 raw size, int32 index size, 3 float32 min, 3 float32 max.

usage:
  meshrecord.py decode DB NAME OUT
      writes OUT.vertices and OUT.indices (the decoded arrays) and prints
      key=value lines: floats, indexsize, bounds, boxes, meta, colors
  meshrecord.py material DB NAME OUT
      writes OUT.images (the decoded stack) and prints type, size, stored, raw
  meshrecord.py write DB NAME WORDS OUT
      stores a record of a small random mesh with WORDS words per vertex,
      compressed here, and writes OUT.vertices and OUT.indices of it
  (DB may also be a closed project's metadata archive ".vxm", a ZIP of the
  database folder's files: it is unpacked for reading, and packed again
  after writing.)
  meshrecord.py cubes DB COUNT
      stores COUNT cube records "cell:0", "cell:1", ... (4 words per vertex,
      16-bit indices): cube i has half size 1 and its centre at (3 i, 0, 0)
  meshrecord.py sphere DB NAME X Y Z RADIUS
      stores a UV sphere record NAME (4 words per vertex with unit normals
      as bytes, 16-bit indices, outward winding) around (X, Y, Z)
  meshrecord.py summary DB
      prints meta:NAME=vertices,triangles and box:NAME=min,max for every
      "meshMeta::" and "meshBoundingBoxes::" record
  meshrecord.py keys DB NAME
      prints present=KIND,... for the seven record kinds of mesh NAME
      (meshes, meshBoundingBoxes, meshMeta, meshColors, meshSpecificTags,
      meshMaterials, meshTransform) that are stored
  meshrecord.py brushed DB NAME X Y Z RADIUS BX BY BZ BR
      checks that the stored positions of NAME are exactly those of the
      "sphere" record (X, Y, Z, RADIUS) lying outside the brush sphere
      (BX, BY, BZ, BR), as multisets; prints kept=N removed=N margin=D (the
      distance of the vertex nearest the brush surface)
  meshrecord.py normals DB NAME
      checks the stored normal bytes against numpy's area-weighted sums
      (floor(n / |n| x 127)) over the stored positions and indices
  meshrecord.py transformed DB NAME ORIGINAL M0 .. M15
      checks that the stored positions are M x the original ones (ORIGINAL:
      the untransformed 4-word vertex array, M column by column) and the
      normal bytes trunc(normalise(M3 x n) x 127)
"""
import contextlib
import os
import shutil
import struct
import sys
import tempfile
import zipfile

import lz4.block
import numpy as np
import plyvel


def key(name, inner):
    return b"default::" + inner.encode() + b"::" + name.encode()


def read_record(value):
    off = 0

    def take(fmt):
        nonlocal off
        out = struct.unpack_from(fmt, value, off)
        off += struct.calcsize(fmt)
        return out

    (n,) = take("<i")
    vblock = value[off:off + n]
    off += n
    vsize, words = take("<ii")
    (n,) = take("<i")
    iblock = value[off:off + n]
    off += n
    isize, index_size = take("<ii")
    bmin = take("<3f")
    bmax = take("<3f")
    assert off == len(value), "record has trailing bytes"
    vertices = lz4.block.decompress(vblock, uncompressed_size=vsize)
    indices = lz4.block.decompress(iblock, uncompressed_size=isize)
    assert len(vertices) == vsize and len(indices) == isize
    return words, index_size, vertices, indices, bmin, bmax


def load(db_path, name):
    db = plyvel.DB(db_path, create_if_missing=False)
    try:
        value = db.get(key(name, "meshes"))
        boxes = db.get(key(name, "meshBoundingBoxes"))
        meta = db.get(key(name, "meshMeta"))
        colors = db.get(key(name, "meshColors"))
    finally:
        db.close()
    assert value is not None, "no mesh record"
    return read_record(value), boxes, meta, colors


def fmt(values):
    return ",".join(repr(float(v)) if isinstance(v, float) else str(v) for v in values)


def decode(db_path, name, out):
    (words, index_size, vertices, indices, bmin, bmax), boxes, meta, colors = load(db_path, name)
    open(out + ".vertices", "wb").write(vertices)
    open(out + ".indices", "wb").write(indices)
    print("floats=%d" % words)
    print("indexsize=%d" % index_size)
    print("bounds=" + fmt(bmin + bmax))
    print("boxes=" + (fmt(struct.unpack("<6f", boxes)) if boxes is not None else "none"))
    print("meta=" + (fmt(struct.unpack("<2i", meta)) if meta is not None else "none"))
    print("colors=" + (fmt(struct.unpack("<3f", colors)) if colors is not None else "none"))


def material(db_path, name, out):
    with database(db_path) as db:
        value = db.get(key(name, "meshMaterials"))
    assert value is not None, "no material record"
    raster_type, w, h, d, n = struct.unpack_from("<5i", value, 0)
    payload = value[20:20 + n]
    (ncolors,) = struct.unpack_from("<i", value, 20 + n)
    assert ncolors == 0 and len(value) == 24 + n
    stored, raw = struct.unpack_from("<ii", payload, 0)
    body = payload[8:]
    if stored == -1:
        images = body
    else:
        assert stored == len(body)
        images = lz4.block.decompress(body, uncompressed_size=raw)
    assert len(images) == raw
    open(out + ".images", "wb").write(images)
    print("type=%d" % raster_type)
    print("size=%d,%d,%d" % (w, h, d))
    print("stored=%d" % stored)
    print("raw=%d" % raw)


def compress(data):
    return lz4.block.compress(data, mode="high_compression", compression=9, store_size=False)


def write(db_path, name, words, out):
    rng = np.random.default_rng(words)
    count = 300
    vertices = rng.uniform(-5, 5, size=(count, words)).astype(np.float32)
    raw = vertices.view(np.uint32)
    raw[:, 3] = rng.integers(0, 2**31, size=count, dtype=np.uint32)  # normal bytes, material below 128
    if words % 2 == 1:
        raw[:, 4] = rng.integers(0, 2**32, size=count, dtype=np.uint64).astype(np.uint32)
    indices = rng.integers(0, count, size=3 * 200, dtype=np.uint16)
    vbytes, ibytes = vertices.tobytes(), indices.tobytes()
    pos = vertices[:, :3]
    value = struct.pack("<i", len(compress(vbytes))) + compress(vbytes)
    value += struct.pack("<ii", len(vbytes), words)
    value += struct.pack("<i", len(compress(ibytes))) + compress(ibytes)
    value += struct.pack("<ii", len(ibytes), 2)
    value += struct.pack("<3f", *pos.min(axis=0)) + struct.pack("<3f", *pos.max(axis=0))
    db = plyvel.DB(db_path, create_if_missing=False)
    db.put(key(name, "meshes"), value)
    db.close()
    open(out + ".vertices", "wb").write(vbytes)
    open(out + ".indices", "wb").write(ibytes)


CUBE_TRIANGLES = [0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                  2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3]


def cube_record(centre):
    corners = np.array([[centre[0] + (1 if i & 1 else -1), centre[1] + (1 if i & 2 else -1),
                         centre[2] + (1 if i & 4 else -1), 0.0] for i in range(8)], dtype=np.float32)
    vbytes = corners.tobytes()
    ibytes = np.array(CUBE_TRIANGLES, dtype=np.uint16).tobytes()
    value = struct.pack("<i", len(compress(vbytes))) + compress(vbytes)
    value += struct.pack("<ii", len(vbytes), 4)
    value += struct.pack("<i", len(compress(ibytes))) + compress(ibytes)
    value += struct.pack("<ii", len(ibytes), 2)
    value += struct.pack("<3f", *corners[:, :3].min(axis=0)) + struct.pack("<3f", *corners[:, :3].max(axis=0))
    return value


@contextlib.contextmanager
def database(path, write=False):
    if not path.endswith(".vxm"):
        db = plyvel.DB(path, create_if_missing=False)
        yield db
        db.close()
        return
    folder = tempfile.mkdtemp()
    try:
        with zipfile.ZipFile(path) as archive:
            archive.extractall(folder)
        db = plyvel.DB(folder, create_if_missing=False)
        yield db
        db.close()
        if write:
            with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as archive:
                for name in sorted(os.listdir(folder)):
                    archive.write(os.path.join(folder, name), name)
            os.replace(path + ".tmp", path)
    finally:
        shutil.rmtree(folder)


def cubes(db_path, count):
    with database(db_path, write=True) as db:
        with db.write_batch() as batch:
            for i in range(count):
                batch.put(key("cell:%d" % i, "meshes"), cube_record((3.0 * i, 0.0, 0.0)))


def sphere_record(centre, radius, rings=24, segments=48):
    theta = np.pi * np.arange(rings + 1) / rings
    phi = 2 * np.pi * np.arange(segments + 1) / segments
    t, p = np.meshgrid(theta, phi, indexing="ij")
    normal = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], axis=-1).reshape(-1, 3)
    vertices = np.zeros((len(normal), 4), dtype=np.float32)
    vertices[:, :3] = np.asarray(centre, dtype=np.float32) + radius * normal
    raw = vertices.view(np.uint32)
    nbytes = np.round(normal * 127).astype(np.int8).view(np.uint8).astype(np.uint32)
    raw[:, 3] = nbytes[:, 0] | (nbytes[:, 1] << 8) | (nbytes[:, 2] << 16)
    tris = []
    for r in range(rings):
        for s_ in range(segments):
            a = r * (segments + 1) + s_
            b = a + segments + 1
            tris += [a, b, a + 1, a + 1, b, b + 1]
    vbytes = vertices.tobytes()
    ibytes = np.array(tris, dtype=np.uint16).tobytes()
    value = struct.pack("<i", len(compress(vbytes))) + compress(vbytes)
    value += struct.pack("<ii", len(vbytes), 4)
    value += struct.pack("<i", len(compress(ibytes))) + compress(ibytes)
    value += struct.pack("<ii", len(ibytes), 2)
    value += struct.pack("<3f", *vertices[:, :3].min(axis=0)) + struct.pack("<3f", *vertices[:, :3].max(axis=0))
    return value


def sphere(db_path, name, centre, radius):
    with database(db_path, write=True) as db:
        db.put(key(name, "meshes"), sphere_record(centre, radius))


def summary(db_path):
    with database(db_path) as db:
        for inner, form, label in (("meshMeta", "<2i", "meta"), ("meshBoundingBoxes", "<6f", "box")):
            prefix = b"default::" + inner.encode() + b"::"
            for k, v in db.iterator(prefix=prefix):
                print("%s:%s=%s" % (label, k[len(prefix):].decode(), fmt(struct.unpack(form, v))))


KINDS = ("meshes", "meshBoundingBoxes", "meshMeta", "meshColors", "meshSpecificTags", "meshMaterials",
         "meshTransform")


def keys(db_path, name):
    with database(db_path) as db:
        print("present=" + ",".join(kind for kind in KINDS if db.get(key(name, kind)) is not None))


def brushed(db_path, name, centre, radius, brush, brush_radius):
    with database(db_path) as db:
        value = db.get(key(name, "meshes"))
    assert value is not None, "no mesh record"
    words, _, vertices, _, _, _ = read_record(value)
    stored = np.frombuffer(vertices, dtype=np.float32).reshape(-1, words)[:, :3]
    original = np.frombuffer(read_record(sphere_record(centre, radius))[2], dtype=np.float32).reshape(-1, 4)[:, :3]
    distance = np.linalg.norm(original.astype(np.float64) - np.asarray(brush, dtype=np.float64), axis=1)
    expected = original[distance > brush_radius]
    def rows(a):
        return sorted(map(tuple, np.round(a.astype(np.float64), 5)))
    if rows(stored) != rows(expected):
        sys.exit("stored %d vertices, expected %d" % (len(stored), len(expected)))
    print("kept=%d" % len(expected))
    print("removed=%d" % (len(original) - len(expected)))
    print("margin=%r" % float(np.min(np.abs(distance - brush_radius))))


def arrays(db_path, name):
    (words, index_size, vertices, indices, _, _), _, _, _ = load(db_path, name)
    v = np.frombuffer(vertices, dtype=np.float32).reshape(-1, words)
    i = np.frombuffer(indices, dtype=np.uint16 if index_size == 2 else np.uint32).astype(np.int64)
    normal = v[:, 3].copy().view(np.uint32)
    nbytes = np.stack([(normal >> s & 0xFF).astype(np.uint8).view(np.int8) for s in (0, 8, 16)], axis=1)
    return v, i.reshape(-1, 3), nbytes


def normals(db_path, name):
    v, tri, nbytes = arrays(db_path, name)
    p = v[:, :3].astype(np.float64)
    sums = np.zeros_like(p)
    face = np.cross(p[tri[:, 0]] - p[tri[:, 1]], p[tri[:, 0]] - p[tri[:, 2]])
    for k in range(3):
        np.add.at(sums, tri[:, k], face)
    length = np.linalg.norm(sums, axis=1, keepdims=True)
    expected = np.where(length > 0, np.floor(sums / np.where(length > 0, length, 1) * 127), 0).astype(np.int64)
    diff = np.abs(expected - nbytes.astype(np.int64))
    # float32 sums in the library may land a value on the other side of an integer
    if diff.max() > 1 or (diff > 0).mean() > 0.02:
        sys.exit("normal bytes differ: max %d, share %.3f" % (diff.max(), (diff > 0).mean()))


def transformed(db_path, name, original, matrix):
    v, _, nbytes = arrays(db_path, name)
    m = np.array(matrix, dtype=np.float64).reshape(4, 4).T  # given column by column
    orig = np.fromfile(original, dtype=np.float32).reshape(-1, 4)
    p = orig[:, :3].astype(np.float64)
    expected = (m[:3, :3] @ p.T).T + m[:3, 3]
    if not np.allclose(v[:, :3], expected, rtol=1e-5, atol=1e-4):
        sys.exit("positions differ")
    word = orig[:, 3].copy().view(np.uint32)
    n = np.stack([(word >> s & 0xFF).astype(np.uint8).view(np.int8) for s in (0, 8, 16)], axis=1).astype(np.float64)
    turned = (m[:3, :3] @ n.T).T
    turned /= np.linalg.norm(turned, axis=1, keepdims=True)
    expected_bytes = np.trunc(turned * 127).astype(np.int64)
    diff = np.abs(expected_bytes - nbytes.astype(np.int64))
    if diff.max() > 1:
        sys.exit("normal bytes differ by %d" % diff.max())
    stored_material = v[:, 3].copy().view(np.uint32) >> 24
    if not np.array_equal(stored_material, word >> 24):
        sys.exit("material bytes changed")


def main():
    cmd = sys.argv[1]
    if cmd == "decode":
        decode(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "material":
        material(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif cmd == "cubes":
        cubes(sys.argv[2], int(sys.argv[3]))
    elif cmd == "sphere":
        sphere(sys.argv[2], sys.argv[3], [float(x) for x in sys.argv[4:7]], float(sys.argv[7]))
    elif cmd == "summary":
        summary(sys.argv[2])
    elif cmd == "keys":
        keys(sys.argv[2], sys.argv[3])
    elif cmd == "brushed":
        brushed(sys.argv[2], sys.argv[3], [float(x) for x in sys.argv[4:7]], float(sys.argv[7]),
                [float(x) for x in sys.argv[8:11]], float(sys.argv[11]))
    elif cmd == "normals":
        normals(sys.argv[2], sys.argv[3])
    elif cmd == "transformed":
        transformed(sys.argv[2], sys.argv[3], sys.argv[4], [float(x) for x in sys.argv[5:21]])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
