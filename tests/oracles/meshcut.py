#!/usr/bin/python3
"""Checker of a surface mesh cut by a plane.

usage: meshcut.py fixture <dir>
       meshcut.py check <dir>

fixture writes a closed icosphere (5120 triangles, wound outwards) with seven
32-bit words per vertex into dir: position x, y, z (float32); the packed
normal (signed bytes x, y, z, then a material byte); the colour word (bytes
r, g, b, then the material byte again); texture coordinates u, v (float32).
Colours and materials are random bytes, so many colour words read as float
are NaN or huge. Files: source.words (uint32 per word), source.u32 (three
indices per triangle), plane.f32 (point, normal).

check reads the pieces of the cut: pos.words / pos.u32 / pos.box (box as
min x, y, z, max x, y, z float32) and the same for neg, and checks them with
float64 numpy:
  - each piece starts with the source vertices of its side (d = (x - p) . m,
    d > 0 positive, the others negative) in source order, words unchanged;
  - the rest are cut vertices, one per source edge that crosses the plane,
    the same words in both pieces; each lies on its edge and on the plane
    (1e-5); u, v are the linear blend of its edge's ends (1e-5); colour bytes
    r, g, b are the byte-wise blend (within 1); the normal word is the word of
    one end, and the colour word's byte 3 repeats its material byte;
  - each piece's open boundary (edges used by one triangle) is one closed
    loop through cut vertices only;
  - the pieces' areas add up to the source's (1e-6 relative) and every
    triangle of some area still faces outwards;
  - each piece's box is the box of its source vertices.
Prints "ok" and a summary, or the first failure (exit 1).
"""
import os
import sys

import numpy as np


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collision import icosphere  # noqa: E402  (a closed sphere wound outwards, offset from the origin)

CENTRE = np.array([3.0, -2.0, 1.5])
RADIUS = 4.0


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def fixture(folder):
    offset_sphere, faces = icosphere(4)
    unit = offset_sphere - (0.05, -0.03, 0.02)
    faces = faces.astype(np.uint32)
    rng = np.random.default_rng(107)
    n = len(unit)
    pos = (unit * RADIUS + CENTRE).astype(np.float32)
    words = np.zeros((n, 7), dtype=np.uint32)
    words[:, 0:3] = pos.view(np.uint32)
    normal = np.round(unit * 127).astype(np.int8).view(np.uint8).astype(np.uint32)
    material = rng.integers(0, 256, n, dtype=np.uint32)
    words[:, 3] = normal[:, 0] | normal[:, 1] << 8 | normal[:, 2] << 16 | material << 24
    rgb = rng.integers(0, 256, (n, 3), dtype=np.uint32)
    words[:, 4] = rgb[:, 0] | rgb[:, 1] << 8 | rgb[:, 2] << 16 | material << 24
    uv = rng.random((n, 2)).astype(np.float32)
    words[:, 5:7] = uv.view(np.uint32)
    a, b, c = (pos[faces[:, i]].astype(np.float64) for i in range(3))
    outward = np.einsum("ij,ij->i", np.cross(b - a, c - a), (a + b + c) / 3 - CENTRE)
    if not (outward > 0).all():
        fail("fixture is not wound outwards")
    words.tofile(os.path.join(folder, "source.words"))
    faces.tofile(os.path.join(folder, "source.u32"))
    # Through the middle, tilted so that no vertex lies on it.
    np.array([*CENTRE, 0.3, -0.2, 1.0], dtype=np.float32).tofile(os.path.join(folder, "plane.f32"))
    print(f"vertices {n} triangles {len(faces)}")


def load(folder, name):
    words = np.fromfile(os.path.join(folder, name + ".words"), dtype=np.uint32).reshape(-1, 7)
    faces = np.fromfile(os.path.join(folder, name + ".u32"), dtype=np.uint32).reshape(-1, 3)
    return words, faces


def positions(words):
    return words[:, 0:3].copy().view(np.float32).astype(np.float64)


def areas(words, faces):
    p = positions(words)
    a, b, c = (p[faces[:, i]] for i in range(3))
    cross = np.cross(b - a, c - a)
    return 0.5 * np.linalg.norm(cross, axis=1), cross, (a + b + c) / 3


def byte(word, i):
    return (word >> np.uint32(8 * i)) & np.uint32(0xFF)


def check(folder):
    source, faces = load(folder, "source")
    plane = np.fromfile(os.path.join(folder, "plane.f32"), dtype=np.float32).astype(np.float64)
    point, normal = plane[:3], plane[3:]
    p = positions(source)
    d = (p - point) @ normal
    side = d > 0
    # Edges that cross the plane, each once, with its ends.
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    edges = np.unique(edges, axis=0)
    crossing = edges[side[edges[:, 0]] != side[edges[:, 1]]]
    pieces = {}
    for name, on in (("pos", side), ("neg", ~side)):
        words, tri = load(folder, name)
        own = np.flatnonzero(on)
        if len(words) != len(own) + len(crossing):
            fail(f"{name}: {len(words)} vertices, expected {len(own)} + {len(crossing)} cut")
        if not np.array_equal(words[: len(own)], source[own]):
            fail(f"{name}: source vertices changed or out of order")
        if tri.size and tri.max() >= len(words):
            fail(f"{name}: index past the vertices")
        box = np.fromfile(os.path.join(folder, name + ".box"), dtype=np.float32).astype(np.float64)
        if not (np.array_equal(box[:3], p[own].min(axis=0)) and np.array_equal(box[3:], p[own].max(axis=0))):
            fail(f"{name}: box {box} is not the box of its source vertices")
        pieces[name] = (words, tri, len(own))

    cut = pieces["pos"][0][pieces["pos"][2]:]
    if not np.array_equal(cut, pieces["neg"][0][pieces["neg"][2]:]):
        fail("the pieces' cut vertices differ")

    # Each cut vertex against the edge it lies on.
    cp = positions(cut)
    a, b = crossing[:, 0], crossing[:, 1]
    s = -d[a] / (d[b] - d[a])
    expected = p[a] + s[:, None] * (p[b] - p[a])
    dist = np.linalg.norm(cp[:, None, :] - expected[None, :, :], axis=2)
    match = dist.argmin(axis=1)
    if np.unique(match).size != len(crossing):
        fail("cut vertices do not map one to one onto the crossing edges")
    if dist[np.arange(len(cut)), match].max() > 1e-5:
        fail(f"cut vertex off its edge by {dist[np.arange(len(cut)), match].max()}")
    on_plane = np.abs((cp - point) @ normal) / np.linalg.norm(normal)
    if on_plane.max() > 1e-5:
        fail(f"cut vertex off the plane by {on_plane.max()}")
    a, b, s = a[match], b[match], s[match]
    uv = cut[:, 5:7].copy().view(np.float32).astype(np.float64)
    uva = source[a, 5:7].copy().view(np.float32).astype(np.float64)
    uvb = source[b, 5:7].copy().view(np.float32).astype(np.float64)
    uv_error = np.abs(uv - (uva + s[:, None] * (uvb - uva))).max()
    if uv_error > 1e-5:
        fail(f"texture coordinates off the linear blend by {uv_error}")
    for i in range(3):
        ca = byte(source[a, 4], i).astype(np.float64)
        cb = byte(source[b, 4], i).astype(np.float64)
        off = np.abs(byte(cut[:, 4], i) - (ca + s * (cb - ca))).max()
        if off > 1.0:
            fail(f"colour byte {i} off the byte-wise blend by {off}")
    from_a = cut[:, 3] == source[a, 3]
    from_b = cut[:, 3] == source[b, 3]
    if not (from_a | from_b).all():
        fail("a cut vertex's normal word is neither end's")
    if not np.array_equal(byte(cut[:, 4], 3), byte(cut[:, 3], 3)):
        fail("colour byte 3 does not repeat the material byte")

    total = 0.0
    for name, (words, tri, own) in pieces.items():
        area, cross, centroid = areas(words, tri)
        total += area.sum()
        big = area > 1e-9
        facing = np.einsum("ij,ij->i", cross[big], centroid[big] - CENTRE)
        if not (facing > 0).all():
            fail(f"{name}: {(facing <= 0).sum()} triangles turned inwards")
        e = np.sort(np.concatenate([tri[:, [0, 1]], tri[:, [1, 2]], tri[:, [2, 0]]]), axis=1)
        unique, counts = np.unique(e, axis=0, return_counts=True)
        if counts.max() > 2:
            fail(f"{name}: an edge used by more than two triangles")
        open_edges = unique[counts == 1]
        if len(open_edges) == 0 or open_edges.min() < own:
            fail(f"{name}: the open boundary is empty or passes a source vertex")
        neighbours = {}
        for u, v in open_edges:
            neighbours.setdefault(int(u), []).append(int(v))
            neighbours.setdefault(int(v), []).append(int(u))
        if any(len(n) != 2 for n in neighbours.values()):
            fail(f"{name}: the open boundary branches")
        start = int(open_edges[0, 0])
        previous, current, steps = None, start, 0
        while True:
            nxt = neighbours[current][0] if neighbours[current][0] != previous else neighbours[current][1]
            previous, current, steps = current, nxt, steps + 1
            if current == start:
                break
        if steps != len(open_edges):
            fail(f"{name}: the open boundary is {len(open_edges)} edges in more than one loop")
    source_area = areas(source, faces)[0].sum()
    if abs(total - source_area) > 1e-6 * source_area:
        fail(f"areas {total} of the pieces, {source_area} of the source")
    print(f"ok cut {len(cut)} boundary {len(crossing)}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("fixture", "check"):
        print(__doc__)
        sys.exit(2)
    (fixture if sys.argv[1] == "fixture" else check)(sys.argv[2])


if __name__ == "__main__":
    main()
