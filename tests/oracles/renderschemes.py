#!/usr/bin/python3
"""Independent float32 re-implementations of the render-scheme arithmetic.

usage: renderschemes.py values <cases.json>
       renderschemes.py thresholds <cases.json>
       renderschemes.py table <cases.json>

values: a list of {"v","lo","hi","log","unit","ours"}: the effective value of
a slider (exp on a log scale; with unit the offset above exp(lo) relative to
the range, at most exp(hi)).
thresholds: a list of {"params": {name: {"log","unit","v","lo","hi"}},
"count", "single": [[low, high] x 4], "perChannel": [...], "low", "high"}: the
lowest visible data value per channel and the four-lane form.
table: a list of {"colors": [[pos, r, g, b]], "opacities": [[pos, a]],
"bytes": hex}: the 255-row RGBA8 transfer-function table, rows from value
254/255 down to 0, weights kept within their segment.

Prints every mismatch and exits 1 when there is one.
"""
import json
import sys

import numpy as np

f32 = np.float32
EPS = f32(float.fromhex("0x1.0001p-16"))
TOLERANCE = 1e-6


def effective(v, lo, hi, log, unit):
    v, lo, hi = f32(v), f32(lo), f32(hi)
    if not log:
        return v
    if not unit:
        return np.exp(v)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.minimum((np.exp(v) - np.exp(lo)) / (np.exp(hi) - np.exp(lo)), np.exp(hi))


def close(a, b):
    return abs(float(a) - float(b)) <= TOLERANCE * max(1.0, abs(float(b)))


def check_values(cases):
    bad = 0
    for i, c in enumerate(cases):
        expected = effective(c["v"], c["lo"], c["hi"], c["log"], c["unit"])
        if not close(c["ours"], expected):
            print(f"value case {i}: ours {c['ours']!r}, numpy {float(expected)!r} for {c}")
            bad += 1
    return bad


def parameter(params, name):
    p = params[name]
    values = [effective(v, lo, hi, p["log"], p["unit"]) for v, lo, hi in zip(p["v"], p["lo"], p["hi"])]
    return values if len(values) > 1 else values[0]


def native(params, channel, per_channel):
    c = parameter(params, "Contrast") * parameter(params, "Contrast4")[channel]
    t = parameter(params, "Threshold")
    b = parameter(params, "Brightness")
    w = parameter(params, "Window")
    t_low, t_high = t
    if per_channel:
        high = min(t_high, parameter(params, "RGBA Threshold High")[channel])
        low = min(max(t_low, parameter(params, "RGBA Threshold Low")[channel]), high)
        t_low, t_high = low, high
        w_high = min(w[1], parameter(params, "RGBA Window High")[channel])
        w_low = min(max(w[0], parameter(params, "RGBA Window Low")[channel]), w_high)
        factor = parameter(params, "Brightness  Ch. 4") if channel == 3 else parameter(params, "Brightness3")[channel]
        b = b * factor
    else:
        w_low, w_high = w
    floor = max(t_low, w_low)
    visible = w_low + (w_high - w_low) * np.power(EPS / b, f32(1) / c)
    return max(visible, floor), t_high


def check_thresholds(cases):
    bad = 0
    for i, c in enumerate(cases):
        params = c["params"]
        for ch in range(4):
            for key, per in (("single", False), ("perChannel", True)):
                expected = native(params, ch, per)
                if not all(close(a, b) for a, b in zip(c[key][ch], expected)):
                    print(f"case {i} channel {ch} {key}: ours {c[key][ch]}, numpy {[float(x) for x in expected]}")
                    bad += 1
        n = c["count"]
        low, high = [f32(0)] * 4, [f32(0)] * 4
        if n == 1:
            t = native(params, 0, False)
            low = [np.clip(t[0], 0, 1)] * 4
            high = [np.clip(t[1], 0, 1)] * 4
        else:
            for ch in range(4):
                if ch < n:
                    t = native(params, ch, True)
                    low[ch], high[ch] = np.clip(t[0], 0, 1), np.clip(t[1], 0, 1)
        for key, expected in (("low", low), ("high", high)):
            if not all(close(a, b) for a, b in zip(c[key], expected)):
                print(f"case {i} count {n} {key}: ours {c[key]}, numpy {[float(x) for x in expected]}")
                bad += 1
    return bad


class Segment:
    def __init__(self, points, none):
        self.points = points
        self.lower = self.upper = none
        if points:
            self.lower = f32(255) * points[0][1]
        if len(points) >= 2:
            self.upper = f32(255) * points[1][1]
        self.k = 1

    def weight(self, v):
        p = self.points
        if len(p) < 2:
            return f32(0)
        if v > p[self.k][0]:
            self.k = min(self.k + 1, len(p) - 1)
            self.lower = self.upper
            self.upper = f32(255) * p[self.k][1]
        if not v > p[0][0]:
            return f32(0)
        span = p[self.k][0] - p[self.k - 1][0]
        if span == 0:
            return f32(0)
        return np.clip((v - p[self.k - 1][0]) / span, f32(0), f32(1))


def table(colors, opacities):
    colors = sorted(((f32(c[0]), np.array(c[1:4], dtype=f32)) for c in colors), key=lambda x: x[0])
    opacities = sorted(((f32(o[0]), f32(o[1])) for o in opacities), key=lambda x: x[0])
    colour = Segment(colors, np.array([255, 255, 255], dtype=f32))
    opacity = Segment(opacities, f32(255))
    out = bytearray(255 * 4)
    step = f32(1) / f32(255)
    for i in range(255):
        v = f32(i) * step
        w = colour.weight(v)
        t = opacity.weight(v)
        rgb = colour.lower * (f32(1) - w) + colour.upper * w
        a = (f32(1) - t) * opacity.lower + t * opacity.upper
        row = 254 - i
        out[row * 4:row * 4 + 4] = bytes([int(x) & 0xFF for x in (rgb[0], rgb[1], rgb[2], a)])
    return bytes(out)


def check_table(cases):
    bad = 0
    for i, c in enumerate(cases):
        expected = table(c["colors"], c["opacities"])
        ours = bytes.fromhex(c["bytes"])
        if ours != expected:
            rows = [r for r in range(255) if ours[r * 4:r * 4 + 4] != expected[r * 4:r * 4 + 4]]
            print(f"table case {i}: rows {rows[:8]} differ, e.g. ours {ours[rows[0]*4:rows[0]*4+4].hex()} "
                  f"numpy {expected[rows[0]*4:rows[0]*4+4].hex()}")
            bad += 1
    return bad


def main():
    command, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        cases = json.load(f)
    bad = {"values": check_values, "thresholds": check_thresholds, "table": check_table}[command](cases)
    print(f"{len(cases)} cases, {bad} mismatches")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
