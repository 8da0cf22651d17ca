#!/usr/bin/python3
"""Brute-force checker of the collision mesh queries.

usage: collision.py fixtures <dir>
       collision.py check <dir>

fixtures writes three meshes and three sets of random queries into dir:
  mesh_<name>.f32 (x, y, z per vertex) and mesh_<name>.u32 (three indices per
  triangle) for icosphere (a closed sphere of 1280 triangles), cube (12
  triangles) and soup (random triangles, plus zero-area ones and ones with a
  NaN or infinite corner, which must never hit or touch);
  rays.f32 (origin, direction: 6 floats per ray, directions not normalised),
  boxes.f32 (two opposite corners in any order: 6 floats),
  spheres.f32 (centre, radius: 4 floats); 10,000 of each.

check reads the answers of the mesh under test for every mesh:
  rays_<name>.f32: per ray RayCast hit (0/1), its distance, RayCastCount hit,
  its count and its distance (5 floats; distances of misses are ignored);
  boxes_<name>.u8: IsBoxClear per box; spheres_<name>.u8: TouchesSphere per
  sphere. It compares them with a float64 brute force over every triangle
  (Moller-Trumbore rays, separating axes for boxes, the closest point of each
  triangle for spheres). Queries that lie within rounding of a decision (a ray
  grazing an edge, a box or sphere just touching) are skipped and counted.
  Counts must match exactly, distances to 1e-5 relative (below one unit of
  the scene, 1e-5 of that unit).
"""
import os
import sys

import numpy as np

N = 10000
CHUNK = 400


def icosphere(levels):
    t = (1 + 5 ** 0.5) / 2
    v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
         (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2), (10, 7, 6),
         (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10),
         (8, 6, 7), (9, 8, 1)]
    verts = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(levels):
        cache = {}

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in cache:
                m = verts[a] + verts[b]
                verts.append(m / np.linalg.norm(m))
                cache[key] = len(verts) - 1
            return cache[key]

        nf = []
        for a, b, c in f:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            nf += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        f = nf
    return np.array(verts) + (0.05, -0.03, 0.02), np.array(f)


def cube(lo, hi):
    corners = np.array([[x, y, z] for z in (lo, hi) for y in (lo, hi) for x in (lo, hi)], float)
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    faces = []
    for a, b, c, d in quads:
        faces += [(a, b, c), (a, c, d)]
    return corners, np.array(faces)


def soup(rng):
    count = 300
    centres = rng.uniform(-1, 1, (count, 3))
    verts = (centres[:, None, :] + rng.normal(0, 0.15, (count, 3, 3))).reshape(-1, 3)
    faces = np.arange(3 * count).reshape(-1, 3)
    extra_v, extra_f = [], []
    base = len(verts)
    for i in range(40):  # zero area: a repeated corner, or three points on a line (exact in float)
        p = np.round(rng.uniform(-0.8, 0.8, 3) * 1024) / 1024
        if i % 2 == 0:
            tri = [p, rng.uniform(-0.8, 0.8, 3), p]
        else:
            step = np.round(rng.uniform(-1, 1, 3) * 4) / 16
            tri = [p, p + step, p + 2 * step]
        extra_v += tri
        extra_f.append((base + 3 * i, base + 3 * i + 1, base + 3 * i + 2))
    base += 3 * 40
    for i in range(20):  # a corner that is not finite, beside two good ones
        p = rng.uniform(-0.8, 0.8, 3)
        bad = np.array([np.nan if i % 2 == 0 else np.inf, 0.0, 0.0])
        extra_v += [p, p + (0.3, 0, 0), bad]
        extra_f.append((base + 3 * i, base + 3 * i + 1, base + 3 * i + 2))
    return np.vstack([verts, np.array(extra_v)]), np.vstack([faces, np.array(extra_f)])


def meshes():
    rng = np.random.default_rng(7)
    return {"icosphere": icosphere(3), "cube": cube(-0.6, 0.7), "soup": soup(rng)}


def fixtures(folder):
    for name, (v, f) in meshes().items():
        v.astype("<f4").tofile(os.path.join(folder, "mesh_%s.f32" % name))
        f.astype("<u4").tofile(os.path.join(folder, "mesh_%s.u32" % name))
    rng = np.random.default_rng(11)
    origins = rng.uniform(-1.6, 1.6, (N, 3))
    targets = rng.uniform(-0.6, 0.6, (N, 3))
    directions = rng.normal(0, 1, (N, 3))
    aimed = np.arange(N) % 2 == 0
    directions[aimed] = targets[aimed] - origins[aimed]
    directions *= (rng.uniform(0.3, 3.0, N) / np.linalg.norm(directions, axis=1))[:, None]
    np.hstack([origins, directions]).astype("<f4").tofile(os.path.join(folder, "rays.f32"))
    centres = rng.uniform(-1.3, 1.3, (N, 3))
    half = rng.uniform(0.005, 0.4, (N, 3))
    signs = rng.choice([-1.0, 1.0], (N, 3))
    np.hstack([centres - signs * half, centres + signs * half]).astype("<f4").tofile(os.path.join(folder, "boxes.f32"))
    spheres = np.hstack([rng.uniform(-1.3, 1.3, (N, 3)), rng.uniform(0.005, 0.4, (N, 1))])
    spheres.astype("<f4").tofile(os.path.join(folder, "spheres.f32"))


def usable_triangles(v, f):
    """Corners (T, 3, 3) in float64 of the triangles that may hit: finite, non-zero area."""
    tri = v.astype(np.float32).astype(np.float64)[f]
    finite = np.isfinite(tri).all(axis=(1, 2))
    tri = tri[finite]
    area = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    return tri[(area != 0).any(axis=1)]


def ray_truth(tri, rays):
    """Per ray: count, nearest distance, ambiguous."""
    a, e1, e2 = tri[:, 0], tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]
    normal = np.cross(e1, e2)
    counts, nearest, ambiguous = [], [], []
    for start in range(0, len(rays), CHUNK):
        o = rays[start:start + CHUNK, None, :3]
        d = rays[start:start + CHUNK, None, 3:]
        p = np.cross(d, e2)
        det = np.einsum("rtk,tk->rt", p, e1)
        with np.errstate(divide="ignore", invalid="ignore"):  # rays parallel to a triangle: det 0
            inv = 1.0 / det
            s = o - a
            u = np.einsum("rtk,rtk->rt", s, p) * inv
            q = np.cross(s, e1)
            w = np.einsum("rtk,rtk->rt", d, q) * inv
            t = np.einsum("tk,rtk->rt", e2, q) * inv
            margin = np.minimum(np.minimum(u, w), 1 - u - w)
            hit = (margin >= 0) & (t >= 0) & (det != 0)
            cos = np.abs(det) / (np.linalg.norm(normal, axis=1)[None, :] * np.linalg.norm(d, axis=2))
            near_edge = (np.abs(margin) < 1e-5) & (t > -1e-5)
            near_origin = (np.abs(t) * np.linalg.norm(d, axis=2) < 1e-5) & (margin > -1e-5)
            grazing = (cos < 1e-5) & ~(margin < -0.01)
        counts.append(hit.sum(axis=1))
        nearest.append(np.where(hit, t, np.inf).min(axis=1))
        ambiguous.append((near_edge | near_origin | grazing).any(axis=1))
    return np.concatenate(counts), np.concatenate(nearest), np.concatenate(ambiguous)


def candidates(lo, hi, tri_lo, tri_hi):
    """Pairs (query, triangle) whose boxes come within 1e-4 of each other, in chunks of queries."""
    for start in range(0, len(lo), 1000):
        near = ((tri_lo[None] <= hi[start:start + 1000, None] + 1e-4) &
                (tri_hi[None] >= lo[start:start + 1000, None] - 1e-4)).all(axis=2)
        q, t = np.nonzero(near)
        yield start, min(len(lo) - start, 1000), q, t


def per_query(start, size, q, values, out):
    out[start:start + size] = np.bincount(q, weights=values, minlength=size) > 0


def box_gap(tri, centre, half):
    """Largest separation over the 13 separating axes of triangles and boxes, pair by pair (<= 0: touching)."""
    v = tri - centre[:, None, :]
    edges = [v[:, 1] - v[:, 0], v[:, 2] - v[:, 1], v[:, 0] - v[:, 2]]
    axes = [np.broadcast_to(np.eye(3)[k], v[:, 0].shape) for k in range(3)]
    axes.append(np.cross(edges[0], edges[1]))
    axes += [np.cross(np.eye(3)[k], e) for k in range(3) for e in edges]
    gap = np.full(len(v), -np.inf)
    for axis in axes:
        length = np.linalg.norm(axis, axis=1)
        usable = length > 1e-12
        unit = axis / np.where(usable, length, 1)[:, None]
        proj = (v * unit[:, None, :]).sum(axis=2)
        reach = (half * np.abs(unit)).sum(axis=1)
        g = np.maximum(proj.min(axis=1) - reach, -reach - proj.max(axis=1))
        gap = np.maximum(gap, np.where(usable, g, -np.inf))
    return gap


def box_truth(tri, boxes):
    """Per box: clear, ambiguous (a triangle within rounding of touching)."""
    lo = np.minimum(boxes[:, :3], boxes[:, 3:])
    hi = np.maximum(boxes[:, :3], boxes[:, 3:])
    touching = np.zeros(len(boxes), bool)
    ambiguous = np.zeros(len(boxes), bool)
    for start, size, q, t in candidates(lo, hi, tri.min(axis=1), tri.max(axis=1)):
        b = start + q
        gap = box_gap(tri[t], (lo[b] + hi[b]) / 2, (hi[b] - lo[b]) / 2)
        per_query(start, size, q, gap <= 0, touching)
        per_query(start, size, q, np.abs(gap) < 1e-5, ambiguous)
    return ~touching, ambiguous


def point_triangle_distance(p, tri):
    """Distance from points (P, 3) to triangles (P, 3, 3), pair by pair."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    n = np.cross(b - a, c - a)
    n2 = (n * n).sum(axis=1)
    plane = ((p - a) * n).sum(axis=1) / n2
    foot = p - plane[:, None] * n
    inside = np.ones(len(p), bool)
    for u, w in ((a, b), (b, c), (c, a)):
        inside &= (np.cross(w - u, foot - u) * n).sum(axis=1) >= 0
    best = np.where(inside, np.abs(plane) * np.sqrt(n2), np.inf)
    for u, w in ((a, b), (b, c), (c, a)):
        e = w - u
        s = np.clip(((p - u) * e).sum(axis=1) / (e * e).sum(axis=1), 0, 1)
        best = np.minimum(best, np.linalg.norm(p - (u + s[:, None] * e), axis=1))
    return best


def sphere_truth(tri, spheres):
    centre, radius = spheres[:, :3], spheres[:, 3]
    touches = np.zeros(len(spheres), bool)
    ambiguous = np.zeros(len(spheres), bool)
    for start, size, q, t in candidates(centre - radius[:, None], centre + radius[:, None], tri.min(axis=1),
                                        tri.max(axis=1)):
        s = start + q
        gap = point_triangle_distance(centre[s], tri[t]) - radius[s]
        per_query(start, size, q, gap <= 0, touches)
        per_query(start, size, q, np.abs(gap) < 1e-5, ambiguous)
    return touches, ambiguous


def check(folder):
    rays = np.fromfile(os.path.join(folder, "rays.f32"), "<f4").astype(np.float64).reshape(-1, 6)
    boxes = np.fromfile(os.path.join(folder, "boxes.f32"), "<f4").astype(np.float64).reshape(-1, 6)
    spheres = np.fromfile(os.path.join(folder, "spheres.f32"), "<f4").astype(np.float64).reshape(-1, 4)
    failures = 0
    for name, (v, f) in meshes().items():
        tri = usable_triangles(v, f)
        answers = np.fromfile(os.path.join(folder, "rays_%s.f32" % name), "<f4").astype(np.float64).reshape(-1, 5)
        count, nearest, skip = ray_truth(tri, rays)
        keep = ~skip
        hit = count > 0
        bad = keep & ((answers[:, 0] != hit) | (answers[:, 2] != hit) | (answers[:, 3] != np.where(hit, count, 0)))
        # 1e-5 relative; distances below one unit of the scene are held to 1e-5 of it
        tolerance = 1e-5 * np.maximum(np.abs(nearest), 1 / np.linalg.norm(rays[:, 3:], axis=1))
        far = keep & hit & ((np.abs(answers[:, 1] - nearest) > tolerance) | (np.abs(answers[:, 4] - nearest) > tolerance))
        print("%s rays: %d hits, %d crossings in all, %d skipped, %d wrong answers, %d wrong distances" %
              (name, (keep & hit).sum(), count[keep].sum(), skip.sum(), bad.sum(), far.sum()))
        for i in np.flatnonzero(bad | far)[:5]:
            print("  ray %d %s: expected count %d distance %.9g, got %s" % (i, rays[i], count[i], nearest[i], answers[i]))
        failures += bad.sum() + far.sum() + (skip.sum() > N // 50)

        for kind, truth, data in (("boxes", box_truth, boxes), ("spheres", sphere_truth, spheres)):
            expected, skip = truth(tri, data)
            got = np.fromfile(os.path.join(folder, "%s_%s.u8" % (kind, name)), np.uint8).astype(bool)
            bad = ~skip & (got != expected)
            print("%s %s: %d true, %d skipped, %d wrong" % (name, kind, (expected & ~skip).sum(), skip.sum(), bad.sum()))
            for i in np.flatnonzero(bad)[:5]:
                print("  %s %d %s: expected %s" % (kind, i, data[i], expected[i]))
            failures += bad.sum() + (skip.sum() > N // 50)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "fixtures":
        fixtures(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    print(__doc__)
    sys.exit(2)
