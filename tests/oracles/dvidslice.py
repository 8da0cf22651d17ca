#!/usr/bin/python3
"""Where the DVID slice tool puts a slice and its cut plane, computed with numpy.

place JSON   prints the slice and the plane as JSON. The input holds:
  orientation     the controller's 3x3 rotation in tracking space, 9 numbers column by column
  position        the controller's tracking-space position
  world_angle     the user's heading about the world's z axis, radians
  world_position  the user's world position
  model           the volume's 4x4 volume-to-world matrix, 16 numbers column by column
  scale           the volume's uniform scale
  size            the slice's width and height in voxels
  distance        the cut plane's distance in hundredths of a world unit
  oculus          true: the slice hangs 0.07 in front of the controller

The slice lies in the plane of the controller's x and z axes, its corner at
the anchor, its columns along -x, its rows along -z and its normal along y,
all taken into volume coordinates; the cut plane (a, b, c, d) with
a x + b y + c z = d faces the slice from `distance` in front of its centre.
"""
import json
import sys

import numpy as np


def unit(v):
    return v / np.linalg.norm(v)


def place(spec):
    o = np.array(spec["orientation"], dtype=np.float64).reshape(3, 3).T
    p = np.array(spec["position"], dtype=np.float64)
    a = spec["world_angle"]
    turn = np.array([[np.cos(a), -np.sin(a), 0.0], [np.sin(a), np.cos(a), 0.0], [0.0, 0.0, 1.0]])
    model = np.array(spec["model"], dtype=np.float64).reshape(4, 4).T
    to_volume = np.linalg.inv(model)
    r = to_volume[:3, :3]

    anchor = p + o @ np.array([0.0, 0.0, -0.07]) if spec["oculus"] else p
    world = turn @ o
    anchor_world = turn @ anchor + np.array(spec["world_position"], dtype=np.float64)
    corner = (to_volume @ np.append(anchor_world, 1.0))[:3]
    axis1 = unit(r @ -world[:, 0])
    axis2 = unit(r @ -world[:, 2])
    normal = unit(r @ world[:, 1])
    size = spec["size"]
    centre = corner + size / 2.0 * axis1 + size / 2.0 * axis2
    k = spec["distance"] * 0.01 / spec["scale"]
    q = centre + k * normal
    return {
        "centre": centre.tolist(),
        "normal": normal.tolist(),
        "axis1": axis1.tolist(),
        "axis2": axis2.tolist(),
        "width": size,
        "height": size,
        "plane": [*(-normal).tolist(), float(normal @ q)],
    }


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "place":
        sys.exit("usage: dvidslice.py place JSON")
    print(json.dumps(place(json.loads(sys.argv[2]))))


if __name__ == "__main__":
    main()
