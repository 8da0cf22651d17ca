"""Finds the text rows of a controller readout picture (PNG, read with PIL).

  readout_rows.py PICTURE

Prints JSON: for each ink colour ("green" titles, "white" text, "yellow" the
numbers of the mark-up colour a0a010, "red" warnings) the bands of picture rows
(top row 0) holding pixels of that colour, rows at most two apart merged (a
descender may stand apart from its line), each as
[first, last, leftmost column, rightmost column].
"""
import json
import sys

import numpy as np
from PIL import Image


def bands(mask):
    rows = np.flatnonzero(mask.any(axis=1))
    out = []
    for r in rows:
        if out and r <= out[-1][1] + 3:
            out[-1][1] = int(r)
        else:
            out.append([int(r), int(r)])
    for band in out:
        cols = np.flatnonzero(mask[band[0]:band[1] + 1].any(axis=0))
        band += [int(cols[0]), int(cols[-1])]
    return out


def main(path):
    rgb = np.asarray(Image.open(path).convert("RGB")).astype(int)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    inks = {
        "green": (g > 120) & (r < 0.5 * g) & (b < 0.5 * g),
        "white": (r > 150) & (g > 150) & (b > 150),
        "yellow": (r > 80) & (g > 80) & (np.abs(r - g) < 0.25 * r) & (b < 0.35 * r),
        "red": (r > 120) & (g < 0.4 * r) & (b < 0.4 * r),
    }
    print(json.dumps({name: bands(mask) for name, mask in inks.items()}))


if __name__ == "__main__":
    main(sys.argv[1])
