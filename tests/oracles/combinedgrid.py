#!/usr/bin/python3
"""Two placed volumes resampled onto one world grid, with numpy (float64).

  combinedgrid.py volumes SPEC.json
      Writes the volumes the test converts: for each entry of
      SPEC["projects"] {"raw", "dtype", "shape": [frames, z, y, x], "seed"}
      random voxels, frames outermost, C order.
  combinedgrid.py check SPEC.json
      SPEC["projects"] also holds "voxelSize", "translation", "angleZ"
      (degrees, about z) and "scale": the placement T * Rz * S of a volume
      whose box is centred on 0 with sides shape * voxelSize. SPEC holds the
      engine's "worldMin", "step", "size", "frames" and "got" (the raw
      combined voxels, frames outermost, channels innermost). Checks the grid
      (world box of the 16 corners, the finer diagonal in voxels, isotropic
      step), then every voxel: nearest voxel of each volume at the world
      point, 0 outside its box, narrower kinds widened to the output range,
      frames a volume lacks repeating its last. Voxels within 1e-3 of a voxel
      or box boundary are left out. Exits 1 with the differences.
"""
import json
import sys

import numpy as np

MAX = {"uint8": 255, "uint16": 65535, "uint32": 4294967295}


def placement(p):
    a = np.radians(p["angleZ"])
    r = np.eye(4)
    r[0, 0], r[0, 1], r[1, 0], r[1, 1] = np.cos(a), -np.sin(a), np.sin(a), np.cos(a)
    t = np.eye(4)
    t[:3, 3] = p["translation"]
    s = np.diag([p["scale"]] * 3 + [1.0])
    return t @ r @ s


def volumes(spec):
    for p in spec["projects"]:
        rng = np.random.default_rng(p["seed"])
        v = rng.integers(0, MAX[p["dtype"]] + 1, size=p["shape"], dtype=np.dtype(p["dtype"]))
        v.tofile(p["raw"])
    return 0


def check(spec):
    problems = []
    vols, mats, boxes = [], [], []
    corners = []
    magnitude = 0.0
    for p in spec["projects"]:
        shape = p["shape"]
        vols.append(np.fromfile(p["raw"], dtype=np.dtype(p["dtype"])).reshape(shape))
        half = np.array([shape[3], shape[2], shape[1]], dtype=np.float64) * np.array(p["voxelSize"]) / 2
        boxes.append(half)
        m = placement(p)
        mats.append(np.linalg.inv(m))
        for c in range(8):
            local = np.array([half[0] if c & 1 else -half[0], half[1] if c & 2 else -half[1],
                              half[2] if c & 4 else -half[2], 1.0])
            corners.append((m @ local)[:3])
        magnitude = max(magnitude, np.linalg.norm(2 * half / np.array(p["voxelSize"])))
    corners = np.array(corners)
    wmin, wmax = corners.min(axis=0), corners.max(axis=0)
    length = np.linalg.norm(wmax - wmin)
    step = length / magnitude
    size = np.floor(magnitude * (wmax - wmin) / length).astype(int)
    if not np.allclose(wmin, spec["worldMin"], atol=1e-5):
        problems.append("world minimum %s, engine %s" % (wmin.tolist(), spec["worldMin"]))
    if not np.allclose([step] * 3, spec["step"], rtol=1e-5):
        problems.append("step %r, engine %s" % (step, spec["step"]))
    if np.any(np.abs(size - np.array(spec["size"])) > 1):
        problems.append("size %s, engine %s" % (size.tolist(), spec["size"]))
    got_size = spec["size"]
    kinds = [p["dtype"] for p in spec["projects"]]
    out = max(kinds, key=lambda k: MAX[k])
    c = len(spec["projects"])  # one channel each
    got = np.fromfile(spec["got"], dtype=np.dtype(out)).reshape(
        spec["frames"], got_size[2], got_size[1], got_size[0], c)

    z, y, x = np.meshgrid(np.arange(got_size[2]), np.arange(got_size[1]), np.arange(got_size[0]), indexing="ij")
    world = np.stack([x, y, z], axis=-1).astype(np.float64) * spec["step"][0] + np.array(spec["worldMin"])
    world = np.concatenate([world, np.ones(world.shape[:-1] + (1,))], axis=-1)
    expected = np.zeros_like(got)
    ambiguous = np.zeros(got.shape[1:4], dtype=bool)
    for i, p in enumerate(spec["projects"]):
        local = (world @ mats[i].T)[..., :3]
        half = boxes[i]
        inside = np.all((local > -half) & (local < half), axis=-1)
        near_box = np.any(np.abs(np.abs(local) - half) < 1e-3, axis=-1)
        pos = local / np.array(p["voxelSize"]) + np.array([p["shape"][3], p["shape"][2], p["shape"][1]]) / 2
        near_voxel = np.any(np.abs(pos - np.round(pos)) < 1e-3, axis=-1) & inside
        ambiguous |= near_box | near_voxel
        idx = np.floor(np.where(inside[..., None], pos, 0)).astype(int)
        for axis, n in ((0, p["shape"][3]), (1, p["shape"][2]), (2, p["shape"][1])):
            idx[..., axis] = np.clip(idx[..., axis], 0, n - 1)
        factor = MAX[out] // MAX[p["dtype"]]
        for frame in range(spec["frames"]):
            source = vols[i][min(frame, p["shape"][0] - 1)]
            values = source[idx[..., 2], idx[..., 1], idx[..., 0]].astype(np.uint64) * factor
            expected[frame, ..., i] = np.where(inside, values, 0).astype(got.dtype)
    keep = ~ambiguous
    wrong = np.argwhere((expected != got) & keep[None, ..., None])
    if len(wrong):
        f, zz, yy, xx, ch = wrong[0]
        problems.append("%d of %d values differ; first frame %d zyx (%d %d %d) channel %d: %d, engine %d" %
                        (len(wrong), got.size, f, zz, yy, xx, ch, expected[f, zz, yy, xx, ch], got[f, zz, yy, xx, ch]))
    # The grid starts on a box corner: its first planes lie on box faces.
    if keep.mean() < 0.7:
        problems.append("only %.2f of the voxels are unambiguous" % keep.mean())
    inside_any = (expected != 0).any(axis=(0, 4))
    if inside_any.mean() < 0.2:
        problems.append("the volumes cover only %.2f of the grid" % inside_any.mean())
    for line in problems:
        print(line)
    return 1 if problems else 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ("volumes", "check"):
        print(__doc__)
        return 2
    with open(argv[2]) as f:
        spec = json.load(f)
    return volumes(spec) if argv[1] == "volumes" else check(spec)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
