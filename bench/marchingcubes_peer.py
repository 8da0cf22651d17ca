#!/usr/bin/python3
"""The yardsticks of marchingcubes_bench on the same 256^3 mask.

usage: marchingcubes_peer.py write <mask.raw> [threshold]
       marchingcubes_peer.py time <mask.raw> [repeats]

write thresholds the stent CT scan of python3-imageio (128 x 128 x 256) at
`threshold` (default 500) and doubles it along x and y into a 256^3 uint8 mask
(x fastest), and prints the voxels inside.

time prints the best of `repeats` runs, in milliseconds, with the vertex and
triangle counts of
  skimage: skimage.measure.marching_cubes, classic (Lorensen) method, level 0.5;
  vtk:     VTK's vtkFlyingEdges3D at 0.5 (no normals, gradients or scalars),
           with VTK's own threads;
or "vtk: unavailable" without python3-vtk9 (scripts/install-bench-deps.sh).
"""
import os
import sys
import time

import numpy as np

SIZE = 256


def write(path, threshold):
    import imageio

    volume = np.load(os.path.join(os.path.dirname(imageio.__file__), "resources/images/stent.npz"))["arr_0"]
    mask = (volume >= threshold).repeat(2, axis=1).repeat(2, axis=2).astype(np.uint8)
    assert mask.shape == (SIZE, SIZE, SIZE)
    mask.tofile(path)
    print(f"inside: {int(mask.sum())}")


def best_of(repeats, run):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best * 1000.0, result


def time_peers(path, repeats):
    mask = np.fromfile(path, dtype=np.uint8).reshape(SIZE, SIZE, SIZE)
    from skimage import measure

    volume = mask.astype(np.float32)
    ms, (verts, faces, _, _) = best_of(repeats, lambda: measure.marching_cubes(volume, 0.5, method="lorensen"))
    print(f"skimage: {ms:.1f} vertices {len(verts)} triangles {len(faces)}")
    try:
        import vtk
        from vtk.util import numpy_support
    except ImportError:
        print("vtk: unavailable")
        return
    image = vtk.vtkImageData()
    image.SetDimensions(SIZE, SIZE, SIZE)
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(mask.ravel(), deep=True))

    def flying_edges():
        edges = vtk.vtkFlyingEdges3D()
        edges.SetInputData(image)
        edges.SetValue(0, 0.5)
        edges.ComputeNormalsOff()
        edges.ComputeGradientsOff()
        edges.ComputeScalarsOff()
        edges.Update()
        return edges.GetOutput()

    ms, output = best_of(repeats, flying_edges)
    threads = vtk.vtkSMPTools.GetEstimatedNumberOfThreads() if hasattr(vtk, "vtkSMPTools") else 0
    print(f"vtk: {ms:.1f} vertices {output.GetNumberOfPoints()} triangles {output.GetNumberOfCells()} "
          f"threads {threads}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 500)
    elif sys.argv[1] == "time":
        time_peers(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
