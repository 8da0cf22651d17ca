"""Writes Zeiss CZI files byte by byte from the segment layout, and the volume
they hold as a numpy raw file.

Segments: 16-byte NUL-padded identifier, int64 allocated size, int64 used
size, then the data. "ZISRAWFILE" data (80 bytes): int32 major, int32 minor,
2 x int32 reserved, 2 x 16-byte GUIDs, int32 file part, int64 directory
position, int64 metadata position, int32 update pending, int64 attachment
directory position. Metadata: int32 XML size, int32 attachment size, 248
spare bytes, XML. Directory: uint32 entry count, 124 reserved bytes, entries.
Entry: 2 bytes schema "DV", int32 pixel type, int64 file position, int32 file
part, int32 compression, uint8 pyramid type, 5 spare, uint32 dimension count,
then per dimension 4-byte name, int32 start, int32 size, float32 start
coordinate, int32 stored size. Sub-block: int32 metadata size, int32
attachment size, int64 data size, the entry, padding to max(256, 48 + 20 n),
metadata, pixel data: row 0 of every slice, row 1 of every slice, ...,
rows bottom-up (file row r is image row Y size - 1 - r).

usage: czi_fixture.py <kind> <file>
  kinds: gray16 (3 channels, 2 frames, tiles, an empty, a short-entry and a
  pyramid sub-block), gray8 (SizeZ and SizeC absent), gray32, six (SizeC 6),
  compressed, rgb, mismatch, directoryfirst, nodirectory, nometadata,
  hugecount, truncated, shortdata, notczi, smalldirectory (a huge entry
  count in a directory segment whose allocated size is smaller than its head)
Kinds with voxels write <file>.raw: frames x channels x z x y x x.
"""
import struct
import sys

import numpy as np

PIXEL = {'Gray8': 0, 'Gray16': 1, 'Gray32': 12, 'Bgr24': 3}
DTYPE = {'Gray8': np.uint8, 'Gray16': np.uint16, 'Gray32': np.uint32}


def segment(name, data):
    ident = name.encode('ascii').ljust(16, b'\0')
    pad = (-len(data)) % 32
    return ident + struct.pack('<qq', len(data) + pad, len(data)) + data + b'\0' * pad


def entry(pixel, position, dims, compression=0, pyramid=0):
    out = b'DV' + struct.pack('<iqiiB', pixel, position, 0, compression, pyramid) + b'\0' * 5
    out += struct.pack('<I', len(dims))
    for name, start, size, stored in dims:
        out += name.encode().ljust(4, b'\0') + struct.pack('<iifi', start, size, float(start), stored)
    return out


def subblock(pixel, dims, pixels, position, compression=0, pyramid=0, data_size=None):
    e = entry(pixel, position, dims, compression, pyramid)
    meta = b'<METADATA/>'
    data = pixels
    size = len(data) if data_size is None else data_size
    head = struct.pack('<iiq', len(meta), 0, size) + e
    head = head.ljust(max(256, 48 + 20 * len(dims)), b'\0')
    return segment('ZISRAWSUBBLOCK', head + meta + data), e


def stored_rows(box):
    """box: z, y, x array -> bytes in the file's row order."""
    z, y, x = box.shape
    return np.ascontiguousarray(box[:, ::-1, :].transpose(1, 0, 2)).astype(box.dtype.newbyteorder('<')).tobytes()


def metadata(sizes, pixel_type, channels=None, time_series=False, distances=(2.5e-7, 2.5e-7, 1e-6)):
    tags = ''.join('<Size%s>%d</Size%s>' % (k, v, k) for k, v in sizes.items())
    chans = ''
    if channels:
        chans = '<Channels>%s</Channels>' % ''.join('<Channel Id="Channel:%d" Name="%s"/>' % (i, n)
                                                    for i, n in enumerate(channels))
    dist = ''.join('<Distance Id="%s"><Value>%s</Value><DefaultUnitFormat>um</DefaultUnitFormat></Distance>'
                   % (a, repr(d)) for a, d in zip('XYZ', distances))
    ts = '<TimeSeries>true</TimeSeries>' if time_series else ''
    return ('<?xml version="1.0"?><ImageDocument><Metadata><Information><Image>'
            '<PixelType>%s</PixelType>%s<Dimensions>%s</Dimensions>%s</Image></Information>'
            '<Scaling><Items>%s</Items></Scaling></Metadata></ImageDocument>'
            % (pixel_type, tags, chans, ts, dist)).encode()


class Writer:
    def __init__(self):
        self.body = b''
        self.entries = []

    def position(self):
        return 512 + len(self.body)

    def add_box(self, pixel, array, start, t, c, **kw):
        z, y, x = array.shape
        dims = [('X', start[0], x, x), ('Y', start[1], y, y), ('Z', start[2], z, z), ('T', t, 1, 1), ('C', c, 1, 1)]
        self.add_raw(pixel, dims, stored_rows(array), **kw)

    def add_raw(self, pixel, dims, pixels, **kw):
        seg, e = subblock(pixel, dims, pixels, self.position(), **kw)
        self.body += seg
        self.entries.append(e)

    def finish(self, xml, directory_first=False, dir_pos=None, meta_pos=None, count=None):
        meta_seg = segment('ZISRAWMETADATA', struct.pack('<ii', len(xml), 0) + b'\0' * 248 + xml)
        meta_at = self.position()
        self.body += meta_seg
        dir_at = self.position()
        n = len(self.entries) if count is None else count
        self.body += segment('ZISRAWDIRECTORY', struct.pack('<I', n) + b'\0' * 124 + b''.join(self.entries))
        header = struct.pack('<iiii', 1, 0, 0, 0) + b'\x11' * 16 + b'\x22' * 16
        header += struct.pack('<iqqiq', 0, dir_at if dir_pos is None else dir_pos,
                              meta_at if meta_pos is None else meta_pos, 0, 0)
        first = segment('ZISRAWDIRECTORY' if directory_first else 'ZISRAWFILE', header)
        return first.ljust(512, b'\0') + self.body


def tiles(w, v, pixel, frames, channels, xs, ys, zs):
    for t in range(frames):
        for c in range(channels):
            for z0, z1 in zs:
                for y0, y1 in ys:
                    for x0, x1 in xs:
                        w.add_box(pixel, v[t, c, z0:z1, y0:y1, x0:x1], (x0, y0, z0), t, c)


def main(kind, path):
    rng = np.random.default_rng(5)
    w = Writer()
    expected = None
    if kind in ('gray16', 'gray32', 'compressed', 'mismatch', 'shortdata'):
        ptype = 'Gray32' if kind == 'gray32' else 'Gray16'
        dt = DTYPE[ptype]
        frames, channels, size = 2, 3, (23, 17, 5)
        top = 1 << 31 if dt == np.uint32 else 65536
        v = rng.integers(0, top, (frames, channels, size[2], size[1], size[0]), dtype=dt)
        tiles(w, v, PIXEL[ptype], frames, channels, [(0, 12), (12, 23)], [(0, 9), (9, 17)], [(0, 3), (3, 5)])
        # Contributes nothing: no pixels; too few dimensions; a pyramid level of noise.
        w.add_raw(PIXEL[ptype], [('X', 0, 4, 4), ('Y', 0, 4, 4), ('Z', 0, 1, 1), ('T', 0, 1, 1), ('C', 0, 1, 1)], b'')
        w.add_raw(PIXEL[ptype], [('X', 0, 4, 4), ('Y', 0, 4, 4), ('Z', 0, 1, 1)], b'\xff' * 32)
        w.add_raw(PIXEL[ptype], [('X', 0, 23, 12), ('Y', 0, 17, 9), ('Z', 0, 1, 1), ('T', 0, 1, 1), ('C', 0, 1, 1)],
                  b'\xff' * (12 * 9 * np.dtype(dt).itemsize), pyramid=1)
        if kind == 'compressed':
            w.add_raw(PIXEL[ptype], [('X', 0, 4, 4), ('Y', 0, 4, 4), ('Z', 0, 1, 1), ('T', 0, 1, 1), ('C', 0, 1, 1)],
                      b'\x01' * 11, compression=4)
        if kind == 'mismatch':
            w.add_raw(PIXEL['Bgr24'], [('X', 0, 4, 4), ('Y', 0, 4, 4), ('Z', 0, 1, 1), ('T', 0, 1, 1),
                                       ('C', 0, 1, 1)], b'\x01' * 48)
        if kind == 'shortdata':
            w.add_raw(PIXEL[ptype], [('X', 0, 4, 4), ('Y', 0, 4, 4), ('Z', 0, 1, 1), ('T', 0, 1, 1), ('C', 0, 1, 1)],
                      b'\x01' * 8)
        xml = metadata({'X': size[0], 'Y': size[1], 'Z': size[2], 'C': channels, 'T': frames}, ptype,
                       ['DAPI', 'GFP', 'RFP'], time_series=True)
        data = w.finish(xml)
        expected = v
    elif kind == 'gray8':
        v = rng.integers(0, 256, (1, 1, 1, 11, 13), dtype=np.uint8)
        w.add_box(0, v[0, 0], (0, 0, 0), 0, 0)
        data = w.finish(metadata({'X': 13, 'Y': 11}, 'Gray8', distances=(1.0e-07, 1.0e-07, 0)))
        expected = v
    elif kind == 'six':
        v = rng.integers(0, 256, (1, 6, 2, 5, 7), dtype=np.uint8)
        tiles(w, v, 0, 1, 6, [(0, 7)], [(0, 5)], [(0, 2)])
        data = w.finish(metadata({'X': 7, 'Y': 5, 'Z': 2, 'C': 6}, 'Gray8', ['a', 'b', 'c', 'd', 'e', 'f']))
        expected = v
    elif kind == 'rgb':
        w.add_raw(3, [('X', 0, 4, 4), ('Y', 0, 4, 4), ('Z', 0, 1, 1), ('T', 0, 1, 1), ('C', 0, 1, 1)], b'\x01' * 48)
        data = w.finish(metadata({'X': 4, 'Y': 4}, 'Bgr24'))
    elif kind == 'directoryfirst':
        data = w.finish(metadata({'X': 4, 'Y': 4}, 'Gray8'), directory_first=True)
    elif kind == 'nodirectory':
        data = w.finish(metadata({'X': 4, 'Y': 4}, 'Gray8'), dir_pos=0)
    elif kind == 'nometadata':
        data = w.finish(metadata({'X': 4, 'Y': 4}, 'Gray8'), meta_pos=0)
    elif kind == 'hugecount':
        w.add_box(0, rng.integers(0, 256, (1, 4, 4), dtype=np.uint8), (0, 0, 0), 0, 0)
        data = w.finish(metadata({'X': 4, 'Y': 4}, 'Gray8'), count=0xFFFFFFFF)
    elif kind == 'smalldirectory':
        w.add_box(0, rng.integers(0, 256, (1, 4, 4), dtype=np.uint8), (0, 0, 0), 0, 0)
        data = bytearray(w.finish(metadata({'X': 4, 'Y': 4}, 'Gray8'), count=0x7FFFFFFF))
        dir_at = data.rfind(b'ZISRAWDIRECTORY')
        data[dir_at + 16:dir_at + 24] = struct.pack('<q', 16)
        data = bytes(data)
    elif kind == 'truncated':
        w.add_box(0, rng.integers(0, 256, (1, 40, 40), dtype=np.uint8), (0, 0, 0), 0, 0)
        data = w.finish(metadata({'X': 40, 'Y': 40}, 'Gray8'))
        data = data[:len(data) - 200]
    elif kind == 'notczi':
        data = b'II*\0' + bytes(range(256)) * 3
    else:
        sys.exit('unknown kind ' + kind)
    with open(path, 'wb') as f:
        f.write(data)
    if expected is not None:
        np.ascontiguousarray(expected).tofile(path + '.raw')


main(sys.argv[1], sys.argv[2])
