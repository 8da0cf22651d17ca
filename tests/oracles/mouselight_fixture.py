#!/usr/bin/python3
"""MouseLight octree fixtures: block raster files in a folder tree and the JSON
description beside the root, written from the layout alone with python3-lz4.

Layout: block n (the root is 0, the children of p are 8p + 1 .. 8p + 8) lies in
the folder path(n) below the root: path(0) is the root itself, path(n) is
path((n - 1) // 8) followed by the folder named (n - 1) % 8 + 1. Child c of a
block covers the upper half in x when bit 0 of c is set, in y for bit 1, in z
for bit 2. Each file is a raster file: five little-endian int32 (raster type,
width, height, depth, data size n), an int32 stored size and the LZ4 block of
the n voxel bytes; rows are padded to a multiple of 4 bytes.

usage:
  mouselight_fixture.py tree <root> <name> <levels> <x> <y> <z> <dtype> <channels> <expected> [skip ids]
      every block of the tree with seeded noise, except the ids listed (comma
      separated); each block's voxels also as <expected>/<id>.raw (z, y, x,
      channel order, no padding)
  mouselight_fixture.py volume <raw> <x> <y> <z> <root> <name> <levels> <block>
      a uint16 volume (raw, x fastest) cut into blocks of <block>^3 at the
      finest level; every coarser block holds the rounded means of 2^3 voxels
  mouselight_fixture.py frames <folder> <count> <x> <y> <z>
      for benchmarks: writes <count> blocks of uint16 noise as a tree of one
      level (ids 0 .. count - 1 of a tree with levels 1) and the same LZ4
      payloads as LZ4 frame files <folder>/frames/<id>.lz4
"""
import json
import os
import struct
import sys

import lz4.block
import lz4.frame
import numpy as np

TYPES = {('uint8', 1): 0, ('uint16', 1): 1, ('uint32', 1): 2, ('uint8', 2): 3, ('uint16', 2): 4,
         ('uint32', 2): 5, ('uint8', 3): 6, ('uint16', 3): 7, ('uint32', 3): 8, ('uint8', 4): 9,
         ('uint16', 4): 10, ('uint32', 4): 11, ('float32', 1): 12}


def block_folder(root, n):
    parts = []
    while n > 0:
        parts.append(str((n - 1) % 8 + 1))
        n = (n - 1) // 8
    return os.path.join(root, *reversed(parts))


def raster_bytes(voxels):
    """voxels: (z, y, x, channels) array -> header, stored size and LZ4 block."""
    z, y, x, c = voxels.shape
    kind = TYPES[(voxels.dtype.name, c)]
    row = x * c * voxels.dtype.itemsize
    stride = (row + 3) // 4 * 4
    rows = voxels.reshape(z * y, row // voxels.dtype.itemsize).view(np.uint8).reshape(z * y, row)
    padded = np.zeros((z * y, stride), np.uint8)
    padded[:, :row] = rows
    data = padded.tobytes()
    packed = lz4.block.compress(data, store_size=False)
    return struct.pack('<iiiiIi', kind, x, y, z, len(data), len(packed)) + packed, data, packed


def write_block(root, name, n, voxels):
    folder = block_folder(root, n)
    os.makedirs(folder, exist_ok=True)
    blob, _, _ = raster_bytes(voxels)
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(blob)


def description(root, name, levels, block_name):
    with open(os.path.join(root, name + '.json'), 'w') as out:
        out.write('// written by mouselight_fixture.py\n')
        json.dump({'voxelsize_used_um': [1.0, 1.0, 1.0], 'origin_um': [0, 0, 0], 'swc_offset_um': [0, 0, 0],
                   'swc': 'traces/all.swc', 'levels': levels, 'block_filename': block_name}, out, indent=1)


def tree(root, name, levels, size, dtype, channels, expected, skip):
    block_name = 'default.%s.tif' % dtype
    os.makedirs(expected, exist_ok=True)
    count = (8 ** (levels + 1) - 1) // 7
    for n in range(count):
        rng = np.random.default_rng(1000 + n)
        shape = (size[2], size[1], size[0], channels)
        if np.dtype(dtype).kind == 'f':
            voxels = rng.normal(0, 100, shape).astype(dtype)
        else:
            voxels = rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)
        voxels.tofile(os.path.join(expected, '%d.raw' % n))
        if n not in skip:
            write_block(root, block_name, n, voxels)
    description(root, name, levels, block_name)


def means(volume):
    v = volume.astype(np.uint32)
    s = sum(v[dz::2, dy::2, dx::2] for dz in (0, 1) for dy in (0, 1) for dx in (0, 1))
    return ((s + 4) // 8).astype(volume.dtype)


def volume(raw, size, root, name, levels, edge):
    data = np.fromfile(raw, dtype='<u2').reshape(size[2], size[1], size[0])
    for level in range(levels, -1, -1):
        first = (8 ** level - 1) // 7
        for n in range(first, first + 8 ** level):
            code, x, y, z = n - first, 0, 0, 0
            for bit in range(level):
                x |= ((code >> (3 * bit)) & 1) << bit
                y |= ((code >> (3 * bit + 1)) & 1) << bit
                z |= ((code >> (3 * bit + 2)) & 1) << bit
            part = data[z * edge:(z + 1) * edge, y * edge:(y + 1) * edge, x * edge:(x + 1) * edge]
            write_block(root, 'default.0.tif', n, part[..., None])
        data = means(data)
    description(root, name, levels, 'default.0.tif')


def frames(folder, count, size):
    rng = np.random.default_rng(17)
    os.makedirs(os.path.join(folder, 'frames'), exist_ok=True)
    for n in range(count):
        voxels = rng.integers(0, 4096, (size[2], size[1], size[0], 1), dtype=np.uint16)
        voxels[:, :, size[0] // 2:] = 0  # half empty, as sparse data sets are
        write_block(folder, 'default.0.tif', n, voxels)
        _, data, _ = raster_bytes(voxels)
        with open(os.path.join(folder, 'frames', '%d.lz4' % n), 'wb') as out:
            out.write(lz4.frame.compress(data, block_size=lz4.frame.BLOCKSIZE_MAX4MB))
    description(folder, 'bench', 1, 'default.0.tif')


mode = sys.argv[1]
if mode == 'tree':
    skip = {int(t) for t in sys.argv[11].split(',')} if len(sys.argv) > 11 and sys.argv[11] else set()
    tree(sys.argv[2], sys.argv[3], int(sys.argv[4]), tuple(map(int, sys.argv[5:8])), sys.argv[8],
         int(sys.argv[9]), sys.argv[10], skip)
elif mode == 'volume':
    volume(sys.argv[2], tuple(map(int, sys.argv[3:6])), sys.argv[6], sys.argv[7], int(sys.argv[8]),
           int(sys.argv[9]))
elif mode == 'frames':
    frames(sys.argv[2], int(sys.argv[3]), tuple(map(int, sys.argv[4:7])))
else:
    sys.exit('unknown mode ' + mode)
