#!/usr/bin/python3
"""Writes the scene models of the narration podium and the wrist's flip menu:

  data/models/Podium/HalfSquareTorus.bdae  the podium's half ring ("Ring"):
      a square-section band (2 x 2 cm) of radius 0.6 m around (0, -0.6, 0),
      from the local +x axis (0 degrees) over +y to -x (180 degrees)
  data/models/Podium/Button.bdae  one ring button: a 2 cm ball ("Sphere")
      on two thin posts ("Cylinder" and "Cylinder.001") below it
  data/models/PlayPauseButton/PlayButton.bdae  the resume button: a flat
      disc ("Disc") with a play triangle ("Triangle") on its +z face
  data/models/FlipMenu/Hand.bdae  an open hand ("Open": palm and four
      fingers) and a fist ("Closed") in the same place
  data/models/FlipMenu/Podium.bdae  a small lectern ("Lectern")
  data/models/FlipMenu/Cut.bdae  two crossed blades ("Blades")
  data/models/Microphone/Microphone.bdae  a microphone ("Microphone") and
      the bar across it shown while muted ("MicSign")

All parts are plain colours (the material factory's lit colour material);
the owners colour them. The format writer is the one the tests use
(tests/oracles/bdae.py)."""
import math
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

PLAIN = {2: (1, [1, 1, 1, 1, 0], "")}


def quads(rings, closed=False):
    """Triangles joining consecutive rings of equally many points."""
    indices = []
    n = len(rings[0])
    base = [sum(len(r) for r in rings[:i]) for i in range(len(rings))]
    for i in range(len(rings) - 1):
        for j in range(n if closed else n - 1):
            a, b = base[i] + j, base[i] + (j + 1) % n
            c, d = base[i + 1] + (j + 1) % n, base[i + 1] + j
            indices += [a, b, c, a, c, d]
    return [p for r in rings for p in r], indices


def half_ring(radius=0.6, half=0.01, steps=48):
    rings = []
    for k in range(steps + 1):
        a = math.pi * k / steps
        c, s = math.cos(a), math.sin(a)
        corners = [(radius - half, -half), (radius + half, -half), (radius + half, half), (radius - half, half)]
        rings.append([(r * c, r * s - radius, z) for r, z in corners])
    return quads(rings, closed=True)


def cylinder(x, y, z0, z1, r, sides=12):
    bottom = [(x + r * math.cos(2 * math.pi * k / sides), y + r * math.sin(2 * math.pi * k / sides), z0)
              for k in range(sides)]
    top = [(px, py, z1) for px, py, _ in bottom]
    p, i = quads([bottom, top], closed=True)
    # Caps as fans around their first point.
    for k in range(1, sides - 1):
        i += [0, k + 1, k, sides, sides + k, sides + k + 1]
    return p, i


def ball(cx, cy, cz, r, stacks=8, slices=12):
    rings = []
    for s in range(stacks + 1):
        t = math.pi * s / stacks
        rings.append([(cx + r * math.sin(t) * math.cos(2 * math.pi * k / slices),
                       cy + r * math.sin(t) * math.sin(2 * math.pi * k / slices), cz + r * math.cos(t))
                      for k in range(slices)])
    return quads(rings, closed=True)


def merge(*shapes):
    points, indices = [], []
    for p, i in shapes:
        indices += [len(points) + k for k in i]
        points += list(p)
    return points, indices


def write(path, parts):
    """parts: [(node name, (points, indices))], one plain material each."""
    geometries, materials, bindings, nodes = [], [], [], []
    for k, (name, (points, indices)) in enumerate(parts):
        geometries.append((f"g{k}", [bdae.part(points, indices, "paint")]))
        materials.append((f"Paint{k}", bdae.material_body(PLAIN)))
        bindings.append((f"paint{k}", f"Paint{k}"))
        nodes.append(f'<node name="{name}"><instance_geometry url="#g{k}">{bdae.bind("paint", f"paint{k}")}'
                     "</instance_geometry></node>")
    document = bdae.scene_document(path.stem.lower(), nodes)
    bdae.save(path, bdae.model([], materials, bindings, geometries, document))


def main():
    models = ROOT / "data" / "models"
    write(models / "Podium" / "HalfSquareTorus.bdae", [("Ring", half_ring())])
    write(models / "Podium" / "Button.bdae", [("Sphere", ball(0, 0, 0.0, 0.02)),
                                               ("Cylinder", cylinder(-0.008, 0, -0.1, -0.015, 0.003)),
                                               ("Cylinder.001", cylinder(0.008, 0, -0.1, -0.015, 0.003))])
    write(models / "PlayPauseButton" / "PlayButton.bdae",
          [("Disc", cylinder(0, 0, -0.004, 0.0, 0.03, 24)),
           ("Triangle", ([(-0.01, -0.014, 0.001), (0.016, 0.0, 0.001), (-0.01, 0.014, 0.001)], [0, 1, 2]))])
    fingers = merge(*[bdae.box(x - 0.003, 0.012, -0.004, x + 0.003, 0.04, 0.004) for x in (-0.011, -0.004, 0.004, 0.011)])
    write(models / "FlipMenu" / "Hand.bdae", [("Open", merge(bdae.box(-0.015, -0.015, -0.005, 0.015, 0.012, 0.005), fingers)),
                                             ("Closed", merge(bdae.box(-0.015, -0.015, -0.005, 0.015, 0.012, 0.005),
                                                              bdae.box(-0.015, 0.005, -0.005, 0.015, 0.02, 0.012)))])
    write(models / "FlipMenu" / "Podium.bdae", [("Lectern", merge(bdae.box(-0.004, -0.004, -0.025, 0.004, 0.004, 0.01),
                                                                 bdae.box(-0.015, -0.01, 0.01, 0.015, 0.01, 0.014)))])
    write(models / "FlipMenu" / "Cut.bdae", [("Blades", merge(bdae.box(-0.02, -0.002, -0.002, 0.02, 0.002, 0.002),
                                                             bdae.box(-0.002, -0.02, -0.002, 0.002, 0.02, 0.002)))])
    write(models / "Microphone" / "Microphone.bdae", [("Microphone", merge(cylinder(0, 0, -0.02, 0.005, 0.004),
                                                                         ball(0, 0, 0.012, 0.009))),
                                                     ("MicSign", bdae.box(-0.002, -0.025, -0.025, 0.002, 0.025, 0.025))])
    return 0


if __name__ == "__main__":
    sys.exit(main())
