#!/usr/bin/python3
"""PVR version 3 test files and their decoded pixels.

usage: pvr.py write <folder>
       pvr.py cube <file> <size> <rrggbb of +X> <-X> <+Y> <-Y> <+Z> <-Z>

write: <case>.pvr for every case below and, for the files a reader must
accept, <case>.rgba: the RGBA8 pixels of every uploaded level and face (level
by level, faces in file order, rows as stored), decoded here independently
(DXT1/DXT5 block decoding in numpy).

cube: an opaque RGBA8 cube map of one level, each face one colour.
"""
import struct
import sys
from pathlib import Path

import numpy as np

VERSION = 0x03525650
DXT1, DXT5 = 7, 11
RGBA_LOW, RGBA_HIGH = 0x61626772, 0x08080808  # 'rgba', 8 bits each


def header(width, height, levels, faces=1, low=RGBA_LOW, high=RGBA_HIGH, flags=0, metadata=b"",
           version=VERSION, depth=1, colour_space=0):
    return struct.pack("<13I", version, flags, low, high, colour_space, 0, height, width, depth, 1,
                       faces, levels, len(metadata)) + metadata


def extent(size, level):
    return max(1, size >> level)


# --- independent decoding -------------------------------------------------

def rgb565(value):
    r = (value >> 11) & 31
    g = (value >> 5) & 63
    b = value & 31
    return np.array([round(r * 255 / 31), round(g * 255 / 63), round(b * 255 / 31)], dtype=np.float64)


def colour_block(block, four_colour_always):
    c0, c1, bits = struct.unpack("<HHI", block)
    p0, p1 = rgb565(c0), rgb565(c1)
    if four_colour_always or c0 > c1:
        palette = [p0, p1, (2 * p0 + p1) / 3, (p0 + 2 * p1) / 3]
        alpha = [255, 255, 255, 255]
    else:
        palette = [p0, p1, (p0 + p1) / 2, np.zeros(3)]
        alpha = [255, 255, 255, 255]  # RGB DXT1: the fourth colour is opaque black
    out = np.zeros((4, 4, 4), dtype=np.float64)
    for i in range(16):
        code = (bits >> (2 * i)) & 3
        out[i // 4, i % 4, :3] = palette[code]
        out[i // 4, i % 4, 3] = alpha[code]
    return out


def alpha_block(block):
    a0, a1 = block[0], block[1]
    bits = int.from_bytes(block[2:8], "little")
    if a0 > a1:
        table = [a0, a1] + [((7 - i) * a0 + i * a1) / 7 for i in range(1, 7)]
    else:
        table = [a0, a1] + [((5 - i) * a0 + i * a1) / 5 for i in range(1, 5)] + [0, 255]
    out = np.zeros((4, 4), dtype=np.float64)
    for i in range(16):
        out[i // 4, i % 4] = table[(bits >> (3 * i)) & 7]
    return out


def decode(fmt, data, width, height):
    bw, bh = (width + 3) // 4, (height + 3) // 4
    size = 8 if fmt == DXT1 else 16
    image = np.zeros((bh * 4, bw * 4, 4), dtype=np.float64)
    for by in range(bh):
        for bx in range(bw):
            block = data[(by * bw + bx) * size:(by * bw + bx + 1) * size]
            if fmt == DXT1:
                pixels = colour_block(block, False)
            else:
                pixels = colour_block(block[8:], True)
                pixels[:, :, 3] = alpha_block(block[:8])
            image[by * 4:by * 4 + 4, bx * 4:bx * 4 + 4] = pixels
    return np.clip(np.rint(image[:height, :width]), 0, 255).astype(np.uint8)


# --- cases ----------------------------------------------------------------

def level_bytes(fmt, width, height):
    if fmt is None:
        return width * height * 4
    return ((width + 3) // 4) * ((height + 3) // 4) * (8 if fmt == DXT1 else 16)


def build(rng, fmt, width, height, levels, faces, uploaded_levels, **head):
    """File bytes and the expected pixels of the uploaded levels."""
    low, high = (RGBA_LOW, RGBA_HIGH) if fmt is None else (fmt, 0)
    data = bytearray(header(width, height, levels, faces, low, high, **head))
    expected = bytearray()
    for level in range(levels):
        w, h = extent(width, level), extent(height, level)
        for _ in range(faces):
            raw = rng.integers(0, 256, level_bytes(fmt, w, h), dtype=np.uint8).tobytes()
            data += raw
            if level < uploaded_levels:
                expected += raw if fmt is None else decode(fmt, raw, w, h).tobytes()
    return bytes(data), bytes(expected)


def solid_cube(size, colours):
    data = bytearray(header(size, size, 1, 6))
    for colour in colours:
        rgba = bytes.fromhex(colour) + b"\xff"
        data += np.tile(np.frombuffer(rgba, dtype=np.uint8), size * size).tobytes()
    return bytes(data)


def main():
    if len(sys.argv) == 10 and sys.argv[1] == "cube":
        Path(sys.argv[2]).write_bytes(solid_cube(int(sys.argv[3]), sys.argv[4:]))
        return
    if len(sys.argv) != 3 or sys.argv[1] != "write":
        sys.exit(__doc__)
    out = Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    accepted = {
        # name: (format, width, height, levels in file, faces, levels uploaded, header extras)
        "rgba_mips": (None, 8, 4, 4, 1, 4, dict(flags=2, metadata=b"meta-data..!")),
        "rgba_odd": (None, 5, 3, 2, 1, 2, {}),
        "dxt1_mips": (DXT1, 8, 8, 4, 1, 4, {}),
        "dxt5_mips": (DXT5, 8, 8, 4, 1, 4, dict(colour_space=1)),
        "dxt1_partial_chain": (DXT1, 16, 8, 2, 1, 2, {}),
        "cube": (None, 4, 4, 2, 6, 2, {}),
        "dxt5_cube": (DXT5, 8, 8, 1, 6, 1, {}),
        "width1": (None, 1, 4, 3, 1, 1, {}),
    }
    for name, (fmt, w, h, levels, faces, uploaded, extra) in accepted.items():
        data, expected = build(rng, fmt, w, h, levels, faces, uploaded, **extra)
        (out / f"{name}.pvr").write_bytes(data)
        (out / f"{name}.rgba").write_bytes(expected)

    good, _ = build(rng, DXT5, 8, 8, 4, 1, 4)
    (out / "truncated.pvr").write_bytes(good[:-10])
    (out / "header_only.pvr").write_bytes(good[:52])
    (out / "short_header.pvr").write_bytes(good[:30])
    (out / "wrong_version.pvr").write_bytes(build(rng, None, 4, 4, 1, 1, 1, version=0x02525650)[0])
    (out / "depth2.pvr").write_bytes(build(rng, None, 4, 4, 1, 1, 1, depth=2)[0])
    (out / "bad_format.pvr").write_bytes(build(rng, DXT1, 4, 4, 1, 1, 1)[0][:8] + struct.pack("<I", 3)
                                         + build(rng, DXT1, 4, 4, 1, 1, 1)[0][12:])
    (out / "too_many_levels.pvr").write_bytes(build(rng, None, 4, 4, 5, 1, 5)[0])
    huge = bytearray(build(rng, None, 4, 4, 1, 1, 1)[0])
    struct.pack_into("<I", huge, 48, 0xFFFFFFF0)  # metadata beyond the file
    (out / "huge_metadata.pvr").write_bytes(bytes(huge))


if __name__ == "__main__":
    main()
