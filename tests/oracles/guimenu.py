#!/usr/bin/python3
"""The picture of a menu layout: solid quads and label text.

usage: guimenu.py FONT SCENE.json ACTUAL.png EXPECTED.png

SCENE: {"width", "height", "halfHeight", "aspect", "layout": the layout
file, "colors": the colour-variable file, "fontSize": pixels of the labels'
style, "widgets": [{"name", "rect": [l, t, r, b]}, ...] in drawing order,
"labels": [{"name", "anchor": [x, y]}, ...]}. The rectangles and anchors
are the widget tree's layout (checked by guilayout.py); everything else is
read here from the two XML files with ElementTree:

- A widget's colour is its proxy "color": "$name" is looked up among the
  "color" elements of the colour file (the root's first child whatever its
  name); four comma-separated integers, the low 8 bits of each over 255;
  red, green and blue linearised (power 2.2) as the render proxies store
  them. Pixels whose centre lies inside the rectangle take it (last wins).
- A label's text is drawn with FreeType at 72 DPI (text.py's layout) at
  its anchor with the alignment of "align0"/"align1" (18 when align0 is
  missing or unknown), white, premultiplied "over" the quads.

The expected picture is written; ACTUAL (top row first) must equal it
within 2 levels in red, green and blue.
"""
import json
import sys
import xml.etree.ElementTree as ET

import numpy as np

import guilayout
import text

FLAGS = {"TOP": 1, "BOTTOM": 2, "VCENTER": 4, "LEFT": 8, "RIGHT": 16, "HCENTER": 32}


def colour_variables(path):
    root = ET.parse(path).getroot()
    children = list(root)
    entries = children[:1] + [c for c in children[1:] if c.tag == "color"]
    return {c.get("name"): c.get("value") for c in entries}


def widget_elements(layout):
    body = ET.parse(layout).getroot().find("body")
    found = {}

    def walk(element):
        found[element.get("name", "")] = element
        for child in element.findall("element"):
            walk(child)

    walk(body)
    return found


def proxy_colour(element, variables):
    proxy = element.find("proxy")
    value = proxy.get("color", "") if proxy is not None else ""
    if value.startswith("$"):
        value = variables.get(value[1:], value[1:])
    parts = value.split(",")
    if len(parts) != 4:
        return None
    c = [(int(p.strip()) & 0xFF) / 255.0 for p in parts]
    return [c[0] ** 2.2, c[1] ** 2.2, c[2] ** 2.2]


def alignment(element):
    flags = FLAGS.get(element.get("align0", ""), 0) or 18
    return flags + FLAGS.get(element.get("align1", ""), 0)


def main(font, scene_path, actual_path, expected_path):
    with open(scene_path) as f:
        scene = json.load(f)
    width, height = scene["width"], scene["height"]
    variables = colour_variables(scene["colors"])
    elements = widget_elements(scene["layout"])
    X, Y = guilayout.pixel_centres(scene)
    canvas = np.zeros((height, width, 3), np.float64)
    for widget in scene["widgets"]:
        colour = proxy_colour(elements[widget["name"]], variables)
        if colour is None:
            continue
        l, t, r, b = widget["rect"]
        canvas[(X > l) & (X < r) & (Y > b) & (Y < t)] = np.round(np.array(colour) * 255) / 255

    face = text.face_at(font, scene["fontSize"], 72)
    for label in scene["labels"]:
        element = elements[label["name"]]
        x0, y0 = label["anchor"]
        for x, y, bitmap in text.layout(face, element.get("text", ""), x0, y0, alignment(element)):
            rows, cols = bitmap.shape
            for row in range(rows):
                for col in range(cols):
                    px, py = x + col, y + row
                    if not (0 <= px < width and 0 <= py < height) or bitmap[row, col] == 0:
                        continue
                    cov = bitmap[row, col] / 255.0
                    canvas[py, px] = np.round((cov + canvas[py, px] * (1 - cov)) * 255) / 255

    expected = np.round(canvas * 255).astype(np.uint8)
    return guilayout.compare(expected, actual_path, expected_path)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
