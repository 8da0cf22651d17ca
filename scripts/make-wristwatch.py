#!/usr/bin/python3
"""Writes data/models/Wristwatch/Wristwatch.bdae: the watch worn on the
controller. A 4 x 4 x 1 cm case ("WatchBody"), a dark face on top of it
("WatchBody2") and four seven-segment displays on the face, hours tens and
units ("segDisplay_0", "segDisplay_1") and minutes tens and units
("segDisplay_2", "segDisplay_3"), each a textured quad with a material of
its own so the watch can change one digit without the others. The
displays are loaded showing "7_segment_0.pvr". The face looks along +z.

The format writer is the one the tests use (tests/oracles/bdae.py)."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

PLAIN = {2: (1, [1, 1, 1, 1, 0], "")}


def box(hx, hy, z0, z1):
    p = [(-hx, -hy, z0), (hx, -hy, z0), (hx, hy, z0), (-hx, hy, z0),
         (-hx, -hy, z1), (hx, -hy, z1), (hx, hy, z1), (-hx, hy, z1)]
    faces = [(4, 5, 6, 7), (3, 2, 1, 0), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]
    indices = []
    for a, b, c, d in faces:
        indices += [a, b, c, a, c, d]
    return p, indices


def quad(cx, cy, hx, hy, z):
    p = [(cx - hx, cy - hy, z), (cx + hx, cy - hy, z), (cx + hx, cy + hy, z), (cx - hx, cy + hy, z)]
    uv = [(0, 1), (1, 1), (1, 0), (0, 0)]
    return p, [0, 1, 2, 0, 2, 3], uv


def bind(symbol, target):
    return (f'<bind_material><technique_common><instance_material symbol="{symbol}" target="#{target}"/>'
            "</technique_common></bind_material>")


def model():
    case_p, case_i = box(0.02, 0.02, -0.005, 0.005)
    face_p, face_i, _ = quad(0.0, 0.0, 0.017, 0.012, 0.0051)
    geometries = [("case", [bdae.part(case_p, case_i, "paint")]), ("face", [bdae.part(face_p, face_i, "paint")])]
    materials = [("CasePaint", bdae.material_body(PLAIN)), ("FacePaint", bdae.material_body(PLAIN))]
    bindings = [("case-paint", "CasePaint"), ("face-paint", "FacePaint")]
    nodes = [f'<node name="WatchBody"><instance_geometry url="#case">{bind("paint", "case-paint")}</instance_geometry></node>',
             f'<node name="WatchBody2"><instance_geometry url="#face">{bind("paint", "face-paint")}</instance_geometry></node>']
    texture = {1: (2, [1, 1, 1, 1, 0], "7_segment_0.pvr"), 2: (2, [1, 1, 1, 1, 0], "7_segment_0.pvr")}
    for i, cx in enumerate((-0.0115, -0.004, 0.004, 0.0115)):
        p, idx, uv = quad(cx, 0.0, 0.0035, 0.007, 0.0052)
        name = f"segDisplay_{i}"
        geometries.append((f"digit{i}", [bdae.part(p, idx, "digit", uvs=uv)]))
        materials.append((f"Digit{i}", bdae.material_body(texture)))
        bindings.append((f"digit{i}-paint", f"Digit{i}"))
        nodes.append(f'<node name="{name}"><instance_geometry url="#digit{i}">{bind("digit", f"digit{i}-paint")}'
                     "</instance_geometry></node>")
    document = bdae.scene_document("watch", nodes)
    return bdae.model([], materials, bindings, geometries, document)


def main():
    bdae.save(ROOT / "data" / "models" / "Wristwatch" / "Wristwatch.bdae", model())
    return 0


if __name__ == "__main__":
    sys.exit(main())
