#!/usr/bin/python3
"""Writes the meeting room's models into data/models: the room
(room/room_0_windows.bdae), the two tables (ConferenceTable, RoundTable) and
the office chair (OfficeChair). Small box models, Z up, metres.

The room: a floor ("Box001") with a rug ("Plane014"), the TV's stand and
frame ("Box002", "Box003", "Plane007"), three plain walls, the window wall
in two variants ("wall_px001" closed, "wall_px002" with windows), seven
self-lit ceiling lights ("Object004", "Object006" to "Object011"), the
walking-area corners ("WalkingDummyMin", "WalkingDummyMax", empty nodes),
two screens ("TV", "TV001"), textured quads facing -y, and the start-up
intro's cameras ("Camera_000" to "Camera_008", empty nodes).

The chair has a seat and a back below its root node, so the room draws it
instanced part by part. The format writer is the one the tests use
(tests/oracles/bdae.py)."""
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "oracles"))
import bdae  # noqa: E402

PLAIN = {2: (1, [1, 1, 1, 1, 0], "")}
SCREEN = {1: (2, [1, 1, 1, 1, 0], "noise.pvr"), 2: (2, [1, 1, 1, 1, 0], "noise.pvr")}



def screen_quad(x0, x1, z0, z1, y):
    """A quad in the plane y facing -y; texture row 0 at the bottom, as GL
    framebuffers store their pictures."""
    p = [(x0, y, z0), (x1, y, z0), (x1, y, z1), (x0, y, z1)]
    return p, [0, 1, 2, 0, 2, 3], [(0, 0), (1, 0), (1, 1), (0, 1)]



class Builder:
    def __init__(self):
        self.geometries, self.materials, self.bindings, self.nodes = [], [], [], []

    def node(self, name, geometry_part=None, channels=PLAIN, extra="", children=""):
        if geometry_part is None:
            self.nodes.append(f'<node name="{name}">{extra}{children}</node>')
            return
        key = f"g{len(self.geometries)}"
        self.geometries.append((key, [geometry_part]))
        self.materials.append((f"M{key}", bdae.material_body(channels)))
        self.bindings.append((f"{key}-paint", f"M{key}"))
        binding = bdae.bind("paint", key + "-paint")
        self.nodes.append(f'<node name="{name}">{extra}<instance_geometry url="#{key}">{binding}'
                          f"</instance_geometry>{children}</node>")

    def part_node(self, name, geometry_part, channels=PLAIN):
        """A node text for nesting (not added at the top level)."""
        self.node(name, geometry_part, channels)
        return self.nodes.pop()

    def save(self, path):
        document = bdae.scene_document("s", self.nodes)
        bdae.save(path, bdae.model([], self.materials, self.bindings, self.geometries, document))


def plain(x0, y0, z0, x1, y1, z1):
    p, i = bdae.box(x0, y0, z0, x1, y1, z1)
    return bdae.part(p, i, "paint")


def room():
    b = Builder()
    b.node("Box001", plain(-5, -5, -0.1, 5, 5, 0))
    b.node("Plane014", plain(-2, -2, 0, 2, 2, 0.005))
    b.node("Box002", plain(-0.5, 4.2, 0, 0.5, 4.5, 0.8))
    b.node("Box003", plain(-1.6, 4.4, 0.8, 1.6, 4.5, 2.6))
    b.node("Plane007", plain(-1.7, 4.45, 0.75, 1.7, 4.5, 2.65))
    b.node("wall_back", plain(-5, 4.9, 0, 5, 5, 3))
    b.node("wall_left", plain(-5, -5, 0, -4.9, 5, 3))
    b.node("wall_front", plain(-5, -5, 0, 5, -4.9, 3))
    b.node("wall_px001", plain(4.9, -5, 0, 5, 5, 3))
    b.node("wall_px002", plain(4.9, -5, 0, 5, 5, 0.8))
    for k, name in enumerate(["Object004", "Object006", "Object007", "Object008", "Object009", "Object010",
                              "Object011"]):
        x = -3 + k
        b.node(name, plain(x - 0.2, -0.2, 2.95, x + 0.2, 0.2, 3))
    b.node("WalkingDummyMin", extra="<translate>-4 -4 0</translate>")
    b.node("WalkingDummyMax", extra="<translate>4 4 0</translate>")
    p, i, uv = screen_quad(-1.5, 1.5, 0.9, 2.5, 4.39)
    b.node("TV", bdae.part(p, i, "paint", uvs=uv), SCREEN)
    p, i, uv = screen_quad(-4.5, -3.0, 1.0, 2.0, 4.85)
    b.node("TV001", bdae.part(p, i, "paint", uvs=uv), SCREEN)
    for k, (position, target) in enumerate(INTRO):
        b.node("Camera_%03d" % k, extra="<matrix>%s</matrix>" % camera_matrix(position, target))
    b.save(ROOT / "data" / "models" / "room" / "room_0_windows.bdae")


# The start-up intro's flight: nine cameras (position, point looked at),
# from the door round the table to the screen.
INTRO = [
    ((0.0, -4.0, 1.7), (0.0, 0.0, 1.2)),
    ((2.5, -3.0, 1.6), (0.0, 0.0, 1.0)),
    ((3.5, 0.0, 1.5), (0.0, 1.0, 1.0)),
    ((3.5, 0.0, 1.5), (-1.0, 2.0, 1.2)),
    ((2.0, 3.0, 2.2), (-2.0, 0.0, 1.0)),
    ((2.0, 3.0, 2.2), (0.0, -2.0, 0.8)),
    ((-3.0, 2.0, 1.8), (0.0, 0.0, 1.0)),
    ((-3.0, 2.0, 1.8), (0.0, 4.4, 1.7)),
    ((0.0, -1.5, 1.5), (0.0, 4.4, 1.7)),
]


def camera_matrix(position, target):
    """Rows of the camera's world matrix: it looks along its -z, z up."""
    d = [t - p for t, p in zip(target, position)]
    n = sum(v * v for v in d) ** 0.5
    d = [v / n for v in d]
    right = [d[1], -d[0], 0.0]
    n = sum(v * v for v in right) ** 0.5
    right = [v / n for v in right]
    up = [right[1] * d[2] - right[2] * d[1], right[2] * d[0] - right[0] * d[2], right[0] * d[1] - right[1] * d[0]]
    columns = [right, up, [-v for v in d], list(position)]
    rows = [[columns[c][r] for c in range(4)] for r in range(3)] + [[0, 0, 0, 1]]
    return "  ".join(" ".join("%.6g" % v for v in row) for row in rows)


def table(path, half):
    b = Builder()
    b.node("Top", plain(-half[0], -half[1], 0.72, half[0], half[1], 0.76))
    b.node("Leg", plain(-0.1, -0.1, 0, 0.1, 0.1, 0.72))
    b.save(path)


def chair():
    b = Builder()
    seat = b.part_node("Seat", plain(-0.25, -0.25, 0.42, 0.25, 0.25, 0.48))
    back = b.part_node("Back", plain(0.2, -0.25, 0.48, 0.25, 0.25, 1.0))
    b.node("OfficeChair", children=seat + back)
    b.save(ROOT / "data" / "models" / "OfficeChair" / "OfficeChair.bdae")


def main():
    room()
    table(ROOT / "data" / "models" / "ConferenceTable" / "ConferenceTable.bdae", (3.2, 0.6))
    table(ROOT / "data" / "models" / "RoundTable" / "RoundTable.bdae", (0.8, 0.8))
    chair()
    return 0


if __name__ == "__main__":
    sys.exit(main())
