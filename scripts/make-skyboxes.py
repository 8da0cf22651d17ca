#!/usr/bin/python3
"""Writes data/Textures/skybox_0.pvr (Nebulae), skybox_1.pvr (Sunny) and
skybox_2.pvr (Sunset): RGBA8 cube maps of one level, 128 x 128 per face (PVR
version 3), computed from each texel's direction so that the faces meet
without seams. Colours are sRGB; +Y is up."""
import struct
import sys
from pathlib import Path

import numpy as np

SIZE = 128


def directions(size):
    """Unit directions of every texel, faces +X, -X, +Y, -Y, +Z, -Z in the
    order and orientation of OpenGL cube maps (row 0 is t = 0)."""
    c = (np.arange(size) + 0.5) / size * 2.0 - 1.0
    tc, sc = np.meshgrid(c, c, indexing="ij")
    one = np.ones_like(sc)
    faces = [
        (one, -tc, -sc),
        (-one, -tc, sc),
        (sc, one, tc),
        (sc, -one, -tc),
        (sc, -tc, one),
        (-sc, -tc, -one),
    ]
    d = np.stack([np.stack(f, axis=-1) for f in faces])
    return d / np.linalg.norm(d, axis=-1, keepdims=True)


def mix(a, b, t):
    t = np.clip(t, 0.0, 1.0)[..., None]
    return np.asarray(a, float) * (1.0 - t) + np.asarray(b, float) * t


def sun(d, toward, size, strength):
    toward = np.asarray(toward, float) / np.linalg.norm(toward)
    closeness = np.clip(d @ toward, 0.0, 1.0)
    return strength * closeness ** size


def sunny(d):
    up = d[..., 1]
    sky = mix((186, 214, 240), (62, 120, 214), np.clip(up, 0.0, 1.0) ** 0.6)
    ground = mix((150, 160, 140), (86, 104, 74), np.clip(-up, 0.0, 1.0) ** 0.5)
    colour = np.where(up[..., None] >= 0.0, sky, ground)
    glow = sun(d, (0.4, 0.55, -0.7), 400, 1.0) + sun(d, (0.4, 0.55, -0.7), 12, 0.25)
    return mix(colour, (255, 250, 225), glow)


def sunset(d):
    up = d[..., 1]
    sky = mix((250, 150, 70), (150, 80, 120), up / 0.35)
    sky = np.where(up[..., None] > 0.35, mix((150, 80, 120), (24, 32, 78), (up - 0.35) / 0.65), sky)
    ground = mix((70, 45, 50), (24, 20, 26), np.clip(-up, 0.0, 1.0) ** 0.5)
    colour = np.where(up[..., None] >= 0.0, sky, ground)
    glow = sun(d, (0.0, 0.05, -1.0), 600, 1.0) + sun(d, (0.0, 0.05, -1.0), 8, 0.35)
    return mix(colour, (255, 214, 140), glow)


def nebulae(d, rng):
    def field(waves, low, high):
        total = np.zeros(d.shape[:-1])
        for _ in range(waves):
            k = rng.normal(size=3)
            k *= rng.uniform(low, high) / np.linalg.norm(k)
            total += np.sin(d @ k + rng.uniform(0.0, 2.0 * np.pi)) / np.linalg.norm(k)
        return total

    clouds = field(24, 1.5, 9.0)
    tint = field(12, 1.0, 4.0)
    clouds = np.clip((clouds - clouds.mean()) / (3.0 * clouds.std()) + 0.35, 0.0, 1.0) ** 1.6
    tint = (tint - tint.min()) / (tint.max() - tint.min())
    hue = mix((110, 40, 160), (30, 90, 190), tint)
    # No stars: at this size a texel covers several pixels of a view, and a
    # point of light would show as a square.
    return mix((6, 6, 18), hue, clouds * 0.8)


def cube_map(texels):
    header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, SIZE, SIZE, 1, 1, 6, 1, 0)
    rgba = np.concatenate([np.clip(np.rint(texels), 0, 255), np.full(texels.shape[:-1] + (1,), 255.0)], axis=-1)
    return header + rgba.astype(np.uint8).tobytes()


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    d = directions(SIZE)
    skies = [nebulae(d, np.random.default_rng(20261215)), sunny(d), sunset(d)]
    for number, texels in enumerate(skies):
        (folder / f"skybox_{number}.pvr").write_bytes(cube_map(texels))


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
