#!/usr/bin/python3
"""The yardstick of meshcut_bench: VTK's plane clip on the same mesh and plane.

usage: meshcut_peer.py <mesh> <repeats>

Reads <mesh>.f32 (x, y, z per vertex), <mesh>.u32 (three indices per
triangle) and <mesh>.plane (point, normal: six float32), and prints the best
of `repeats` runs of vtkClipPolyData with a vtkPlane, keeping both sides
(GenerateClippedOutputOn) as the cut does, in milliseconds, with the triangle
counts of the two sides; or "vtk: unavailable" without python3-vtk9
(scripts/install-bench-deps.sh).
"""
import sys
import time

import numpy as np


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    base, repeats = sys.argv[1], int(sys.argv[2])
    try:
        import vtk
        from vtk.util import numpy_support
    except ImportError:
        print("vtk: unavailable")
        return
    points = np.fromfile(base + ".f32", dtype=np.float32).reshape(-1, 3)
    faces = np.fromfile(base + ".u32", dtype=np.uint32).reshape(-1, 3).astype(np.int64)
    plane = np.fromfile(base + ".plane", dtype=np.float32)
    poly = vtk.vtkPolyData()
    vtk_points = vtk.vtkPoints()
    vtk_points.SetData(numpy_support.numpy_to_vtk(points, deep=True))
    poly.SetPoints(vtk_points)
    cells = vtk.vtkCellArray()
    offsets = np.arange(0, faces.size + 1, 3, dtype=np.int64)
    cells.SetData(numpy_support.numpy_to_vtkIdTypeArray(offsets, deep=True),
                  numpy_support.numpy_to_vtkIdTypeArray(faces.ravel(), deep=True))
    poly.SetPolys(cells)
    cut = vtk.vtkPlane()
    cut.SetOrigin(*map(float, plane[:3]))
    cut.SetNormal(*map(float, plane[3:]))

    best = float("inf")
    for _ in range(repeats):
        clip = vtk.vtkClipPolyData()
        clip.SetInputData(poly)
        clip.SetClipFunction(cut)
        clip.GenerateClippedOutputOn()
        start = time.perf_counter()
        clip.Update()
        best = min(best, time.perf_counter() - start)
        kept, clipped = clip.GetOutput().GetNumberOfCells(), clip.GetClippedOutput().GetNumberOfCells()
    print(f"vtk: {best * 1000.0:.1f} triangles {kept} + {clipped}")


if __name__ == "__main__":
    main()
