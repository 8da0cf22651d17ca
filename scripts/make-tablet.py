#!/usr/bin/python3
"""Writes data/models/Tablet/Tablet.bdae: the hand-held tablet. A body of
0.46 x 0.03 x 0.32 m from the origin along +x, +y and +z ("TabletBody") and
its screen ("Screen"), a textured quad on the body's -y face inset 0.0225 m
along x and 0.01 m along z (0.415 x 0.30 m), texture row 0 at the bottom as
GL framebuffers store pictures. The tablet shows its panel on the screen.

The format writer is the one the tests use (tests/oracles/bdae.py)."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

PLAIN = {2: (1, [1, 1, 1, 1, 0], "")}
SCREEN = {1: (2, [1, 1, 1, 1, 0], "noise.pvr"), 2: (2, [1, 1, 1, 1, 0], "noise.pvr")}




def model():
    body_p, body_i = bdae.box(0, 0, 0, 0.46, 0.03, 0.32)
    x0, x1, z0, z1, y = 0.0225, 0.0225 + 0.415, 0.01, 0.01 + 0.30, -0.0005
    screen_p = [(x0, y, z0), (x1, y, z0), (x1, y, z1), (x0, y, z1)]
    geometries = [("body", [bdae.part(body_p, body_i, "paint")]),
                  ("screen", [bdae.part(screen_p, [0, 1, 2, 0, 2, 3], "paint",
                                        uvs=[(0, 0), (1, 0), (1, 1), (0, 1)])])]
    materials = [("BodyPaint", bdae.material_body(PLAIN)), ("ScreenPaint", bdae.material_body(SCREEN))]
    bindings = [("body-paint", "BodyPaint"), ("screen-paint", "ScreenPaint")]
    nodes = [f'<node name="TabletBody"><instance_geometry url="#body">{bdae.bind("paint", "body-paint")}'
             "</instance_geometry></node>",
             f'<node name="Screen"><instance_geometry url="#screen">{bdae.bind("paint", "screen-paint")}'
             "</instance_geometry></node>"]
    document = bdae.scene_document("tablet", nodes)
    return bdae.model([], materials, bindings, geometries, document)


def main():
    bdae.save(ROOT / "data" / "models" / "Tablet" / "Tablet.bdae", model())
    return 0


if __name__ == "__main__":
    sys.exit(main())
