#!/usr/bin/python3
"""Independent checks of the region-of-interest masks (plyvel, struct, numpy).

usage:
  roimask.py masks DB EXP                 JSON {id: {"type", "size", "hex"}} of every
                                          "<EXP>::roiMask::<id>" (a raster: int32 type,
                                          three int32 sizes, voxel bytes)
  roimask.py write-mask8 DB EXP ID X Y Z  an R8 mask (type 0) with voxel i = i * 7 % 251
                                          (X a multiple of 4: no row padding)
  roimask.py write-raw DB KEY HEX          the bytes under the key
  roimask.py write-window DB EXP NAME W   "activeRenderer" = NAME and the render's
                                          "u_threshold" = W (serialised strings), beside
                                          a decoy setting
  roimask.py threshold TYPE W DATAHEX MASKHEX
                                          the mask (R8 type 0 or R16 type 1 voxels) with
                                          each voxel zeroed whose data value lies outside
                                          exp(first) * S .. exp(second) * S (S 255 or 65535)
  roimask.py parity DIR                   mesh.f32 (xyz), mesh.u32 (triangles), grid.f32
                                          (voxel-to-mesh 4x4 by columns, then dx dy dz):
                                          writes parity.u8, x fastest, 1 where the ray
                                          from the voxel along column 0 crosses an odd
                                          number of triangles (per voxel, float64)
  roimask.py inject MIN MAX BLOCK POINTS  JSON list of the voxels (x, y, z) of the points
                                          strictly inside the box, floor((p - min) /
                                          (max - min) * block); each argument is
                                          comma-separated floats
"""
import json
import struct
import sys

import numpy as np


def open_db(path):
    import plyvel
    return plyvel.DB(path)


def serialised_string(text):
    data = text.encode()
    return struct.pack("<i", len(data)) + data


def masks(path, exp):
    db = open_db(path)
    prefix = exp.encode() + b"::roiMask::"
    out = {}
    for key, value in db.iterator(prefix=prefix):
        kind, x, y, z = struct.unpack_from("<4i", value)
        out[key[len(prefix):].decode()] = {"type": kind, "size": [x, y, z], "hex": value[16:].hex()}
    db.close()
    print(json.dumps(out))


def write_mask8(path, exp, mask_id, x, y, z):
    voxels = (np.arange(x * y * z, dtype=np.int64) * 7 % 251).astype(np.uint8)
    db = open_db(path)
    db.put(f"{exp}::roiMask::{mask_id}".encode(), struct.pack("<4i", 0, x, y, z) + voxels.tobytes())
    db.close()


def write_raw(path, key, data):
    db = open_db(path)
    db.put(key.encode(), bytes.fromhex(data))
    db.close()


def write_window(path, exp, name, window):
    db = open_db(path)
    db.put(f"{exp}::activeRenderer".encode(), serialised_string(name))
    db.put(f"{exp}::renders::{name}::u_brightness".encode(), serialised_string("9 9"))
    db.put(f"{exp}::renders::{name}::u_threshold".encode(), serialised_string(window))
    db.close()


def threshold(kind, window, data_hex, mask_hex):
    dtype, scale = (np.uint8, 255.0) if kind == 0 else (np.uint16, 65535.0)
    data = np.frombuffer(bytes.fromhex(data_hex), dtype=dtype).astype(np.float64)
    mask = np.frombuffer(bytes.fromhex(mask_hex), dtype=dtype).copy()
    first, second = (float(v) for v in window.split())
    lower, upper = np.exp(first) * scale, np.exp(second) * scale
    mask[(data < lower) | (data > upper)] = 0
    print(mask.tobytes().hex())


def parity(folder):
    vertices = np.fromfile(f"{folder}/mesh.f32", dtype=np.float32).astype(np.float64).reshape(-1, 3)
    triangles = vertices[np.fromfile(f"{folder}/mesh.u32", dtype=np.uint32).reshape(-1, 3)]
    grid = np.fromfile(f"{folder}/grid.f32", dtype=np.float32).astype(np.float64)
    columns = grid[:16].reshape(4, 4)  # row i is column i of the matrix
    dx, dy, dz = (int(v) for v in grid[16:19])
    zs, ys, xs = np.meshgrid(np.arange(dz), np.arange(dy), np.arange(dx), indexing="ij")
    origins = (columns[3][:3] + xs.reshape(-1, 1) * columns[0][:3] + ys.reshape(-1, 1) * columns[1][:3]
               + zs.reshape(-1, 1) * columns[2][:3])
    direction = columns[0][:3]
    # Moller-Trumbore for every voxel against every triangle.
    a, b, c = triangles[:, 0], triangles[:, 1], triangles[:, 2]
    e1, e2 = b - a, c - a
    p = np.cross(direction, e2)
    det = np.einsum("ij,ij->i", e1, p)
    usable = np.abs(det) > 1e-12
    inv = np.where(usable, 1.0 / np.where(usable, det, 1.0), 0.0)
    s = origins[:, None, :] - a[None, :, :]
    u = np.einsum("vtj,tj->vt", s, p) * inv
    q = np.cross(s, e1[None, :, :])
    v = np.einsum("vtj,j->vt", q, direction) * inv
    t = np.einsum("vtj,tj->vt", q, e2) * inv
    hit = usable & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= 0)
    counts = hit.sum(axis=1)
    (counts % 2 == 1).astype(np.uint8).tofile(f"{folder}/parity.u8")


def inject(box_min, box_max, block, points):
    lo = np.array(box_min, dtype=np.float64)
    hi = np.array(box_max, dtype=np.float64)
    pts = np.array(points, dtype=np.float64).reshape(-1, 3)
    inside = np.all(pts > lo, axis=1) & np.all(pts < hi, axis=1)
    voxels = np.floor((pts[inside] - lo) / (hi - lo) * np.array(block, dtype=np.float64)).astype(int)
    print(json.dumps(sorted({tuple(int(c) for c in v) for v in voxels})))


def floats(text):
    return [float(v) for v in text.split(",") if v]


def main(argv):
    command = argv[1]
    if command == "masks":
        masks(argv[2], argv[3])
    elif command == "write-mask8":
        write_mask8(argv[2], argv[3], int(argv[4]), int(argv[5]), int(argv[6]), int(argv[7]))
    elif command == "write-raw":
        write_raw(argv[2], argv[3], argv[4])
    elif command == "write-window":
        write_window(argv[2], argv[3], argv[4], argv[5])
    elif command == "threshold":
        threshold(int(argv[2]), argv[3], argv[4], argv[5])
    elif command == "parity":
        parity(argv[2])
    elif command == "inject":
        inject(floats(argv[2]), floats(argv[3]), floats(argv[4]), floats(argv[5]))
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
