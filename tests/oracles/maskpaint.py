#!/usr/bin/python3
"""Reference for the painted-mask passes, with numpy (and scipy for growth).

usage: maskpaint.py strokes <ops.json> <mask.raw> [<ops.json> <mask.raw> ...]
       maskpaint.py dilate <spec.json> <before.raw> <data.raw> <after.raw>
       maskpaint.py counts <mask.raw> <counts.raw>

Masks are uint16 volumes, x fastest; the sizes come from the JSON.

strokes replays, for each pair of files, the operations of ops.json ({"name",
"dims": [x, y, z], "ops": [...]}) on a zero mask and compares with mask.raw;
it fails when any case does. A voxel sits at (v + 0.5) / dims
of the mask's unit cube; "roi" ([min, max] in the volume's normalised
coordinates) or "block" with "region" (likewise) place it in the volume, whose
local ("world") coordinates are those centred on the origin times "extent".
Operations:
  {"op": "paint", "position", "radius", "shape", "rotation" (16 numbers,
   column by column; the upper 3 x 3 turns world offsets into the brush's
   frame), "id", "overlap", "erase", "eraseCurrent", "flat"}
  {"op": "clear", "id", "overlap"}
  {"op": "pair", "first", "second", "overlap"} (values, not ids)
An id is painted as itself, or in overlapping mode as bit id - 1 (ids 1-16;
any other id as 0).
A brush takes in a voxel when the offset b in its frame has |b| <= r (shape 2:
|b.xy| <= r and |b.z| <= r), and with a non-zero "flat" only when |offset z|
<= flat / 2. Voxels within one voxel of a brush surface may differ; every
other voxel must match. It also fails when the reference paints nothing.

dilate checks one growth step: before and after are the mask, data the block
voxels (uint16, same size); spec: {"dims", "band": [low, high] (normalised
values), "maskID", "dirLock"}. The new voxels must be exactly
binary_dilation(mask == id, cross) & band & (mask == 0) for every id (only
maskID when it is not 0), with the axis of dirLock (1 x, 2 y, 3 z) left out
of the cross.

counts checks counts.raw (65,536 uint32) against numpy.bincount.
"""
import json
import sys

import numpy as np


def load(path, dims, dtype=np.uint16):
    data = np.fromfile(path, dtype=dtype)
    expected = dims[0] * dims[1] * dims[2]
    if data.size != expected:
        sys.exit(f"{path}: {data.size} values, expected {expected}")
    return data.reshape(dims[2], dims[1], dims[0])


def positions(spec, dims):
    """Each voxel's place in the volume's normalised coordinates, (z, y, x, 3)."""
    axes = [(np.arange(n) + 0.5) / n for n in dims]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    q = np.stack([x, y, z], axis=-1)
    low, high = spec.get("block") or spec.get("roi") or [[0, 0, 0], [1, 1, 1]]
    low = np.array(low, float)
    high = np.array(high, float)
    return low + q * (high - low)


def brush(op, world, voxel):
    """(inside, uncertain) for every voxel of one brush."""
    d = world - np.array(op["position"], float)
    rotation = np.array(op.get("rotation", np.eye(4).T.ravel()), float).reshape(4, 4).T[:3, :3]
    b = d @ rotation.T
    r = op["radius"]
    if op.get("shape", 1) == 2:
        radial = np.hypot(b[..., 0], b[..., 1])
        inside = (radial <= r) & (np.abs(b[..., 2]) <= r)
        uncertain = (np.abs(radial - r) <= voxel) | (np.abs(np.abs(b[..., 2]) - r) <= voxel)
    else:
        length = np.linalg.norm(b, axis=-1)
        inside = length <= r
        uncertain = np.abs(length - r) <= voxel
    flat = op.get("flat", 0.0)
    if flat:
        inside &= np.abs(d[..., 2]) <= 0.5 * abs(flat)
        uncertain |= np.abs(np.abs(d[..., 2]) - 0.5 * abs(flat)) <= 1e-4
    return inside, uncertain


def mask_value(op):
    identifier = int(op["id"])
    if op.get("overlap", False):
        return 1 << (identifier - 1) if 1 <= identifier <= 16 else 0
    return identifier & 0xFFFF


def cleared(mask, value, overlap):
    if overlap:
        return mask & np.uint16(~value & 0xFFFF)
    return np.where(mask == value, 0, mask).astype(np.uint16)


def stroke_case(ops_path, mask_path):
    """None when the mask matches, else why not."""
    spec = json.load(open(ops_path))
    dims = spec["dims"]
    ours = load(mask_path, dims)
    mask = np.zeros_like(ours)
    uncertain = np.zeros(mask.shape, bool)
    region = np.ones(mask.shape, bool)
    normalised = positions(spec, dims)
    extent = np.array(spec.get("extent", [1, 1, 1]), float)
    world = (normalised - 0.5) * extent
    low, high = (spec.get("block") or spec.get("roi") or [[0, 0, 0], [1, 1, 1]])
    voxel = float(np.max((np.array(high, float) - np.array(low, float)) * extent / np.array(dims, float)))
    if "region" in spec:
        rlow, rhigh = (np.array(c, float) for c in spec["region"])
        region = np.all((normalised >= rlow) & (normalised <= rhigh), axis=-1)
    painted_any = False
    for op in spec["ops"]:
        overlap = op.get("overlap", False)
        if op["op"] == "clear":
            mask = cleared(mask, mask_value(op), overlap)
        elif op["op"] == "pair":
            first, second = op["first"], op["second"]
            if overlap:
                hit = (mask & second) == second
                mask = np.where(hit, (mask & ~second & 0xFFFF) | first, mask).astype(np.uint16)
            else:
                mask = np.where(mask == second, first, mask).astype(np.uint16)
        else:
            inside, edge = brush(op, world, voxel)
            inside &= region
            uncertain |= edge & region
            value = mask_value(op)
            if op.get("erase"):
                after = cleared(mask, value, overlap) if op.get("eraseCurrent") else np.zeros_like(mask)
            elif value == 0:
                after = mask
            else:
                after = (mask | value) if overlap else np.full_like(mask, value)
            mask = np.where(inside, after, mask).astype(np.uint16)
            painted_any |= bool(np.any(inside & ~edge)) and value != 0
    differ = (mask != ours) & ~uncertain
    print(f"{spec.get('name', ops_path)}: voxels {mask.size}, set in reference {int(np.count_nonzero(mask))}, "
          f"set in ours {int(np.count_nonzero(ours))}, differing away from brush surfaces {int(differ.sum())}, "
          f"differing on them {int(((mask != ours) & uncertain).sum())}")
    if differ.any():
        z, y, x = np.argwhere(differ)[0]
        return f"first difference at x={x} y={y} z={z}: ours {ours[z, y, x]}, reference {mask[z, y, x]}"
    if spec.get("expectPaint", True) and not painted_any:
        return "the reference paints nothing: the case tests nothing"
    return None


def strokes(paths):
    failed = 0
    for ops_path, mask_path in zip(paths[0::2], paths[1::2]):
        problem = stroke_case(ops_path, mask_path)
        if problem:
            print(f"  FAILED: {problem}")
            failed += 1
    if failed or len(paths) % 2 or not paths:
        sys.exit(f"{failed} of {len(paths) // 2} cases failed")


def dilate(spec_path, before_path, data_path, after_path):
    from scipy import ndimage

    spec = json.load(open(spec_path))
    dims = spec["dims"]
    before = load(before_path, dims)
    data = load(data_path, dims).astype(np.float64) / 65535.0
    after = load(after_path, dims)
    low, high = spec["band"]
    band = (data >= low) & (data <= high)
    cross = ndimage.generate_binary_structure(3, 1)
    lock = spec.get("dirLock", 0)
    if lock in (1, 2, 3):
        axis = 3 - lock  # arrays are (z, y, x)
        centre = [1, 1, 1]
        for side in (0, 2):
            index = list(centre)
            index[axis] = side
            cross[tuple(index)] = False
    ids = [spec["maskID"]] if spec.get("maskID") else [int(v) for v in np.unique(before) if v]
    expected = before.copy()
    for value in ids:
        grown = ndimage.binary_dilation(before == value, structure=cross) & band & (expected == 0)
        expected[grown] = value
    new = int(np.count_nonzero(expected != before))
    differ = int(np.count_nonzero(expected != after))
    print(f"grown voxels: reference {new}, ours {int(np.count_nonzero(after != before))}, differing {differ}")
    if differ:
        z, y, x = np.argwhere(expected != after)[0]
        sys.exit(f"first difference at x={x} y={y} z={z}: ours {after[z, y, x]}, reference {expected[z, y, x]}")
    if new == 0:
        sys.exit("nothing grows in the reference: the case tests nothing")


def counts(mask_path, counts_path):
    mask = np.fromfile(mask_path, dtype=np.uint16)
    ours = np.fromfile(counts_path, dtype=np.uint32)
    reference = np.bincount(mask, minlength=65536)
    if ours.size != 65536:
        sys.exit(f"{ours.size} counters")
    differ = np.flatnonzero(reference != ours)
    print(f"voxels {mask.size}, distinct values {int(np.count_nonzero(reference))}, differing counters {differ.size}")
    if differ.size:
        v = differ[0]
        sys.exit(f"value {v}: ours {ours[v]}, numpy {reference[v]}")


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "strokes" and len(sys.argv) >= 4 and len(sys.argv) % 2 == 0:
        strokes(sys.argv[2:])
    elif command == "dilate" and len(sys.argv) == 6:
        dilate(*sys.argv[2:])
    elif command == "counts" and len(sys.argv) == 4:
        counts(*sys.argv[2:])
    else:
        sys.exit(__doc__)
