#!/usr/bin/python3
"""Colour-map files for the palette tests and the ids they must get.

usage: colormaps.py builtin <folder>   writes ColorMap_1.pvr .. ColorMap_16.pvr
       colormaps.py user <folder>      writes user colour maps (PNG) and non-maps

Both print one line per file, "<name> <id>", where the id is the SHA-256 of the
pixels as the file stores them (RGBA8 for the built-in maps; rows packed,
16-bit samples big-endian for PNGs), or "<name> skip" for files that are not
usable colour maps and "<name> ignored" for files that are not looked at.
"""
import hashlib
import struct
import sys
import zlib
from pathlib import Path

import numpy as np
from PIL import Image


def pvr_rgba8(path, pixels):
    height, width = pixels.shape[:2]
    header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, height, width, 1, 1, 1, 1, 0)
    path.write_bytes(header + pixels.astype(np.uint8).tobytes())


def png_16bit_rgb(path, pixels):
    """PIL cannot write 16-bit RGB: a minimal PNG by hand (colour type 2, depth 16)."""
    height, width = pixels.shape[:2]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + pixels[y].astype(">u2").tobytes() for y in range(height))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    path.write_bytes(data)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def builtin(folder):
    folder.mkdir(parents=True, exist_ok=True)
    t = np.linspace(0, 1, 256)
    for i in range(1, 17):
        # Sixteen distinct ramps, 256 x 1 texels.
        rgba = np.stack([255 * t ** (i / 4), 255 * (1 - t) * (i % 3) / 2, 255 * t[::-1] ** (1 + i % 5),
                         np.full_like(t, 255 - i)], axis=-1)[None, :, :].astype(np.uint8)
        pvr_rgba8(folder / f"ColorMap_{i}.pvr", rgba)
        print(f"ColorMap_{i}.pvr {digest(rgba.tobytes())}")


def user(folder):
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)
    ramp = np.stack([np.arange(255), 255 - np.arange(255), np.full(255, 40)], axis=-1).astype(np.uint8)[:, None, :]
    Image.fromarray(ramp, "RGB").save(folder / "ramp.png")
    print(f"ramp.png {digest(ramp.tobytes())}")
    tiny = np.array([[[10, 20, 30], [40, 50, 60]]], dtype=np.uint8)
    Image.fromarray(tiny, "RGB").save(folder / "tiny.PNG")
    print(f"tiny.PNG {digest(tiny.tobytes())}")
    alpha = rng.integers(0, 256, (5, 3, 4), dtype=np.uint8)
    Image.fromarray(alpha, "RGBA").save(folder / "alpha.png")
    print(f"alpha.png {digest(alpha.tobytes())}")
    deep = rng.integers(0, 65536, (3, 2, 3), dtype=np.uint16)
    png_16bit_rgb(folder / "deep.png", deep)
    print(f"deep.png {digest(deep.astype('>u2').tobytes())}")

    Image.fromarray(ramp[:, :, 0], "L").save(folder / "grey.png")
    print("grey.png skip")
    Image.fromarray(ramp, "RGB").convert("P").save(folder / "indexed.png")
    print("indexed.png skip")
    Image.new("RGB", (16385, 1), (1, 2, 3)).save(folder / "huge.png")
    print("huge.png skip")
    whole = (folder / "alpha.png").read_bytes()
    (folder / "broken.png").write_bytes(whole[: len(whole) // 2])
    print("broken.png skip")
    Image.fromarray(tiny, "RGB").save(folder / "notes.png.txt", format="PNG")
    print("notes.png.txt ignored")
    (folder / "sub").mkdir(exist_ok=True)
    Image.fromarray(alpha, "RGBA").save(folder / "sub" / "inner.png")
    print("sub/inner.png ignored")


if __name__ == "__main__":
    {"builtin": builtin, "user": user}[sys.argv[1]](Path(sys.argv[2]))
