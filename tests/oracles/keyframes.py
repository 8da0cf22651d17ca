#!/usr/bin/python3
"""Key-frame tracks computed with numpy from their description alone: the
camera track's stored record, slerp along the shorter arc, the camera glyph's
vertices and a world-state transition's spinning project transformation.

Every command takes one JSON text and prints one JSON line.

usage: keyframes.py camera-record DB
           the "default::cameraValueTrack" record of a closed LevelDB
           database read with plyvel: {"size", "count", "frames": [[start,
           16 floats, hold], ...]}
       keyframes.py slerp '{"a": [x,y,z,w], "b": [...], "u": u}'
           {"q": [x,y,z,w]}
       keyframes.py glyph '{"position": [3], "rotation": [x,y,z,w],
                            "projection": [16, column by column]}'
           {"vertices": [[x,y,z], ...]} in drawing order: the closed near
           face (5), the four fading edges (8), the label anchor (1)
       keyframes.py spin '{"from": [16], "to": [16], "count": n,
                           "direction": [3], "point": [3], "s": [s, ...]}'
           {"matrices": [[16 column by column], ...]}
"""
import json
import struct
import sys

import numpy as np


def quat_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def matrix_quat(m):
    """A unit quaternion (x, y, z, w) of a rotation matrix: the eigenvector of
    the largest eigenvalue of the symmetric 4x4 form (Bar-Itzhack)."""
    k = np.array([
        [m[0, 0] - m[1, 1] - m[2, 2], m[1, 0] + m[0, 1], m[2, 0] + m[0, 2], m[2, 1] - m[1, 2]],
        [m[1, 0] + m[0, 1], m[1, 1] - m[0, 0] - m[2, 2], m[2, 1] + m[1, 2], m[0, 2] - m[2, 0]],
        [m[2, 0] + m[0, 2], m[2, 1] + m[1, 2], m[2, 2] - m[0, 0] - m[1, 1], m[1, 0] - m[0, 1]],
        [m[2, 1] - m[1, 2], m[0, 2] - m[2, 0], m[1, 0] - m[0, 1], m[0, 0] + m[1, 1] + m[2, 2]]]) / 3.0
    values, vectors = np.linalg.eigh(k)
    return vectors[:, np.argmax(values)]


def slerp(a, b, u):
    a, b = np.asarray(a, float), np.asarray(b, float)
    a, b = a / np.linalg.norm(a), b / np.linalg.norm(b)
    c = float(np.dot(a, b))
    if c < 0:
        b, c = -b, -c
    if c > 1 - 1e-6:
        q = a + u * (b - a)
        return q / np.linalg.norm(q)
    angle = np.arccos(c)
    return (np.sin((1 - u) * angle) * a + np.sin(u * angle) * b) / np.sin(angle)


def column_major(values):
    return np.array(values, float).reshape(4, 4).T


def flat(m):
    return [float(v) for v in m.T.reshape(16)]


def pose_matrix(position, rotation):
    m = np.eye(4)
    m[:3, :3] = quat_matrix(rotation)
    m[:3, 3] = position
    return m


def glyph(args):
    m = pose_matrix(args["position"], args["rotation"])
    p = column_major(args["projection"])

    def place(c):
        q = p @ np.array([c[0], c[1], c[2], 1.0])
        return (m @ np.append(q[:3] / q[3], 1.0))[:3]

    cube = [(x, y, z) for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)]
    corners = [place(c) for c in cube]
    for i in range(4, 8):
        corners[i] = 0.9985 * corners[i - 4] + 0.0015 * corners[i]
    order = [0, 1, 3, 2, 0, 0, 4, 1, 5, 3, 7, 2, 6]
    vertices = [corners[i] for i in order]
    vertices.append(place((1 - 0.175, -1 + 0.25, -1)))
    return {"vertices": [[float(v) for v in x] for x in vertices]}


def split(m):
    t = m[:3, 3]
    s = np.linalg.norm(m[:, 0])
    return t, s, matrix_quat(m[:3, :3] / s)


def axis_rotation(angle, axis):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    r = np.eye(4)
    r[:3, :3] = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)
    return r


def translation(v):
    m = np.eye(4)
    m[:3, 3] = v
    return m


def spin(args):
    a, b = column_major(args["from"]), column_major(args["to"])
    ta, sa, qa = split(a)
    tb, sb, qb = split(b)
    out = []
    for s in args["s"]:
        m = pose_matrix(ta + s * (tb - ta), slerp(qa, qb, s))
        m[:3, :3] *= sa + s * (sb - sa)
        if args["count"] > 0:
            point = np.asarray(args["point"], float)
            m = m @ translation(point) @ axis_rotation(2 * np.pi * args["count"] * s, args["direction"]) @ \
                translation(-point)
        out.append(flat(m))
    return {"matrices": out}


def camera_record(path):
    import plyvel
    db = plyvel.DB(path)
    data = db.get(b"default::cameraValueTrack")
    db.close()
    (count,) = struct.unpack_from("<i", data, 0)
    frames = [list(struct.unpack_from("<i16fi", data, 4 + 72 * i)) for i in range(count)]
    return {"size": len(data), "count": count, "frames": frames}


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    command, arg = argv[1], argv[2]
    if command == "camera-record":
        result = camera_record(arg)
    elif command == "slerp":
        args = json.loads(arg)
        result = {"q": [float(v) for v in slerp(args["a"], args["b"], args["u"])]}
    elif command == "glyph":
        result = glyph(json.loads(arg))
    elif command == "spin":
        result = spin(json.loads(arg))
    else:
        raise SystemExit(__doc__)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
