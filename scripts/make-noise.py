#!/usr/bin/python3
"""Writes data/Textures/noise.pvr: 64 x 64 RGBA8 uniform noise (fixed seed, PVR
version 3) that the volume shaders use to jitter ray starts."""
import struct
import sys
from pathlib import Path

import numpy as np


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    pixels = np.random.default_rng(20240611).integers(0, 256, (64, 64, 4), dtype=np.uint8)
    header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, 64, 64, 1, 1, 1, 1, 0)
    (folder / "noise.pvr").write_bytes(header + pixels.tobytes())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
