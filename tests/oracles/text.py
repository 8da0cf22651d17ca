"""Independent checks of the text engine with FreeType's Python binding.

metrics FONTDIR DUMP
    Each DUMP line: face size dpi codepoint advanceX lineHeight ascender
    descender left top width rows hexcoverage. Exits 1 listing every line whose
    metrics or bitmap differ from FreeType's own.
compose FONTDIR SPEC WIDTH HEIGHT ACTUAL_RGBA
    Lays out each SPEC line (face size x y alignment r g b a hextext, 72 DPI,
    whole-pixel pens, "<n>" a line break) by the engine's documented rules,
    composes FreeType's bitmaps with numpy (premultiplied "over") and compares
    with the read-back image (bottom row first) within 1/255.
"""
import math
import sys

import freetype
import numpy as np

TOP, BOTTOM, VCENTER, LEFT, RIGHT, HCENTER = 1, 2, 4, 8, 16, 32
_faces = {}


def face_at(path, size, dpi):
    face = _faces.get(path)
    if face is None:
        face = _faces[path] = freetype.Face(path)
    face.set_char_size(0, size * 64, dpi, dpi)
    return face


def glyph(face, codepoint):
    face.load_glyph(face.get_char_index(codepoint), freetype.FT_LOAD_NO_BITMAP)
    slot = face.glyph
    m = face.size
    info = dict(adv=slot.metrics.horiAdvance / 64.0, lh=m.height / 64.0, asc=m.ascender / 64.0,
                desc=m.descender / 64.0)
    outline = slot.get_glyph()  # kept alive while its bitmap is read
    bg = outline.to_bitmap(freetype.FT_RENDER_MODE_NORMAL, 0, True)
    bm = bg.bitmap
    pixels = np.array(bm.buffer, dtype=np.uint8).reshape(bm.rows, bm.pitch)[:, :bm.width] if bm.rows else \
        np.zeros((0, bm.width), np.uint8)
    info.update(left=bg.left, top=bg.top, bitmap=pixels)
    return info


def metrics(fontdir, dump):
    bad = 0
    for line in open(dump):
        f = line.split()
        if not f:
            continue
        face, size, dpi, cp = f[0], int(f[1]), int(f[2]), int(f[3])
        g = glyph(face_at(fontdir + "/" + face, size, dpi), cp)
        got = [float(v) for v in f[4:8]] + [int(v) for v in f[8:12]]
        want = [g["adv"], g["lh"], g["asc"], g["desc"], g["left"], g["top"], g["bitmap"].shape[1],
                g["bitmap"].shape[0]]
        cells = bytes.fromhex(f[12]) if len(f) > 12 else b""
        if got != want or cells != g["bitmap"].tobytes():
            bad += 1
            print("differs:", face, size, dpi, cp, "got", got, "want", want,
                  "bitmap equal" if cells == g["bitmap"].tobytes() else "bitmap differs")
    return 1 if bad else 0


def layout(face, text, x0, y0, alignment):
    f32 = np.float32
    x0 = f32(f32(x0) * f32(1.0 / 72.0)) * f32(72)
    y0 = f32(f32(y0) * f32(1.0 / 72.0)) * f32(72)
    pen_x, pen_y = int(x0), int(y0)
    max_x, line_max, sum_lines, extent = pen_x, 0.0, 0.0, 0.0
    quads = []
    for i, line in enumerate(text.split("<n>")):
        if i:
            pen_x = int(x0)
            pen_y += int(line_max)
            sum_lines += line_max
            line_max = 0.0
        for ch in line:
            g = glyph(face, ord(ch))
            extent = max(extent, g["asc"] - g["desc"])
            line_max = max(line_max, g["lh"])
            if ch == "\t" and g["adv"] > 0:
                pen_x = int(math.ceil(pen_x / g["adv"]) * g["adv"])
                continue
            quads.append((pen_x + g["left"], pen_y - g["top"], g["bitmap"]))
            pen_x += int(g["adv"])
            max_x = max(max_x, pen_x)
    w = max_x - int(x0)
    dx = -w if alignment & RIGHT else (-w / 2 if alignment & HCENTER else 0)
    # The vertical shifts are applied in clip units without the factor 2.
    dy = (extent - sum_lines) / 2 if alignment & TOP else ((extent / 2 - sum_lines) / 2 if alignment & VCENTER else 0)
    if dx != int(dx) or dy != int(dy):
        raise SystemExit("case shifts by a fraction of a pixel (%s, %s): pick another" % (dx, dy))
    return [(x + int(dx), y + int(dy), b) for x, y, b in quads]


def compose(fontdir, spec, width, height, actual):
    canvas = np.zeros((height, width, 4), np.float64)
    for line in open(spec):
        f = line.split()
        if not f:
            continue
        face = face_at(fontdir + "/" + f[0], int(f[1]), 72)
        colour = np.array([int(v) for v in f[5:9]], np.float64) / 255.0
        text = bytes.fromhex(f[9]).decode("utf-8") if len(f) > 9 else ""
        for x, y, bitmap in layout(face, text, float(f[2]), float(f[3]), int(f[4])):
            rows, cols = bitmap.shape
            for r in range(rows):
                for c in range(cols):
                    px, py = x + c, y + r
                    if not (0 <= px < width and 0 <= py < height) or bitmap[r, c] == 0:
                        continue
                    cov = bitmap[r, c] / 255.0
                    src = np.append(colour[:3] * cov, cov * colour[3])
                    canvas[py, px] = np.round((src + canvas[py, px] * (1 - src[3])) * 255) / 255
    want = np.round(canvas * 255).astype(np.int32)
    got = np.frombuffer(open(actual, "rb").read(), np.uint8).reshape(height, width, 4)[::-1].astype(np.int32)
    diff = np.abs(want - got)
    if diff.max() > 1:
        ys, xs = np.nonzero(diff.max(axis=2) > 1)
        print("%d pixels differ, first at (%d, %d): got %s want %s; inked want %d got %d" %
              (len(ys), xs[0], ys[0], got[ys[0], xs[0]], want[ys[0], xs[0]], (want[..., 3] > 0).sum(),
               (got[..., 3] > 0).sum()))
        return 1
    if (want[..., 3] > 0).sum() == 0:
        print("nothing drawn")
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "metrics":
        sys.exit(metrics(sys.argv[2], sys.argv[3]))
    sys.exit(compose(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]))
