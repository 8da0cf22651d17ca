#!/usr/bin/python3
"""Independent checks of surface extraction, with numpy, scipy and scikit-image.

usage:
  marchingcubes.py write sphere <mask.raw> X Y Z CX CY CZ R
  marchingcubes.py write blobs <mask.raw> X Y Z
  marchingcubes.py write stent <mask.raw> THRESHOLD
  marchingcubes.py write noise <mask.raw> X Y Z SEED
  marchingcubes.py vertices <mask.raw> X Y Z <positions.raw>
  marchingcubes.py components <mask.raw> X Y Z <positions.raw> <parts.raw>
  marchingcubes.py surface <mask.raw> X Y Z <positions.raw> <indices.raw> [volume]
  marchingcubes.py maskpass <spec.json> <input.raw> <output.raw> [<mask.raw>]
  marchingcubes.py edgeerror <cases.raw>
  marchingcubes.py distance <positions.raw> <indices.raw> <positions.raw> <indices.raw> LIMIT

Masks are uint8 volumes, x fastest (X, Y, Z voxels), non-zero inside. Meshes
come as float32 positions (x, y, z per vertex, level voxel units: voxel v at
v + 0.5) and int64 indices (three per triangle).

write makes a mask: a ball of radius R around (CX, CY, CZ); blobs of sizes on
both sides of the 100-vertex, 100-triangle limit, kept apart; the stent CT
scan of python3-imageio thresholded at THRESHOLD (128 x 128 x 256); random
voxels inside a zero rim. It prints the dimensions as "X Y Z".

vertices checks that the positions are exactly the cut-edge midpoints of
skimage.measure.marching_cubes (classic Lorensen method, level 0.5) on the
zero-padded mask, shifted by half a voxel.

components checks the split meshes (parts.raw: int64 part number per vertex)
against scipy.ndimage.label: every part lies on one blob, and a blob has a part
exactly when skimage's surface of it alone has more than 99 vertices and more
than 99 triangles.

surface checks the mesh: every undirected edge is shared by exactly two
triangles and every directed edge occurs once (consistent winding), except
edges lying in a lower face plane of the volume (where an object touching it
stays open); with "volume" (a mesh of the padded mask), also that the mesh is
closed everywhere, winds outwards and
encloses within 1 % of the volume of skimage's surface of the padded mask.

maskpass redoes the GPU mask pass of one block (spec.json: the raster's
"size", "bpv", "bpc", "channel", "halfFloat", the flags "split", "cullOnly",
"positiveMask", "maskType", "region" and "rasterBox" as [min, max],
"rangeMin", "rangeMax", "nativeThreshold", and "maskSize" of the 16-bit mask
given as mask.raw) and compares the block's bytes after the pass.

edgeerror redoes the quadric edge-collapse error of the simplifier. Each case
is 32 float64: the two vertex quadrics (10 each: the upper triangle of the
symmetric 4 x 4 matrix, row by row), the two positions (float32 values), the
two border flags, then the simplifier's error and position. Where the 3 x 3
part of the summed quadric is singular, or both ends are border, the answer
is the best of the two ends and the midpoint, ties going to the midpoint, then
the second end; else the quadric's minimum.

distance checks that two meshes lie within LIMIT of each other both ways
(at most LIMIT apart):
the vertices and triangle centres of each against the nearest triangles of
the other (candidates by scipy.spatial.cKDTree, exact point-triangle
distances).
"""
import os
import sys

import numpy as np


def load_mask(path, x, y, z):
    data = np.fromfile(path, dtype=np.uint8)
    if data.size != x * y * z:
        sys.exit(f"{path}: {data.size} voxels, expected {x * y * z}")
    return data.reshape(z, y, x) != 0


def load_positions(path):
    data = np.fromfile(path, dtype=np.float32)
    if data.size % 3:
        sys.exit(f"{path}: {data.size} floats is no list of positions")
    return data.reshape(-1, 3).astype(np.float64)


def skimage_surface(mask):
    """skimage's vertices (x, y, z, our units) and triangles of the padded mask."""
    from skimage import measure

    padded = np.pad(mask.astype(np.float32), 1)
    verts, faces, _, _ = measure.marching_cubes(padded, level=0.5, method="lorensen")
    # (z, y, x) of the padded array -> (x, y, z) of the mask, voxel centres at + 0.5
    return verts[:, ::-1] - 1.0 + 0.5, faces


def write(kind, path, args):
    if kind == "sphere":
        x, y, z, cx, cy, cz, r = (float(a) for a in args)
        zz, yy, xx = np.meshgrid(np.arange(int(z)), np.arange(int(y)), np.arange(int(x)), indexing="ij")
        mask = (xx - cx) ** 2 + (yy - cy) ** 2 + (zz - cz) ** 2 <= r * r
    elif kind == "blobs":
        x, y, z = (int(a) for a in args)
        mask = np.zeros((z, y, x), bool)
        zz, yy, xx = np.meshgrid(np.arange(z), np.arange(y), np.arange(x), indexing="ij")
        # balls of radius 1 to 6 on a grid 14 voxels apart, and single voxels
        rng = np.random.default_rng(7)
        for k, (cz, cy, cx) in enumerate([(c, b, a) for c in range(8, z - 7, 14) for b in range(8, y - 7, 14)
                                          for a in range(8, x - 7, 14)]):
            r = rng.uniform(1.0, 6.0)
            mask |= (xx - cx) ** 2 + (yy - cy) ** 2 + (zz - cz) ** 2 <= r * r
        mask[2, 2, 2] = True
        mask[2, 2, x - 3] = True
    elif kind == "stent":
        import imageio

        volume = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources/images/stent.npz"))["arr_0"]
        mask = volume >= int(args[0])
    elif kind == "noise":
        x, y, z, seed = (int(a) for a in args)
        mask = np.zeros((z, y, x), bool)
        mask[1:-1, 1:-1, 1:-1] = np.random.default_rng(seed).random((z - 2, y - 2, x - 2)) < 0.5
    else:
        sys.exit(f"unknown fixture {kind}")
    mask.astype(np.uint8).tofile(path)
    print(mask.shape[2], mask.shape[1], mask.shape[0])


def check_vertices(mask, positions):
    theirs, _ = skimage_surface(mask)
    ours = np.round(positions * 2).astype(np.int64)
    expected = np.unique(np.round(theirs * 2).astype(np.int64), axis=0)
    if np.abs(positions * 2 - ours).max(initial=0) > 1e-4:
        sys.exit("some positions are not on the half-voxel grid")
    if len(np.unique(ours, axis=0)) != len(ours):
        sys.exit("a position occurs twice")
    ours = np.unique(ours, axis=0)
    if len(expected) == 0:
        sys.exit("skimage finds no surface")
    if ours.shape != expected.shape or not np.array_equal(ours, expected):
        a = {tuple(p) for p in ours}
        b = {tuple(p) for p in expected}
        sys.exit(f"{len(a)} vertices, skimage {len(b)}; only ours: {sorted(a - b)[:5]}; "
                 f"only skimage's: {sorted(b - a)[:5]}")
    print(f"{len(ours)} vertices as skimage")


def blob_of(labels, p):
    """The label of the inside voxel of the cut edge at position p."""
    v = p - 0.5
    lo = np.floor(v).astype(int)
    hi = np.ceil(v).astype(int)
    for q in (lo, hi):
        label = labels[q[2], q[1], q[0]]
        if label:
            return label
    return 0


def check_components(mask, positions, parts):
    from scipy import ndimage

    labels, count = ndimage.label(mask)
    expected = set()
    for label in range(1, count + 1):
        verts, faces = skimage_surface(labels == label)
        if len(np.unique(np.round(verts * 2), axis=0)) > 99 and len(faces) > 99:
            expected.add(label)
    found = {}
    for part in np.unique(parts):
        blobs = {blob_of(labels, p) for p in positions[parts == part]}
        if len(blobs) != 1 or 0 in blobs:
            sys.exit(f"part {part} touches blobs {sorted(blobs)}")
        blob = blobs.pop()
        if blob in found:
            sys.exit(f"parts {found[blob]} and {part} both lie on blob {blob}")
        found[blob] = part
    if set(found) != expected:
        sys.exit(f"parts on blobs {sorted(found)}, expected {sorted(expected)} of {count}")
    print(f"{len(found)} parts for {count} blobs")


def check_surface(mask, positions, indices, volume):
    triangles = indices.reshape(-1, 3)
    if triangles.size == 0 or triangles.max() >= len(positions) or triangles.min() < 0:
        sys.exit("no triangles, or an index names no vertex")
    directed = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    p = positions[directed]
    # Edges in a lower face plane (both ends at coordinate 0.5 on one axis).
    on_low_face = np.any((np.abs(p[:, 0, :] - 0.5) < 1e-6) & (np.abs(p[:, 1, :] - 0.5) < 1e-6), axis=1)
    if volume:
        on_low_face[:] = False  # a padded mask's mesh is closed everywhere
    inner = directed[~on_low_face]
    _, directed_counts = np.unique(inner, axis=0, return_counts=True)
    if directed_counts.max(initial=1) != 1:
        sys.exit(f"{int((directed_counts > 1).sum())} directed edges occur more than once (winding)")
    undirected = np.sort(inner, axis=1)
    _, counts = np.unique(undirected, axis=0, return_counts=True)
    bad = counts != 2
    if bad.any():
        sys.exit(f"{int(bad.sum())} of {len(counts)} edges are not shared by exactly two triangles")
    print(f"{len(triangles)} triangles, {len(counts)} edges, each shared by two")
    if volume:
        a, b, c = (positions[triangles[:, k]] for k in range(3))
        ours = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0
        verts, faces = skimage_surface(mask)
        fa, fb, fc = (verts[faces[:, k]] for k in range(3))
        theirs = abs(np.einsum("ij,ij->i", fa, np.cross(fb, fc)).sum() / 6.0)
        if ours <= 0:
            sys.exit(f"enclosed volume {ours}: the triangles do not wind outwards")
        if abs(ours - theirs) > 0.01 * theirs:
            sys.exit(f"enclosed volume {ours:.2f}, skimage's {theirs:.2f}")
        print(f"volume {ours:.2f}, skimage {theirs:.2f}")


def half_bits(values):
    return np.asarray(values, np.float16).view(np.uint16)


def check_mask_pass(spec, raster_in, raster_out, mask):
    """The GPU mask pass of one block, redone with numpy (see Mask.cs)."""
    sx, sy, sz = spec["size"]
    bpv, bpc, channel = spec["bpv"], spec["bpc"], spec["channel"]
    stride = (sx * bpv + 3) & ~3
    data = np.frombuffer(raster_in, np.uint8).reshape(sz, sy, stride)
    if len(raster_out) != len(raster_in):
        sys.exit(f"{len(raster_out)} bytes back, {len(raster_in)} sent")
    out = np.frombuffer(raster_out, np.uint8).reshape(sz, sy, stride)

    z, y, x = np.meshgrid(np.arange(sz), np.arange(sy), np.arange(sx), indexing="ij")
    v = np.stack([x, y, z], axis=-1).astype(np.float32)
    bb_min = np.array(spec["rasterBox"][0], np.float32)
    bb_max = np.array(spec["rasterBox"][1], np.float32)
    r_min = np.array(spec["region"][0], np.float32)
    r_max = np.array(spec["region"][1], np.float32)
    p = bb_min + (v + np.float32(0.5)) / np.array(spec["size"], np.float32) * (bb_max - bb_min)
    q = (p - r_min) / (r_max - r_min)
    kept = np.all((q >= 0) & (q <= 1), axis=-1)
    for a, (low, high) in enumerate(zip(spec["rangeMin"], spec["rangeMax"])):
        index = (x, y, z)[a]
        if low >= 0:
            kept &= index > low
        if high >= 0:
            kept &= index < high

    raw = data[:, :, :sx * bpv].reshape(sz, sy, sx, bpv)[..., channel * bpc:(channel + 1) * bpc]
    raw = raw.copy().view({1: np.uint8, 2: np.uint16, 4: np.uint32}[bpc])[..., 0]
    if spec.get("halfFloat"):
        value = raw.view(np.float16).astype(np.float32)
    else:
        value = raw.astype(np.float64) / float((1 << (8 * bpc)) - 1)

    mask_value = None
    if mask is not None:
        mx, my, mz = spec["maskSize"]
        m_volume = np.frombuffer(mask, np.uint16).reshape(mz, my, (2 * mx + 3) // 4 * 2)[:, :, :mx]
        if spec["maskType"]:
            block = np.maximum(np.array(spec["size"]) - 1, 1)
            m = np.stack([x * mx // block[0], y * my // block[1], z * mz // block[2]], axis=-1)
        else:
            m = np.floor(q * np.array([mx, my, mz], np.float32)).astype(np.int64)
        m = np.clip(m, 0, np.array([mx, my, mz]) - 1)
        mask_value = m_volume[m[..., 2], m[..., 1], m[..., 0]]

    if spec["cullOnly"]:
        label = raw.astype(np.uint32)
        if spec["positiveMask"]:
            label = np.where(mask_value != 0, label, 0)
    elif spec["positiveMask"]:
        label = mask_value.astype(np.uint32)
    else:
        low, high = spec["nativeThreshold"]
        label = ((value >= low) & (value <= high)).astype(np.uint32)
    label = np.where(kept, label, 0)

    expected = data.copy()
    if spec["split"]:
        expected.view(np.uint16)[:, :, :sx] = label.astype(np.uint16)
    else:
        answer = np.where(label != 0, 255, 0).astype(np.uint8)
        for k in range(bpc):
            expected[:, :, np.arange(sx) * bpv + channel * bpc + k] = answer
    wrong = np.argwhere(expected != out)
    if len(wrong):
        zz, yy, xx = wrong[0]
        sys.exit(f"{len(wrong)} bytes differ, first at row byte {xx} of row {yy}, slice {zz}: "
                 f"{out[zz, yy, xx]}, expected {expected[zz, yy, xx]}")
    inside = int((label != 0).sum())
    if inside == 0 or inside == label.size:
        sys.exit(f"{inside} of {label.size} voxels inside: the case shows nothing")
    print(f"{inside} of {label.size} voxels inside, as numpy")


def quadric_error(q, p):
    x, y, z = p
    return (q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + 2 * q[3] * x + q[4] * y * y + 2 * q[5] * y * z
            + 2 * q[6] * y + q[7] * z * z + 2 * q[8] * z + q[9])


def det3(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)


def check_edge_error(path):
    cases = np.fromfile(path, dtype=np.float64).reshape(-1, 32)
    optimum = fallback = 0
    for n, case in enumerate(cases):
        q = case[0:10] + case[10:20]
        p0, p1 = case[20:23].astype(np.float32), case[23:26].astype(np.float32)
        border = case[26] != 0 and case[27] != 0
        error, p = case[28], case[29:32].astype(np.float32)
        a = [[q[0], q[1], q[2]], [q[1], q[4], q[5]], [q[2], q[5], q[7]]]
        b = [-q[3], -q[6], -q[8]]
        det = det3(a)
        if det != 0 and not border:
            # Cramer's rule for the gradient's zero.
            want = []
            for k in range(3):
                m = [row[:] for row in a]
                for r in range(3):
                    m[r][k] = b[r]
                want.append(det3(m) / det)
            want = np.array(want, np.float32)
            if not np.allclose(p, want, rtol=1e-4, atol=1e-4):
                sys.exit(f"case {n}: optimum {p}, expected {want}")
            expect = quadric_error(q, want.astype(np.float64))
            optimum += 1
        else:
            mid = ((p0 + p1) / np.float32(2)).astype(np.float32)
            errors = [quadric_error(q, c.astype(np.float64)) for c in (p0, p1, mid)]
            best = min(errors)
            # The last candidate with the least error wins.
            want = [c for c, e in zip((p0, p1, mid), errors) if e == best][-1]
            if not np.array_equal(p, want):
                sys.exit(f"case {n}: position {p}, expected {want} (errors {errors})")
            expect = best
            fallback += 1
        if not np.isclose(error, expect, rtol=1e-6, atol=1e-9):
            sys.exit(f"case {n}: error {error}, expected {expect}")
    if optimum == 0 or fallback == 0:
        sys.exit(f"{optimum} optimum and {fallback} fallback cases: both kinds needed")
    print(f"{optimum} optimum and {fallback} fallback cases as numpy")


def closest_on_triangles(p, a, b, c):
    """The closest point to each p on triangle (a, b, c), row by row (Ericson's regions)."""
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = np.einsum("ij,ij->i", ab, ap), np.einsum("ij,ij->i", ac, ap)
    bp = p - b
    d3, d4 = np.einsum("ij,ij->i", ab, bp), np.einsum("ij,ij->i", ac, bp)
    cp = p - c
    d5, d6 = np.einsum("ij,ij->i", ab, cp), np.einsum("ij,ij->i", ac, cp)
    va, vb, vc = d3 * d6 - d5 * d4, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        v = np.where(denom != 0, vb / denom, 0.0)
        w = np.where(denom != 0, vc / denom, 0.0)
        result = a + ab * v[:, None] + ac * w[:, None]  # inside the face
        cases = [
            (d1 <= 0) & (d2 <= 0), a,
            (d3 >= 0) & (d4 <= d3), b,
            (d6 >= 0) & (d5 <= d6), c,
            (vc <= 0) & (d1 >= 0) & (d3 <= 0), a + ab * np.nan_to_num(d1 / (d1 - d3))[:, None],
            (vb <= 0) & (d2 >= 0) & (d6 <= 0), a + ac * np.nan_to_num(d2 / (d2 - d6))[:, None],
            (va <= 0) & (d4 - d3 >= 0) & (d5 - d6 >= 0),
            b + (c - b) * np.nan_to_num((d4 - d3) / ((d4 - d3) + (d5 - d6)))[:, None],
        ]
    done = np.zeros(len(p), bool)
    for k in range(0, len(cases), 2):
        take = cases[k] & ~done
        result[take] = cases[k + 1][take]
        done |= take
    return result


def surface_distance(points, positions, triangles, limit, near=6):
    """Distance of each point to the surface: the nearest of the triangles
    whose centroids lie closest, and for points that seem further than
    `limit`, of every triangle that can come that close (large flat ones)."""
    from scipy.spatial import cKDTree

    corners = [positions[triangles[:, k]] for k in range(3)]
    centres = sum(corners) / 3.0
    reach = np.max([np.linalg.norm(corner - centres, axis=1) for corner in corners], axis=0)
    tree = cKDTree(centres)
    _, candidates = tree.query(points, k=min(near, len(triangles)))
    best = np.full(len(points), np.inf)
    for column in np.atleast_2d(candidates.T):
        a, b, c = (corner[column] for corner in corners)
        best = np.minimum(best, np.linalg.norm(points - closest_on_triangles(points, a, b, c), axis=1))
    for i in np.flatnonzero(best > limit):
        found = np.array(tree.query_ball_point(points[i], limit + reach.max()), np.int64)
        found = found[np.linalg.norm(centres[found] - points[i], axis=1) <= limit + reach[found]]
        if len(found):
            p = np.repeat(points[i][None, :], len(found), axis=0)
            a, b, c = (corner[found] for corner in corners)
            best[i] = min(best[i], np.linalg.norm(p - closest_on_triangles(p, a, b, c), axis=1).min())
    return best


def check_distance(pa, ia, pb, ib, limit):
    ta, tb = ia.reshape(-1, 3), ib.reshape(-1, 3)
    worst = 0.0
    for name, (p, t), (q, u) in (("first", (pa, ta), (pb, tb)), ("second", (pb, tb), (pa, ta))):
        # Vertices and triangle centres against the other surface.
        points = np.concatenate([p, sum(p[t[:, k]] for k in range(3)) / 3.0])
        distance = surface_distance(points, q, u, limit)
        if distance.max() > limit + 1e-6:
            sys.exit(f"a point of the {name} mesh lies {distance.max():.6f} from the other (limit {limit})")
        worst = max(worst, float(distance.max()))
    print(f"meshes within {worst:.3f} of each other")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    command = sys.argv[1]
    if command == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    if command == "edgeerror":
        check_edge_error(sys.argv[2])
        return
    if command == "distance":
        pa, pb = load_positions(sys.argv[2]), load_positions(sys.argv[4])
        ia, ib = np.fromfile(sys.argv[3], dtype=np.int64), np.fromfile(sys.argv[5], dtype=np.int64)
        check_distance(pa, ia, pb, ib, float(sys.argv[6]))
        return
    if command == "maskpass":
        import json

        with open(sys.argv[2]) as f:
            spec = json.load(f)
        read = [open(path, "rb").read() for path in sys.argv[3:]]
        check_mask_pass(spec, read[0], read[1], read[2] if len(read) > 2 else None)
        return
    x, y, z = (int(a) for a in sys.argv[3:6])
    mask = load_mask(sys.argv[2], x, y, z)
    positions = load_positions(sys.argv[6])
    if command == "vertices":
        check_vertices(mask, positions)
    elif command == "components":
        parts = np.fromfile(sys.argv[7], dtype=np.int64)
        if parts.size != len(positions):
            sys.exit("one part number per vertex expected")
        check_components(mask, positions, parts)
    elif command == "surface":
        indices = np.fromfile(sys.argv[7], dtype=np.int64)
        check_surface(mask, positions, indices, len(sys.argv) > 8 and sys.argv[8] == "volume")
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
