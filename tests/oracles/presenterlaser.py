#!/usr/bin/python3
"""The ray of a presenter's laser, from a shared controller pose.

Arguments: world-state version, heading of the user's world placement
(radians about z), its position (x y z), then the 16 numbers of the pose
(world coordinates, column by column). Prints start=x,y,z and
direction=x,y,z (unit length).

Before version 24 the ray starts at the pose's translation and runs along
its negated third column. From 24 on the pose is taken into the tracking
frame (p_local = R^T (p - T), orientation R^T M), the controller's tilted
pointer gives the tip and the direction there (the tilt turns the pointer
30 degrees about x; the tip sits at the tilted offset (0, -0.03804136,
0.07037652)), and both go back into the world.
"""
import math
import sys

import numpy as np

version = int(sys.argv[1])
heading = float(sys.argv[2])
position = np.array([float(v) for v in sys.argv[3:6]])
pose = np.array([float(v) for v in sys.argv[6:22]]).reshape(4, 4).T  # columns given

c, s = math.cos(heading), math.sin(heading)
R = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
M = pose[:3, :3]
p = pose[:3, 3]

if version < 24:
    start = p
    direction = -M[:, 2]
else:
    c30 = math.cos(math.radians(30))
    tilt = np.array([[1, 0, 0], [0, c30, 0.5], [0, -0.5, c30]])  # columns (1,0,0), (0,c,-0.5), (0,0.5,c)
    offset = np.array([0.0, -0.03804136, 0.07037652])
    local_orientation = R.T @ M
    local_position = R.T @ (p - position)
    pointer = local_orientation @ tilt
    tip = local_position + pointer @ offset
    start = R @ tip + position
    direction = R @ -pointer[:, 2]

direction = direction / np.linalg.norm(direction)
print("start=%.9g,%.9g,%.9g" % tuple(start))
print("direction=%.9g,%.9g,%.9g" % tuple(direction))
