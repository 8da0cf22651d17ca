#!/usr/bin/python3
"""A model of the GUI widget layout and of how a widget tree is drawn.

usage: guilayout.py layout <cases.json> <out.txt>
       guilayout.py picture <scene.json> <actual.png> <expected.png>

layout: every case is {"screen": [halfHeight, aspect, widthPx, heightPx,
ppx, ppy], "constraints": [[kind, unit, value], ...]} for a root widget;
out.txt gets, per case, a line "left top right bottom" of the widget's
rectangle, computed in double precision by the four passes (edges, sizes,
fixed aspect, centring) from the root rectangle of the screen.

picture: the scene is {"width", "height", "halfHeight", "aspect",
"widgets": [{"parent": index or -1, "rect": [l, t, r, b], "clip": [l, t,
r, b], "visible": bool, "colour": [r, g, b]}, ...]} in drawing order
(parents before children). A widget is painted when it and all its
ancestors are visible and none of them lies wholly outside its own clip
rectangle. Pixels whose centre
lies inside a painted rectangle take its colour (the last one wins); the
screen spans -h*a..h*a by -h..h, y up. The expected picture is written, and
the actual PNG (top row first) must equal it within 2 levels.
"""
import json
import sys

import numpy as np
from PIL import Image

LEFT, RIGHT, WIDTH, TOP, BOTTOM, HEIGHT, ASPECT, CLEFT, CRIGHT, CBOTTOM, CTOP = range(1, 12)
ABS, REL, PT = 0, 1, 2


def layout(screen, constraints):
    h, a, wpx, hpx, ppx, ppy = screen
    L, T, R, B = -h * a, h, h * a, -h
    upx, upy = 2 * a * h / wpx, 2 * h / hpx

    def cx(unit, v):
        return {ABS: v, REL: (R - L) * v / 100.0, PT: v / ppx * upx}[unit]

    def cy(unit, v):
        return {ABS: v, REL: (T - B) * v / 100.0, PT: v / ppy * upy}[unit]

    left = right = top = bottom = 0.0
    has = {"l": False, "r": False, "t": False, "b": False}
    for kind, unit, v in constraints:
        if kind == LEFT:
            left, has["l"] = L + cx(unit, v), True
        elif kind == RIGHT:
            right, has["r"] = R - cx(unit, v), True
        elif kind == TOP:
            top, has["t"] = T - cy(unit, v), True
        elif kind == BOTTOM:
            bottom, has["b"] = B + cy(unit, v), True
    for kind, unit, v in constraints:
        if kind == WIDTH:
            if has["l"] and not has["r"]:
                right = left + cx(unit, v)
            elif has["r"] and not has["l"]:
                left = right - cx(unit, v)
            elif not has["l"] and not has["r"]:
                left, right = L, L + cx(unit, v)
            has["l"] = has["r"] = True
        elif kind == HEIGHT:
            if has["t"] and not has["b"]:
                bottom = top - cy(unit, v)
            elif has["b"] and not has["t"]:
                top = bottom + cy(unit, v)
            elif not has["t"] and not has["b"]:
                top, bottom = T, T - cy(unit, v)
            has["t"] = has["b"] = True
    for kind, unit, v in constraints:
        if kind != ASPECT:
            continue
        if has["t"] and not has["b"]:
            bottom = top - (right - left) / v
        elif has["b"] and not has["t"]:
            top = bottom + (right - left) / v
        elif has["l"] and not has["r"]:
            right = left + (top - bottom) * v
        elif has["r"] and not has["l"]:
            left = right - (top - bottom) * v
        elif not has["l"] and not has["r"]:
            left, right = 0.0, (top - bottom) * v
    for kind, unit, v in constraints:
        w, e = right - left, top - bottom
        if kind == CLEFT:
            left = L + cx(unit, v) - w / 2
            right = left + w
        elif kind == CRIGHT:
            right = R - cx(unit, v) + w / 2
            left = right - w
        elif kind == CBOTTOM:
            bottom = B + cy(unit, v) - e / 2
            top = bottom + e
        elif kind == CTOP:
            top = T - cy(unit, v) + e / 2
            bottom = top - e
    return [left, top, right, bottom]


def pixel_centres(scene):
    """GUI coordinates of the pixel centres: X and Y, top row first."""
    width, height = scene["width"], scene["height"]
    h, a = scene["halfHeight"], scene["aspect"]
    xs = -h * a + (np.arange(width) + 0.5) * (2 * h * a / width)
    ys = h - (np.arange(height) + 0.5) * (2 * h / height)
    return np.meshgrid(xs, ys)


def compare(expected, actual_path, expected_path):
    """Writes the expected picture (uint8 RGB, top row first); 0 when the
    actual PNG equals it within 2 levels, else 1 with the first difference."""
    Image.fromarray(expected).save(expected_path)
    actual = np.asarray(Image.open(actual_path).convert("RGB")).astype(int)
    if actual.shape != expected.shape:
        print("size differs: %s against %s" % (actual.shape, expected.shape))
        return 1
    wrong = np.argwhere(np.abs(actual - expected.astype(int)).max(axis=2) > 2)
    if len(wrong):
        row, col = wrong[0]
        print("%d pixels differ; first at column %d row %d: %s, expected %s"
              % (len(wrong), col, row, actual[row, col], expected[row, col]))
        return 1
    return 0


def picture(scene, actual_path, expected_path):
    width, height = scene["width"], scene["height"]
    X, Y = pixel_centres(scene)
    expected = np.zeros((height, width, 3), dtype=np.uint8)
    shown = []
    for widget in scene["widgets"]:
        l, t, r, b = widget["rect"]
        cl, ct, cr, cb = widget["clip"]
        overlaps = (abs((cl + cr) / 2 - (l + r) / 2) <= (cr - cl) / 2 + (r - l) / 2 and
                    abs((ct + cb) / 2 - (t + b) / 2) <= (ct - cb) / 2 + (t - b) / 2)
        parent_shown = widget["parent"] < 0 or shown[widget["parent"]]
        shown.append(widget["visible"] and overlaps and parent_shown)
        if not shown[-1]:
            continue
        inside = (X > l) & (X < r) & (Y > b) & (Y < t)
        expected[inside] = np.array(widget["colour"], dtype=float) * 255 + 0.5
    return compare(expected, actual_path, expected_path)


def main(argv):
    if argv[0] == "layout":
        with open(argv[1]) as f:
            cases = json.load(f)
        with open(argv[2], "w") as f:
            for case in cases:
                f.write(" ".join(repr(v) for v in layout(case["screen"], case["constraints"])) + "\n")
        return 0
    if argv[0] == "picture":
        with open(argv[1]) as f:
            scene = json.load(f)
        return picture(scene, argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
