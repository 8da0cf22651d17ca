#!/usr/bin/python3
"""Writes the PNG files the splash-screen tests decode (python3-pil, numpy).

  splash_fixtures.py FOLDER
writes rgba.png (3 x 2, 8-bit RGBA), rgb.png (3 x 2, 8-bit RGB), rgba16.png
(16-bit RGBA), palette.png, grey.png and truncated.png (rgba.png cut short),
and prints for rgba.png and rgb.png the pixels as stored by the splash screen
(premultiplied B, G, R, A for RGBA; B, G, R for RGB), one line per file.
"""
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

RGBA = np.array([[[200, 100, 50, 128], [255, 255, 255, 255], [10, 20, 30, 0]],
                 [[0, 0, 0, 255], [255, 0, 128, 64], [90, 180, 45, 200]]], dtype=np.uint8)


def write_rgba16(path, rgba8):
    """A 16-bit RGBA PNG (PIL writes 8-bit RGBA only): chunks built with zlib."""
    height, width, _ = rgba8.shape
    samples = (rgba8.astype(">u2") * 257).reshape(height, width * 4)
    raw = b"".join(b"\x00" + row.tobytes() for row in samples)

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    header = struct.pack(">IIBBBBB", width, height, 16, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1]
    Image.fromarray(RGBA, "RGBA").save(os.path.join(folder, "rgba.png"))
    Image.fromarray(RGBA[:, :, :3], "RGB").save(os.path.join(folder, "rgb.png"))
    write_rgba16(os.path.join(folder, "rgba16.png"), RGBA)
    Image.fromarray(RGBA[:, :, :3], "RGB").convert("P", palette=Image.ADAPTIVE).save(os.path.join(folder, "palette.png"))
    Image.fromarray(RGBA[:, :, 0], "L").save(os.path.join(folder, "grey.png"))
    with open(os.path.join(folder, "rgba.png"), "rb") as source:
        data = source.read()
    with open(os.path.join(folder, "truncated.png"), "wb") as out:
        out.write(data[: len(data) - 20])

    alpha = RGBA[:, :, 3].astype(np.uint32)
    premultiplied = np.stack([RGBA[:, :, 2] * alpha // 255, RGBA[:, :, 1] * alpha // 255,
                              RGBA[:, :, 0] * alpha // 255, alpha], axis=-1).astype(np.uint8)
    print(" ".join(str(v) for v in premultiplied.reshape(-1)))
    print(" ".join(str(v) for v in RGBA[:, :, [2, 1, 0]].reshape(-1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
