#!/usr/bin/python3
"""numpy side of the mask export and mask statistics tests.

  maskexport.py make DIR SPEC.json
      SPEC: {"dims": [x, y, z], "block": [x, y, z], "height", "dtype"
      ("uint8", "uint16", "float32"), "channels", "seed", "labels": [ids],
      "painted": [[ix, iy, iz], ...] leaf blocks that carry a mask,
      "vxk": path of the mask octree file to write}
      Writes DIR/volume.raw (voxels, channels interleaved, x fastest),
      DIR/mask.raw (uint16 labels of the whole volume, x fastest, zero in
      unpainted blocks) and the ".vxk" with maskoctree.py's writer.

  maskexport.py slices DIR FOLDER NAME MASKS [W H D]
      Reads FOLDER + "Image/NAME_C-1_Z-%05d.tiff" (and, when MASKS is 1,
      FOLDER + "Mask/NAME_C-0_Z-%05d.tiff") with tifffile and compares every
      slice with numpy's; prints "ok" or what differs. With W H D only the
      box [0, W) x [0, H) x [0, D) is expected: D slices of W x H, none past.

  maskexport.py box DIR RAW X Y Z W H D
      Compares RAW (uint16, x fastest, no padding) with the mask's box
      [X, X + W) x [Y, Y + H) x [Z, Z + D); prints "ok" or what differs.

  maskexport.py stats DIR OUT X Y Z W H D VX VY VZ UNIT [REGIONMASK]
      Writes OUT: the statistics CSV of the box for every label of the
      mask's box (or of REGIONMASK, uint16 W x H x D), by numpy.
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import maskoctree  # noqa: E402


def node_of(block, height):
    g = 0
    ix, iy, iz = block
    for h in range(height):
        digit = ((ix >> h) & 1) | (((iy >> h) & 1) << 1) | (((iz >> h) & 1) << 2)
        g += digit << (3 * h)
    return g + (8 ** height - 1) // 7


def load(d):
    spec = json.load(open(os.path.join(d, "spec.json")))
    x, y, z = spec["dims"]
    c = spec["channels"]
    vol = np.fromfile(os.path.join(d, "volume.raw"), dtype=spec["dtype"]).reshape(z, y, x, c)
    mask = np.fromfile(os.path.join(d, "mask.raw"), dtype="<u2").reshape(z, y, x)
    return spec, vol, mask


def make(d, spec):
    os.makedirs(d, exist_ok=True)
    json.dump(spec, open(os.path.join(d, "spec.json"), "w"))
    rng = np.random.default_rng(spec["seed"])
    x, y, z = spec["dims"]
    c = spec["channels"]
    dtype = np.dtype(spec["dtype"])
    if dtype.kind == "f":
        vol = rng.uniform(-100.0, 1000.0, size=(z, y, x, c)).astype(dtype)
    else:
        vol = rng.integers(0, np.iinfo(dtype).max, size=(z, y, x, c), endpoint=True).astype(dtype)
    vol.tofile(os.path.join(d, "volume.raw"))
    bx, by, bz = spec["block"]
    mdims = [(v + 3) // 4 * 4 for v in spec["block"]]
    mask = np.zeros((z, y, x), dtype="<u2")
    labels = np.array(spec["labels"], dtype="<u2")
    blocks = []
    for i, (ix, iy, iz) in enumerate(spec["painted"]):
        values = labels[rng.integers(0, len(labels), size=(mdims[2], mdims[1], mdims[0]))]
        mask[iz * bz:(iz + 1) * bz, iy * by:(iy + 1) * by, ix * bx:(ix + 1) * bx] = values[:bz, :by, :bx]
        path = os.path.join(d, "maskblock%d.raw" % i)
        values.tofile(path)
        blocks.append({"frame": 0, "node": node_of((ix, iy, iz), spec["height"]), "data": path})
    mask.tofile(os.path.join(d, "mask.raw"))
    maskoctree.write(spec["vxk"], {"blockSize": spec["block"], "frameCount": 1,
                                   "pyramidHeight": spec["height"], "blocks": blocks})


def slices(d, folder, name, masks, size=None):
    import tifffile
    spec, vol, mask = load(d)
    problems = []
    if size:
        w, h, depth = size
        vol = vol[:depth, :h, :w]
        mask = mask[:depth, :h, :w]
        for kind, tag in (("Image", 1), ("Mask", 0)):
            extra = os.path.join(folder + kind, "%s_C-%d_Z-%05d.tiff" % (name, tag, depth))
            if os.path.exists(extra):
                problems.append("a slice past the box: " + extra)

    def check(path, expected, bits, samples):
        if not os.path.exists(path):
            problems.append("missing " + path)
            return
        with tifffile.TiffFile(path) as tif:
            page = tif.pages[0]
            if page.bitspersample != bits or page.samplesperpixel != samples:
                problems.append("%s: %d bits, %d samples" % (path, page.bitspersample, page.samplesperpixel))
            got = page.asarray()
        if got.shape != expected.shape or not np.array_equal(got, expected):
            problems.append("%s differs" % path)

    c = spec["channels"]
    for z in range(vol.shape[0]):
        image = vol[z] if c > 1 else vol[z, :, :, 0]
        check(os.path.join(folder + "Image", "%s_C-1_Z-%05d.tiff" % (name, z)), image,
              vol.dtype.itemsize * 8, c)
        if masks:
            check(os.path.join(folder + "Mask", "%s_C-0_Z-%05d.tiff" % (name, z)), mask[z], 16, 1)
    print("\n".join(problems) if problems else "ok")


def box(d, raw, x, y, z, w, h, depth):
    _, _, mask = load(d)
    got = np.fromfile(raw, dtype="<u2").reshape(depth, h, w)
    want = np.zeros((depth, h, w), dtype="<u2")
    part = mask[z:z + depth, y:y + h, x:x + w]
    want[:part.shape[0], :part.shape[1], :part.shape[2]] = part
    bad = np.argwhere(got != want)
    print("ok" if len(bad) == 0 else "%d voxels differ, first at %s" % (len(bad), bad[0][::-1]))


def g(v):
    return "%g" % v


def stats(d, out, x, y, z, w, h, depth, vs, unit, regionmask):
    spec, vol, mask = load(d)
    values = vol[z:z + depth, y:y + h, x:x + w].astype(np.float64)
    if regionmask:
        labels = np.fromfile(regionmask, dtype="<u2").reshape(depth, h, w)
    else:
        labels = mask[z:z + depth, y:y + h, x:x + w]
    c = spec["channels"]
    centre = np.float32((np.array([w, h, depth], dtype=np.float64) - 1) * 0.5).astype(np.float64)
    zz, yy, xx = np.meshgrid(np.arange(depth), np.arange(h), np.arange(w), indexing="ij")
    volume = float(np.float32(vs[0]) * np.float32(vs[1]) * np.float32(vs[2]))
    if unit in ("", "??"):
        unit = "voxels"
    u = unit.encode("utf-8").replace(b"\xce\xbcm", b"\xb5m")
    header = b"Mask,Volume (" + u + b"\xb3),Centroid X (" + u + b"),Centroid Y (" + u + b"),Centroid Z (" + u + b")"
    if c == 1:
        header += b",Min Intensity,Max Intensity,Sum Intensity,Mean Intensity,Standard Deviation Intensity"
    else:
        for k in range(1, c + 1):
            ch = " Ch. %d Intensity" % k
            header += (",Min%s,Max%s,Sum%s,Mean%s,Standard Deviation%s" % ((ch,) * 5)).encode()
    lines = [header]
    for label in np.unique(labels):
        sel = labels == label
        n = int(sel.sum())
        cx = (xx[sel] - centre[0]).mean() * np.float64(np.float32(vs[0]))
        cy = (yy[sel] - centre[1]).mean() * np.float64(np.float32(vs[1]))
        cz = (zz[sel] - centre[2]).mean() * np.float64(np.float32(vs[2]))
        parts = [str(int(label)), g(n * volume), g(cx), g(cy), g(cz)]
        for k in range(c):
            v = values[..., k][sel]
            sd = v.std(ddof=1) if n > 1 else 0.0
            parts += [g(v.min()), g(v.max()), g(v.sum()), g(v.mean()), g(sd)]
        lines.append(",".join(parts).encode())
    open(out, "wb").write(b"\n".join(lines))


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        make(argv[2], json.load(open(argv[3])))
        return 0
    if len(argv) in (6, 9) and argv[1] == "slices":
        slices(argv[2], argv[3], argv[4], argv[5] == "1", [int(v) for v in argv[6:9]] if len(argv) == 9 else None)
        return 0
    if len(argv) == 10 and argv[1] == "box":
        box(argv[2], argv[3], *map(int, argv[4:10]))
        return 0
    if len(argv) in (14, 15) and argv[1] == "stats":
        stats(argv[2], argv[3], *map(int, argv[4:10]), [float(v) for v in argv[10:13]], argv[13],
              argv[14] if len(argv) == 15 else None)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
