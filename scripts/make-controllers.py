#!/usr/bin/python3
"""Writes the hand-controller models the tools show, one per device family
and hand, into data/models/Controllers/, and the indicator model the tools
may attach to them.

Every controller (pointing along -z, top towards +y, metres) has:
  "body"              the handle
  "body_highlight"    a shell round the handle (hidden; drawn as the highlight)
  "trackpad"          the touchpad or thumbstick base, with "arrow" over it
  "track_pip_group1"  the touch pip on the touchpad (hidden until touched)
  "display"           the readout screen behind the touchpad
  "trigger", "grip", "menu_button" and, but for the wand, "thumbstick":
                      the moving parts, each posed at its pivot
  "Plane001"          the cut plane in front of the tip ("cutplane_group1"
                      on the Reverb controllers)

The format writer is the one the tests use (tests/oracles/bdae.py)."""
import math
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

FOLDER = ROOT / "data" / "models" / "Controllers"

# family: (file stem, body colour, has thumbstick, plane node name)
FAMILIES = {
    "Vive": ("ViveController", (0.25, 0.25, 0.27), False, "Plane001"),
    "Oculus": ("OculusTouch", (0.12, 0.12, 0.13), True, "Plane001"),
    "WindowsMR": ("WindowsMRController", (0.78, 0.78, 0.8), True, "Plane001"),
    "Reverb": ("ReverbController", (0.15, 0.17, 0.22), True, "cutplane_group1"),
}


def colour(rgb, alpha=1.0):
    return {2: (1, [rgb[0], rgb[1], rgb[2], alpha, 0], "")}


def normals_of(points):
    """Per-corner normals of a box centred on its corners' mean, as bytes."""
    cx = sum(p[0] for p in points) / len(points)
    cy = sum(p[1] for p in points) / len(points)
    cz = sum(p[2] for p in points) / len(points)
    out = []
    for x, y, z in points:
        d = (x - cx, y - cy, z - cz)
        n = math.sqrt(sum(v * v for v in d)) or 1.0
        out.append(tuple(int(round(127 * v / n)) for v in d))
    return out


def box_part(symbol, x0, y0, z0, x1, y1, z1):
    p, i = bdae.box(x0, y0, z0, x1, y1, z1)
    return bdae.part(p, i, symbol, normals=normals_of(p))


def quad_part(symbol, x0, z0, x1, z1, y, uvs=None):
    p = [(x0, y, z1), (x1, y, z1), (x1, y, z0), (x0, y, z0)]
    return bdae.part(p, [0, 1, 2, 0, 2, 3], symbol, normals=[(0, 127, 0)] * 4, uvs=uvs)


def node(name, geometry, symbol, target, translate=None, children=""):
    place = f"<translate>{translate[0]} {translate[1]} {translate[2]}</translate>" if translate else ""
    return (f'<node name="{name}">{place}<instance_geometry url="#{geometry}">{bdae.bind(symbol, target)}'
            f"</instance_geometry>{children}</node>")


def controller(body_rgb, thumbstick, plane_name, right):
    side = 1.0 if right else -1.0
    geometries = [
        ("body", [box_part("paint", -0.02, -0.025, -0.06, 0.02, 0.015, 0.10)]),
        ("shell", [box_part("paint", -0.022, -0.027, -0.062, 0.022, 0.017, 0.102)]),
        ("pad", [box_part("paint", -0.015, 0.015, -0.045, 0.015, 0.017, -0.015)]),
        ("pip", [box_part("paint", -0.003, 0.0, -0.003, 0.003, 0.002, 0.003)]),
        ("arrow", [bdae.part([(-0.004, 0.0176, -0.026), (0.004, 0.0176, -0.026), (0.0, 0.0176, -0.034)],
                             [0, 1, 2], "paint", normals=[(0, 127, 0)] * 3)]),
        # Read from behind the controller: u along +x, v from the forward edge
        # (the readout shader turns v over: the text's top lies forward, -z).
        ("screen", [quad_part("paint", -0.015, 0.0, 0.015, 0.03, 0.0155, uvs=[(0, 1), (1, 1), (1, 0), (0, 0)])]),
        ("trigger", [box_part("paint", -0.008, -0.012, -0.015, 0.008, 0.0, 0.0)]),
        ("grip", [box_part("paint", -0.024, -0.015, 0.0, -0.02, 0.005, 0.04),
                  box_part("paint", 0.02, -0.015, 0.0, 0.024, 0.005, 0.04)]),
        ("menu", [box_part("paint", -0.004, 0.0, -0.004, 0.004, 0.003, 0.004)]),
        ("stick", [box_part("paint", -0.004, 0.0, -0.004, 0.004, 0.01, 0.004)]),
        ("plane", [quad_part("paint", -0.05, -0.17, 0.05, -0.07, 0.0)]),
    ]
    materials = [
        ("Body", bdae.material_body(colour(body_rgb))),
        ("Shell", bdae.material_body(colour((1.0, 0.6, 0.02)))),
        ("Pad", bdae.material_body(colour((0.08, 0.08, 0.08)))),
        ("Pip", bdae.material_body(colour((0.9, 0.9, 0.9)))),
        ("Arrow", bdae.material_body(colour((0.6, 0.6, 0.6)))),
        ("Screen", bdae.material_body(colour((0.02, 0.02, 0.03)))),
        ("Button", bdae.material_body(colour((0.35, 0.35, 0.37)))),
        ("Plane", bdae.material_body(colour((0.4, 0.6, 0.9), 0.4))),
    ]
    bindings = [(m.lower() + "-paint", m) for m, _ in materials]
    nodes = [
        node("body", "body", "paint", "body-paint"),
        node("body_highlight", "shell", "paint", "shell-paint"),
        node("trackpad", "pad", "paint", "pad-paint",
             children=node("arrow", "arrow", "paint", "arrow-paint") +
             node("track_pip_group1", "pip", "paint", "pip-paint", translate=(0.0, 0.017, -0.03))),
        node("display", "screen", "paint", "screen-paint"),
        node("trigger", "trigger", "paint", "button-paint", translate=(0.0, -0.025, -0.035)),
        node("grip", "grip", "paint", "button-paint"),
        node("menu_button", "menu", "paint", "button-paint", translate=(0.0, 0.015, 0.01)),
        node(plane_name, "plane", "paint", "plane-paint"),
    ]
    if thumbstick:
        nodes.append(node("thumbstick", "stick", "paint", "button-paint", translate=(0.004 * side, 0.017, -0.03)))
    document = bdae.scene_document("controller", nodes)
    return bdae.model([], materials, bindings, geometries, document)


def indicator():
    geometries = [("marker", [box_part("paint", -0.004, 0.02, -0.004, 0.004, 0.028, 0.004)])]
    materials = [("Marker", bdae.material_body(colour((0.1, 0.8, 0.3))))]
    document = bdae.scene_document("indicator", [node("marker", "marker", "paint", "marker-paint")])
    return bdae.model([], materials, [("marker-paint", "Marker")], geometries, document)


def main():
    for family, (stem, rgb, thumbstick, plane) in FAMILIES.items():
        if family == "Vive":
            bdae.save(FOLDER / family / f"{stem}.bdae", controller(rgb, thumbstick, plane, True))
            continue
        for hand, right in (("Left", False), ("Right", True)):
            bdae.save(FOLDER / family / f"{stem}{hand}.bdae", controller(rgb, thumbstick, plane, right))
    bdae.save(FOLDER / "Indicator.bdae", indicator())
    return 0


if __name__ == "__main__":
    sys.exit(main())
