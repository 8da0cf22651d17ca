#!/usr/bin/python3
"""The OBJ export's yardstick: numpy.savetxt writing the vertex and face
lines of an OBJ's positions and triangles ("v %f %f %f", "f %d %d %d").
Prints the milliseconds of the writing alone.

usage: modelio_peer.py IN.obj OUT.obj
"""
import sys
import time

import numpy as np

lines = open(sys.argv[1]).read().split("\n")
v = np.array([l.split()[1:4] for l in lines if l.startswith("v ")], dtype=np.float32)
f = np.array([l.split()[1:4] for l in lines if l.startswith("f ")], dtype=np.int64)
start = time.perf_counter()
with open(sys.argv[2], "w") as out:
    np.savetxt(out, v, fmt="v %f %f %f")
    np.savetxt(out, f, fmt="f %d %d %d")
print("%.1f" % ((time.perf_counter() - start) * 1000.0))
