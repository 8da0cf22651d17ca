#!/usr/bin/python3
"""Writes the cut-plane tool's textures into data/Textures, 64 x 64 RGBA8
each (PVR version 3), in the style of make-icons.py:

  Cutplane_LockCut.pvr                 a plane with an arrow (next cut slot)
  Cutplane_SlabON.pvr, Cutplane_SlabOFF.pvr
                                       two parallel planes; crossed out for OFF
  Cutplane_PatchON.pvr, Cutplane_PatchOFF.pvr
                                       a small grey-scale square; crossed out for OFF
  CutplaneBlades.pvr                   the translucent blade drawn at the controller

"Cutplane_ResetCut.pvr" comes from make-icons.py (the ray caster shows it too).
"""
import importlib.util
import sys
from pathlib import Path

import numpy as np

# The drawing helpers and the file writer of the other icons.
_spec = importlib.util.spec_from_file_location("make_icons", Path(__file__).resolve().parent / "make-icons.py")
_icons = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_icons)
SIZE, X, Y = _icons.SIZE, _icons.X, _icons.Y
cover, segment, rgba, write = _icons.cover, _icons.segment, _icons.rgba, _icons.write


WHITE = (1, 1, 1)
RED = (0.85, 0.1, 0.1)


def plane(dy):
    # A parallelogram seen from above, as a thick outline.
    pts = [(-0.7, -0.25 + dy), (0.3, -0.25 + dy), (0.7, 0.15 + dy), (-0.3, 0.15 + dy)]
    return np.minimum.reduce([segment(*pts[i], *pts[(i + 1) % 4]) for i in range(4)]) - 0.03


def cross_out():
    return segment(-0.8, -0.8, 0.8, 0.8) - 0.06


def lock_cut():
    arrow = np.minimum.reduce([segment(0, 0.2, 0, 0.85), segment(0, 0.85, -0.2, 0.6), segment(0, 0.85, 0.2, 0.6)]) - 0.04
    return rgba([(cover(np.minimum(plane(-0.3), arrow)), WHITE)])


def slab(on):
    layers = [(cover(np.minimum(plane(0.3), plane(-0.3))), WHITE)]
    if not on:
        layers.append((cover(cross_out()), RED))
    return rgba(layers)


def patch(on):
    inside = np.maximum(np.abs(X), np.abs(Y)) - 0.55
    shade = np.clip((X + 0.55) / 1.1, 0.0, 1.0)
    out = np.zeros((SIZE, SIZE, 4))
    a = cover(inside)
    out[..., :3] = shade[..., None]
    out[..., 3] = a
    layers_out = np.round(out * 255).astype(np.uint8)
    frame = rgba([(cover(np.abs(inside) - 0.03), WHITE)] + ([] if on else [(cover(cross_out()), RED)]))
    alpha = frame[..., 3:4] / 255.0
    mixed = layers_out.astype(float) * (1 - alpha) + frame.astype(float) * alpha
    mixed[..., 3] = np.maximum(layers_out[..., 3], frame[..., 3])
    return np.round(mixed).astype(np.uint8)


def blade():
    out = np.zeros((SIZE, SIZE, 4), np.uint8)
    out[..., :3] = 200
    out[..., 3] = 110
    return out


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    write(folder, "Cutplane_LockCut.pvr", lock_cut())
    write(folder, "Cutplane_SlabON.pvr", slab(True))
    write(folder, "Cutplane_SlabOFF.pvr", slab(False))
    write(folder, "Cutplane_PatchON.pvr", patch(True))
    write(folder, "Cutplane_PatchOFF.pvr", patch(False))
    write(folder, "CutplaneBlades.pvr", blade())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
