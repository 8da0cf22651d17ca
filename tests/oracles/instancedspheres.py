#!/usr/bin/python3
"""Checks instanced spheres: the instance buffers read back from GL, and a
picture of them.

usage: instancedspheres.py buffers <model.bdae> <instances.txt> <matrices.bin> <colors.bin>
       instancedspheres.py picture <model.bdae> <instances.txt> <view.txt> <picture.png>

instances.txt: one line per sphere in the order added: the 16 numbers of its
  transform (column by column) and its 4 colour numbers (sRGB, alpha).
matrices.bin, colors.bin: the float32 contents of the matrix and colour
  buffer textures.
view.txt: the 16 numbers of the projection matrix, then the 16 of the view
  matrix (column by column).

buffers: matrix i must be transform i times the "Sphere" node's transform in
  the model (read here with bdae.py), colour i the colour with red, green and
  blue raised to 2.2.
picture: each sphere must cover its projected centre and a disc of half its
  projected radius around it, and leave the ring at 1.6 radii free; the
  colour at the centre must be the sphere's colour lit by sky and sun
  (the lighting scene parts get), alpha-blended over the background in
  linear light and written sRGB-encoded. The background is read from the
  picture's corner. The spheres must not overlap in the picture.
"""
import math
import sys

import numpy as np

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import bdae  # noqa: E402

SUN_DIRECTION = np.array([1.0, 0.0, 1.0]) / math.sqrt(2.0)
SUN, SKY = 0.8, 0.3
TOLERANCE = 0.035  # of full scale, per channel


def sphere_local(model):
    bindings, geometries, root = bdae.read(model)
    for name, _, world, _, _ in bdae.walk(bindings, geometries, root):
        if name == "Sphere":
            return world
    raise SystemExit("the model has no node Sphere")


def instances(path):
    rows = np.loadtxt(path, ndmin=2)
    matrices = rows[:, :16].reshape(-1, 4, 4).transpose(0, 2, 1)  # column by column in the file
    return matrices, rows[:, 16:20]


def to_srgb(linear):
    linear = np.clip(linear, 0.0, 1.0)
    return np.where(linear <= 0.0031308, linear * 12.92, 1.055 * np.power(linear, 1 / 2.4) - 0.055)


def to_linear(srgb):
    return np.where(srgb <= 0.04045, srgb / 12.92, np.power((srgb + 0.055) / 1.055, 2.4))


def buffers(model, instances_path, matrices_path, colors_path):
    local = sphere_local(model)
    transforms, colours = instances(instances_path)
    uploaded = np.fromfile(matrices_path, dtype="<f4").reshape(-1, 4, 4).transpose(0, 2, 1)
    uploaded_colours = np.fromfile(colors_path, dtype="<f4").reshape(-1, 4)
    expected = transforms @ local
    expected_colours = np.c_[np.power(colours[:, :3], 2.2), colours[:, 3]]
    ok = True
    if uploaded.shape != expected.shape or uploaded_colours.shape != expected_colours.shape:
        print(f"counts: matrices {len(uploaded)} colours {len(uploaded_colours)}, expected {len(expected)}")
        return 1
    for i in range(len(expected)):
        if not np.allclose(uploaded[i], expected[i], rtol=1e-5, atol=1e-6):
            print(f"matrix {i}:\n{uploaded[i]}\nexpected\n{expected[i]}")
            ok = False
        if not np.allclose(uploaded_colours[i], expected_colours[i], rtol=1e-4, atol=1e-6):
            print(f"colour {i}: {uploaded_colours[i]} expected {expected_colours[i]}")
            ok = False
    print(f"{len(expected)} instances checked")
    return 0 if ok else 1


def picture(model, instances_path, view_path, picture_path):
    from PIL import Image
    image = np.asarray(Image.open(picture_path).convert("RGB")).astype(np.float64) / 255.0
    height, width = image.shape[:2]
    numbers = np.loadtxt(view_path).reshape(-1)
    projection = numbers[:16].reshape(4, 4).T
    view = numbers[16:32].reshape(4, 4).T
    camera = np.linalg.inv(view)
    eye, right = camera[:3, 3], camera[:3, 0]
    background = to_linear(image[0, 0])
    local = sphere_local(model)
    transforms, colours = instances(instances_path)

    def pixel_of(point):
        clip = projection @ view @ np.r_[point, 1.0]
        ndc = clip[:2] / clip[3]
        return np.array([(ndc[0] + 1) / 2 * width, (1 - ndc[1]) / 2 * height])  # x, y from the top

    def sample(xy):
        x, y = int(math.floor(xy[0])), int(math.floor(xy[1]))
        if not (1 <= x < width - 1 and 1 <= y < height - 1):
            return None
        return image[y - 1:y + 2, x - 1:x + 2].reshape(-1, 3).mean(axis=0)

    ok = True
    placed = []
    for i, (transform, colour) in enumerate(zip(transforms, colours)):
        world = transform @ local
        centre = world[:3, 3]
        radius = np.linalg.norm(world[:3, 0])  # the model sphere has radius 1 before its transforms
        middle = pixel_of(centre)
        r = np.linalg.norm(pixel_of(centre + right * radius) - middle)
        for other, other_r in placed:
            if np.linalg.norm(other - middle) < 1.7 * (r + other_r):
                raise SystemExit("spheres overlap in the picture: choose other transforms")
        placed.append((middle, r))
        normal = (eye - centre) / np.linalg.norm(eye - centre)
        light = SKY + SUN * max(float(normal @ SUN_DIRECTION), 0.0)
        lit = np.power(np.clip(colour[:3], 0, 1), 2.2) * light
        alpha = float(np.clip(colour[3], 0, 1))
        expected = to_srgb(alpha * lit + (1 - alpha) * background)
        got = sample(middle)
        if got is None:
            print(f"sphere {i}: centre {middle} outside the picture")
            ok = False
            continue
        if np.abs(got - expected).max() > TOLERANCE:
            print(f"sphere {i} at {middle}: colour {np.round(got * 255)} expected {np.round(expected * 255)}")
            ok = False
        for angle in np.linspace(0, 2 * math.pi, 8, endpoint=False):
            direction = np.array([math.cos(angle), math.sin(angle)])
            inside, outside = sample(middle + 0.5 * r * direction), sample(middle + 1.6 * r * direction)
            if inside is not None and np.abs(to_linear(inside) - background).max() < 0.01:
                print(f"sphere {i}: background inside at {middle + 0.5 * r * direction} (radius {r:.1f} px)")
                ok = False
            if outside is not None and np.abs(outside - image[0, 0]).max() > 2.5 / 255:
                print(f"sphere {i}: drawn outside at {middle + 1.6 * r * direction} (radius {r:.1f} px)")
                ok = False
        print(f"sphere {i}: centre {np.round(middle, 1)} radius {r:.1f} px colour {np.round(got * 255)}")
    return 0 if ok else 1


def main(argv):
    if len(argv) == 5 and argv[0] == "buffers":
        return buffers(*argv[1:])
    if len(argv) == 5 and argv[0] == "picture":
        return picture(*argv[1:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
