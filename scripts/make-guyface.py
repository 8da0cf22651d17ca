#!/usr/bin/python3
"""Writes data/Textures/vxGuyFace.pvr: the face plate of avatar heads, 64 x 64
RGBA8 (PVR version 3). A dark, slightly translucent panel with rounded
corners and a light rim, symmetric in both axes so it reads the same however
the plane's corners map it; the avatar's colour tints it, and the eyes and
mouth are drawn over it as tubes."""
import struct
import sys
from pathlib import Path

import numpy as np

SIZE = 64


def face():
    c = (np.arange(SIZE) + 0.5) / SIZE * 2.0 - 1.0  # -1..1 across the texture
    x, y = np.meshgrid(c, c)
    # Distance outside a rounded square (corner radius 0.3), negative inside.
    q = np.maximum(np.abs(np.stack([x, y])) - (1.0 - 0.3), 0.0)
    edge = np.hypot(q[0], q[1]) - 0.3
    inside = np.clip(-edge / 0.04, 0.0, 1.0)  # anti-aliased outline
    rim = np.clip(1.0 - np.abs(edge + 0.06) / 0.05, 0.0, 1.0)
    shade = 0.25 + 0.1 * (1.0 - np.hypot(x, y) / np.sqrt(2.0))
    grey = np.clip(shade + 0.65 * rim, 0.0, 1.0)
    rgba = np.empty((SIZE, SIZE, 4), np.uint8)
    rgba[..., 0] = np.round(grey * 255)
    rgba[..., 1] = np.round(grey * 255)
    rgba[..., 2] = np.round(np.clip(grey * 1.08, 0.0, 1.0) * 255)
    rgba[..., 3] = np.round(inside * (0.8 + 0.2 * rim) * 255)
    return rgba


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, SIZE, SIZE, 1, 1, 1, 1, 0)
    (folder / "vxGuyFace.pvr").write_bytes(header + face().tobytes())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
