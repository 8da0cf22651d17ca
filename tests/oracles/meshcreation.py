#!/usr/bin/python3
"""Independent checks of meshes made from label volumes (numpy, scikit-image,
plyvel, lz4).

usage:
  meshcreation.py measure <labels.raw> X Y Z LABEL SX SY SZ <positions.raw> <indices.raw>
  meshcreation.py records <project.vxm> NAME...

Label volumes are uint8, x fastest. Meshes come as float32 positions (x, y, z
per vertex) and int64 indices (three per triangle).

measure prints the mesh's area, enclosed volume and number of open edges
(edges not shared by exactly two triangles), and as ref_area and ref_volume
those of skimage.measure.marching_cubes (Lorensen, level 0.5) on the
zero-padded mask of LABEL with the voxel size (SX, SY, SZ).

records reads the mesh records of the names from the project's metadata
archive and prints "NAME=VERTICES,TRIANGLES,R,G,B" (the stored colour), or
"NAME=none".
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def area_volume(p, tri):
    a, b, c = p[tri[:, 0]], p[tri[:, 1]], p[tri[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum()
    volume = abs(np.einsum("ij,ij->i", a, np.cross(b, c)).sum()) / 6.0
    return area, volume


def open_edges(tri):
    edges = np.sort(np.concatenate([tri[:, [0, 1]], tri[:, [1, 2]], tri[:, [2, 0]]]), axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return int((counts != 2).sum())


def measure(args):
    from skimage import measure as skm
    path, x, y, z, label = args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4])
    spacing = tuple(float(v) for v in args[5:8])
    labels = np.fromfile(path, dtype=np.uint8).reshape(z, y, x).transpose(2, 1, 0)
    mask = np.pad((labels == label).astype(np.float32), 1)
    verts, faces, _, _ = skm.marching_cubes(mask, 0.5, spacing=spacing, method="lorensen")
    ref_area, ref_volume = area_volume(verts.astype(np.float64), faces.astype(np.int64))
    p = np.fromfile(args[8], dtype=np.float32).reshape(-1, 3).astype(np.float64)
    tri = np.fromfile(args[9], dtype=np.int64).reshape(-1, 3)
    area, volume = area_volume(p, tri)
    print("area=%.6f" % area)
    print("volume=%.6f" % volume)
    print("ref_area=%.6f" % ref_area)
    print("ref_volume=%.6f" % ref_volume)
    print("open_edges=%d" % open_edges(tri))


def records(args):
    import meshrecord
    with meshrecord.database(args[0]) as db:
        for name in args[1:]:
            value = db.get(meshrecord.key(name, "meshes"))
            color = db.get(meshrecord.key(name, "meshColors"))
            if value is None:
                print("%s=none" % name)
                continue
            words, index_size, vertices, indices, _, _ = meshrecord.read_record(value)
            count = len(vertices) // (4 * words)
            triangles = len(indices) // (index_size * 3)
            rgb = struct.unpack("<3f", color) if color is not None else (-1, -1, -1)
            print("%s=%d,%d,%g,%g,%g" % ((name, count, triangles) + tuple(rgb)))


def main():
    command = sys.argv[1]
    if command == "measure":
        measure(sys.argv[2:])
    elif command == "records":
        records(sys.argv[2:])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
