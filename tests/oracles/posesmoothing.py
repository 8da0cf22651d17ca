#!/usr/bin/python3
"""Checks hand-controller pose smoothing against a numpy reference.

usage: posesmoothing.py <smoothing> <p(3) M(16) gotP(3) gotM(16)> ...

Each group is one update of a fresh device (position zero, orientation the
identity), in order: the position and 4 x 4 orientation (column by column)
given, and what the device then held. With a = 1 / smoothing: a = 1 stores
both as given; otherwise an unset value (zero position, identity matrix)
first takes the new one, the position moves a of the way, and the
orientation becomes the shortest-arc slerp by a of the two rotations, as a
pure rotation matrix. Exit 0 when every update matches within 1e-5.
"""
import sys

import numpy as np


def quat_from_matrix(m):
    r = m[:3, :3]
    t = np.trace(r)
    if t > 0:
        s = np.sqrt(t + 1.0) * 2
        q = [0.25 * s, (r[2, 1] - r[1, 2]) / s, (r[0, 2] - r[2, 0]) / s, (r[1, 0] - r[0, 1]) / s]
    elif r[0, 0] > r[1, 1] and r[0, 0] > r[2, 2]:
        s = np.sqrt(1.0 + r[0, 0] - r[1, 1] - r[2, 2]) * 2
        q = [(r[2, 1] - r[1, 2]) / s, 0.25 * s, (r[0, 1] + r[1, 0]) / s, (r[0, 2] + r[2, 0]) / s]
    elif r[1, 1] > r[2, 2]:
        s = np.sqrt(1.0 + r[1, 1] - r[0, 0] - r[2, 2]) * 2
        q = [(r[0, 2] - r[2, 0]) / s, (r[0, 1] + r[1, 0]) / s, 0.25 * s, (r[1, 2] + r[2, 1]) / s]
    else:
        s = np.sqrt(1.0 + r[2, 2] - r[0, 0] - r[1, 1]) * 2
        q = [(r[1, 0] - r[0, 1]) / s, (r[0, 2] + r[2, 0]) / s, (r[1, 2] + r[2, 1]) / s, 0.25 * s]
    q = np.array(q)
    return q / np.linalg.norm(q)


def slerp(q0, q1, a):
    d = float(np.dot(q0, q1))
    if d < 0:
        q1, d = -q1, -d
    if d > 0.9995:
        q = q0 + a * (q1 - q0)
        return q / np.linalg.norm(q)
    theta = np.arccos(d)
    return (np.sin((1 - a) * theta) * q0 + np.sin(a * theta) * q1) / np.sin(theta)


def matrix_from_quat(q):
    w, x, y, z = q
    m = np.identity(4)
    m[:3, :3] = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                 [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                 [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
    return m


def main(argv):
    a = 1.0 / float(argv[0])
    values = [float(v) for v in argv[1:]]
    if not values or len(values) % 38:
        print("expected groups of 38 numbers")
        return 2
    position = np.zeros(3)
    orientation = np.identity(4)
    for i in range(0, len(values), 38):
        g = values[i:i + 38]
        p = np.array(g[0:3])
        m = np.array(g[3:19]).reshape(4, 4).T
        got_p = np.array(g[19:22])
        got_m = np.array(g[22:38]).reshape(4, 4).T
        if a == 1.0:
            position, orientation = p, m
        else:
            if not position.any():
                position = p
            position = position + (p - position) * a
            if np.array_equal(orientation, np.identity(4)):
                orientation = m
            orientation = matrix_from_quat(slerp(quat_from_matrix(orientation), quat_from_matrix(m), a))
        if not np.allclose(position, got_p, atol=1e-5) or not np.allclose(orientation, got_m, atol=1e-5):
            print("update %d: expected %s\n%s\ngot %s\n%s" % (i // 38, position, orientation, got_p, got_m))
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
