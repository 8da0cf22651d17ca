#!/usr/bin/python3
"""Reference pictures of the volume ray caster.

usage: raycast.py volume <out.raw>
       raycast.py compare <mip|dvr:DENSITY> <volume.raw> <matrix.txt> <width> <height> <pixels.raw>
                  <tolerance> [<depth.raw>]

volume writes the 64^3 16-bit test volume (x fastest): smooth blobs and a
ramp. compare casts one ray per pixel centre through the volume with
nearest-voxel sampling at a quarter voxel per step and checks the RGBA8
pixels (bottom row first) of the renderer: mip takes the largest value along
the ray; dvr composites front to back with the volume render's defaults
(threshold 0.05, brightness 1, grey colour) and the density the render
uploads: opacity per voxel a = value x density, per step 1 - (1 - a)^step.
matrix.txt holds the 16 numbers (column-major) that take clip space to the
volume's unit cube. depth.raw, when given, holds one float32 window depth per
pixel: rays stop where it lies. The mean absolute error of the colour
channels must stay within tolerance (in 0..255 units).
"""
import math
import sys

import numpy as np

N = 64


def volume():
    z, y, x = np.mgrid[0:N, 0:N, 0:N].astype(np.float64) / (N - 1)
    v = 0.25 * x
    for cx, cy, cz, r, a in ((0.3, 0.4, 0.5, 0.15, 0.7), (0.7, 0.6, 0.3, 0.2, 0.5), (0.5, 0.5, 0.8, 0.1, 0.6)):
        v += a * np.exp(-((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2) / (2 * r * r))
    return np.clip(np.round(v * 65535), 0, 65535).astype(np.uint16)


def rays(matrix, width, height):
    px, py = np.meshgrid((np.arange(width) + 0.5) / width * 2 - 1, (np.arange(height) + 0.5) / height * 2 - 1)

    def point(z):
        p = np.stack([px, py, np.full_like(px, z), np.ones_like(px)], axis=-1) @ matrix.T
        return p[..., :3] / p[..., 3:4]

    return point, point(-1.0), point(1.0)


def main():
    if sys.argv[1] == "volume":
        volume().tofile(sys.argv[2])
        return 0
    mode, vol_path, matrix_path = sys.argv[2], sys.argv[3], sys.argv[4]
    width, height = int(sys.argv[5]), int(sys.argv[6])
    pixels = np.fromfile(sys.argv[7], np.uint8).reshape(height, width, 4).astype(np.float64)
    tolerance = float(sys.argv[8])
    data = np.fromfile(vol_path, np.uint16).reshape(N, N, N).astype(np.float64) / 65535.0
    matrix = np.array([float(t) for t in open(matrix_path).read().split()]).reshape(4, 4).T
    point, near, far = rays(matrix, width, height)
    direction = far - near
    with np.errstate(divide="ignore", invalid="ignore"):
        inverse = 1.0 / direction
        t0, t1 = -near * inverse, (1.0 - near) * inverse
    t_near = np.maximum(np.nanmax(np.minimum(t0, t1), axis=-1), 0.0)
    t_far = np.nanmin(np.maximum(t0, t1), axis=-1)
    if len(sys.argv) > 9:
        depth = np.fromfile(sys.argv[9], np.float32).reshape(height, width).astype(np.float64)
        ndc = depth * 2 - 1
        p = np.stack([*np.meshgrid((np.arange(width) + 0.5) / width * 2 - 1,
                                   (np.arange(height) + 0.5) / height * 2 - 1), ndc, np.ones_like(ndc)], -1) @ matrix.T
        scene = p[..., :3] / p[..., 3:4]
        t_scene = np.sum((scene - near) * direction, -1) / np.sum(direction * direction, -1)
        t_far = np.where(depth < 1.0, np.minimum(t_far, t_scene), t_far)
    length = np.linalg.norm(direction * N, axis=-1)  # voxels per unit of t
    step_t = 0.25 / length
    steps = int(math.ceil(np.nanmax(np.where(t_far > t_near, (t_far - t_near) / step_t, 0))))
    result = np.zeros((height, width))
    transparency = np.ones((height, width))
    density = float(mode.split(":")[1]) if ":" in mode else 0.0
    mode = mode.split(":")[0]
    for i in range(steps):
        t = t_near + (i + 0.5) * step_t
        inside = t < t_far
        p = near + direction * t[..., None]
        index = np.clip(np.floor(p * N).astype(int), 0, N - 1)
        v = data[index[..., 2], index[..., 1], index[..., 0]]
        v = np.where(inside, v, 0.0)
        if mode == "mip":
            result = np.maximum(result, v)
        else:
            v = np.where(v < 0.05, 0.0, v)
            alpha = 1.0 - (1.0 - np.clip(v * density, 0, 1)) ** 0.25
            result += transparency * v * alpha
            transparency *= 1.0 - alpha
    want = np.clip(np.round(result * 255), 0, 255)
    got = pixels[..., :3]
    error = np.abs(got - want[..., None]).mean()
    print(f"{mode}: mean error {error:.3f} (tolerance {tolerance}), max {np.abs(got - want[..., None]).max():.0f}, "
          f"reference mean {want.mean():.1f}, picture mean {got.mean():.1f}")
    return 0 if error <= tolerance else 1


if __name__ == "__main__":
    sys.exit(main())
