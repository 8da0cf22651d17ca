#!/usr/bin/python3
"""Reference pictures for the host's drawing of a project.

usage: octreepicture.py volume <stent|padded> <tiff folder> <out.raw>
       octreepicture.py compare <volume.raw> <x> <y> <z> <low> <high> <mean tolerance>
                        <bright tolerance> <plain|surface> <matrix.txt> <picture.png>
                        [<matrix.txt> <picture.png> ...]

volume writes the stent CT scan that python3-imageio ships (128 x 128 x 256,
int16 clipped to uint16) as a 16-bit TIFF stack, one file per z plane (no
stack for the folder "-"), and as raw 16-bit voxels (x fastest). "padded" puts it in the middle of a 256^3
volume of zeros (x and y from 64), which the converter splits into blocks.

compare is a numpy maximum-intensity projection of the raw volume along the
exact rays of the picture: one ray per pixel centre, nearest-voxel sampling
every half voxel, the largest value mapped through the window (low -> 0,
high -> 255) and checked against the picture's grey. matrix.txt holds the 16
numbers (column-major) taking clip space to the pyramid's unit cube and then
the pyramid's size in voxels (the volume is padded with zeros to it). Checks:
the mean absolute error over the picture within <mean tolerance>, and over
the pixels the reference shows bright (>= 128, the stent) within
<bright tolerance>, both in 0..255 units. With "surface" the picture also
shows a coloured surface mesh over the volume: its pixels (channels more
than 6 apart) and their neighbours are left out of both errors, and at least 500 must show it.
Each picture (with the matrix it was drawn with) is checked; one line each,
and the exit code is 1 when any fails.
"""
import os
import sys

import numpy as np


def stent():
    import imageio
    path = os.path.join(os.path.dirname(imageio.__file__), "resources", "images", "stent.npz")
    return np.load(path)["arr_0"].clip(0, 65535).astype(np.uint16)  # (z, y, x)


def write_volume(kind, folder, raw):
    volume = stent()
    if kind == "padded":
        padded = np.zeros((256, 256, 256), np.uint16)
        padded[:, 64:192, 64:192] = volume
        volume = padded
    if folder != "-":
        import tifffile
        os.makedirs(folder, exist_ok=True)
        for z, plane in enumerate(volume):
            tifffile.imwrite(os.path.join(folder, "plane_%04d.tif" % z), plane)
    volume.tofile(raw)
    print(f"{kind}: {volume.shape[2]} x {volume.shape[1]} x {volume.shape[0]} voxels")
    return 0


def compare(argv):
    import imageio
    raw, size = argv[0], (int(argv[1]), int(argv[2]), int(argv[3]))
    low, high = float(argv[4]), float(argv[5])
    mean_tolerance, bright_tolerance = float(argv[6]), float(argv[7])
    with_surface = argv[8] == "surface"
    pairs = argv[9:]
    if not pairs or len(pairs) % 2:
        print(__doc__)
        return 2
    scan = np.fromfile(raw, np.uint16).reshape(size[::-1])
    failed = 0
    for matrix_file, picture_file in zip(pairs[0::2], pairs[1::2]):
        ok, line = compare_one(scan, size, matrix_file, imageio.imread(picture_file).astype(np.float64), low,
                               high, mean_tolerance, bright_tolerance, with_surface)
        print(f"{os.path.basename(picture_file)}: {line}")
        failed += not ok
    return 1 if failed else 0


def compare_one(scan, size, matrix_file, picture, low, high, mean_tolerance, bright_tolerance, with_surface):
    lines = open(matrix_file).read().split("\n")
    matrix = np.array([float(t) for t in lines[0].split()]).reshape(4, 4).T
    pyramid = tuple(int(t) for t in lines[1].split())

    data = np.zeros(pyramid[::-1], np.uint16)
    data[:size[2], :size[1], :size[0]] = scan
    flat = data.reshape(-1)
    height, width = picture.shape[:2]
    # Pixel centres, bottom row first as in clip space.
    px, py = np.meshgrid((np.arange(width) + 0.5) / width * 2 - 1, (np.arange(height) + 0.5) / height * 2 - 1)

    def point(z):
        p = np.stack([px, py, np.full_like(px, z), np.ones_like(px)], axis=-1) @ matrix.T
        return p[..., :3] / p[..., 3:4]

    near, far = point(-1.0), point(1.0)
    direction = far - near
    with np.errstate(divide="ignore", invalid="ignore"):
        inverse = 1.0 / direction
        t0, t1 = -near * inverse, (1.0 - near) * inverse
    t_near = np.maximum(np.nanmax(np.minimum(t0, t1), axis=-1), 0.0)
    t_far = np.nanmin(np.maximum(t0, t1), axis=-1)
    voxels = np.array(pyramid, np.float64)
    step_t = 0.5 / np.linalg.norm(direction * voxels, axis=-1)
    steps = int(np.ceil(np.nanmax(np.where(t_far > t_near, (t_far - t_near) / step_t, 0))))
    # Only rays with a sample inside count, and a ray's samples stop counting
    # at its far end (t grows with the step): each step follows the rays
    # still inside, their largest values in `kept`.
    largest = np.zeros(height * width, np.uint16)
    rays = np.flatnonzero(t_near + 0.5 * step_t < t_far)
    near, direction = near.reshape(-1, 3)[rays], direction.reshape(-1, 3)[rays]
    t_near, t_far, step_t = t_near.reshape(-1)[rays], t_far.reshape(-1)[rays], step_t.reshape(-1)[rays]
    kept = np.zeros(rays.size, np.uint16)
    last = voxels.astype(int) - 1
    for i in range(steps):
        t = t_near + (i + 0.5) * step_t
        inside = t < t_far
        if not inside.all():
            largest[rays[~inside]] = kept[~inside]
            rays, kept, near, direction = rays[inside], kept[inside], near[inside], direction[inside]
            t_near, t_far, step_t, t = t_near[inside], t_far[inside], step_t[inside], t[inside]
            if rays.size == 0:
                break
        p = near + direction * t[..., None]
        index = np.clip(np.floor(p * voxels).astype(int), 0, last)
        np.maximum(kept, flat[(index[:, 2] * pyramid[1] + index[:, 1]) * pyramid[0] + index[:, 0]], out=kept)
    largest[rays] = kept
    largest = largest.reshape(height, width).astype(np.float64)
    want = np.clip(np.round((largest - low) / (high - low) * 255), 0, 255)[::-1]  # top row first
    got = picture[..., :3].mean(axis=-1)
    surface = np.zeros(got.shape, bool)
    if with_surface:
        from scipy import ndimage
        # The mesh's outline pixels blend both.
        surface = ndimage.binary_dilation(picture[..., :3].max(axis=-1) - picture[..., :3].min(axis=-1) > 6)
    volume = ~surface
    error = np.abs(got - want)[volume]
    bright = (want >= 128)[volume]
    bright_error = error[bright].mean() if bright.any() else float("inf")
    line = (f"mean error {error.mean():.3f} (tolerance {mean_tolerance}), bright pixels {bright.sum()} "
            f"error {bright_error:.3f} (tolerance {bright_tolerance}), "
            f"reference mean {want.mean():.1f}, picture mean {got.mean():.1f}, surface pixels {surface.sum()}")
    ok = error.mean() <= mean_tolerance and bright.sum() > 0 and bright_error <= bright_tolerance
    if with_surface:
        ok = ok and surface.sum() >= 500
    return ok, line


def main():
    if sys.argv[1] == "volume":
        return write_volume(sys.argv[2], sys.argv[3], sys.argv[4])
    if sys.argv[1] == "compare":
        return compare(sys.argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
