#!/usr/bin/python3
"""Where a world ray meets the stored cubes of meshrecord.py, in the mesh
set's own (review) space, computed with numpy in float64.

usage:
  mesh_review_ray.py W0 .. W15 OX OY OZ DX DY DZ CX CY CZ [CX CY CZ ...]
      W: the mesh set's world transform, column by column; O, D: the ray in
      world coordinates; C: the centres of the cubes (as meshrecord.py stores
      them, half size 1). Each cube's triangles come from its record; their
      corners are carried into the world by W, the nearest hit in front of
      the origin (Moller-Trumbore) is taken and carried back by W's inverse.
      Prints "x y z", or "miss".
"""
import sys

import numpy as np

from meshrecord import cube_record, read_record


def triangles(centre):
    words, index_size, vertices, indices, _, _ = read_record(cube_record(centre))
    v = np.frombuffer(vertices, dtype=np.float32).reshape(-1, words)[:, :3].astype(np.float64)
    i = np.frombuffer(indices, dtype=np.uint16 if index_size == 2 else np.uint32).reshape(-1, 3)
    return v[i]


def nearest(origin, direction, tris):
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    e1, e2 = b - a, c - a
    p = np.cross(direction, e2)
    det = np.einsum("ij,ij->i", e1, p)
    ok = np.abs(det) > 1e-12
    inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
    s = origin - a
    u = np.einsum("ij,ij->i", s, p) * inv
    q = np.cross(s, e1)
    v = (q @ direction) * inv
    t = np.einsum("ij,ij->i", e2, q) * inv
    hit = ok & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 0)
    return t[hit].min() if hit.any() else None


def main(args):
    values = [float(x) for x in args]
    w = np.array(values[:16]).reshape(4, 4).T
    origin, direction = np.array(values[16:19]), np.array(values[19:22])
    centres = np.array(values[22:]).reshape(-1, 3)
    world = []
    for centre in centres:
        tris = triangles(tuple(centre))
        homogeneous = np.concatenate([tris, np.ones(tris.shape[:2] + (1,))], axis=2)
        world.append((homogeneous @ w.T)[..., :3])
    t = nearest(origin, direction, np.concatenate(world))
    if t is None:
        print("miss")
        return
    point = np.linalg.inv(w) @ np.append(origin + t * direction, 1.0)
    print("%.9g %.9g %.9g" % tuple(point[:3]))


if __name__ == "__main__":
    main(sys.argv[1:])
