"""Independent checks of wrapped text widths and label textures with FreeType's
Python binding and numpy (layout rules shared with text.py).

widths FONT SIZE LIST
    Each LIST line: hextext width. The width must be the engine's measuring
    rule on FreeType's advances at 72 DPI: the whole pixels of the summed
    advances, plus 4, made odd. Exits 1 listing every line that differs.
label FONT SIZE WIDTH HEIGHT HEXTEXT R G B A BR BG BB BA ACTUAL_RGBA
    A texture cleared to the background (0-1) with the text drawn at the
    centre of the texture (centred both ways, 72 DPI) in the colour (0-255),
    each glyph quad blended as the text shader's output (colour times
    coverage, alpha coverage times A) with source-alpha "over" on all four
    channels; compared with the read-back texture (bottom row first) within
    1/255.
"""
import sys

import numpy as np

import text

HCENTER_VCENTER = text.HCENTER | text.VCENTER


def measured(face, s):
    total = sum(text.glyph(face, ord(ch))["adv"] for ch in s)
    w = int(total)
    return w + 4 + (1 if w % 2 == 0 else 0)


def widths(font, size, listing):
    face = text.face_at(font, size, 72)
    bad = 0
    for line in open(listing):
        f = line.split()
        if not f:
            continue
        s = bytes.fromhex(f[0]).decode("utf-8") if f[0] != "-" else ""
        want = measured(face, s)
        if int(f[1]) != want:
            bad += 1
            print("differs: %r got %s want %d" % (s, f[1], want))
    return 1 if bad else 0


def label(font, size, width, height, s, colour, background, actual):
    face = text.face_at(font, size, 72)
    canvas = np.empty((height, width, 4), np.float64)
    canvas[:, :] = np.round(np.array(background) * 255) / 255
    c = np.array(colour, np.float64) / 255.0
    for x, y, bitmap in text.layout(face, s, float(width // 2), float(height // 2), HCENTER_VCENTER):
        for r in range(bitmap.shape[0]):
            for col in range(bitmap.shape[1]):
                px, py = x + col, y + r
                if not (0 <= px < width and 0 <= py < height):
                    continue
                cov = bitmap[r, col] / 255.0
                src = np.append(c[:3] * cov, cov * c[3])
                canvas[py, px] = np.round((src * src[3] + canvas[py, px] * (1 - src[3])) * 255) / 255
    want = np.round(canvas * 255).astype(np.int32)
    got = np.frombuffer(open(actual, "rb").read(), np.uint8).reshape(height, width, 4)[::-1].astype(np.int32)
    diff = np.abs(want - got)
    if diff.max() > 1:
        ys, xs = np.nonzero(diff.max(axis=2) > 1)
        print("%d pixels differ, first at (%d, %d): got %s want %s" % (len(ys), xs[0], ys[0], got[ys[0], xs[0]],
                                                                       want[ys[0], xs[0]]))
        return 1
    background_pixels = (want == want[0, 0]).all(axis=2).sum()
    if s and background_pixels == width * height:
        print("nothing drawn")
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "widths":
        sys.exit(widths(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    a = sys.argv
    sys.exit(label(a[2], int(a[3]), int(a[4]), int(a[5]), bytes.fromhex(a[6]).decode("utf-8") if a[6] != "-" else "",
                   [int(v) for v in a[7:11]], [float(v) for v in a[11:15]], a[15]))
