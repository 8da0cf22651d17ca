#!/usr/bin/python3
"""Which menu panel a ray hits, worked out independently of the engine.

Each panel is a patch of a vertical cylinder round its own origin: a point
(nx, ny) in [-1, 1]^2 lies at angle nx * half_angle from local -Z towards +X,
at (r sin a, ny * half_height, -r cos a). A ray is carried into each panel's
frame and met with the cylinder wall by solving |p_xz(s)|^2 = r^2 for the far
root with numpy; the hit counts when it lies inside the patch.

The panels, for the default display (radius 1.175, half-height 0.4,
half-angle 0.5) at transition t, all placed at the world origin:
  1 strip:  translate(0, 0.2 - 0.535, 0) rotate(0.2 about -X); angle 1.07 * 0.5, half-height 0.135
  2 side:   translate(0, -0.15 t, 0) rotate(-0.93 (1 - t) about Y);
            angle (0.8 + 0.1 t) * 0.5, half-height 0.4 - 0.15 t
  0 main:   rotate(t about Y) (tested only while t < 0.5)
  3 wrist:  rotate(-pi/2 about X) translate(0, -0.25, 0.05); radius 0.08, half-height 0.02, angle 0.667
Order 1, 2, 0, 3: a later hit replaces the result when nearer and positive,
or when the result so far is not a hit.

Arguments: t ox oy oz dx dy dz. Prints view=, distance= (or miss), x=, y=."""
import math
import sys

import numpy as np

MISS = -np.finfo(np.float32).max


def rotation(angle, axis):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    x, y, z = axis
    c, s = math.cos(angle), math.sin(angle)
    k = np.array([[0, -z, y], [z, 0, -x], [-y, x, 0]])
    m = np.eye(4)
    m[:3, :3] = np.eye(3) * c + s * k + (1 - c) * np.outer(axis, axis)
    return m


def translation(v):
    m = np.eye(4)
    m[:3, 3] = v
    return m


def hit(model, radius, half_height, half_angle, origin, direction):
    inverse = np.linalg.inv(model)
    o = (inverse @ np.append(origin, 1.0))[:3]
    d = (inverse @ np.append(direction, 0.0))[:3]
    a = d[0] ** 2 + d[2] ** 2
    if a < 1e-12:
        return None
    roots = np.roots([a, 2 * (o[0] * d[0] + o[2] * d[2]), o[0] ** 2 + o[2] ** 2 - radius ** 2])
    roots = roots[np.isreal(roots)].real
    if roots.size == 0:
        return None
    s = roots.max()
    p = o + s * d
    angle = math.atan2(p[0], -p[2])
    if abs(p[1]) > half_height or abs(angle) > half_angle:
        return None
    return s, angle / half_angle, p[1] / half_height


def main(argv):
    t = float(argv[0])
    origin = np.array([float(v) for v in argv[1:4]])
    direction = np.array([float(v) for v in argv[4:7]])
    panels = [
        (1, translation([0, 0.2 - 0.535, 0]) @ rotation(0.2, [-1, 0, 0]), 1.175, 0.135, 1.07 * 0.5),
        (2, translation([0, -0.15 * t, 0]) @ rotation(-0.93 * (1 - t), [0, 1, 0]), 1.175, 0.4 - 0.15 * t,
         (0.8 + 0.1 * t) * 0.5),
    ]
    if t < 0.5:
        panels.append((0, rotation(t, [0, 1, 0]), 1.175, 0.4, 0.5))
    panels.append((3, rotation(-math.pi / 2, [1, 0, 0]) @ translation([0, -0.25, 0.05]), 0.08, 0.02, 0.667))
    best = None
    for view, model, radius, half_height, half_angle in panels:
        found = hit(model, radius, half_height, half_angle, origin, direction)
        candidate = (view, found[0], found[1], found[2]) if found else (view, MISS, 0.0, 0.0)
        if best is None or (0 < candidate[1] < best[1]) or not best[1] >= 0:
            best = candidate
    view, distance, x, y = best
    print(f"view={view}")
    print(f"distance={'miss' if distance == MISS else repr(float(distance))}")
    print(f"x={float(x)!r}")
    print(f"y={float(y)!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
