#!/usr/bin/python3
"""Writes the built-in colour maps data/Textures/ColorMap_1.pvr .. ColorMap_16.pvr
(256 x 1 RGBA8, PVR version 3) from the control points below."""
import struct
import sys
from pathlib import Path

import numpy as np

# name: list of (position, (r, g, b)) control points, colours 0..255
MAPS = [
    ("grey", [(0, (0, 0, 0)), (1, (255, 255, 255))]),
    ("hot", [(0, (0, 0, 0)), (0.375, (255, 0, 0)), (0.75, (255, 255, 0)), (1, (255, 255, 255))]),
    ("cool", [(0, (0, 255, 255)), (1, (255, 0, 255))]),
    ("jet", [(0, (0, 0, 128)), (0.125, (0, 0, 255)), (0.375, (0, 255, 255)), (0.625, (255, 255, 0)),
             (0.875, (255, 0, 0)), (1, (128, 0, 0))]),
    ("viridis", [(0, (68, 1, 84)), (0.25, (59, 82, 139)), (0.5, (33, 145, 140)), (0.75, (94, 201, 98)),
                 (1, (253, 231, 37))]),
    ("magma", [(0, (0, 0, 4)), (0.25, (81, 18, 124)), (0.5, (183, 55, 121)), (0.75, (252, 137, 97)),
               (1, (252, 253, 191))]),
    ("red", [(0, (0, 0, 0)), (1, (255, 0, 0))]),
    ("green", [(0, (0, 0, 0)), (1, (0, 255, 0))]),
    ("blue", [(0, (0, 0, 0)), (1, (0, 0, 255))]),
    ("cyan", [(0, (0, 0, 0)), (1, (0, 255, 255))]),
    ("magenta", [(0, (0, 0, 0)), (1, (255, 0, 255))]),
    ("yellow", [(0, (0, 0, 0)), (1, (255, 255, 0))]),
    ("fire", [(0, (0, 0, 0)), (0.33, (160, 0, 0)), (0.66, (255, 140, 0)), (1, (255, 255, 200))]),
    ("ice", [(0, (0, 0, 0)), (0.33, (0, 40, 120)), (0.66, (40, 160, 255)), (1, (220, 255, 255))]),
    ("rainbow", [(0, (128, 0, 255)), (0.2, (0, 0, 255)), (0.4, (0, 255, 0)), (0.6, (255, 255, 0)),
                 (0.8, (255, 128, 0)), (1, (255, 0, 0))]),
    ("inverted grey", [(0, (255, 255, 255)), (1, (0, 0, 0))]),
]


def ramp(points):
    t = np.linspace(0, 1, 256)
    pos = [p for p, _ in points]
    rgb = np.stack([np.interp(t, pos, [c[k] for _, c in points]) for k in range(3)], axis=-1)
    return np.concatenate([np.rint(rgb), np.full((256, 1), 255)], axis=-1).astype(np.uint8)


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for i, (_, points) in enumerate(MAPS, start=1):
        header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, 1, 256, 1, 1, 1, 1, 0)
        (folder / f"ColorMap_{i}.pvr").write_bytes(header + ramp(points).tobytes())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
