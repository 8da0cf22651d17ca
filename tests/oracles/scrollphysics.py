#!/usr/bin/python3
"""A model of the scroll window's physics, to check positions frame by frame.

usage: scrollphysics.py <runs.json>

The file holds {"window": {"centre": [x, y], "half": [hx, hy], "u": units
per point along the axis, "horizontal": bool}, "runs": [run, ...]}; a run is
{"name", "contentLength" (points), "snap" (points), "scrollFactor", "locked",
"start" (position before the first frame), "dt" (seconds per frame), "events": {"frame": [event, ...]}, "positions":
[position after each frame's update, ...]}. Events of a frame are handled
before its update: ["move", x, y, pointer], ["button", pressed, pointer],
["scroll", amount, tied, pointer].

The window is modelled in double precision from its description: pointer
coordinates along the axis, the drag threshold, scroll steps held for 0.075 s,
a strip shorter than the window held at 0 without speed,
springs at both ends, the snap spring, damping and the 0.1 s cap on a step.
Every position must equal the model's within 1e-5; the first difference of
each run is printed and the exit status is 1 when any run differs.
"""
import json
import math
import sys


class Window:
    def __init__(self, desc, run):
        self.cx, self.cy = desc["centre"]
        self.hx, self.hy = desc["half"]
        self.u = desc["u"]
        self.horizontal = desc["horizontal"]
        self.e = self.hx if self.horizontal else self.hy
        self.length = run["contentLength"]
        self.snap_points = run["snap"]
        self.factor = run["scrollFactor"]
        self.locked = run["locked"]
        self.position = run["start"]
        self.velocity = 0.0
        self.current = [0.0, 0.0]
        self.previous = [0.0, 0.0]
        self.start = [0.0, 0.0]
        self.inside = [False, False]
        self.last = 0.0
        self.total = 0.0
        self.held = False
        self.grab = 0
        self.timer = 0.0

    def coordinate(self, x, y):
        if self.horizontal:
            return self.hx - (x - self.cx)
        return (y - self.cy) - self.hy

    def move(self, x, y, p):
        if self.locked:
            return
        self.previous[p] = self.current[p]
        self.current[p] = self.coordinate(x, y)
        self.inside[p] = False
        out = abs(self.cx - x) >= self.hx or abs(self.cy - y) >= self.hy
        if out and not self.held:
            return
        self.inside[p] = True
        if not self.held or self.grab != p or self.total - self.last <= 0:
            return
        delta = self.current[p] - self.previous[p]
        if abs(self.start[p] - self.current[p]) > self.factor * self.e or self.dragging:
            self.dragging = True
            self.velocity = delta / (self.total - self.last)
            self.last = self.total
            self.position += delta

    def button(self, pressed, p):
        if not self.inside[p]:
            return
        self.timer = 0.0
        if pressed:
            self.dragging = False
            self.held = True
            self.grab = p
            self.velocity = 0.0
            self.previous[p] = self.start[p] = self.current[p]
            self.last = self.total
        else:
            self.held = False

    def scroll(self, amount, tied, p):
        if tied and not self.inside[p]:
            return
        s = min(max(-0.15 * amount, -0.2), 0.2)
        end = self.length * self.u
        if (self.position < 0 and s < 0) or (self.position > end - 0.7 * self.e and s > 0):
            return
        self.held = True
        self.timer = 0.075
        self.position += s
        elapsed = self.total - self.last
        if elapsed > 0:
            self.velocity = min(max(s / elapsed, -15.0), 15.0)
        else:
            self.velocity = math.copysign(15.0, s) if s != 0 else 0.0
        self.last = self.total

    def update(self, dt):
        self.total += dt
        if self.held and self.timer > 0:
            self.timer -= dt
            if self.timer <= 0:
                self.held = False
        h = min(dt, 0.1)
        end = self.length * self.u
        snap = self.snap_points * self.u
        if end < 2 * self.e:
            end = 2 * self.e
            self.position = 0.0
            self.velocity = 0.0
        if self.held:
            return
        margin = 0.7 * self.e - math.fmod(0.7 * self.e, snap)
        if self.position < 0:
            self.velocity -= 60 * self.position * h
            k = 10
        elif self.position > end - margin:
            self.velocity += 60 * (end - margin - self.position) * h
            k = 10
        else:
            half = snap / 2
            offset = math.fmod(half + self.position, snap) - half
            self.velocity -= 200 * offset * h
            k = 20 if abs(offset) < 0.3 * snap and abs(self.velocity) < 0.1 else 5
        self.velocity -= self.velocity * h * k
        self.position += self.velocity * h
        self.dragging = False


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    failed = False
    for run in spec["runs"]:
        w = Window(spec["window"], run)
        w.dragging = False
        for frame, got in enumerate(run["positions"]):
            for event in run["events"].get(str(frame), []):
                kind = event[0]
                if kind == "move":
                    w.move(event[1], event[2], event[3])
                elif kind == "button":
                    w.button(event[1], event[2])
                elif kind == "scroll":
                    w.scroll(event[1], event[2], event[3])
            w.update(run["dt"])
            if not math.isfinite(got) or abs(got - w.position) > 1e-5:
                print("%s: frame %d: position %r, model %r" % (run["name"], frame, got, w.position))
                failed = True
                break
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
