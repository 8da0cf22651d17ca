#!/usr/bin/python3
"""Writes the transformation tool's radial icons into data/Textures, 64 x 64
RGBA8 each (PVR version 3), in the style of make-icons.py:

  Transformation_LaserPointer.pvr      a short beam leaving a dot
  Transformation_SurfaceOnly_ON.pvr    a ring (a surface) over a faint box
  Transformation_SurfaceOnly_OFF.pvr   the same, crossed out
  RotateData.pvr                       a circular arrow

"Transformation_ResetMesh.pvr" comes from make-icons.py.
"""
import importlib.util
import sys
from pathlib import Path

import numpy as np

_spec = importlib.util.spec_from_file_location("make_icons", Path(__file__).resolve().parent / "make-icons.py")
_icons = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_icons)
X, Y = _icons.X, _icons.Y
cover, segment, rgba, write = _icons.cover, _icons.segment, _icons.rgba, _icons.write

WHITE = (1, 1, 1)
GREY = (0.55, 0.55, 0.55)
RED = (0.85, 0.1, 0.1)


def laser():
    dot = np.hypot(X + 0.5, Y + 0.5) - 0.15
    beam = segment(-0.5, -0.5, 0.75, 0.75) - 0.05
    return rgba([(cover(np.minimum(dot, beam)), WHITE)])


def surface(on):
    box = np.abs(np.maximum(np.abs(X), np.abs(Y)) - 0.7) - 0.02
    ring = np.abs(np.hypot(X, Y) - 0.4) - 0.07
    layers = [(cover(box), GREY), (cover(ring), WHITE)]
    if not on:
        layers.append((cover(segment(-0.8, -0.8, 0.8, 0.8) - 0.06), RED))
    return rgba(layers)


def rotate():
    angle = np.arctan2(Y, X)
    arc = np.where(angle > -2.2, np.abs(np.hypot(X, Y) - 0.55) - 0.06, 1.0)
    tip = (0.55 * np.cos(-2.2), 0.55 * np.sin(-2.2))
    head = np.minimum(segment(tip[0], tip[1], tip[0] - 0.3, tip[1] + 0.05) - 0.06,
                      segment(tip[0], tip[1], tip[0] + 0.05, tip[1] + 0.3) - 0.06)
    return rgba([(cover(np.minimum(arc, head)), WHITE)])


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    write(folder, "Transformation_LaserPointer.pvr", laser())
    write(folder, "Transformation_SurfaceOnly_ON.pvr", surface(True))
    write(folder, "Transformation_SurfaceOnly_OFF.pvr", surface(False))
    write(folder, "RotateData.pvr", rotate())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
