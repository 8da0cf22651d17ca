#!/usr/bin/python3
"""The change records of the session client's setters, packed with struct
from the payload forms of sources/multiplayer/setterrecords.def and the
sample values below (the C++ table test calls each setter with the same
values).

usage: records.py table SLOT   one line per row of the table:
       setter type path narration local sent local_record
         sent          the record (type and payload, hex) a setter adds in
                       a session whose user slot is SLOT; "-" for no record
         local_record  the record whose processor leaves the world state as
                       the setter does alone (slot 0, or SLOT for OwnSlot
                       rows); for a row without record (path N) the field's
                       bytes, written at the offset given as its type
"""
import re
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import section_records as sr  # noqa: E402
import worldstate as ws  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
DEF = ROOT / "sources" / "multiplayer" / "setterrecords.def"
ISTATE = ROOT / "sources" / "statesync" / "istateprocessor.h"

p = struct.pack
s = ws.pack_string

# A matrix whose elements are 1 to 16 column by column (times k).
def mat(k=1.0):
    return p("<16f", *[k * (i + 1) for i in range(16)])


def raster_zero(kind, w, h, d):
    stride = (w * {0: 1}[kind] + 3) // 4 * 4
    return p("<4i", kind, w, h, d) + bytes(stride * h * d)


# Sample values by setter (and record type where a setter makes several),
# in the order of the payload form, the slot left out.
SAMPLES = {
    "AngleMeasurements": [p("<i", 0)],
    "AreLeftRadialMenusOpen": [True],
    "AreMenusOpen": [None],  # mask 1 with the slot's bit set: filled in below
    "AreRightRadialMenusOpen": [False],
    "ArrowDecorations": [p("<i", 0)],
    "AttachedColorMatrix": [(5, 6, 7, 8)],
    "AttachedColorPalette": [-1],
    "AttachedFrameHz": [4],
    "AttachedMeshTransformation": [mat(3)],
    "AttachedProject": [b"atlas"],
    "AttachedProjectTransformation": [mat(2)],
    "AttachedPaletteRaster": [raster_zero(0, 3, 2, 1)],
    "AttachedShaderRenderID": [12],
    "AttachedShaderUniforms": [b"{}"],
    "AttachedShaderVariant": [2],
    "AttachedTimepointID": [17],
    "UseAutoBrightness": [True],
    "UserEmotions": [3],
    "BoxDecorations": [p("<i", 0)],
    "ChairCount": [6],
    "ColorMatrix": [(1, 2, 3, 4)],
    "ColorPalette": [5],
    "FurnitureSettingID": [2],
    "ConfettiBuffer": [2.5, True],
    "CountingPointColorMap": [p("<i2i", 1, 2, 1)],
    "CountingPointUniqueID": [41],
    "CountingPoints": [sr.ulist([sr.color_point(1)])],
    "CutMeshes": [True],
    "CutplaneAngleOffset": [0.75],
    "Cutplanes": [[(i, 0.0, 0.0, 1.0) for i in range(10)]],
    "DrawingPoints": [sr.drawing_node(77)],
    "DroneCameraTransform": [mat(5)],
    "FrameHz": [30],
    "HandleTransforms": [mat(1), mat(2)],
    "HardwareType": [2],
    "HeadTransform": [mat(1)],
    "IsAttachedMoviePlaying": [True],
    "IsMirrorModeEnabled": [True],
    "IsMoviePlaying": [True],
    "MutedUsers": [True],
    "IsRayCasterSaved": [True],
    "IsRoomOn": [False],
    "Labels": [sr.ulist([p("<3f", 1, 2, 3) + s(b"nucleus") + p("<f", 1.5)])],
    "LeftRadialMenuSelection": [5],
    "LengthMeasurements": [p("<i", 0)],
    "MVDAxisIndex": [(0, 1, 2, 3)],
    "MVDSource": [1],
    "MVDTransformation": [mat(4)],
    "MeshCutDistance": [0.125],
    "MeshTransformation": [mat(6)],
    "IndependentMeshTransforms": [b"skull", mat(2)],
    "MultiTrackingHash": [b"c0ffee"],
    "MultiTrackingSeries": [p("<i", 0)],
    "NarrationMenuState": [0x0102],
    "NarrationMenuTransform": [mat(7)],
    "NarrationState": [2],
    "NarrationViewerLookDirection": [(0.0, 0.0, -1.0)],
    "NarrationViewerPosition": [(1.0, 2.0, 3.0)],
    "AttachedPaletteHash": [b"beef"],
    "PaletteHash": [b"c0ffee"],
    "OpenedProject": [b"brain.vxp"],
    "PartyMode": [2.25],
    "ProjectTransformation": [mat(1)],
    "ROI": [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)],
    "RoiLocked": [True],
    "OverlapMasks": [True],
    "PaletteRaster": [raster_zero(0, 4, 1, 1)],
    "RayCasterTransform": [mat(8)],
    "RightRadialMenuSelection": [6],
    "MaskStrokes": [sr.mask_stroke()],
    "RoomBrightness": [0.5],
    "RotationCount": [3],
    "RotationDirection": [(0.0, 0.0, 1.0)],
    "RotationPoint": [(1.0, 1.0, 1.0)],
    "ShaderRenderID": [11],
    "ShaderUniforms": [b'{"gain":2}'],
    "ShaderVariant": [9],
    "ShouldClearWhiteboard": [True],
    "IsShowingMasks": [1],
    "SkyboxID": [9],
    "SpinData": [True],
    "SurfaceGlobalOpacity": [0.5],
    "SurfaceTagOpacities": [p("<i", 1) + s(b"a") + p("<f", 0.25)],
    "TimepointID": [13],
    "ToolNames": [b"RoiTool", b"CutplaneTool"],
    "TransferFunctionColors": [sr.ulist([p("<4f", 0, 1, 0, 0)])],
    "TransferFunctionOpacity": [sr.ulist([p("<2f", 1, 0.5)])],
    "UserAffiliations": [b"Lab"],
    "UserAvatarURLs": [b"https://example.org/a.glb"],
    "UserAvatarVersions": [7],
    "UserColors": [-2236963],
    "UserGeometry": [b"l:1,2"],
    "UserNames": [b"Ada"],
    "WhiteboardStrokes": [sr.stroke(1)],
    "SupplementalImage": [b"slide.png", b"\x89PNG"],
}

SIMPLE = {"bool": "<?", "byte": "<B", "u16": "<H", "i32": "<i", "u32": "<I", "f32": "<f", "f64": "<d",
          "vec3": "<3f", "ivec4": "<4i", "slot": "<i"}


def rows():
    """The table's rows: (setter, type name, path, payload tokens, narration, local)."""
    pattern = re.compile(r'^VX_SETTER_RECORD\((\w+), (\w+), ([SLTN]), "([^"]*)", (\w+), (\w+)\)$')
    out = []
    for line in DEF.read_text().splitlines():
        m = pattern.match(line)
        if m:
            setter, kind, path, form, narration, local = m.groups()
            tokens = form.replace("section ", "section").split()
            out.append((setter, kind, path, tokens, narration, local))
    return out


def type_numbers():
    return {name: int(v) for name, v in re.findall(r"(\w+) = (\d+),", ISTATE.read_text())}


def encode(tokens, values, slot):
    out = b""
    values = list(values)
    for token in tokens:
        if token == "slot":
            out += p("<i", slot)
            continue
        value = values.pop(0)
        if token in SIMPLE:
            out += p(SIMPLE[token], *(value if isinstance(value, tuple) else (value,)))
        elif token == "mat4" or token.startswith("section") or token in ("node50", "mask84", "stroke36"):
            out += value
        elif token == "string":
            out += s(value)
        elif token == "hash65":
            out += value.ljust(65, b"\0")
        elif token == "planes10":
            out += p("<i", 10) + b"".join(p("<4f", *plane) for plane in value)
        elif token == "image":
            out += p("<Q", len(value)) + value
        else:
            raise ValueError("unknown payload form " + token)
    assert not values, "samples left over"
    return out


def table(slot):
    numbers = type_numbers()
    offsets = {name: off for off, name, _, _ in ws.LAYOUT}
    lines = []
    for setter, kind, path, tokens, narration, local in rows():
        values = list(SAMPLES[kind])
        if kind == "AreMenusOpen":
            values = [1 | (1 << slot)]
        if path == "N":
            fmt = {"RotationCount": "<i", "RotationDirection": "<3f", "RotationPoint": "<3f"}[kind]
            field = p(fmt, *(values[0] if isinstance(values[0], tuple) else values))
            lines.append(f"{setter} {offsets[kind]} N {narration} {local} - {field.hex()}")
            continue
        number = numbers[kind]
        # Slot 0 outside a session, when an avatar record names it
        # (asSlotZero is false in the test) the user's own.
        sent = ws.record(number, encode(tokens, values, slot))
        local_slot = slot if local == "OwnSlot" else 0
        if kind == "AreMenusOpen":
            values = [1]
        alone = ws.record(number, encode(tokens, values, local_slot))
        lines.append(f"{setter} {number} {path} {narration} {local} {sent.hex()} {alone.hex()}")
    return lines


# Sizes of the fixed payload forms.
FIXED = {"slot": 4, "mat4": 64, "bool": 1, "byte": 1, "u16": 2, "i32": 4, "u32": 4, "f32": 4, "f64": 8,
         "vec3": 12, "ivec4": 16, "hash65": 65, "planes10": 164, "node50": 50, "mask84": 84, "stroke36": 36}
# Sections a record's payload replaces whole, and the per-user string lists.
WHOLE = {"OpenedProject": 0, "AttachedProject": 1, "CountingPoints": 7, "PaletteRaster": 22,
         "AttachedPaletteRaster": 23}
USER_LISTS = {"UserNames": 11, "UserAffiliations": 12, "UserAvatarURLs": 26}


def payload_size(tokens, data, at):
    """The payload's length at data[at:], or None for a form not measured here."""
    start = at
    for token in tokens:
        if token in FIXED:
            at += FIXED[token]
        elif token == "string":
            at += 4 + struct.unpack_from("<i", data, at)[0]
        elif token == "section7":
            at += 4 + 20 * struct.unpack_from("<i", data, at)[0]
        elif token in ("section22", "section23"):
            kind, w, h, d = struct.unpack_from("<4i", data, at)
            at += 16 + (w * {0: 1, 9: 4}[kind] + 3) // 4 * 4 * h * d
        else:
            return None
        if at > len(data):
            return None
    return at - start


def split(body):
    """The records of a datagram body: [(type name, form tokens, payload)];
    stops at the first record whose size is not known here."""
    numbers = type_numbers()
    forms = {numbers[kind]: (kind, tokens) for _, kind, path, tokens, _, _ in rows() if path != "N"}
    out, at = [], 0
    while at + 4 <= len(body):
        number = struct.unpack_from("<I", body, at)[0]
        if number not in forms:
            break
        kind, tokens = forms[number]
        size = payload_size(tokens, body, at + 4)
        if size is None:
            break
        out.append((kind, tokens, body[at + 4:at + 4 + size]))
        at += 4 + size
    return out


def apply(block, sections, kind, tokens, payload):
    """What a server makes of one record: the fixed block's field (a slot's
    entry for per-user records) or the section. False when not modelled."""
    slot = struct.unpack_from("<i", payload)[0] if tokens[:1] == ["slot"] else None
    value = payload[4:] if slot is not None else payload
    if slot is not None and not 0 <= slot < ws.SLOTS:
        return True
    if kind in ws.FIELDS:
        offset, fmt, n = ws.FIELDS[kind]
        if kind == "Cutplanes":
            value = value[4:]
        if slot is not None:
            offset += slot * struct.calcsize("<" + fmt)
        block[offset:offset + len(value)] = value
        return True
    if kind in WHOLE:
        sections[WHOLE[kind]] = value
        return True
    if kind in USER_LISTS:
        entries = []
        data, at = sections[USER_LISTS[kind]], 4
        for _ in range(ws.SLOTS):
            n = struct.unpack_from("<i", data, at)[0]
            entries.append(data[at + 4:at + 4 + n])
            at += 4 + n
        entries[slot] = value[4:]
        sections[USER_LISTS[kind]] = ws.pack_string_list(entries)
        return True
    return False


def main(argv):
    if len(argv) == 3 and argv[1] == "table":
        print("\n".join(table(int(argv[2]))))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
