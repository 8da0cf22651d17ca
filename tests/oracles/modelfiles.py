#!/usr/bin/python3
"""Model files written, and stored meshes checked, independently of the
library: OBJ text and MTL with PNGs (PIL), GLB and ASCII FBX by `assimp
export`, triangle counts by `assimp info`, STEP files and their meshing by
OpenCASCADE's DRAW, exported OBJs read by meshio, stored records by plyvel.

usage:
  modelfiles.py grid OUT.obj N
      two N x N grids of squares (4 N^2 triangles), one object each, the
      second 1 higher; prints triangles=
  modelfiles.py assimp IN OUT FORMAT       assimp export (glb2, fbxa, ...)
  modelfiles.py faces MODEL                prints faces=<assimp info's count>
  modelfiles.py compare DB NAME OBJ
      prints triangles= of the stored mesh and checks that its distinct
      positions are the OBJ's distinct positions (1e-6)
  modelfiles.py materials FOLDER
      materials.obj with its MTL (two materials, PNGs of 10x6 and 13x4 made
      with PIL), vertex colours written as integers and as reals
  modelfiles.py step FOLDER
      box.step (1 x 2 x 3) and cylinder.step (radius 3, height 4, moved to
      (5, 1, 2), turned 30 degrees about x) by DRAW; prints the triangle
      count of each, read back and meshed like the importer (deflection 1,
      angle 0.5 rad): box= cylinder=
  modelfiles.py soup DB NAME
      the stored triangle soup: triangles=, volume= (signed, numpy),
      min=x,y,z max=x,y,z
  modelfiles.py dump DB NAME
      words=, indexsize=, triangles=, then vertex<i>=x,y,z;material;r,g,b;u,v
      (colour and uv only when stored) and triangle<t>=a,b,c
  modelfiles.py meshio OBJ DB NAME
      checks an exported OBJ, read by meshio, against the stored positions
      (1e-6) and triangles
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshrecord  # noqa: E402


def grid(out, n):
    lines = []
    for obj, z in (("lower", 0.0), ("upper", 1.0)):
        base = sum(1 for l in lines if l.startswith("v "))
        lines.append("o %s" % obj)
        for j in range(n + 1):
            for i in range(n + 1):
                lines.append("v %r %r %r" % (i * 0.5, j * 0.25, z + 0.01 * i * j))
        for j in range(n):
            for i in range(n):
                a = base + j * (n + 1) + i + 1
                b, c, d = a + 1, a + n + 2, a + n + 1
                lines.append("f %d %d %d" % (a, b, c))
                lines.append("f %d %d %d" % (a, c, d))
    open(out, "w").write("\n".join(lines) + "\n")
    print("triangles=%d" % (4 * n * n))


def assimp_export(src, out, fmt):
    subprocess.run(["assimp", "export", src, out, "-f" + fmt], check=True, capture_output=True)


def faces(model):
    text = subprocess.run(["assimp", "info", model], check=True, capture_output=True, text=True).stdout
    print("faces=%s" % re.search(r"^Faces:\s+(\d+)", text, re.M).group(1))


def stored(db, name):
    (words, index_size, vertices, indices, _, _), _, _, _ = meshrecord.load(db, name)
    v = np.frombuffer(vertices, dtype=np.float32).reshape(-1, words)
    i = np.frombuffer(indices, dtype=np.uint16 if index_size == 2 else np.uint32).reshape(-1, 3)
    return v, i


def obj_positions(path):
    rows = [l.split()[1:4] for l in open(path) if l.startswith("v ")]
    return np.array(rows, dtype=np.float64).astype(np.float32)


def distinct(points):
    return np.unique(np.asarray(points, dtype=np.float64).round(6), axis=0)


def compare(db, name, obj):
    v, i = stored(db, name)
    print("triangles=%d" % len(i))
    mine, theirs = distinct(v[:, :3]), distinct(obj_positions(obj))
    assert mine.shape == theirs.shape, "%d distinct positions stored, %d in the file" % (len(mine), len(theirs))
    assert np.allclose(mine, theirs, atol=1e-6), "distinct positions differ"
    print("positions=same")


def materials(folder):
    from PIL import Image
    Image.new("RGB", (10, 6), (200, 10, 10)).save(os.path.join(folder, "red.png"))
    Image.new("RGB", (13, 4), (10, 10, 200)).save(os.path.join(folder, "blue.png"))
    open(os.path.join(folder, "materials.mtl"), "w").write(
        "newmtl red\nKd 1 0 0\nmap_Kd red.png\n\nnewmtl blue\nKd 0 0 1\nmap_Kd blue.png\n")
    open(os.path.join(folder, "materials.obj"), "w").write(
        "mtllib materials.mtl\n"
        "v 0 0 0 255 128 0\nv 1 0 0 1.0 0.5 0\nv 1 1 0 0 0 255\nv 0 1 0 0.0 1.0 0.0\n"
        "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
        "usemtl red\nf 1/1 2/2 3/3\nusemtl blue\nf 1/1 3/3 4/4\n")


def step(folder):
    script = os.path.join(folder, "shapes.tcl")
    box, cyl = os.path.join(folder, "box.step"), os.path.join(folder, "cylinder.step")
    open(script, "w").write("""pload MODELING DATAEXCHANGE
box b 1 2 3
stepwrite a b {box}
newmodel
pcylinder c 3 4
trotate c 0 0 0 1 0 0 30
ttranslate c 5 1 2
stepwrite a c {cyl}
newmodel
stepread {box} rb *
incmesh rb_1 1.0
puts "box=[lindex [regexp -inline {{(\\d+) triangles}} [trinfo rb_1]] 1]"
newmodel
stepread {cyl} rc *
incmesh rc_1 1.0
puts "cylinder=[lindex [regexp -inline {{(\\d+) triangles}} [trinfo rc_1]] 1]"
exit
""".format(box=box, cyl=cyl))
    out = subprocess.run(["occt-draw", "-b", "-f", script], capture_output=True, text=True, timeout=300).stdout
    for line in out.splitlines():
        if line.startswith("box=") or line.startswith("cylinder="):
            print(line)


def soup(db, name):
    v, i = stored(db, name)
    p = v[:, :3].astype(np.float64)
    t = p[i]
    volume = np.einsum("ij,ij->i", t[:, 0], np.cross(t[:, 1], t[:, 2])).sum() / 6.0
    print("triangles=%d" % len(i))
    print("volume=%.6f" % volume)
    print("min=%.6f,%.6f,%.6f" % tuple(p.min(axis=0)))
    print("max=%.6f,%.6f,%.6f" % tuple(p.max(axis=0)))


def dump(db, name):
    (words, index_size, vertices, indices, _, _), _, _, _ = meshrecord.load(db, name)
    v = np.frombuffer(vertices, dtype=np.float32).reshape(-1, words)
    raw = np.frombuffer(vertices, dtype=np.uint8).reshape(-1, words * 4)
    i = np.frombuffer(indices, dtype=np.uint16 if index_size == 2 else np.uint32).reshape(-1, 3)
    print("words=%d" % words)
    print("indexsize=%d" % index_size)
    print("triangles=%d" % len(i))
    for k in range(len(v)):
        parts = ["%g,%g,%g" % tuple(v[k, :3]), "%d" % raw[k, 15]]
        if words % 2 == 1:
            parts.append("%d,%d,%d" % tuple(raw[k, 16:19]))
        if words > 5:
            parts.append("%g,%g" % tuple(v[k, words - 2:]))
        print("vertex%d=%s" % (k, ";".join(parts)))
    for t in range(len(i)):
        print("triangle%d=%d,%d,%d" % (t, *i[t]))


def check_meshio(obj, db, name):
    import meshio
    mesh = meshio.read(obj, file_format="obj")
    v, i = stored(db, name)
    assert mesh.points.shape == (len(v), 3), "%s points, %d stored" % (mesh.points.shape, len(v))
    assert np.allclose(mesh.points, v[:, :3], atol=1e-6), "positions differ"
    triangles = np.concatenate([c.data for c in mesh.cells if c.type == "triangle"])
    assert np.array_equal(triangles, i.astype(np.int64)), "triangles differ"
    print("points=%d" % len(v))
    print("triangles=%d" % len(triangles))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "grid":
        grid(args[0], int(args[1]))
    elif cmd == "assimp":
        assimp_export(*args)
    elif cmd == "faces":
        faces(args[0])
    elif cmd == "compare":
        compare(*args)
    elif cmd == "materials":
        materials(args[0])
    elif cmd == "step":
        step(args[0])
    elif cmd == "soup":
        soup(*args)
    elif cmd == "dump":
        dump(*args)
    elif cmd == "meshio":
        check_meshio(*args)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
