#!/usr/bin/python3
"""Change records of the large-record store, the voice entries and the
supplemental image, packed with struct from the payload tables, and the
world state each should leave behind.

usage: section_records.py make DIR    writes DIR/<case>.rec for every case (its
                                      records back to back, then the sentinel
                                      b"END!") and DIR/cases (one name a line)
       section_records.py check DIR   reads DIR/<case>.sections (the store's
                                      section form after the records),
                                      DIR/<case>.audio (the audio block) and
                                      DIR/<case>.image (the image's bytes) and
                                      prints <case>=ok or <case>=<what differs>

A case starts from a new world state. Every section the case does not name
must keep the bytes of a new store, and the audio block must stay zero
outside the entries the case names.
"""
import io
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import worldstate as ws  # noqa: E402

SENTINEL = b"END!"
SLOTS = 32
VOICE_BYTES = 2708
VOICE_RECORD = 2720
VOICE_TIME = 2712
AUDIO_BLOCK = SLOTS * VOICE_RECORD + 4

p = struct.pack
s = ws.pack_string


def ulist(items):
    return p("<i", len(items)) + b"".join(items)


def user_list(slot, text):
    entries = [b""] * SLOTS
    entries[slot] = text
    return ws.pack_string_list(entries)


def color_point(i):
    return p("<3f2i", 1.5 * i, -2.0, 3.25, i, 7)


def arrow(i):
    return p("<10f8i3fi", *([0.5 * i] * 10), *range(8), 1.0, 2.0, 3.0, 9)


def box(i):
    return p("<8f8ifi", *([0.25 * i] * 8), *range(i, i + 8), 4.5, 2)


def anchor(i):
    return p("<5f", i, i + 0.5, i + 1, 0.0, 1.0)


def stroke(i):
    return p("<8if", i, 2 * i, 3 * i, 4 * i, 255, 128, i, 255, 0.75 * i)


def mask_stroke():
    return p("<4fI16f", 1.0, 2.0, 3.0, 0.5, 0x203, *[1.0 if r == c else 0.0 for c in range(4) for r in range(4)])


def mat(scale):
    """A scale matrix (w stays 1), column by column."""
    values = [scale if r == c else 0.0 for c in range(4) for r in range(4)]
    values[15] = 1.0
    return p("<16f", *values)


def raster(kind, w, h, d, fill):
    """A raster's form: type, sizes, then rows of voxels each padded to 4 bytes."""
    stride = (w * {0: 1, 9: 4}[kind] + 3) // 4 * 4
    return p("<4i", kind, w, h, d) + bytes((fill + i) & 0xFF for i in range(stride * h * d))


def series(rgb, points):
    """One onion series; points as (frame, x, y, z) in the order written."""
    out = p("<3ii", *rgb, len(points))
    for frame, x, y, z in points:
        out += p("<i3f", frame, x, y, z)
    return out


def drawing_node(mark):
    return p("<10fHii", 1, 2, 3, 0, 0, 1, 255, mark, 0, 0.01, 9, 1, 0)


def png_bytes():
    from PIL import Image
    image = Image.new("RGB", (5, 3))
    for x in range(5):
        for y in range(3):
            image.putpixel((x, y), (40 * x, 80 * y, 200))
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


def voice(slot, time, samples):
    return ws.record(400, p("<IdI", slot, time, len(samples)) + samples)


def pattern(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


def cases():
    """name -> (records, {section: bytes}, {slot: (samples, time)}, image or None)."""
    r = ws.record
    defaults = ws.default_sections()
    nodes = bytearray(defaults[27])
    nodes[4 + 4 * 50:4 + 5 * 50] = drawing_node(77)
    png = png_bytes()
    table = {
        "OpenedProject": ([r(500, s(b"brain.vxp"))], {0: s(b"brain.vxp")}),
        "AttachedProject": ([r(501, s(b"atlas"))], {1: s(b"atlas")}),
        "ShaderUniforms": ([r(502, s(b'{"gain":2}'))], {2: s(b'{"gain":2}')}),
        "AttachedShaderUniforms": ([r(503, s(b"{}"))], {3: s(b"{}")}),
        "ToolNamesSlot7": ([r(504, p("<I", 7) + s(b"RoiTool") + s(b"CutplaneTool"))],
                           {4: user_list(7, b"RoiTool"), 5: user_list(7, b"CutplaneTool")}),
        "ToolNamesSlot40": ([r(504, p("<I", 40) + s(b"RoiTool") + s(b"CutplaneTool"))], {}),
        "UserGeometry": ([r(505, p("<I", 2) + s(b"p:1,2,3"))], {6: user_list(2, b"p:1,2,3")}),
        "CountingPoints": ([r(506, ulist([color_point(1), color_point(2)]))], {7: ulist([color_point(1), color_point(2)])}),
        # A key written twice keeps the value read last; the map is kept in key order.
        "CountingPointColorMap": ([r(507, p("<i6i", 3, 5, 1, 2, 7, 5, 9))], {8: p("<i4i", 2, 2, 7, 5, 9)}),
        "ArrowDecorations": ([r(508, ulist([arrow(1)]))], {9: ulist([arrow(1)])}),
        "BoxDecorations": ([r(509, ulist([box(1), box(2)]))], {10: ulist([box(1), box(2)])}),
        "UserNames": ([r(510, p("<I", 5) + s(b"Ada"))], {11: user_list(5, b"Ada")}),
        "UserAffiliations": ([r(511, p("<I", 31) + s(b"Lab"))], {12: user_list(31, b"Lab")}),
        "TwoWhiteboardStrokes": ([r(512, stroke(1)), r(512, stroke(2))], {13: ulist([stroke(1), stroke(2)])}),
        "AngleMeasurements": ([r(513, ulist([p("<10f", *range(10))]))], {14: ulist([p("<10f", *range(10))])}),
        "LengthMeasurements": ([r(514, ulist([ulist([anchor(1), anchor(2)]), ulist([anchor(3)])]))],
                               {15: ulist([ulist([anchor(1), anchor(2)]), ulist([anchor(3)])])}),
        "SurfaceTagOpacities": ([r(515, p("<i", 2) + s(b"b") + p("<f", 0.5) + s(b"a") + p("<f", 0.25))],
                                {16: p("<i", 2) + s(b"a") + p("<f", 0.25) + s(b"b") + p("<f", 0.5)}),
        "MaskStrokes": ([r(516, mask_stroke())], {17: ulist([mask_stroke()])}),
        "TransferFunctionColors": ([r(517, ulist([p("<4f", 0, 1, 0, 0), p("<4f", 1, 0, 0, 1)]))],
                                   {18: ulist([p("<4f", 0, 1, 0, 0), p("<4f", 1, 0, 0, 1)])}),
        "TransferFunctionOpacity": ([r(518, ulist([p("<2f", 0, 0), p("<2f", 1, 0.5)]))],
                                    {19: ulist([p("<2f", 0, 0), p("<2f", 1, 0.5)])}),
        "IndependentMeshTransforms": ([r(519, s(b"skull") + mat(2.0))], {20: p("<i", 1) + s(b"skull") + mat(2.0)}),
        "PaletteRaster": ([r(520, raster(9, 4, 1, 1, 10))], {22: raster(9, 4, 1, 1, 10)}),
        "AttachedPaletteRaster": ([r(521, raster(0, 3, 2, 1, 90))], {23: raster(0, 3, 2, 1, 90)}),
        "PaletteHash": ([r(522, s(b"c0ffee"))], {21: s(b"c0ffee")}),
        "AttachedPaletteHash": ([r(523, s(b"beef"))], {24: s(b"beef")}),
        # The series is stored again in frame order.
        "MultiTrackingSeries": ([r(524, p("<ii", 1, 3) + series((255, 0, 0), [(3, 1, 2, 3), (1, 4, 5, 6)]))],
                                {25: p("<ii", 1, 3) + series((255, 0, 0), [(1, 4, 5, 6), (3, 1, 2, 3)])}),
        "UserAvatarURLs": ([r(525, p("<I", 1) + s(b"https://example.org/a.glb"))],
                           {26: user_list(1, b"https://example.org/a.glb")}),
        "DrawingPoints": ([r(526, p("<i", 4) + drawing_node(77))], {27: bytes(nodes)}),
        "Labels": ([r(527, ulist([p("<3f", 1, 2, 3) + s(b"nucleus") + p("<f", 1.5)]))],
                   {28: ulist([p("<3f", 1, 2, 3) + s(b"nucleus") + p("<f", 1.5)])}),
    }
    out = {name: (records, sections, {}, None) for name, (records, sections) in table.items()}
    samples = pattern(VOICE_BYTES, 3)
    out["UserAudioBufferSlot3"] = ([voice(3, 12.5, samples)], {}, {3: (samples, 12.5)}, None)
    # More than one entry's samples: only the entry's own bytes are kept and
    # the rest is consumed (the next entry stays silent).
    long_samples = pattern(VOICE_BYTES + 300, 9)
    out["UserAudioBufferCountAboveEntry"] = ([voice(2, 1.0, long_samples)], {}, {2: (long_samples[:VOICE_BYTES], 1.0)},
                                             None)
    out["SupplementalImage"] = ([r(700, s(b"slide.png") + p("<Q", len(png)) + png)], {}, {}, png)
    return out


def make(folder):
    folder.mkdir(parents=True, exist_ok=True)
    table = cases()
    for name, (records, _, _, _) in table.items():
        (folder / (name + ".rec")).write_bytes(b"".join(records) + SENTINEL)
    (folder / "cases").write_text("".join(name + "\n" for name in table))


def check_case(folder, name, sections, voices, image):
    offsets, stream, _ = ws.unpack_sections((folder / (name + ".sections")).read_bytes())
    got = ws.split_sections(offsets, stream)
    want = ws.default_sections()
    for index, value in sections.items():
        want[index] = value
    for index in range(ws.SECTIONS):
        if got[index] != want[index]:
            return "section %d holds %s, not %s" % (index, got[index][:64].hex(), want[index][:64].hex())
    audio = (folder / (name + ".audio")).read_bytes()
    if len(audio) != AUDIO_BLOCK:
        return "an audio block of %d bytes" % len(audio)
    for slot in range(SLOTS):
        entry = audio[slot * VOICE_RECORD:(slot + 1) * VOICE_RECORD]
        want_entry = bytearray(VOICE_RECORD)
        if slot in voices:
            samples, time = voices[slot]
            want_entry[:len(samples)] = samples
            want_entry[VOICE_TIME:VOICE_TIME + 8] = p("<d", time)
        if entry != bytes(want_entry):
            return "voice entry %d differs" % slot
    got_image = (folder / (name + ".image")).read_bytes()
    if got_image != (image or b""):
        return "an image of %d bytes, not %d" % (len(got_image), len(image or b""))
    return "ok"


def check(folder):
    for name, (_, sections, voices, image) in cases().items():
        try:
            result = check_case(folder, name, sections, voices, image)
        except (OSError, ValueError, struct.error) as error:
            result = "unreadable: %s" % error
        print("%s=%s" % (name, result))


def main(argv):
    if len(argv) != 3 or argv[1] not in ("make", "check"):
        sys.exit(__doc__)
    (make if argv[1] == "make" else check)(Path(argv[2]))


if __name__ == "__main__":
    main(sys.argv)
