#!/usr/bin/python3
"""Writes data/Textures/LaserPointer.pvr: the 32 x 32 RGBA8 pointer sprite
drawn on menu surfaces where a controller ray hits them: a white disc with a
soft edge and a dark rim, transparent outside (PVR version 3)."""
import struct
import sys
from pathlib import Path

import numpy as np

SIZE = 32


def sprite():
    centre = (SIZE - 1) / 2.0
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    r = np.hypot(x - centre, y - centre) / (SIZE / 2.0)
    alpha = np.clip((1.0 - r) * 6.0, 0.0, 1.0)
    grey = np.where(r < 0.7, 1.0, 0.25)
    pixels = np.zeros((SIZE, SIZE, 4), dtype=np.uint8)
    pixels[..., 0:3] = (grey * 255).astype(np.uint8)[..., None]
    pixels[..., 3] = (alpha * 255).astype(np.uint8)
    return pixels


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, SIZE, SIZE, 1, 1, 1, 1, 0)
    (folder / "LaserPointer.pvr").write_bytes(header + sprite().tobytes())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
