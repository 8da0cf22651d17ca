#!/usr/bin/python3
"""Writes data/models/VirtualDisplayHandle/handle.bdae: the grab handle under
the menu panels. A root node "handle" holding a flat bar (12 x 2 x 2 cm) and
a child "glow", a slightly larger bar shown additively while the handle is
hovered. Both bound to a plain colour (the material factory's lit colour
material).

The format writer is the one the tests use (tests/oracles/bdae.py)."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402


def box(hx, hy, hz):
    """A box's 24 vertices (4 per face, outward normals) and 36 indices,
    counter-clockwise seen from outside."""
    positions, normals, indices = [], [], []
    for axis in range(3):
        for sign in (1, -1):
            n = [0, 0, 0]
            n[axis] = sign
            u = [0, 0, 0]
            v = [0, 0, 0]
            u[(axis + 1) % 3] = 1
            v[(axis + 2) % 3] = 1
            half = (hx, hy, hz)
            base = len(positions)
            for a, b in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                positions.append(tuple(half[k] * (n[k] + a * u[k] + b * v[k]) for k in range(3)))
                normals.append(tuple(127 * c for c in n))
            quad = [0, 1, 2, 0, 2, 3] if sign > 0 else [0, 2, 1, 0, 3, 2]
            indices += [base + i for i in quad]
    return positions, normals, indices


def model():
    def part(hx, hy, hz):
        positions, normals, indices = box(hx, hy, hz)
        return bdae.part(positions, indices, "paint", normals=normals)

    bar = part(0.06, 0.01, 0.01)
    glow = part(0.065, 0.014, 0.014)
    document = """<?xml version="1.0" encoding="utf-8"?>
<COLLADA><library_visual_scenes><visual_scene id="handle-scene">
  <node name="handle">
    <instance_geometry url="#bar"><bind_material><technique_common>
      <instance_material symbol="paint" target="#handle-paint"/>
    </technique_common></bind_material></instance_geometry>
    <node name="glow">
      <instance_geometry url="#glowbar"><bind_material><technique_common>
        <instance_material symbol="paint" target="#handle-paint"/>
      </technique_common></bind_material></instance_geometry>
    </node>
  </node>
</visual_scene></library_visual_scenes>
<scene><instance_visual_scene url="#handle-scene"/></scene></COLLADA>
"""
    colour = {2: (1, [0.8, 0.8, 0.8, 1, 0], "")}  # channel 2 holds no texture: a plain colour
    return bdae.model([], [("HandlePaint", bdae.material_body(colour))], [("handle-paint", "HandlePaint")],
                      [("bar", [bar]), ("glowbar", [glow])], document)


def main():
    bdae.save(ROOT / "data" / "models" / "VirtualDisplayHandle" / "handle.bdae", model())
    return 0


if __name__ == "__main__":
    sys.exit(main())
