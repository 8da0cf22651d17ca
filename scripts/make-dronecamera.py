#!/usr/bin/python3
"""Writes data/models/DroneCamera/CameraModel.bdae: the studio camera that
floats where the presenter placed it. The camera looks along its local +z
(the third column of its model matrix): a 10 x 8 x 10 cm body ("CameraBody")
behind the origin and a 4 x 4 x 4 cm lens ("Lens") in front of it.

The format writer is the one the tests use (tests/oracles/bdae.py)."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

PLAIN = {2: (1, [1, 1, 1, 1, 0], "")}


def model():
    body_p, body_i = bdae.box(-0.05, -0.04, -0.08, 0.05, 0.04, 0.02)
    lens_p, lens_i = bdae.box(-0.02, -0.02, 0.02, 0.02, 0.02, 0.06)
    geometries = [("body", [bdae.part(body_p, body_i, "paint")]),
                  ("lens", [bdae.part(lens_p, lens_i, "paint")])]
    materials = [("CameraPaint", bdae.material_body(PLAIN))]
    bindings = [("camera-paint", "CameraPaint")]
    nodes = [f'<node name="CameraBody"><instance_geometry url="#body">{bdae.bind("paint", "camera-paint")}'
             "</instance_geometry></node>",
             f'<node name="Lens"><instance_geometry url="#lens">{bdae.bind("paint", "camera-paint")}'
             "</instance_geometry></node>"]
    document = bdae.scene_document("dronecamera", nodes)
    return bdae.model([], materials, bindings, geometries, document)


def main():
    bdae.save(ROOT / "data" / "models" / "DroneCamera" / "CameraModel.bdae", model())
    return 0


if __name__ == "__main__":
    sys.exit(main())
