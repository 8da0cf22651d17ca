#!/usr/bin/python3
"""Writes data/models/FlipMenu/Sphere.bdae: the sphere the instanced mesh
renderer draws many times. One node "Sphere", scaled to a radius of 5 cm,
holding a UV sphere of radius 1 (16 stacks, 32 slices) with outward normals,
its triangles counter-clockwise seen from outside (back faces are culled),
bound to a plain colour (the material factory's lit colour material).

The format writer is the one the tests use (tests/oracles/bdae.py)."""
import math
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

STACKS, SLICES = 16, 32
RADIUS = 0.05


def sphere():
    positions, normals = [], []
    for i in range(STACKS + 1):
        theta = math.pi * i / STACKS
        for j in range(SLICES + 1):
            phi = 2.0 * math.pi * j / SLICES
            p = (math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta))
            positions.append(p)
            normals.append(tuple(int(round(127 * c)) for c in p))
    indices = []
    row = SLICES + 1
    for i in range(STACKS):
        for j in range(SLICES):
            a, b = i * row + j, (i + 1) * row + j
            # The pole rows would give triangles without area.
            if i != 0:
                indices += [a, b, a + 1]
            if i != STACKS - 1:
                indices += [a + 1, b, b + 1]
    p = np.asarray(positions)
    t = np.asarray(indices).reshape(-1, 3)
    outward = np.einsum("ij,ij->i", np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]]), p[t].mean(axis=1))
    assert (outward > 0).all(), "a triangle faces inwards"
    return positions, normals, indices


def model():
    positions, normals, indices = sphere()
    part = bdae.part(positions, indices, "paint", normals=normals)
    document = f"""<?xml version="1.0" encoding="utf-8"?>
<COLLADA><library_visual_scenes><visual_scene id="sphere-scene">
  <node name="Sphere"><scale>{RADIUS} {RADIUS} {RADIUS}</scale>
    <instance_geometry url="#sphere"><bind_material><technique_common>
      <instance_material symbol="paint" target="#sphere-paint"/>
    </technique_common></bind_material></instance_geometry>
  </node>
</visual_scene></library_visual_scenes>
<scene><instance_visual_scene url="#sphere-scene"/></scene></COLLADA>
"""
    colour = {2: (1, [1, 1, 1, 1, 0], "")}  # channel 2 holds no texture: a plain colour
    return bdae.model([], [("SpherePaint", bdae.material_body(colour))], [("sphere-paint", "SpherePaint")],
                      [("sphere", [part])], document)


def main():
    bdae.save(ROOT / "data" / "models" / "FlipMenu" / "Sphere.bdae", model())
    return 0


if __name__ == "__main__":
    sys.exit(main())
