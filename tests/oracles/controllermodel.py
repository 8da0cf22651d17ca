#!/usr/bin/python3
"""Controller-model test files for the tool scene, and the checks of a
highlight picture against numpy's projection of the node "body_highlight"
and of a fully lit picture against the model's projection.

usage: controllermodel.py write <folder>
       controllermodel.py highlight <file.bdae> <picture.png> <size> <eye z> <fov degrees>
       controllermodel.py lit <file.bdae> <picture.png> <size> <eye z> <fov degrees>

write: one model per path of the scene's description (vive, oculusL,
  oculusR, windowsL, windowsR, reverbL, reverbR), each with a node named
  after its file, both plane nodes ("Plane001", "cutplane_group1"),
  "track_pip_group1", "body_highlight", "node_hidden" and the moving-part
  nodes "trig", "stick", "plain", "foo", "word", "far", each moved from the
  origin so its rest matrix is not the identity; "indicator.bdae"; the
  picture models "picture.bdae" (a body and a highlight plate in front of
  it, sticking out to the left; the body drawn after the highlight stays
  behind it) and "plain.bdae" (the same without the shell); and a damaged
  "damaged.bdae".

highlight: the picture (camera at (0, 0, eye z) looking at the origin, y up,
  square) must show the highlight colour (255, 153, 5) wherever the shell
  projects and nowhere else, pixels within two of the projection's edge
  left out. Exit status 0 when it does.
lit: the picture of a model drawn fully lit (no shading): every pixel where
  the model projects shows its colour at full light, whatever way its
  surface faces; pixels within two of the edge left out. The models here
  are drawn as plain coloured parts without a colour of their own (the
  paint is no colour channel), so that is white. Exit status 0 when it
  does, 1 when any pixel is shaded otherwise.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bdae  # noqa: E402

PATHS = ["vive", "oculusL", "oculusR", "windowsL", "windowsR", "reverbL", "reverbR"]
PARTS = {"trig": (0, 0.1, 0), "stick": (0.2, 0, 0), "plain": (0, 0, 0.3), "foo": (0.1, 0.1, 0),
         "word": (0, 0.2, 0.1), "far": (0.3, 0.3, 0)}
HIGHLIGHT = (255, 153, 5)
FULL_LIGHT = (255, 255, 255)
PAINT = {2: (1, [0.3, 0.4, 0.8, 1, 0], "")}


def box_part(x0, y0, z0, x1, y1, z1):
    p, i = bdae.box(x0, y0, z0, x1, y1, z1)
    centre = np.mean(np.asarray(p), axis=0)
    normals = []
    for q in p:
        d = np.asarray(q) - centre
        normals.append(tuple(int(v) for v in np.round(127 * d / np.linalg.norm(d))))
    return bdae.part(p, i, "paint", normals=normals)


def node(name, translate=(0, 0, 0), geometry="cube", children=""):
    t = " ".join(str(v) for v in translate)
    shape = f'<instance_geometry url="#{geometry}">{bdae.bind("paint", "paint-target")}</instance_geometry>'
    return f'<node name="{name}"><translate>{t}</translate>{shape}{children}</node>'


def model(nodes, geometries):
    return bdae.model([], [("Paint", bdae.material_body(PAINT))], [("paint-target", "Paint")], geometries,
                      bdae.scene_document("s", nodes))


def controller(marker):
    cube = [box_part(-0.05, -0.05, -0.05, 0.05, 0.05, 0.05)]
    nodes = [node(marker), node("Plane001"), node("cutplane_group1"), node("node_hidden"),
             node("body_highlight", children=node("track_pip_group1", (0, 0.2, 0)))]
    nodes += [node(name, at) for name, at in PARTS.items()]
    return model(nodes, [("cube", cube)])


def picture(with_shell):
    geometries = [("body", [box_part(-0.5, -0.5, -0.2, 0.5, 0.5, 0.2)]),
                  ("shell", [box_part(-0.9, -0.45, 0.25, 0.2, 0.45, 0.3)])]
    nodes = [node("body", geometry="body")]
    if with_shell:
        nodes.append(node("body_highlight", geometry="shell"))
    return model(nodes, geometries)


def write(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name in PATHS:
        (folder / f"{name}.bdae").write_bytes(controller(name))
    (folder / "indicator.bdae").write_bytes(model([node("marker")], [("cube", [box_part(0, 0, 0, 0.1, 0.1, 0.1)])]))
    (folder / "picture.bdae").write_bytes(picture(True))
    (folder / "plain.bdae").write_bytes(picture(False))
    (folder / "damaged.bdae").write_bytes(bdae.i32(0x7FFFFFFF))
    return 0


def edge_band(expected, size):
    """The pixels within two of the edge of a coverage."""
    band = np.zeros_like(expected)
    padded = np.pad(expected, 2, mode="edge")
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            band |= padded[2 + dy:2 + dy + size, 2 + dx:2 + dx + size] != expected
    return band


def highlight(path, picture_path, size, eye, fov):
    from PIL import Image
    image = np.asarray(Image.open(picture_path).convert("RGB")).astype(int)
    orange = np.all(np.abs(image - np.array(HIGHLIGHT)) <= 6, axis=2)
    expected = bdae.coverage(path, size, eye, fov, names={"body_highlight"})
    # The outline grows the shell by about a pixel: a band of two either
    # side of the projection's edge may go either way.
    band = edge_band(expected, size)
    missing = expected & ~band & ~orange
    stray = ~expected & ~band & orange
    print(f"expected {expected.sum()} orange {orange.sum()} missing {missing.sum()} stray {stray.sum()}")
    if expected.sum() < 0.05 * size * size:
        print("the projection is too small to tell anything")
        return 1
    return 1 if missing.any() or stray.any() else 0


def lit(path, picture_path, size, eye, fov):
    from PIL import Image
    image = np.asarray(Image.open(picture_path).convert("RGB")).astype(int)
    covered = bdae.coverage(path, size, eye, fov)
    inside = covered & ~edge_band(covered, size)
    colour = np.array(FULL_LIGHT)
    off = inside & np.any(np.abs(image - colour) > 3, axis=2)
    print(f"inside {inside.sum()} off {off.sum()} expected colour {tuple(colour)}")
    if inside.sum() < 0.05 * size * size:
        print("the projection is too small to tell anything")
        return 1
    if off.any():
        y, x = np.argwhere(off)[0]
        print(f"first off pixel ({x}, {y}): {tuple(image[y, x])}")
    return 1 if off.any() else 0


def main(argv):
    if len(argv) == 2 and argv[0] == "write":
        return write(argv[1])
    if len(argv) == 6 and argv[0] == "highlight":
        return highlight(argv[1], argv[2], int(argv[3]), float(argv[4]), float(argv[5]))
    if len(argv) == 6 and argv[0] == "lit":
        return lit(argv[1], argv[2], int(argv[3]), float(argv[4]), float(argv[5]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
