"""Imaris-layout HDF5 fixtures written with h5py, and h5py's own reads of them.

usage:
  imaris_fixture.py imaris <file>           3 levels, 2 frames, 5 channels, uint16,
                                             histograms, points, two filaments
  imaris_fixture.py plain <file> <dtype>    one level, frame and channel; attributes as
                                             numpy 'S1' arrays, unit stored as Latin-1 "µm"
  imaris_fixture.py big <file> <edge>       one uint16 channel of edge^3 voxels (benchmark)
  imaris_fixture.py layout <file> <x> <y> <z> <levels> <dtype>
                                             chunked datasets of every level, no chunk
                                             written (kilobytes on disk); z halves with
                                             the levels, or stays when <z> is below 64
  imaris_fixture.py flat <file>             3 levels of 64 x 48 x 3 uint8, z kept at every level
  imaris_fixture.py faulty <file>           3 levels of 40 x 36 x 20 uint8: level 1 of frame 0
                                             has no Data, one gzip chunk of level 0 is damaged
  imaris_fixture.py chunks <file> <level> <frame> <channel> <grid> <damage>
      2 levels, 2 frames, 5 channels of a 512 x 512 x 48 uint8 image; every Data is
      4 x 4 x 4 but the one named, which has three 4 MiB gzip chunks along z: a grid
      of three places ("dense"), three of four ("partial", the second never written)
      or the first, middle and last of 70000 ("sparse").
      damage "middle": the middle chunk becomes a valid deflate stream of one byte;
      libhdf5 1.10 inflates it into a buffer of the old stored size and then copies a
      whole chunk out of that buffer, and dies. "none": the file stays sound.
  imaris_fixture.py readall <file>          h5py reads every stored chunk of every Data
  imaris_fixture.py volume <file> <raw> <x> <y> <z> <levels>
                                             a uint16 volume (raw, x fastest) as level 0 and
                                             its 2x means as the coarser levels, gzip chunks
  imaris_fixture.py bigz <file> <x> <y> <z> one level of uint16 noise in 64^3 gzip chunks
  imaris_fixture.py filled <file> <x> <y> <z>
                                             one level of uint16 in 64^3 gzip chunks, each
                                             slab of 64 planes one value (quick to write)
  imaris_fixture.py timebox <file> <x> <y> <z> <sx> <sy> <sz> <repeats>
      prints the time in seconds of each h5py hyperslab read of that box
  imaris_fixture.py slabs <file> <list> <out>
      for every line "level frame channel x y z sx sy sz" of <list>, appends
      the bytes of h5py's hyperslab Data[z:z+sz, y:y+sy, x:x+sx] to <out>
  imaris_fixture.py time <file> <x> <y> <z> <edge> <repeats>
      prints the time in seconds of each of <repeats> h5py hyperslab reads of that block
"""
import sys
import time
import zlib

import h5py
import numpy as np


def text_attr(obj, name, text):
    """Imaris style: an array of one-character, null-terminated strings."""
    raw = text.encode('latin-1') if isinstance(text, str) else text
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(1)
    tid.set_strpad(h5py.h5t.STR_NULLTERM)
    space = h5py.h5s.create_simple((len(raw),))
    attr = h5py.h5a.create(obj.id, name.encode(), tid, space)
    attr.write(np.frombuffer(raw, dtype='S1').copy(), mtype=tid)


def s1_attr(obj, name, raw):
    """numpy's one-byte strings (null-padded)."""
    obj.attrs.create(name, np.frombuffer(raw, dtype='S1').copy())


def level_size(size, level):
    return tuple(max(1, (s + (1 << level) - 1) >> level) for s in size)


def info(f, size, ext_min, ext_max, unit, frames, names, attr):
    image = f.create_group('DataSetInfo/Image')
    for key, value in zip(('X', 'Y', 'Z'), size):
        attr(image, key, str(value).encode())
    for i in range(3):
        attr(image, 'ExtMin%d' % i, ('%g' % ext_min[i]).encode())
        attr(image, 'ExtMax%d' % i, ('%g' % ext_max[i]).encode())
    attr(image, 'Unit', unit)
    attr(f.require_group('DataSetInfo/TimeInfo'), 'FileTimePoints', str(frames).encode())
    for c, name in enumerate(names):
        attr(f.create_group('DataSetInfo/Channel %d' % c), 'Name', name.encode('latin-1'))


def imaris(path):
    rng = np.random.default_rng(42)
    size = (37, 29, 11)  # x, y, z
    frames, channels, levels = 2, 5, 3
    with h5py.File(path, 'w') as f:
        for level in range(levels):
            sx, sy, sz = level_size(size, level)
            for t in range(frames):
                for c in range(channels):
                    g = f.create_group('DataSet/ResolutionLevel %d/TimePoint %d/Channel %d' % (level, t, c))
                    # Imaris pads the stored arrays; the size attributes hold the true size.
                    data = rng.integers(0, 65536, (sz, sy + 3, sx + 3), dtype=np.uint16)
                    g.create_dataset('Data', data=data, chunks=(min(sz, 4), 8, 8), compression='gzip')
                    if level == 0:
                        hist = np.zeros(256, dtype=np.uint64)
                        top = 127 if (t, c) == (1, 3) else 40 + c
                        hist[:top + 1] = rng.integers(1, 1000, top + 1)
                        g.create_dataset('Histogram', data=hist)
        info(f, size, (-10, 0, 5), (27, 58, 27), 'um', frames,
             ['DAPI', 'GFP', 'RFP', 'Cy5', 'Far red'], text_attr)
        content = f.create_group('Scene/Content')
        content.create_dataset('Points0/CoordsXYZR',
                               data=np.array([[0, 0, 5, 1], [1.5, 2, 3, 0.5]], dtype=np.float32))
        content.create_dataset('Points1/CoordsXYZR', data=np.array([[4, 5, 6, 2]], dtype=np.float32))
        fil = content.create_group('Filaments0/Graphs')
        fil.create_dataset('Vertices', data=np.array(
            [[0, 0, 0, 1, 9], [1, 0, 0, 1.5, 9], [2, 1, 0, 2, 9]], dtype=np.float32))
        fil.create_dataset('Segments', data=np.array([[0, 1], [1, 2]], dtype=np.int64))
        fil = content.create_group('Filaments1/Graphs')
        fil.create_dataset('Vertices', data=np.array([[5, 5, 5, 0.5, 0], [6, 5, 5, 0.25, 0]], dtype=np.float32))
        fil.create_dataset('Segments', data=np.array([[0, 1]], dtype=np.int64))


def plain(path, dtype):
    rng = np.random.default_rng(7)
    size = (13, 9, 4)
    dt = np.dtype(dtype)
    if dt.kind == 'f':
        data = rng.normal(0, 100, (size[2], size[1], size[0])).astype(dt)
    else:
        info_ = np.iinfo(dt)
        data = rng.integers(info_.min, info_.max, (size[2], size[1], size[0]), dtype=dt, endpoint=True)
    with h5py.File(path, 'w') as f:
        f.create_dataset('DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data', data=data)
        info(f, size, (0, 0, 0), (6.5, 4.5, 8), b'\xb5m', 1, ['only'], s1_attr)


def big(path, edge):
    rng = np.random.default_rng(3)
    with h5py.File(path, 'w') as f:
        ds = f.create_dataset('DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data',
                              shape=(edge, edge, edge), dtype=np.uint16, chunks=(64, 64, 64))
        for z in range(0, edge, 64):
            ds[z:z + 64] = rng.integers(0, 4096, (min(64, edge - z), edge, edge), dtype=np.uint16)
        info(f, (edge, edge, edge), (0, 0, 0), (edge, edge, edge), 'um', 1, ['c'], text_attr)


def layout(path, size, levels, dtype):
    """The layout a large acquisition has, without its voxels."""
    with h5py.File(path, 'w') as f:
        for level in range(levels):
            sx, sy, sz = level_size(size, level)
            if size[2] < 64:
                sz = size[2]
            f.create_dataset('DataSet/ResolutionLevel %d/TimePoint 0/Channel 0/Data' % level,
                             shape=(sz, sy, sx), dtype=dtype,
                             chunks=(min(sz, 16), min(sy, 256), min(sx, 256)), compression='gzip')
        info(f, size, (0, 0, 0), size, 'um', 1, ['c'], text_attr)


def flat(path):
    rng = np.random.default_rng(11)
    size = (64, 48, 3)
    with h5py.File(path, 'w') as f:
        for level in range(3):
            sx, sy, _ = level_size(size, level)
            data = rng.integers(0, 256, (size[2], sy, sx), dtype=np.uint8)
            f.create_dataset('DataSet/ResolutionLevel %d/TimePoint 0/Channel 0/Data' % level,
                             data=data, chunks=(3, 8, 8), compression='gzip')
        info(f, size, (0, 0, 0), (64, 48, 6), 'um', 1, ['c'], text_attr)


def faulty(path):
    rng = np.random.default_rng(5)
    size = (40, 36, 20)
    with h5py.File(path, 'w') as f:
        for level in range(3):
            sx, sy, sz = level_size(size, level)
            for t in range(2):
                g = f.create_group('DataSet/ResolutionLevel %d/TimePoint %d/Channel 0' % (level, t))
                if level == 1 and t == 0:
                    continue
                data = rng.integers(0, 256, (sz, sy, sx), dtype=np.uint8)
                g.create_dataset('Data', data=data, chunks=(4, 8, 8), compression='gzip')
        info(f, size, (0, 0, 0), size, 'um', 2, ['c'], text_attr)
        offset = f['DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data'].id.get_chunk_info_by_coord((0, 0, 0)).byte_offset
    with open(path, 'r+b') as raw:
        raw.seek(offset)
        raw.write(b'\xff' * 16)


def chunks(path, where, grid, damage):
    size = (512, 512, 48)
    chunk = (16, 512, 512)
    planes = {'dense': 48, 'partial': 64, 'sparse': 16 * 70000}[grid]
    written = (0, planes // 2 // 16 * 16, planes - 16)
    with h5py.File(path, 'w') as f:
        for level in range(2):
            for t in range(2):
                for c in range(5):
                    name = 'DataSet/ResolutionLevel %d/TimePoint %d/Channel %d/Data' % (level, t, c)
                    if (level, t, c) != where:
                        f.create_dataset(name, data=np.full((4, 4, 4), 10 + c, np.uint8))
                        continue
                    ds = f.create_dataset(name, shape=(planes, 512, 512), dtype=np.uint8, chunks=chunk,
                                          compression='gzip')
                    for i, z in enumerate(written):
                        ds[z:z + 16] = np.full((16, 512, 512), 40 * (i + 1), np.uint8)
                    middle = ds.id.get_chunk_info_by_coord((written[1], 0, 0))
        info(f, size, (0, 0, 0), size, 'um', 2, ['a', 'b', 'c', 'd', 'e'], text_attr)
    if damage == 'none':
        return
    # The chunk index keeps the old stored size.
    stream = zlib.compress(b'x')
    assert len(stream) < middle.size
    with open(path, 'r+b') as raw:
        raw.seek(middle.byte_offset)
        raw.write(stream)


def readall(path):
    with h5py.File(path, 'r') as f:
        def visit(name, obj):
            if not (isinstance(obj, h5py.Dataset) and name.endswith('/Data')):
                return
            if obj.chunks is None:
                obj[()]
                return
            for i in range(obj.id.get_num_chunks()):
                origin = obj.id.get_chunk_info(i).chunk_offset
                obj[tuple(slice(o, o + c) for o, c in zip(origin, obj.chunks))]
        f.visititems(visit)


def downsample(volume):
    """2x means per axis (a trailing odd voxel is dropped), rounded."""
    z, y, x = (max(1, s // 2) for s in volume.shape)
    v = volume.astype(np.uint32)
    if min(volume.shape) < 2:
        return volume[:z, :y, :x].copy()
    v = v[:2 * z, :2 * y, :2 * x]
    s = sum(v[dz::2, dy::2, dx::2] for dz in (0, 1) for dy in (0, 1) for dx in (0, 1))
    return ((s + 4) // 8).astype(volume.dtype)


def volume(path, raw, size, levels):
    data = np.fromfile(raw, dtype='<u2').reshape(size[2], size[1], size[0])
    with h5py.File(path, 'w') as f:
        for level in range(levels):
            f.create_dataset('DataSet/ResolutionLevel %d/TimePoint 0/Channel 0/Data' % level, data=data,
                             chunks=tuple(min(s, 32) for s in data.shape), compression='gzip')
            data = downsample(data)
        info(f, size, (0, 0, 0), size, 'um', 1, ['c'], text_attr)


def bigz(path, size):
    rng = np.random.default_rng(9)
    with h5py.File(path, 'w') as f:
        ds = f.create_dataset('DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data',
                              shape=(size[2], size[1], size[0]), dtype=np.uint16, chunks=(64, 64, 64),
                              compression='gzip', compression_opts=1)
        for z in range(0, size[2], 64):
            ds[z:z + 64] = rng.integers(0, 4096, (min(64, size[2] - z), size[1], size[0]), dtype=np.uint16)
        info(f, size, (0, 0, 0), size, 'um', 1, ['c'], text_attr)


def filled(path, size):
    with h5py.File(path, 'w') as f:
        ds = f.create_dataset('DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data',
                              shape=(size[2], size[1], size[0]), dtype=np.uint16, chunks=(64, 64, 64),
                              compression='gzip', compression_opts=1)
        for z in range(0, size[2], 64):
            ds[z:z + 64] = np.full((min(64, size[2] - z), size[1], size[0]), 100 + z // 64, np.uint16)
        info(f, size, (0, 0, 0), size, 'um', 1, ['c'], text_attr)


def timebox(path, x, y, z, sx, sy, sz, repeats):
    with h5py.File(path, 'r') as f:
        ds = f['DataSet/ResolutionLevel 0/TimePoint 0/Channel 0/Data']
        for _ in range(repeats):
            start = time.perf_counter()
            block = ds[z:z + sz, y:y + sy, x:x + sx]
            print(time.perf_counter() - start)
            del block


def slabs(path, listing, out):
    with h5py.File(path, 'r') as f, open(listing) as lines, open(out, 'wb') as o:
        for line in lines:
            if not line.strip():
                continue
            level, t, c, x, y, z, sx, sy, sz = map(int, line.split())
            ds = f['DataSet/ResolutionLevel %d/TimePoint %d/Channel %d/Data' % (level, t, c)]
            o.write(np.ascontiguousarray(ds[z:z + sz, y:y + sy, x:x + sx]).tobytes())


mode = sys.argv[1]
if mode == 'imaris':
    imaris(sys.argv[2])
elif mode == 'plain':
    plain(sys.argv[2], sys.argv[3])
elif mode == 'big':
    big(sys.argv[2], int(sys.argv[3]))
elif mode == 'layout':
    layout(sys.argv[2], tuple(map(int, sys.argv[3:6])), int(sys.argv[6]), sys.argv[7])
elif mode == 'flat':
    flat(sys.argv[2])
elif mode == 'faulty':
    faulty(sys.argv[2])
elif mode == 'chunks':
    chunks(sys.argv[2], tuple(map(int, sys.argv[3:6])), sys.argv[6], sys.argv[7])
elif mode == 'readall':
    readall(sys.argv[2])
elif mode == 'volume':
    volume(sys.argv[2], sys.argv[3], tuple(map(int, sys.argv[4:7])), int(sys.argv[7]))
elif mode == 'bigz':
    bigz(sys.argv[2], tuple(map(int, sys.argv[3:6])))
elif mode == 'filled':
    filled(sys.argv[2], tuple(map(int, sys.argv[3:6])))
elif mode == 'timebox':
    timebox(sys.argv[2], *map(int, sys.argv[3:10]))
elif mode == 'slabs':
    slabs(sys.argv[2], sys.argv[3], sys.argv[4])
elif mode == 'time':
    x, y, z, edge, repeats = map(int, sys.argv[3:8])
    timebox(sys.argv[2], x, y, z, edge, edge, edge, repeats)
else:
    sys.exit('unknown mode ' + mode)
