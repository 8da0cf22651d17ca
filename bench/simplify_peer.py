#!/usr/bin/python3
"""The yardstick of simplify_bench: VTK's quadric decimation of the same mesh.

usage: simplify_peer.py time <positions.raw> <indices.raw> [repeats]

The mesh comes as float32 positions (x, y, z per vertex) and int64 indices
(three per triangle). Prints the best of `repeats` runs of vtkQuadricDecimation
with target reduction 2/3, in milliseconds, and the triangles it kept:
"vtk: MS triangles N", or "vtk: unavailable" without python3-vtk9.
"""
import sys
import time

import numpy as np


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "time":
        sys.exit(__doc__)
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    positions = np.fromfile(sys.argv[2], dtype=np.float32).reshape(-1, 3)
    triangles = np.fromfile(sys.argv[3], dtype=np.int64).reshape(-1, 3)
    try:
        import vtk
        from vtk.util import numpy_support
    except ImportError:
        print("vtk: unavailable")
        return
    points = vtk.vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(positions, deep=True))
    cells = vtk.vtkCellArray()
    connectivity = numpy_support.numpy_to_vtkIdTypeArray(triangles.reshape(-1).astype(np.int64), deep=True)
    offsets = numpy_support.numpy_to_vtkIdTypeArray(np.arange(0, 3 * len(triangles) + 1, 3, dtype=np.int64),
                                                   deep=True)
    cells.SetData(offsets, connectivity)
    mesh = vtk.vtkPolyData()
    mesh.SetPoints(points)
    mesh.SetPolys(cells)
    best = float("inf")
    kept = 0
    for _ in range(repeats):
        decimate = vtk.vtkQuadricDecimation()
        decimate.SetInputData(mesh)
        decimate.SetTargetReduction(2.0 / 3.0)
        start = time.perf_counter()
        decimate.Update()
        best = min(best, time.perf_counter() - start)
        kept = decimate.GetOutput().GetNumberOfPolys()
    print(f"vtk: {best * 1000.0:.1f} triangles {kept}")


if __name__ == "__main__":
    main()
