"""Independent readers of the PNG, JPEG and TIFF files the capture writes.

  png FILE CHANNELS BITS WIDTH HEIGHT
      decodes the PNG with zlib alone and checks its header (colour type and
      depth for the channel count) and every sample: image row i holds the
      raster's memory row HEIGHT-1-i, sample (x, y, c) of memory row y being
      (40y + 7x + 3c + 1) mod 256 for 8 bits, 0x1234 + 1000y + 100x + 10c
      for 16 bits
  jpeg FILE RAW WIDTH HEIGHT
      decodes FILE with PIL and with djpeg and prints psnr_pil= and
      psnr_djpeg= against RAW (top-down packed RGB8)
  tiff FILE CHANNEL... checks with tifffile that the TIFF holds the listed
      channels of a 3-channel 8-bit raster filled as for png (rows in memory
      order); prints spp=
"""
import math
import struct
import subprocess
import sys
import zlib


def sample(x, y, c, bits):
    if bits == 8:
        return (40 * y + 7 * x + 3 * c + 1) % 256
    return 0x1234 + 1000 * y + 100 * x + 10 * c


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prev = line
    return rows


def check_png(path, channels, bits, width, height):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
    pos, idat, header = 8, b'', None
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    w, h, depth, colour = header[:4]
    want_colour = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    assert (w, h, depth, colour) == (width, height, bits, want_colour), header
    size = bits // 8
    rows = unfilter(zlib.decompress(idat), width, height, channels * size)
    for i, row in enumerate(rows):
        y = height - 1 - i
        for x in range(width):
            for c in range(channels):
                at = (x * channels + c) * size
                got = row[at] if size == 1 else struct.unpack('>H', row[at:at + 2])[0]
                want = sample(x, y, c, bits)
                assert got == want, f'row {i} x {x} c {c}: {got} != {want}'
    print(f'colour={colour}\ndepth={depth}')


def psnr(a, b):
    mse = sum((p - q) ** 2 for p, q in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def check_jpeg(path, raw_path, width, height):
    from PIL import Image
    raw = open(raw_path, 'rb').read()
    image = Image.open(path)
    assert image.size == (width, height) and image.mode == 'RGB', (image.size, image.mode)
    print(f'psnr_pil={psnr(image.tobytes(), raw):.2f}')
    ppm = subprocess.run(['djpeg', '-pnm', path], check=True, capture_output=True).stdout
    # P6\n<w> <h>\n255\n
    parts = ppm.split(b'\n', 3)
    assert parts[0] == b'P6' and parts[1] == f'{width} {height}'.encode(), parts[:3]
    print(f'psnr_djpeg={psnr(parts[3], raw):.2f}')


def check_tiff(path, channels):
    import tifffile
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        spp = page.samplesperpixel
        pixels = page.asarray()
    print(f'spp={spp}')
    assert spp == len(channels), spp
    height, width = pixels.shape[:2]
    for y in range(height):
        for x in range(width):
            for k, c in enumerate(channels):
                got = int(pixels[y, x] if spp == 1 else pixels[y, x, k])
                assert got == sample(x, y, c, 8), f'y {y} x {x} channel {c}: {got}'


def main():
    mode = sys.argv[1]
    if mode == 'png':
        check_png(sys.argv[2], *map(int, sys.argv[3:7]))
    elif mode == 'jpeg':
        check_jpeg(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif mode == 'tiff':
        check_tiff(sys.argv[2], [int(c) for c in sys.argv[3:]])


if __name__ == '__main__':
    main()
