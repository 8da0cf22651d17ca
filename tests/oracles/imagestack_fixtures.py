"""Writes the PNG and JPEG stack fixtures of the reader tests into a folder,
with the planes an independent decoder gives as raw bytes (<name>.raw: z, y,
x, channel order, rows unpadded, native byte order): Pillow for PNG, the
djpeg tool for JPEG.

usage: imagestack_fixtures.py <folder>
"""
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
from PIL import Image

out = sys.argv[1]
rng = np.random.default_rng(4321)


def path(*parts):
    return os.path.join(out, *parts)


def stack(name, count, make):
    """Writes count files <name>/s<i>.<ext> with make(i, file) and the raw planes."""
    os.makedirs(path(name), exist_ok=True)
    planes = [make(i, path(name)) for i in range(count)]
    np.ascontiguousarray(np.stack(planes)).tofile(path(name + '.raw'))


def pil_png(mode_array, **save):
    def make(i, folder):
        array, mode = mode_array(i)
        f = os.path.join(folder, 's%d.png' % i)
        Image.fromarray(array, mode).save(f, **save)
        im = Image.open(f)
        if im.mode == 'P':
            im = im.convert('RGB')
        a = np.array(im)
        if a.dtype == bool:
            a = a.astype(np.uint8) * 255
        if im.mode == 'I':  # Pillow widens 16-bit grey to 32-bit integers
            a = a.astype(np.uint16)
        return a.astype(a.dtype.newbyteorder('='))
    return make


def raw_grey_png(f, array, bits):
    """Grey PNG with 1, 2 or 4 bits per sample, packed by hand (Pillow writes
    only 1-bit grey); rows leftmost pixel in the high bits."""
    h, w = array.shape
    per = 8 // bits
    rows = b''
    for y in range(h):
        row = bytearray((w + per - 1) // per)
        for x in range(w):
            row[x // per] |= int(array[y, x]) << (8 - bits * (x % per + 1))
        rows += b'\x00' + bytes(row)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    with open(f, 'wb') as fh:
        fh.write(b'\x89PNG\r\n\x1a\n')
        fh.write(chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, bits, 0, 0, 0, 0)))
        fh.write(chunk(b'IDAT', zlib.compress(rows)))
        fh.write(chunk(b'IEND', b''))


# 8-bit RGB, odd width so raster rows carry padding.
stack('rgb8', 3, pil_png(lambda i: (rng.integers(0, 256, (9, 13, 3), dtype=np.uint8), 'RGB')))
# Palette of 5 colours (written with 4-bit indices by Pillow) and of 200 colours.
def palette_image(colours):
    def make(i):
        im = Image.fromarray(rng.integers(0, colours, (7, 11), dtype=np.uint8), 'P')
        im.putpalette(list(rng.integers(0, 256, colours * 3, dtype=np.uint8)))
        return im
    return make


def pil_palette(colours):
    def make(i, folder):
        f = os.path.join(folder, 's%d.png' % i)
        palette_image(colours)(i).save(f)
        return np.array(Image.open(f).convert('RGB'))
    return make


stack('palette4', 2, pil_palette(5))
stack('palette8', 2, pil_palette(200))
stack('greyalpha', 2, pil_png(lambda i: (rng.integers(0, 256, (6, 5, 2), dtype=np.uint8), 'LA')))
stack('grey16', 3, pil_png(lambda i: (rng.integers(0, 65536, (8, 7), dtype=np.uint16), 'I;16')))
stack('grey1', 2, pil_png(lambda i: (rng.integers(0, 2, (5, 19), dtype=np.uint8).astype(bool), '1')))


def packed_grey(bits):
    def make(i, folder):
        f = os.path.join(folder, 's%d.png' % i)
        raw_grey_png(f, rng.integers(0, 1 << bits, (6, 11), dtype=np.uint8), bits)
        im = Image.open(f)
        return np.array(im)
    return make


stack('grey2', 2, packed_grey(2))
stack('grey4', 2, packed_grey(4))

# Files of another size and a broken file within a stack.
os.makedirs(path('mixed'), exist_ok=True)
Image.fromarray(rng.integers(0, 256, (8, 8), dtype=np.uint8)).save(path('mixed', 's0.png'))
Image.fromarray(rng.integers(0, 256, (9, 8), dtype=np.uint8)).save(path('mixed', 's1.png'))
os.makedirs(path('broken'), exist_ok=True)
for i in range(3):
    Image.fromarray(rng.integers(0, 256, (8, 8), dtype=np.uint8)).save(path('broken', 's%d.png' % i))
data = open(path('broken', 's1.png'), 'rb').read()
open(path('broken', 's1.png'), 'wb').write(data[:60])


# JPEG stacks: cjpeg encodes, djpeg's output is the expected plane.
def jpeg(colour, w, h):
    def make(i, folder):
        base = os.path.join(folder, 's%d' % i)
        if colour:
            Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8)).save(base + '.ppm')
            src = base + '.ppm'
            args = []
        else:
            Image.fromarray(rng.integers(0, 256, (h, w), dtype=np.uint8)).save(base + '.pgm')
            src = base + '.pgm'
            args = ['-grayscale']
        subprocess.run(['cjpeg', '-quality', '85'] + args + ['-outfile', base + '.jpg', src], check=True)
        os.remove(src)
        decoded = subprocess.run(['djpeg', '-pnm', base + '.jpg'], check=True, capture_output=True).stdout
        dec = base + '.dec.pnm'
        open(dec, 'wb').write(decoded)
        a = np.array(Image.open(dec))
        os.remove(dec)
        return a
    return make


stack('jpeggrey', 3, jpeg(False, 21, 13))
stack('jpegrgb', 2, jpeg(True, 17, 10))
os.makedirs(path('jpegbroken'), exist_ok=True)
for i in range(3):
    Image.fromarray(rng.integers(0, 256, (8, 8), dtype=np.uint8)).save(path('jpegbroken', 's%d.jpg' % i))
data = open(path('jpegbroken', 's1.jpg'), 'rb').read()
open(path('jpegbroken', 's1.jpg'), 'wb').write(data[:200])
