"""Writes the TIFF fixtures of the reader tests into a folder, with the planes
tifffile reads from them as raw bytes (<name>.raw: z, y, x, channel order,
rows unpadded), so the tests compare the reader with tifffile bit for bit.

usage: tiff_fixtures.py <folder>
"""
import os
import subprocess
import sys

import numpy as np
import tifffile

out = sys.argv[1]
rng = np.random.default_rng(1234)


def path(name):
    return os.path.join(out, name)


def expect(name, array):
    """Planes as z, y, x, c in native byte order."""
    np.ascontiguousarray(array).astype(array.dtype.newbyteorder('=')).tofile(path(name + '.raw'))


# 3-page 16-bit stack, odd width so raster rows carry padding.
stack16 = rng.integers(0, 65536, (3, 23, 37), dtype=np.uint16)
tifffile.imwrite(path('stack16.tif'), stack16, photometric='minisblack')
expect('stack16', tifffile.imread(path('stack16.tif')))
stack16b = rng.integers(0, 65536, (3, 23, 37), dtype=np.uint16)
tifffile.imwrite(path('stack16b.tif'), stack16b, photometric='minisblack')

# Compression and strip variants of the same stack, made by libtiff's tiffcp.
# tiffcp is lossless: they hold the planes of stack16.raw (tifffile has no LZW
# decoder without imagecodecs, which Debian does not package).
for name, args in [('lzw', ['-c', 'lzw']), ('lzwpred', ['-c', 'lzw:2']), ('zip', ['-c', 'zip']),
                   ('strips1', ['-r', '1']), ('strips5', ['-r', '5']), ('packbits', ['-c', 'packbits'])]:
    subprocess.run(['tiffcp'] + args + [path('stack16.tif'), path(name + '.tif')], check=True)

# A sequence of 120 one-page 8-bit files.
os.makedirs(path('seq'), exist_ok=True)
seq = rng.integers(0, 256, (120, 17, 31), dtype=np.uint8)
for i, plane in enumerate(seq):
    tifffile.imwrite(path('seq/img_%03d.tif' % i), plane, photometric='minisblack')
expect('seq', np.stack([tifffile.imread(path('seq/img_%03d.tif' % i)) for i in range(120)]))

# ImageJ hyperstack: 4 slices of 3 channel pages each.
hyper = rng.integers(0, 65536, (4, 3, 10, 21), dtype=np.uint16)
tifffile.imwrite(path('hyper.tif'), hyper, imagej=True, metadata={'axes': 'ZCYX'})
h = tifffile.imread(path('hyper.tif'))  # z, c, y, x
expect('hyper', h.transpose(0, 2, 3, 1))
expect('hyper_c2c0', h[:, [2, 0]].transpose(0, 2, 3, 1))

# RGB and RGBA (unassociated alpha) pixels, 2 pages.
rgb = rng.integers(0, 256, (2, 9, 15, 3), dtype=np.uint8)
tifffile.imwrite(path('rgb.tif'), rgb, photometric='rgb')
r = tifffile.imread(path('rgb.tif'))
expect('rgb', r)
expect('rgb_c0c2', r[..., [0, 2]])
expect('rgb_c2c1c0', r[..., [2, 1, 0]])
rgba = rng.integers(0, 256, (2, 9, 15, 4), dtype=np.uint8)
tifffile.imwrite(path('rgba.tif'), rgba, photometric='rgb', extrasamples=['unassalpha'])
expect('rgba', tifffile.imread(path('rgba.tif'))[..., :3])

# Sample formats and byte orders.
f32 = rng.random((2, 8, 11), dtype=np.float32)
tifffile.imwrite(path('float32.tif'), f32, photometric='minisblack')
expect('float32', tifffile.imread(path('float32.tif')))
u32 = rng.integers(0, 2**32, (2, 8, 11), dtype=np.uint32)
tifffile.imwrite(path('uint32.tif'), u32, photometric='minisblack')
expect('uint32', tifffile.imread(path('uint32.tif')))
i16 = rng.integers(-32768, 32768, (2, 8, 11), dtype=np.int16)
tifffile.imwrite(path('int16.tif'), i16, photometric='minisblack')
expect('int16', (tifffile.imread(path('int16.tif')).astype(np.int32) + 32768).astype(np.uint16))
f16 = rng.random((2, 8, 11)).astype(np.float16)
tifffile.imwrite(path('float16.tif'), f16, photometric='minisblack')
expect('float16', tifffile.imread(path('float16.tif')))
be = rng.integers(0, 65536, (2, 8, 11), dtype=np.uint16)
tifffile.imwrite(path('bigendian.tif'), be, photometric='minisblack', byteorder='>')
expect('bigendian', tifffile.imread(path('bigendian.tif')))

# 1-bit pixels, unpacked to 0 and 255.
bits = rng.random((2, 9, 13)) > 0.5
tifffile.imwrite(path('bilevel.tif'), bits, photometric='minisblack')
expect('bilevel', tifffile.imread(path('bilevel.tif')).astype(np.uint8) * 255)

# Min-is-white: the largest value is black, so values read inverted.
white = rng.integers(0, 65536, (2, 7, 9), dtype=np.uint16)
tifffile.imwrite(path('miniswhite.tif'), white, photometric='miniswhite')
expect('miniswhite', 65535 - tifffile.imread(path('miniswhite.tif')))
fax = rng.random((2, 9, 13)) > 0.5
tifffile.imwrite(path('bilevelwhite.tif'), fax, photometric='miniswhite')
expect('bilevelwhite', (~tifffile.imread(path('bilevelwhite.tif'))).astype(np.uint8) * 255)

# Palette images: indices into a colour map of 16-bit red, green and blue,
# read as the colours (8-bit images keep the high bytes).
index = rng.integers(0, 256, (2, 6, 10), dtype=np.uint8)
colormap = rng.integers(0, 65536, (3, 256), dtype=np.uint16)
tifffile.imwrite(path('palette.tif'), index, photometric='palette', colormap=colormap)
stored = tifffile.imread(path('palette.tif'))
with tifffile.TiffFile(path('palette.tif')) as t:
    stored_map = t.pages[0].colormap
expect('palette', np.moveaxis(stored_map[:, stored] >> 8, 0, -1).astype(np.uint8))

# A description whose channel count is 0: pages are z-slices.
zero = rng.integers(0, 256, (3, 6, 8), dtype=np.uint8)
tifffile.imwrite(path('zerochannels.tif'), zero, photometric='minisblack',
                 description='ImageJ=1.11a\nimages=0\nchannels=0\nslices=3\n', metadata=None)
expect('zerochannels', tifffile.imread(path('zerochannels.tif')))

# Tiles are refused.
tifffile.imwrite(path('tiled.tif'), rng.integers(0, 256, (2, 32, 32), dtype=np.uint8),
                 tile=(16, 16), photometric='minisblack')

# A sequence member of another size.
tifffile.imwrite(path('odd.tif'), np.zeros((5, 5), np.uint8), photometric='minisblack')

# Broken strips: garbage in the LZW data of page 1, and a one-page file cut inside its data.
with tifffile.TiffFile(path('lzw.tif')) as t:
    offset = t.pages[1].dataoffsets[0]
    count = t.pages[1].databytecounts[0]
data = bytearray(open(path('lzw.tif'), 'rb').read())
data[offset:offset + count] = bytes([0xFF]) * count
open(path('badstrip.tif'), 'wb').write(data)
tifffile.imwrite(path('single.tif'), stack16[0], photometric='minisblack')
with tifffile.TiffFile(path('single.tif')) as t:
    cut = t.pages[0].dataoffsets[0] + t.pages[0].databytecounts[0] // 2
    assert t.pages[0].offset < cut, 'the cut must keep the directory'
open(path('truncated.tif'), 'wb').write(open(path('single.tif'), 'rb').read()[:cut])

# Filters over TIFF sources: expected results computed with numpy.
s = stack16.astype(np.uint32)
expect('f_combine2', np.stack([stack16, stack16b], axis=-1))
expect('f_combine3', np.stack([stack16, stack16b, stack16], axis=-1))
expect('f_combine4', np.stack([stack16b, stack16, stack16, stack16b], axis=-1))
expect('f_to8', (stack16 >> 8).astype(np.uint8))
expect('f_tofloat', (stack16.astype(np.float32) * np.float32(1.0 / 65535.0)).astype(np.float32))
expect('f_invert', (65535 - s).astype(np.uint16))
t8 = np.trunc(seq.astype(np.float32) * np.float32(0.5) + np.float32(10)).clip(0, 255).astype(np.uint8)
expect('f_transform', t8)
expect('f_extract', r[..., 1])
print('ok')
