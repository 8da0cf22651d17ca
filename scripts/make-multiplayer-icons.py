#!/usr/bin/python3
"""Writes the multiplayer tool's radial icons into data/Textures, 64 x 64
RGBA8 each (PVR version 3), in the style of make-icons.py:

  confetti.pvr   a cone shooting coloured flakes (party mode)
  micOff.pvr     a microphone, struck through (mute)
  micOn.pvr      a microphone (unmute)

"next_icon.pvr" and "previous_icon.pvr", the tool's slide arrows, come from
make-icons.py.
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
RED = (0.85, 0.1, 0.1)


def confetti():
    # A cone from the lower left corner opening up and right.
    along = (X + Y + 1.3) / np.sqrt(2.0)
    across = np.abs(X - Y) / np.sqrt(2.0)
    cone = np.maximum(across - 0.22 * along, np.maximum(-along, along - 0.85))
    layers = [(cover(cone), (0.95, 0.75, 0.3))]
    flakes = [(0.35, 0.75, (0.95, 0.3, 0.4)), (0.7, 0.45, (0.3, 0.8, 0.95)), (0.05, 0.35, (0.5, 0.9, 0.3)),
              (0.65, 0.05, (0.95, 0.85, 0.2)), (0.8, 0.8, (0.75, 0.4, 0.95)), (0.3, 0.2, (1.0, 1.0, 1.0))]
    for x, y, colour in flakes:
        layers.append((cover(np.hypot(X - x, Y - y) - 0.08), colour))
    return rgba(layers)


def microphone(struck):
    head = np.maximum(np.abs(X) - 0.22, np.abs(Y - 0.3) - 0.3) - 0.12
    cradle = np.where(Y < 0.15, np.abs(np.hypot(X, Y - 0.15) - 0.45) - 0.05, 1.0)
    stand = np.minimum(segment(0.0, -0.3, 0.0, -0.65) - 0.05, segment(-0.3, -0.7, 0.3, -0.7) - 0.05)
    layers = [(cover(np.minimum(head, np.minimum(cradle, stand))), WHITE)]
    if struck:
        layers.append((cover(segment(-0.75, -0.75, 0.75, 0.75) - 0.07), RED))
    return rgba(layers)


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    write(folder, "confetti.pvr", confetti())
    write(folder, "micOff.pvr", microphone(True))
    write(folder, "micOn.pvr", microphone(False))


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
