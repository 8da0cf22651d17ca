#!/usr/bin/python3
"""Checks the blocks of a converted volume against numpy.

Usage: pyramid.py SOURCE BLOCKS BX,BY,BZ HEIGHT mean|mode [FRAME]

SOURCE is "raw:PATH:X,Y,Z:DTYPE" (voxels x fastest), "tiff:PATH" (a multi-page
file or a folder of one-page files, sorted by name) or
"formula:NAME:X,Y,Z:DTYPE" (a volume the test reader computes the same way).
BLOCKS is a folder of "b<id>.raw" for every block of the frame, read back
from the reopened project, or the project's ".vxg" file itself, read with
blockfile.py (the format's independent reader; blocks compared by SHA-256),
which spares writing the blocks out. The leaves must equal the source (zero beyond it); every
coarser block must equal the 2x2x2 reduction of its children, where on an
axis the +1 neighbour is replaced by the voxel itself for output coordinates
not below the block size minus the children's largest empty margin.
"""
import glob
import hashlib
import os
import sys

import numpy as np


def formula(name, shape, dtype):
    z, y, x = np.meshgrid(np.arange(shape[0]), np.arange(shape[1]), np.arange(shape[2]), indexing='ij')
    if name == 'ramp':
        v = (x * 7 + y * 13 + z * 3 + (x * y) % 11) % 251
    elif name == 'classes':
        v = ((x // 3 + y // 2 + z) % 5) * 40
    else:
        raise SystemExit('unknown formula ' + name)
    return v.astype(dtype)


def load(source):
    kind, rest = source.split(':', 1)
    if kind == 'tiff':
        import tifffile
        if os.path.isdir(rest):
            from concurrent.futures import ThreadPoolExecutor
            files = sorted(glob.glob(os.path.join(rest, '*.tif')))
            first = tifffile.imread(files[0])
            # Each plane straight into its place: no list of planes to stack.
            volume = np.empty((len(files),) + first.shape, first.dtype)
            volume[0] = first

            def read(i):
                volume[i] = tifffile.imread(files[i])

            with ThreadPoolExecutor(4) as pool:
                list(pool.map(read, range(1, len(files))))
            return volume
        return tifffile.imread(rest)
    path, dims, dtype = rest.rsplit(':', 2)
    x, y, z = (int(v) for v in dims.split(','))
    if kind == 'raw':
        return np.fromfile(path, dtype=dtype).reshape(z, y, x)
    return formula(path, (z, y, x), dtype)


def reduce(assembled, margin, mode):
    """assembled: (2bz, 2by, 2bx); margin (mx, my, mz)."""
    out = [s // 2 for s in assembled.shape]
    idx = []
    for axis, m in zip((0, 1, 2), (margin[2], margin[1], margin[0])):
        o = np.arange(out[axis])
        # Strided views where every +1 neighbour exists (no margin): a copy
        # of every sample would cost seconds on large blocks.
        second = slice(1, 2 * out[axis], 2) if m == 0 else np.where(o < out[axis] - m, 2 * o + 1, 2 * o)
        idx.append((slice(0, 2 * out[axis], 2), second))

    def sample(c, b, a):
        v = assembled[idx[0][c]]
        v = v[:, idx[1][b]]
        return v[:, :, idx[2][a]]

    samples = [sample(c, b, a) for c in (0, 1) for b in (0, 1) for a in (0, 1)]
    if not mode:
        # Eight 16-bit values and the rounding fit 32 bits, and the bits the
        # result keeps are the same as with 64.
        acc = np.zeros(out, np.uint32 if assembled.dtype.itemsize <= 2 else np.uint64)
        for v in samples:
            np.add(acc, v, out=acc, dtype=acc.dtype, casting='unsafe')
        return ((acc + 4) >> 3).astype(assembled.dtype)
    # The value whose count first becomes the largest, sample by sample.
    counts = [sum((samples[j] == samples[i]).astype(np.int8) for j in range(i + 1)) for i in range(8)]
    leader = samples[0].copy()
    best = np.ones(leader.shape, np.int8)
    for i in range(1, 8):
        better = counts[i] > best
        leader[better] = samples[i][better]
        best = np.maximum(best, counts[i])
    return leader


def stored_hashes(path, frame):
    """SHA-256 of every block of the frame in a block file, by id."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import blockfile
    info = blockfile.read(path, slot_offsets=True, check_raw=False)
    per_frame = info['index']['nodesPerFrame']
    offsets = info['index']['slotOffsets'][frame * per_frame:(frame + 1) * per_frame]
    by_offset = {r['offset']: r['sha256'] for r in info['records']}
    return {n: by_offset[o] for n, o in enumerate(offsets) if o != 0}


def main():
    source, blocks_dir, bs, height, how = sys.argv[1:6]
    frame = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    stored = stored_hashes(blocks_dir, frame) if os.path.isfile(blocks_dir) else None
    bx, by, bz = (int(v) for v in bs.split(','))
    h = int(height)
    volume = load(source)
    channels = volume.shape[3] if volume.ndim == 4 else 1
    if volume.ndim == 3:
        volume = volume[..., None]
    src = (volume.shape[2], volume.shape[1], volume.shape[0])
    side = 1 << h
    padded = volume
    if volume.shape[:3] != (bz * side, by * side, bx * side):
        padded = np.zeros((bz * side, by * side, bx * side, channels), volume.dtype)
        padded[:src[2], :src[1], :src[0]] = volume
    first_leaf = (8 ** h - 1) // 7
    total = (8 ** (h + 1) - 1) // 7
    expected, margins = {}, {}

    def leaf_offset(n, level):
        off, g, depth = [0, 0, 0], n, level
        while g != 0:
            c = (g - 1) % 8
            ext = 1 << (h - depth)
            off[0] += bx * ext if c & 1 else 0
            off[1] += by * ext if c & 2 else 0
            off[2] += bz * ext if c & 4 else 0
            g, depth = (g - 1) // 8, depth - 1
        return off

    for n in range(first_leaf, total):
        o = leaf_offset(n, h)
        expected[n] = padded[o[2]:o[2] + bz, o[1]:o[1] + by, o[0]:o[0] + bx]
        margins[n] = [max(0, o[a] + (bx, by, bz)[a] - src[a]) for a in range(3)]
    for n in range(first_leaf - 1, -1, -1):
        kids = [8 * n + 1 + i for i in range(8)]
        p = [max(margins[k][a] for k in kids) for a in range(3)]
        margins[n] = [v // 2 for v in p]
        assembled = np.zeros((2 * bz, 2 * by, 2 * bx, channels), volume.dtype)
        for i, k in enumerate(kids):
            ox, oy, oz = (bx if i & 1 else 0), (by if i & 2 else 0), (bz if i & 4 else 0)
            assembled[oz:oz + bz, oy:oy + by, ox:ox + bx] = expected[k]
        expected[n] = np.stack([reduce(assembled[..., c], p, how == 'mode') for c in range(channels)], axis=-1)

    bad = []
    for n in range(total):
        if stored is not None:
            # Plane by plane: a leaf is a strided view of the volume, and a
            # copy of it whole would be fresh memory for every block.
            digest = hashlib.sha256()
            for plane in expected[n]:
                digest.update(np.ascontiguousarray(plane))
            if stored.get(n) != digest.hexdigest():
                bad.append((n, 'missing' if n not in stored else 'differs'))
            continue
        got = np.fromfile(os.path.join(blocks_dir, 'b%d.raw' % n), dtype=volume.dtype)
        want = expected[n].reshape(-1)
        if got.size != want.size or not np.array_equal(got, want):
            diff = -1 if got.size != want.size else int(np.count_nonzero(got != want))
            bad.append((n, diff))
    if bad:
        raise SystemExit('blocks differ (id, voxels): %s' % bad[:10])
    print('blocks', total, 'equal; root margin', margins[0])


if __name__ == '__main__':
    main()
