#!/usr/bin/python3
"""The yardstick of bench/collision_bench: VTK's inside test of grid points.

usage: enclosedpoints_vtk.py surface <prefix>
       enclosedpoints_vtk.py select <prefix> <n>

surface writes a closed surface of the stent CT scan that python3-imageio
ships: VTK's flying edges (marching cubes) at the value 550 over the scan
padded by one empty voxel, so that no surface is cut open at the border.
<prefix>.f32 holds x, y, z per vertex, <prefix>.u32 three indices per
triangle; it prints the triangle count and the bounds (x0 x1 y0 y1 z0 z1).

select runs vtkSelectEnclosedPoints on one thread over the n x n x n grid
that fills the surface's bounds (point i of an axis at lo + (i + 1) (hi - lo)
/ (n + 1), x fastest), writes <prefix>.inside (one byte per point) and prints
the seconds of the test alone and the number of points inside.
"""
import os
import sys
import time

import imageio
import numpy as np
import vtk
from vtk.util import numpy_support


def surface(prefix):
    scan = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources", "images", "stent.npz"))["arr_0"]
    padded = np.pad(scan.astype(np.float32), 1)
    image = vtk.vtkImageData()
    image.SetDimensions(padded.shape[2], padded.shape[1], padded.shape[0])
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(padded.ravel(), deep=True))
    edges = vtk.vtkFlyingEdges3D()
    edges.SetInputData(image)
    edges.SetValue(0, 550)
    edges.ComputeNormalsOff()
    edges.ComputeGradientsOff()
    edges.Update()
    mesh = edges.GetOutput()
    points = numpy_support.vtk_to_numpy(mesh.GetPoints().GetData()).astype("<f4")
    cells = numpy_support.vtk_to_numpy(mesh.GetPolys().GetConnectivityArray()).astype("<u4")
    points.tofile(prefix + ".f32")
    cells.tofile(prefix + ".u32")
    print(mesh.GetNumberOfCells(), *mesh.GetBounds())


def read_surface(prefix):
    points = np.fromfile(prefix + ".f32", "<f4").reshape(-1, 3)
    cells = np.fromfile(prefix + ".u32", "<u4").reshape(-1, 3)
    polys = vtk.vtkCellArray()
    offsets = np.arange(0, 3 * len(cells) + 1, 3, dtype=np.int64)
    polys.SetData(numpy_support.numpy_to_vtk(offsets, deep=True),
                  numpy_support.numpy_to_vtk(cells.ravel().astype(np.int64), deep=True))
    vtk_points = vtk.vtkPoints()
    vtk_points.SetData(numpy_support.numpy_to_vtk(points, deep=True))
    mesh = vtk.vtkPolyData()
    mesh.SetPoints(vtk_points)
    mesh.SetPolys(polys)
    return mesh


def grid(bounds, n):
    axes = [np.linspace(bounds[2 * k], bounds[2 * k + 1], n + 2)[1:-1] for k in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    return np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1).astype(np.float32)


def select(prefix, n):
    vtk.vtkSMPTools.Initialize(1)
    mesh = read_surface(prefix)
    points = vtk.vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(grid(mesh.GetBounds(), n), deep=True))
    cloud = vtk.vtkPolyData()
    cloud.SetPoints(points)
    enclosed = vtk.vtkSelectEnclosedPoints()
    enclosed.SetInputData(cloud)
    enclosed.SetSurfaceData(mesh)
    enclosed.CheckSurfaceOff()
    start = time.perf_counter()
    enclosed.Update()
    seconds = time.perf_counter() - start
    inside = numpy_support.vtk_to_numpy(enclosed.GetOutput().GetPointData().GetArray("SelectedPoints"))
    inside.astype(np.uint8).tofile(prefix + ".inside")
    print(seconds, int(inside.sum()))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "surface":
        surface(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "select":
        select(sys.argv[2], int(sys.argv[3]))
    else:
        print(__doc__)
        sys.exit(2)
