#!/usr/bin/python3
"""Writes the small icon textures of the VR scene into data/Textures, 64 x 64
RGBA8 each (PVR version 3), drawn from signed distances so the edges are
smooth at any size:

  warningIconRed.pvr          red triangle with a white exclamation mark (HUD warnings)
  checkMark.pvr, x.pvr        the confirmation prompt's default answers
  7_segment_0 .. 9.pvr        seven-segment digits of the wristwatch's face
  vr_icon_off.pvr, vr_icon_on.pvr, vr_icon_notselected.pvr
                              the VR switch of the desktop panel
  defaultProjectThumbnail.pvr an opaque grey volume cube (a project without thumbnail)
  folderClosed.pvr, folderClosedSynced.pvr, vxGuy.pvr
                              the main menu's folders, synced folders and presentations
  previous_icon.pvr, next_icon.pvr
                              the podium's arrows beside its slide and script buttons
  surface_icon.pvr, channels.pvr, colormap.pvr, emission.pvr, emission2.pvr,
  light.pvr, zmap.pvr, gradient.pvr
                              the volume action menu's option check boxes
  toolIcon.pvr                a spanner (the tool bar's buttons of the shipped tools)
  blank.pvr                   fully transparent (an empty radial menu section)
  Drone_SelfieStickUP.pvr, Drone_SelfieStickDOWN.pvr, Cutplane_ResetCut.pvr, roiButton.pvr
                              the ray-caster tool's radial menu: longer and shorter
                              reach, reset, save the site
  show.pvr, hide.pvr          an open and a struck-through eye (showing or hiding annotations)
  Decorator_Arrow.pvr, Decorator_Box.pvr
                              the decorator tool's arrow and box modes
  splitMesh.pvr, mergeMesh.pvr, erase.pvr, eraseVertices.pvr
                              the mesh corrector's split, merge, delete and brush buttons
  citationBackground.pvr      a dark rounded panel (the mesh corrector's citation backdrop)
  skip.pvr, Transformation_ResetMesh.pvr
                              the mesh review tool's skip (two arrow heads and a bar)
                              and undo (a hooked arrow turning back)
  Decorator_ArrowX.pvr, mask.pvr
                              the mesh selector's clear (an arrow with a cross) and
                              create mask (a filled blob in a dashed box)
  stopIcon.pvr, singleVolume.pvr
                              a flat square and a cube (the drawing tool's plane and cube brushes)
  cameraFlash.pvr, tvIcon.pvr the camera tool's flash and its "Show on TV" button
  spin.pvr                    a ring turning back on itself (the tracing tool's undo step)
  Measure_Ruler.pvr, Measure_Angle.pvr
                              a ruler and an angle (the measuring tool's distance and angle modes)
  Counting_SHOWOutsideROI.pvr, Counting_HIDEOutsideROI.pvr
                              a dashed box with points outside it, shown or struck through
  checkMarkMagenta.pvr, checkMarkCyan.pvr
                              coloured check marks: which automatic count result to keep
  new.pvr                     a plus sign (a new mask of the region-of-interest tool)
  Drone_CameraON.pvr, Drone_CameraOFF.pvr
                              a film camera, plain or struck through (the drone
                              director's studio camera power)
  Drone_FocusDATA.pvr, Drone_FocusUSER.pvr
                              a cube or a head and shoulders inside focus brackets
                              (what the studio camera looks at)
  captureButton.pvr           two stacked frames, the front one lit (the key-frame
                              tool's copy of the previous key frame)
  playIcon.pvr, pauseIcon.pvr, captureIcon.pvr
                              a triangle, two bars and a red dot in a ring (the
                              narrator's play, pause and record; the voice recorder's record)
"""
import struct
import sys
from pathlib import Path

import numpy as np

SIZE = 64
c = (np.arange(SIZE) + 0.5) / SIZE * 2.0 - 1.0
X, Y = np.meshgrid(c, -c)  # y up, first row is the top


def cover(distance, width=0.04):
    return np.clip(0.5 - distance / width, 0.0, 1.0)


def segment(ax, ay, bx, by):
    px, py, dx, dy = X - ax, Y - ay, bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0)
    return np.hypot(px - t * dx, py - t * dy)


def rgba(layers):
    """layers: (coverage, (r, g, b)) back to front over transparency."""
    out = np.zeros((SIZE, SIZE, 4))
    for a, colour in layers:
        a = a[..., None]
        out[..., :3] = out[..., :3] * (1 - a) + np.asarray(colour, float) * a
        out[..., 3:] = out[..., 3:] * (1 - a) + a
    return np.round(np.clip(out, 0, 1) * 255).astype(np.uint8)


def warning():
    # Triangle: inside when below both slanted edges and above the base.
    d = np.maximum.reduce([Y * 0 - 0.8 - Y, (Y - 0.85) + 1.7 * np.abs(X) * 0.95])
    bar = segment(0, 0.45, 0, -0.25) - 0.09
    dot = np.hypot(X, Y + 0.55) - 0.1
    return rgba([(cover(d), (0.85, 0.1, 0.1)), (cover(np.minimum(bar, dot)), (1, 1, 1))])


def check():
    d = np.minimum(segment(-0.6, 0.0, -0.15, -0.5), segment(-0.15, -0.5, 0.65, 0.55)) - 0.12
    return rgba([(cover(d), (1, 1, 1))])


def cross():
    d = np.minimum(segment(-0.55, -0.55, 0.55, 0.55), segment(-0.55, 0.55, 0.55, -0.55)) - 0.12
    return rgba([(cover(d), (1, 1, 1))])


# Segments a..g of a digit, as line ends.
SEGMENTS = {
    "a": (-0.4, 0.8, 0.4, 0.8), "b": (0.5, 0.7, 0.5, 0.1), "c": (0.5, -0.1, 0.5, -0.7),
    "d": (-0.4, -0.8, 0.4, -0.8), "e": (-0.5, -0.1, -0.5, -0.7), "f": (-0.5, 0.7, -0.5, 0.1),
    "g": (-0.4, 0.0, 0.4, 0.0),
}
DIGITS = ["abcdef", "bc", "abdeg", "abcdg", "bcfg", "acdfg", "acdefg", "abc", "abcdefg", "abcdfg"]


def digit(n):
    layers = []
    for name, ends in SEGMENTS.items():
        lit = name in DIGITS[n]
        layers.append((cover(segment(*ends) - 0.08), (1, 1, 1) if lit else (0.15, 0.15, 0.15)))
    return rgba(layers)


def headset(state):
    body = np.maximum(np.abs(X) - 0.75, np.abs(Y) - 0.35) - 0.1
    lens = np.minimum(np.hypot(X - 0.35, Y), np.hypot(X + 0.35, Y)) - 0.2
    colour = {"off": (0.5, 0.5, 0.5), "on": (0.2, 0.85, 0.3), "notselected": (1.0, 0.65, 0.1)}[state]
    return rgba([(cover(body), colour), (cover(lens), (0.1, 0.1, 0.1))])


def box(cx, cy, hx, hy):
    return np.maximum(np.abs(X - cx) - hx, np.abs(Y - cy) - hy)


def circle(cx, cy, r):
    return np.hypot(X - cx, Y - cy) - r


def thumbnail():
    front = box(-0.1, -0.1, 0.5, 0.5)
    back = box(0.1, 0.1, 0.5, 0.5)
    # Opaque: panels are drawn without blending.
    ground = np.ones_like(X)
    return rgba([(ground, (0.11, 0.13, 0.16)), (cover(back), (0.35, 0.38, 0.42)), (cover(front), (0.55, 0.58, 0.62))])


def surface():
    return rgba([(cover(circle(0, 0, 0.7)), (0.85, 0.8, 0.75)), (cover(circle(-0.25, 0.25, 0.2)), (1, 1, 1))])


def channels():
    return rgba([(cover(circle(-0.3, 0.2, 0.45)), (1, 0.2, 0.2)), (cover(circle(0.3, 0.2, 0.45)), (0.2, 1, 0.2)),
                 (cover(circle(0, -0.3, 0.45)), (0.3, 0.4, 1))])


def colormap():
    t = (X + 1) / 2
    ramp = np.stack([t, 1 - np.abs(2 * t - 1), 1 - t], axis=-1)
    return rgba([(cover(box(0, 0, 0.8, 0.4)), ramp)])


def emission(absorbing):
    layers = [(cover(circle(0, 0, 0.35)), (1, 0.85, 0.3))]
    for k in range(8):
        a = k * np.pi / 4
        ray = np.maximum(np.abs((X * np.cos(a) + Y * np.sin(a)) - 0.62) - 0.15,
                         np.abs(-X * np.sin(a) + Y * np.cos(a)) - 0.05)
        layers.append((cover(ray), (1, 0.85, 0.3)))
    if absorbing:
        layers.append((cover(box(0.45, -0.45, 0.3, 0.3)), (0.2, 0.2, 0.25)))
    return rgba(layers)


def light():
    return rgba([(cover(circle(0, 0.15, 0.45)), (1, 1, 0.7)), (cover(box(0, -0.55, 0.2, 0.15)), (0.6, 0.6, 0.6))])


def zmap():
    t = (Y + 1) / 2
    ramp = np.stack([t, 0.3 + 0 * t, 1 - t], axis=-1)
    return rgba([(cover(box(0, 0, 0.6, 0.8)), ramp)])


def gradient():
    t = np.clip((X + Y + 2) / 4, 0, 1)
    return rgba([(cover(box(0, 0, 0.75, 0.75)), np.stack([t, t, t], axis=-1))])


def folder_icon(synced):
    tab = box(-0.45, 0.45, 0.25, 0.1)
    body = box(0, -0.05, 0.75, 0.5)
    # Opaque: panels are drawn without blending.
    layers = [(np.ones_like(X), (0.2, 0.24, 0.3)), (cover(np.minimum(tab, body)), (0.95, 0.75, 0.3))]
    if synced:
        layers.append((cover(circle(0.45, -0.3, 0.22)), (0.25, 0.55, 0.95)))
    return rgba(layers)


def presenter():
    return rgba([(np.ones_like(X), (0.2, 0.24, 0.3)), (cover(circle(0, 0, 0.75)), (0.3, 0.6, 0.9)), (cover(circle(-0.28, 0.2, 0.1)), (1, 1, 1)),
                 (cover(circle(0.28, 0.2, 0.1)), (1, 1, 1)), (cover(segment(-0.3, -0.3, 0.3, -0.3) - 0.05), (1, 1, 1))])


def tool_icon():
    # A spanner: a slanted handle and an open ring at its top end.
    handle = segment(-0.55, -0.55, 0.2, 0.2) - 0.12
    ring = np.abs(np.hypot(X - 0.38, Y - 0.38) - 0.3) - 0.1
    mouth = segment(0.38, 0.38, 0.9, 0.9) - 0.14
    return rgba([(cover(np.maximum(np.minimum(handle, ring), -mouth)), (1, 1, 1))])


def blank():
    return np.zeros((SIZE, SIZE, 4), np.uint8)


def arrow(pointing):
    # A white triangle with its tip at x = 0.6 * pointing.
    x = X * pointing
    d = np.maximum(-0.5 - x, np.abs(Y) * 1.1 + x * 0.95 - 0.55)
    return rgba([(cover(d), (1, 1, 1))])


def stick(pointing):
    # A stick with an arrow head at its far end (pointing 1 up, -1 down).
    y = Y * pointing
    shaft = np.maximum(np.abs(X) - 0.08, np.maximum(-0.7 - y, y - 0.2))
    head = np.maximum(-0.05 - y, np.abs(X) * 1.2 + y - 0.75)
    return rgba([(cover(np.minimum(shaft, head)), (1, 1, 1))])


def reset_icon():
    # Three quarters of a ring with an arrow head at its open end.
    ring = np.abs(np.hypot(X, Y) - 0.5) - 0.09
    gap = np.minimum(X, Y)  # the upper right quarter stays open
    head = np.maximum(-(Y - 0.05), np.abs(X - 0.5) * 1.3 + (Y - 0.05) - 0.3)
    return rgba([(cover(np.minimum(np.maximum(ring, gap), head)), (1, 1, 1))])


def spin_icon():
    # The reset ring turned the other way round.
    return np.ascontiguousarray(reset_icon()[:, ::-1])


def save_site():
    # A box outline with a plus inside.
    outline = np.abs(box(0, 0, 0.6, 0.6)) - 0.07
    plus = np.minimum(segment(-0.3, 0, 0.3, 0), segment(0, -0.3, 0, 0.3)) - 0.08
    return rgba([(cover(np.minimum(outline, plus)), (1, 1, 1))])
def eye(struck):
    # Almond outline from two circle arcs, the pupil inside.
    lids = np.maximum(circle(0, -0.55, 0.95), circle(0, 0.55, 0.95))
    outline = np.abs(lids) - 0.06
    layers = [(cover(outline), (1, 1, 1)), (cover(circle(0, 0, 0.2)), (1, 1, 1))]
    if struck:
        layers.append((cover(segment(-0.7, -0.7, 0.7, 0.7) - 0.07), (1, 1, 1)))
    return rgba(layers)


def decoration_arrow():
    # Head at the top right, shaft to the bottom left.
    shaft = segment(-0.65, -0.65, 0.25, 0.25) - 0.08
    u, v = (X + Y) / np.sqrt(2), (Y - X) / np.sqrt(2)
    head = np.maximum(u - 0.85, np.abs(v) * 1.2 + (u - 0.85) * 0.9 + 0.05)
    head = np.maximum(head, 0.25 - u)
    return rgba([(cover(np.minimum(shaft, head)), (1, 1, 1))])


def decoration_box():
    return rgba([(cover(np.abs(box(0, 0, 0.6, 0.6)) - 0.06), (1, 1, 1))])
def play_icon():
    # A triangle pointing right.
    d = np.maximum(-0.45 - X, np.abs(Y) * 1.15 + X * 0.8 - 0.5)
    return rgba([(cover(d), (1, 1, 1))])


def pause_icon():
    bars = np.minimum(box(-0.25, 0, 0.13, 0.55), box(0.25, 0, 0.13, 0.55))
    return rgba([(cover(bars), (1, 1, 1))])


def capture_icon():
    ring = np.abs(circle(0, 0, 0.7)) - 0.06
    return rgba([(cover(ring), (1, 1, 1)), (cover(circle(0, 0, 0.48)), (0.9, 0.15, 0.12))])


def flat_square():
    return rgba([(cover(box(0, 0, 0.6, 0.6)), (1, 1, 1))])


def cube():
    # Three faces of a cube seen from above one corner, all meeting at the centre.
    def face(a, b):
        # Inside the parallelogram s a + t b, s and t in 0..1.
        m = np.linalg.inv(np.array([a, b]).T)
        s = m[0, 0] * X + m[0, 1] * Y
        t = m[1, 0] * X + m[1, 1] * Y
        return np.maximum.reduce([-s, s - 1, -t, t - 1]) * 0.6

    up_right, up_left, down = (0.62, 0.36), (-0.62, 0.36), (0.0, -0.72)
    return rgba([(cover(face(up_left, down)), (0.65, 0.65, 0.65)), (cover(face(up_right, down)), (0.85, 0.85, 0.85)),
                 (cover(face(up_right, up_left)), (1, 1, 1))])


def camera_flash():
    # An opaque white plate, brightest in the middle.
    glow = np.clip(1.0 - 0.35 * np.hypot(X, Y), 0.0, 1.0)
    return rgba([(np.ones_like(X), (0.85, 0.85, 0.85)), (glow, (1, 1, 1))])


def tv():
    # A screen on a small stand.
    screen = box(0, 0.15, 0.8, 0.55)
    inner = box(0, 0.15, 0.68, 0.43)
    stand = np.minimum(segment(0, -0.4, 0, -0.6) - 0.06, segment(-0.35, -0.65, 0.35, -0.65) - 0.05)
    return rgba([(cover(np.minimum(screen, stand)), (1, 1, 1)), (cover(inner), (0.25, 0.55, 0.95))])


def split_mesh():
    # Two half discs moved apart along a dashed cut.
    left = np.maximum(circle(-0.12, 0, 0.55), X + 0.12)
    right = np.maximum(circle(0.12, 0, 0.55), 0.12 - X)
    cut = np.maximum(np.abs(X) - 0.03, np.abs(np.mod(Y + 1.0, 0.3) - 0.15) - 0.07)
    return rgba([(cover(np.minimum(left, right)), (1, 1, 1)), (cover(cut), (1, 0.3, 0.3))])


def merge_mesh():
    # Two overlapping discs.
    return rgba([(cover(np.minimum(circle(-0.25, 0, 0.4), circle(0.25, 0, 0.4))), (1, 1, 1))])


def erase_mesh():
    # A disc struck through.
    ring = np.abs(circle(0, 0, 0.55)) - 0.07
    return rgba([(cover(np.minimum(ring, segment(-0.6, -0.6, 0.6, 0.6) - 0.07)), (1, 1, 1))])


def erase_vertices():
    # A brush sphere over a row of dots.
    dots = np.minimum.reduce([circle(x, -0.45, 0.08) for x in (-0.5, -0.25, 0.0, 0.25, 0.5)])
    return rgba([(cover(dots), (1, 1, 1)), (cover(np.abs(circle(0.1, 0.2, 0.35)) - 0.06), (0.4, 1, 0.4))])


def citation_background():
    panel = np.maximum(np.abs(X) - 0.85, np.abs(Y) - 0.6) - 0.1
    return rgba([(cover(panel) * 0.85, (0.08, 0.08, 0.1))])
def skip_icon():
    # Two heads pointing right, then a bar: on to the next one.
    layers = []
    for left in (-0.7, -0.15):
        x = X - left
        layers.append(np.maximum(-x, np.abs(Y) * 1.1 + x - 0.5))
    bar = np.maximum(np.abs(X - 0.55) - 0.08, np.abs(Y) - 0.5)
    return rgba([(cover(np.minimum.reduce(layers + [bar])), (1, 1, 1))])


def undo_icon():
    # A ring open at its upper left quarter, with a head at its top end
    # pointing left: back one step.
    ring = np.abs(np.hypot(X - 0.05, Y + 0.05) - 0.45) - 0.08
    ring = np.maximum(ring, np.minimum(0.05 - X, Y + 0.05))
    head = np.maximum(X - 0.05, np.abs(Y - 0.4) - 0.62 * (X + 0.4))
    return rgba([(cover(np.minimum(ring, head)), (1, 1, 1))])
def ruler():
    body = np.abs((X + Y) / np.sqrt(2)) - 0.22
    ends = np.abs((X - Y) / np.sqrt(2)) - 0.85
    ticks = [segment(t - 0.12, -t - 0.12, t, -t) - 0.03 for t in (-0.5, -0.25, 0.0, 0.25, 0.5)]
    return rgba([(cover(np.maximum(body, ends)), (0.95, 0.8, 0.3)), (cover(np.minimum.reduce(ticks)), (0.2, 0.2, 0.2))])


def angle_icon():
    # Two arms from a corner and the arc between them.
    arms = np.minimum(segment(-0.6, -0.6, 0.7, -0.6), segment(-0.6, -0.6, 0.4, 0.6)) - 0.07
    arc = np.maximum(np.abs(circle(-0.6, -0.6, 0.55)), -(Y + 0.6))
    arc = np.maximum(arc, (Y + 0.6) * 0.85 - (X + 0.6) * 1.0) - 0.04
    return rgba([(cover(arms), (1, 1, 1)), (cover(arc), (0.3, 0.9, 0.4))])
def outside_roi(struck):
    edge = np.abs(box(0, 0, 0.4, 0.4)) - 0.04
    dashes = (np.floor((X + Y + 2) * 5) % 2) == 0
    edge = np.where(dashes, edge, 1.0)
    dots = np.minimum.reduce([circle(-0.72, 0.6, 0.1), circle(0.7, -0.65, 0.1), circle(0.65, 0.7, 0.1)])
    layers = [(cover(edge), (0.85, 0.85, 0.85)), (cover(dots), (1.0, 0.4, 0.1))]
    if struck:
        layers.append((cover(segment(-0.75, 0.75, 0.75, -0.75) - 0.08), (0.9, 0.25, 0.2)))
    return rgba(layers)


def coloured_check(colour):
    d = np.minimum(segment(-0.6, 0.0, -0.15, -0.5), segment(-0.15, -0.5, 0.65, 0.55)) - 0.12
    return rgba([(cover(d), colour)])


def clear_selection():
    # The decorator's arrow, struck by a cross at its lower left.
    shaft = segment(-0.2, -0.2, 0.3, 0.3) - 0.07
    u, v = (X + Y) / np.sqrt(2), (Y - X) / np.sqrt(2)
    head = np.maximum(np.maximum(u - 0.85, np.abs(v) * 1.2 + (u - 0.85) * 0.9 + 0.05), 0.35 - u)
    cross_ = np.minimum(segment(-0.8, -0.8, -0.3, -0.3), segment(-0.8, -0.3, -0.3, -0.8)) - 0.07
    return rgba([(cover(np.minimum(shaft, head)), (1, 1, 1)), (cover(cross_), (1, 0.3, 0.3))])


def mask_icon():
    # A blob inside a dashed frame: the region made from a mesh.
    frame = np.abs(box(0, 0, 0.75, 0.75)) - 0.05
    dashes = np.cos((X + Y) * 9.0) * 0.05
    blob = np.hypot(X * 1.1, Y * 1.4 + 0.1 * np.sin(X * 5)) - 0.45
    return rgba([(cover(np.maximum(frame, dashes)), (1, 1, 1)), (cover(blob), (0.95, 0.6, 0.2))])


def plus():
    d = np.minimum(segment(-0.6, 0.0, 0.6, 0.0), segment(0.0, -0.6, 0.0, 0.6)) - 0.12
    return rgba([(cover(d), (1, 1, 1))])


def film_camera(struck):
    # A body with a lens cone on its right and a reel on top.
    body = box(-0.15, -0.1, 0.5, 0.32)
    lens = np.maximum(np.maximum(0.35 - X, X - 0.8), np.abs(Y + 0.1) - (0.12 + 0.35 * (X - 0.35)))
    reel = circle(-0.2, 0.45, 0.2)
    layers = [(cover(np.minimum(np.minimum(body, lens), reel)), (1, 1, 1))]
    if struck:
        layers.append((cover(segment(-0.75, -0.75, 0.75, 0.75) - 0.07), (1, 0.3, 0.3)))
    return rgba(layers)


def focus_brackets():
    # Four corner brackets around the middle.
    d = np.full_like(X, 10.0)
    for sx in (-1, 1):
        for sy in (-1, 1):
            d = np.minimum(d, segment(0.8 * sx, 0.8 * sy, 0.45 * sx, 0.8 * sy))
            d = np.minimum(d, segment(0.8 * sx, 0.8 * sy, 0.8 * sx, 0.45 * sy))
    return d - 0.05


def focus(on_user):
    if on_user:
        head = circle(0, 0.22, 0.22)
        shoulders = np.maximum(circle(0, -0.55, 0.45), -0.05 - Y - 0.45)
        subject = np.minimum(head, np.maximum(shoulders, Y + 0.6 - 0.65))
        return rgba([(cover(focus_brackets()), (1, 1, 1)), (cover(subject), (1, 1, 1))])
    return rgba([(cover(focus_brackets()), (1, 1, 1)), (cover(box(0, 0, 0.32, 0.32)), (0.25, 0.55, 0.95))])


def copy_frame():
    # A frame outline behind, and its lit copy in front, lower right.
    back = np.abs(box(-0.18, 0.18, 0.5, 0.4)) - 0.05
    front = box(0.18, -0.18, 0.5, 0.4)
    return rgba([(cover(back), (1, 1, 1)), (cover(front), (0.25, 0.55, 0.95)),
                 (cover(np.abs(front) - 0.05), (1, 1, 1))])


def write(folder, name, pixels):
    header = struct.pack("<13I", 0x03525650, 0, 0x61626772, 0x08080808, 0, 0, SIZE, SIZE, 1, 1, 1, 1, 0)
    (folder / name).write_bytes(header + pixels.tobytes())


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    write(folder, "warningIconRed.pvr", warning())
    write(folder, "checkMark.pvr", check())
    write(folder, "x.pvr", cross())
    for n in range(10):
        write(folder, f"7_segment_{n}.pvr", digit(n))
    for state in ("off", "on", "notselected"):
        write(folder, f"vr_icon_{state}.pvr", headset(state))
    write(folder, "defaultProjectThumbnail.pvr", thumbnail())
    write(folder, "folderClosed.pvr", folder_icon(False))
    write(folder, "folderClosedSynced.pvr", folder_icon(True))
    write(folder, "vxGuy.pvr", presenter())
    write(folder, "surface_icon.pvr", surface())
    write(folder, "channels.pvr", channels())
    write(folder, "colormap.pvr", colormap())
    write(folder, "emission.pvr", emission(False))
    write(folder, "emission2.pvr", emission(True))
    write(folder, "light.pvr", light())
    write(folder, "zmap.pvr", zmap())
    write(folder, "gradient.pvr", gradient())
    write(folder, "toolIcon.pvr", tool_icon())
    write(folder, "blank.pvr", blank())
    write(folder, "previous_icon.pvr", arrow(-1))
    write(folder, "next_icon.pvr", arrow(1))
    write(folder, "Drone_SelfieStickUP.pvr", stick(1))
    write(folder, "Drone_SelfieStickDOWN.pvr", stick(-1))
    write(folder, "Cutplane_ResetCut.pvr", reset_icon())
    write(folder, "roiButton.pvr", save_site())
    write(folder, "show.pvr", eye(False))
    write(folder, "hide.pvr", eye(True))
    write(folder, "Decorator_Arrow.pvr", decoration_arrow())
    write(folder, "Decorator_Box.pvr", decoration_box())
    write(folder, "splitMesh.pvr", split_mesh())
    write(folder, "mergeMesh.pvr", merge_mesh())
    write(folder, "erase.pvr", erase_mesh())
    write(folder, "eraseVertices.pvr", erase_vertices())
    write(folder, "citationBackground.pvr", citation_background())
    write(folder, "skip.pvr", skip_icon())
    write(folder, "Transformation_ResetMesh.pvr", undo_icon())
    write(folder, "stopIcon.pvr", flat_square())
    write(folder, "singleVolume.pvr", cube())
    write(folder, "cameraFlash.pvr", camera_flash())
    write(folder, "tvIcon.pvr", tv())
    write(folder, "skip.pvr", skip_icon())
    write(folder, "Transformation_ResetMesh.pvr", undo_icon())
    write(folder, "Decorator_ArrowX.pvr", clear_selection())
    write(folder, "mask.pvr", mask_icon())
    write(folder, "spin.pvr", spin_icon())
    write(folder, "Measure_Ruler.pvr", ruler())
    write(folder, "Measure_Angle.pvr", angle_icon())
    write(folder, "Counting_SHOWOutsideROI.pvr", outside_roi(False))
    write(folder, "Counting_HIDEOutsideROI.pvr", outside_roi(True))
    write(folder, "checkMarkMagenta.pvr", coloured_check((1.0, 0.0, 1.0)))
    write(folder, "checkMarkCyan.pvr", coloured_check((0.0, 1.0, 1.0)))
    write(folder, "new.pvr", plus())
    write(folder, "Drone_CameraON.pvr", film_camera(False))
    write(folder, "Drone_CameraOFF.pvr", film_camera(True))
    write(folder, "Drone_FocusDATA.pvr", focus(False))
    write(folder, "Drone_FocusUSER.pvr", focus(True))
    write(folder, "captureButton.pvr", copy_frame())
    write(folder, "playIcon.pvr", play_icon())
    write(folder, "pauseIcon.pvr", pause_icon())
    write(folder, "captureIcon.pvr", capture_icon())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "data" / "Textures")
