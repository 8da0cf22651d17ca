#!/usr/bin/python3
"""The shared world state's byte forms, written with struct from the layout
tables: the raw fixed block (8204 bytes), its versioned field-by-field form,
the large-record store's section form with its default sections, the
key-frame list, change records, and the change-record processor hash.

Importable: values are dicts from field name to a tuple of numbers (or bytes
for the 65-byte digest text); pack_* and unpack_* turn them into bytes and
back.

Commands print key=value lines.

usage: worldstate.py decode-fixed FILE          our field-by-field form -> consumed,
                                                version, block (the raw block, hex)
       worldstate.py encode-fixed VERSION OUT   a form at VERSION with every field
                                                away from its default, and OUT.block:
                                                the raw block a reader of it should
                                                hold (later groups at their defaults)
       worldstate.py default-store OUT          the section form of a new store;
                                                sizes: the section sizes
       worldstate.py keyframes IN OUT           decodes our key-frame list (frames:
                                                key/hold/version of each) and writes
                                                it again to OUT
       worldstate.py hash                       the processor hash
       worldstate.py records                    the fixed block's change records:
                                                case.NAME=<records and a sentinel
                                                record, hex> <sentinel offset>
                                                <the block they leave in a reset
                                                world state, hex>
"""
import hashlib
import struct
import sys

BLOCK_SIZE = 8204
VERSION = 28
SLOTS = 32

# The fixed block in memory order: (offset, name, struct format of one entry,
# entries). mat4 is sixteen f32 column by column; vec3 three, vec4 four f32.
MAT4 = "16f"
LAYOUT = [
    (0, "ServerTick", "I", 1),
    (4, "ProjectTransformation", MAT4, 1),
    (68, "AttachedProjectTransformation", MAT4, 1),
    (132, "UserCount", "I", 1),
    (136, "Cutplanes", "4f", 10),
    (296, "HeadTransform", MAT4, SLOTS),
    (2344, "HandleTransformsFirst", MAT4, SLOTS),
    (4392, "HandleTransformsSecond", MAT4, SLOTS),
    (6440, "ShaderVariant", "i", 1),
    (6444, "ShaderRenderID", "i", 1),
    (6448, "ColorMatrix", "i", 4),
    (6464, "ColorPalette", "i", 1),
    (6468, "AttachedShaderVariant", "i", 1),
    (6472, "AttachedShaderRenderID", "i", 1),
    (6476, "AttachedColorMatrix", "i", 4),
    (6492, "AttachedColorPalette", "i", 1),
    (6496, "CountingPointUniqueID", "i", 1),
    (6500, "ROI", "f", 6),
    (6524, "RotationCount", "i", 1),
    (6528, "RotationDirection", "3f", 1),
    (6540, "RotationPoint", "3f", 1),
    (6552, "Version", "i", 1),
    (6556, "MeshTransformation", MAT4, 1),
    (6620, "AttachedMeshTransformation", MAT4, 1),
    (6684, "UserColors", "I", SLOTS),
    (6812, "ShouldClearWhiteboard", "?", 1),
    (6813, "AreMenusOpen", "I", 1),
    (6817, "SurfaceGlobalOpacity", "f", 1),
    (6821, "UserEmotions", "B", SLOTS),
    (6853, "ConfettiBuffer", "d?7x", SLOTS),
    (7365, "IsRoomOn", "?", 1),
    (7366, "SkyboxID", "i", 1),
    (7370, "NarrationState", "B", 1),
    (7371, "InactiveUsers", "?", SLOTS),
    (7403, "MutedUsers", "I", 1),
    (7407, "PartyMode", "d", 1),
    (7415, "RoiLocked", "?", 1),
    (7416, "NarrationMenuState", "H", 1),
    (7418, "NarrationMenuTransform", MAT4, 1),
    (7482, "NarrationViewerPosition", "3f", 1),
    (7494, "NarrationViewerLookDirection", "3f", 1),
    (7506, "RoomBrightness", "f", 1),
    (7510, "UseAutoBrightness", "?", 1),
    (7511, "MVDSource", "B", 1),
    (7512, "MVDTransformation", MAT4, 1),
    (7576, "MVDAxisIndex", "i", 4),
    (7592, "AreLeftRadialMenusOpen", "I", 1),
    (7596, "AreRightRadialMenusOpen", "I", 1),
    (7600, "OverlapMasks", "?", 1),
    (7601, "IsShowingMasks", "i", 1),
    (7605, "CutplaneAngleOffset", "f", SLOTS),
    (7733, "CutMeshes", "?", 1),
    (7734, "MeshCutDistance", "f", 1),
    (7738, "TimepointID", "I", 1),
    (7742, "AttachedTimepointID", "I", 1),
    (7746, "IsMoviePlaying", "?", 1),
    (7747, "IsAttachedMoviePlaying", "?", 1),
    (7748, "FrameHz", "B", 1),
    (7749, "AttachedFrameHz", "B", 1),
    (7750, "MultiTrackingHash", "65s", 1),
    (7815, "FurnitureSettingID", "B", 1),
    (7816, "ChairCount", "B", 1),
    (7817, "UserAvatarVersions", "B", SLOTS),
    (7849, "IsMirrorModeEnabled", "?", 1),
    (7850, "UserAudioBufferMeans", "i", SLOTS),
    (7978, "RayCasterTransform", MAT4, 1),
    (8042, "IsRayCasterSaved", "?", 1),
    (8043, "DroneCameraTransform", MAT4, 1),
    (8107, "LeftRadialMenuSelection", "B", SLOTS),
    (8139, "RightRadialMenuSelection", "B", SLOTS),
    (8171, "SpinData", "?", 1),
    (8172, "HardwareType", "B", SLOTS),
]
FIELDS = {name: (offset, fmt, n) for offset, name, fmt, n in LAYOUT}

# The field-by-field form: group number (the lowest version that writes it)
# and its fields in order. Confetti travels as f64 and bool per slot.
GROUPS = [
    (1, ["ServerTick", "UserCount", "ProjectTransformation", "AttachedProjectTransformation", "Cutplanes",
         "HeadTransform", "HandleTransformsFirst", "HandleTransformsSecond", "ShaderVariant", "ShaderRenderID",
         "ColorMatrix", "ColorPalette", "AttachedShaderVariant", "AttachedShaderRenderID", "AttachedColorMatrix",
         "AttachedColorPalette", "CountingPointUniqueID", "ROI", "RotationCount", "RotationDirection",
         "RotationPoint", "Version"]),
    (2, ["MeshTransformation", "AttachedMeshTransformation"]),
    (3, ["UserColors"]),
    (4, ["ShouldClearWhiteboard", "AreMenusOpen"]),
    (5, ["SurfaceGlobalOpacity"]),
    (6, ["UserEmotions"]),
    (7, ["ConfettiBuffer"]),
    (8, ["IsRoomOn", "SkyboxID"]),
    (9, ["NarrationState", "InactiveUsers"]),
    (10, ["MutedUsers", "PartyMode"]),
    (11, ["RoiLocked", "NarrationMenuState", "NarrationMenuTransform"]),
    (12, ["NarrationViewerPosition", "NarrationViewerLookDirection"]),
    (13, ["RoomBrightness", "UseAutoBrightness"]),
    (14, ["MVDTransformation", "MVDAxisIndex"]),
    (15, ["AreLeftRadialMenusOpen", "AreRightRadialMenusOpen", "OverlapMasks"]),
    (16, ["CutMeshes", "MeshCutDistance"]),
    (17, ["TimepointID", "AttachedTimepointID", "IsMoviePlaying", "IsAttachedMoviePlaying", "FrameHz",
          "AttachedFrameHz"]),
    (18, ["MultiTrackingHash"]),
    (19, ["FurnitureSettingID"]),
    (20, ["ChairCount"]),
    (21, ["UserAvatarVersions"]),
    (22, ["IsMirrorModeEnabled"]),
    (23, ["UserAudioBufferMeans"]),
    (24, ["RayCasterTransform", "IsRayCasterSaved"]),
    (25, ["DroneCameraTransform"]),
    (26, ["MVDSource"]),
    (27, ["LeftRadialMenuSelection", "RightRadialMenuSelection", "IsShowingMasks", "SpinData"]),
    (28, ["CutplaneAngleOffset", "HardwareType"]),
]
GROUP_OF = {name: group for group, names in GROUPS for name in names}


def _form_format(name):
    """The struct format of a field in the field-by-field form."""
    _, fmt, n = FIELDS[name]
    if name == "ConfettiBuffer":
        return "<" + "d?" * n
    return "<" + fmt * n


def _block_format(name):
    _, fmt, n = FIELDS[name]
    return "<" + fmt * n


IDENTITY = (1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)


def default_values():
    """The values a reset world state holds."""
    values = {}
    for _, name, fmt, n in LAYOUT:
        if name == "MultiTrackingHash":
            values[name] = (b"\0" * 65,)
        else:
            values[name] = tuple(False if c == "?" else 0 for c in _codes(fmt, n))
    project = IDENTITY[:15] + (1.2,)
    values["ProjectTransformation"] = project
    values["AttachedProjectTransformation"] = project
    for name in ("ShaderVariant", "ShaderRenderID", "ColorPalette", "AttachedShaderVariant",
                 "AttachedShaderRenderID", "AttachedColorPalette", "SkyboxID"):
        values[name] = (-1,)
    values["ColorMatrix"] = values["AttachedColorMatrix"] = (-1,) * 4
    values["Version"] = (VERSION,)
    values["UserColors"] = (0xFFDDDDDD,) + (0,) * 31
    values["IsRoomOn"] = values["UseAutoBrightness"] = (True,)
    values["RoomBrightness"] = (1.0,)
    values["IsShowingMasks"] = (1,)
    values["DroneCameraTransform"] = IDENTITY
    values["HardwareType"] = (6,) * SLOTS
    return values


def _codes(fmt, n):
    """The value codes of n entries of fmt (padding left out)."""
    out, count = [], ""
    for c in fmt:
        if c.isdigit():
            count += c
            continue
        if c not in "x":
            if c == "s":
                out.append("s")
            else:
                out.extend(c * int(count or 1))
        count = ""
    return out * n


def pack_block(values):
    """The raw 8204-byte block (unused bytes zero)."""
    block = bytearray(BLOCK_SIZE)
    for offset, name, _, _ in LAYOUT:
        struct.pack_into(_block_format(name), block, offset, *values[name])
    return bytes(block)


def unpack_block(block):
    if len(block) != BLOCK_SIZE:
        raise ValueError("a fixed block has %d bytes, not %d" % (len(block), BLOCK_SIZE))
    return {name: struct.unpack_from(_block_format(name), block, offset) for offset, name, _, _ in LAYOUT}


def pack_fixed(values):
    """The field-by-field form, gated by the values' own Version."""
    version = values["Version"][0]
    out = b""
    for group, names in GROUPS:
        if group > 1 and group > version:
            continue
        for name in names:
            out += struct.pack(_form_format(name), *values[name])
    return out


def unpack_fixed(data, at=0, base=None):
    """Reads a form into a copy of base (the defaults when None); returns the
    values and the position after the form."""
    values = dict(base or default_values())
    version = None
    for group, names in GROUPS:
        if group > 1 and group > version:
            continue
        for name in names:
            fmt = _form_format(name)
            got = struct.unpack_from(fmt, data, at)
            at += struct.calcsize(fmt)
            values[name] = got
        if group == 1:
            version = values["Version"][0]
    return values, at


def form_size(version):
    return len(pack_fixed(dict(default_values(), Version=(version,))))


# The large-record store: 29 sections, their defaults in the serialiser's form.
SECTIONS = 29
STRING_LISTS = (4, 5, 6, 11, 12, 26)


def pack_string(s):
    return struct.pack("<i", len(s)) + s


def pack_string_list(items):
    return struct.pack("<i", len(items)) + b"".join(pack_string(s) for s in items)


def default_sections():
    sections = []
    for i in range(SECTIONS):
        if i in STRING_LISTS:
            sections.append(pack_string_list([b""] * SLOTS))
        elif i == 27:  # 32 zeroed drawing points of 50 bytes
            sections.append(struct.pack("<i", SLOTS) + bytes(50 * SLOTS))
        elif i in (22, 23):  # empty rasters: type and three sizes
            sections.append(bytes(16))
        else:  # empty strings, lists and maps
            sections.append(struct.pack("<i", 0))
    return sections


def join_sections(sections):
    """(offsets, stream) of sections lying back to back."""
    offsets, at = [], 0
    for s in sections:
        offsets.append(at)
        at += len(s)
    return offsets, b"".join(sections)


def split_sections(offsets, stream):
    ends = list(offsets[1:]) + [len(stream)]
    return [stream[a:b] for a, b in zip(offsets, ends)]


def pack_sections(offsets, stream, count=None):
    """The section form; count (default: all offsets) offsets are written."""
    count = len(offsets) if count is None else count
    return (struct.pack("<Q", count) + struct.pack("<%dQ" % count, *offsets[:count]) +
            struct.pack("<Q", len(stream)) + stream)


def unpack_sections(data, at=0):
    """(offsets of all 29 sections, stream, position after the form)."""
    (count,) = struct.unpack_from("<Q", data, at)
    at += 8
    if count > SECTIONS:
        raise ValueError("a section form of %d sections is from a newer version" % count)
    offsets = list(struct.unpack_from("<%dQ" % count, data, at))
    at += 8 * count
    (size,) = struct.unpack_from("<Q", data, at)
    at += 8
    if at + size > len(data):
        raise ValueError("a section form claims %d bytes where %d are left" % (size, len(data) - at))
    offsets += [size] * (SECTIONS - count)
    return offsets, data[at:at + size], at + size


def pack_keyframes(frames):
    """frames: list of (key, values, (offsets, stream), hold) in key order."""
    out = struct.pack("<i", len(frames))
    for key, values, (offsets, stream), hold in frames:
        out += struct.pack("<i", key) + pack_fixed(values) + pack_sections(offsets, stream) + struct.pack("<i", hold)
    return out


def unpack_keyframes(data, at=0):
    (count,) = struct.unpack_from("<i", data, at)
    at += 4
    frames = []
    for _ in range(count):
        (key,) = struct.unpack_from("<i", data, at)
        values, at = unpack_fixed(data, at + 4)
        offsets, stream, at = unpack_sections(data, at)
        (hold,) = struct.unpack_from("<i", data, at)
        at += 4
        frames.append((key, values, (offsets, stream), hold))
    return frames, at


def record(kind, payload):
    """A change record: the u32 type, then its payload."""
    return struct.pack("<I", kind) + payload


KEY_NAMES = [
    "ProjectTransformation", "AttachedProjectTransformation", "OpenedProject", "AttachedProject", "Cutplanes",
    "HeadTransform", "HandleTransforms", "ToolNames", "UserGeometry", "UserAudioBuffer", "CountingPointUniqueID",
    "ROI", "ShaderVariant", "ShaderUniforms", "ShaderRenderID", "ColorMatrix", "ColorPalette", "PaletteHash",
    "AttachedShaderVariant", "AttachedShaderUniforms", "AttachedShaderRenderID", "AttachedColorMatrix",
    "AttachedColorPalette", "AttachedPaletteHash", "PaletteRaster", "AttachedPaletteRaster", "CountingPoints",
    "CountingPointColorMap", "ArrowDecorations", "BoxDecorations", "UserNames", "UserAffiliations", "UserColors",
    "MeshTransformation", "AttachedMeshTransformation", "WhiteboardStrokes", "ShouldClearWhiteboard",
    "AreMenusOpen", "SupplementalImage", "AngleMeasurements", "LengthMeasurements", "Labels",
    "SurfaceTagOpacities", "SurfaceGlobalOpacity", "TransferFunctionColors", "TransferFunctionOpacity",
    "UserEmotions", "ConfettiBuffer", "IsRoomOn", "FurnitureSettingID", "ChairCount", "SkyboxID",
    "NarrationState", "NarrationMenuState", "NarrationMenuTransform", "InactiveUsers", "MutedUsers", "PartyMode",
    "RoiLocked", "RoomBrightness", "UseAutoBrightness", "MaskStrokes", "IndependentMeshTransforms",
    "NarrationViewerPosition", "NarrationViewerLookDirection", "MVDTransformation", "MVDAxisIndex", "MVDSource",
    "AreLeftRadialMenusOpen", "AreRightRadialMenusOpen", "RightRadialMenuSelection", "LeftRadialMenuSelection",
    "OverlapMasks", "CutMeshes", "MeshCutDistance", "TimepointID", "AttachedTimepointID", "IsMoviePlaying",
    "IsAttachedMoviePlaying", "FrameHz", "AttachedFrameHz", "MultiTrackingSeries", "MultiTrackingHash",
    "UserAvatarVersions", "UserAvatarURLs", "DrawingPoints", "IsMirrorModeEnabled", "UserAudioBufferMeans",
    "RayCasterTransform", "IsRayCasterSaved", "DroneCameraTransform", "IsShowingMasks", "SpinData",
    "CutplaneAngleOffset", "HardwareType",
]
assert len(KEY_NAMES) == 95


# The change records of the fixed block: type -> (key name, field, family,
# slot format or None, value format). Families: value (stored whole), guarded
# (a mat4 stored unless all zero), planes (int32 count, then vec4s; the first
# ten stored), entry (entry [slot] of a 32-entry array; slots above 31 change
# nothing), hands (two mat4 to two arrays), bit (bit slot mod 32 of a mask).
FIXED_RECORDS = {
    201: ("ProjectTransformation", "ProjectTransformation", "guarded", None, MAT4),
    202: ("AttachedProjectTransformation", "AttachedProjectTransformation", "guarded", None, MAT4),
    203: ("Cutplanes", "Cutplanes", "planes", None, None),
    204: ("HeadTransform", "HeadTransform", "entry", "I", MAT4),
    205: ("HandleTransforms", "HandleTransformsFirst", "hands", "I", "32f"),
    206: ("ShaderVariant", "ShaderVariant", "value", None, "i"),
    207: ("AttachedShaderVariant", "AttachedShaderVariant", "value", None, "i"),
    208: ("ShaderRenderID", "ShaderRenderID", "value", None, "i"),
    209: ("AttachedShaderRenderID", "AttachedShaderRenderID", "value", None, "i"),
    210: ("ColorMatrix", "ColorMatrix", "value", None, "4i"),
    211: ("AttachedColorMatrix", "AttachedColorMatrix", "value", None, "4i"),
    212: ("ColorPalette", "ColorPalette", "value", None, "i"),
    213: ("AttachedColorPalette", "AttachedColorPalette", "value", None, "i"),
    214: ("CountingPointUniqueID", "CountingPointUniqueID", "value", None, "i"),
    215: ("ROI", "ROI", "value", None, "6f"),
    216: ("MeshTransformation", "MeshTransformation", "value", None, MAT4),
    217: ("AttachedMeshTransformation", "AttachedMeshTransformation", "value", None, MAT4),
    218: ("UserColors", "UserColors", "entry", "I", "i"),
    219: ("ShouldClearWhiteboard", "ShouldClearWhiteboard", "value", None, "?"),
    220: ("AreMenusOpen", "AreMenusOpen", "value", None, "I"),
    221: ("SurfaceGlobalOpacity", "SurfaceGlobalOpacity", "value", None, "f"),
    222: ("UserEmotions", "UserEmotions", "entry", "I", "B"),
    223: ("ConfettiBuffer", "ConfettiBuffer", "entry", "I", "d?"),
    224: ("IsRoomOn", "IsRoomOn", "value", None, "?"),
    225: ("SkyboxID", "SkyboxID", "value", None, "i"),
    226: ("NarrationState", "NarrationState", "value", None, "B"),
    227: ("InactiveUsers", "InactiveUsers", "entry", "I", "?"),
    228: ("MutedUsers", "MutedUsers", "bit", "I", "?"),
    229: ("PartyMode", "PartyMode", "value", None, "d"),
    230: ("RoiLocked", "RoiLocked", "value", None, "?"),
    231: ("NarrationMenuState", "NarrationMenuState", "value", None, "H"),
    232: ("NarrationMenuTransform", "NarrationMenuTransform", "value", None, MAT4),
    233: ("NarrationViewerPosition", "NarrationViewerPosition", "value", None, "3f"),
    234: ("NarrationViewerLookDirection", "NarrationViewerLookDirection", "value", None, "3f"),
    235: ("RoomBrightness", "RoomBrightness", "value", None, "f"),
    236: ("UseAutoBrightness", "UseAutoBrightness", "value", None, "?"),
    237: ("MVDTransformation", "MVDTransformation", "value", None, MAT4),
    238: ("MVDAxisIndex", "MVDAxisIndex", "value", None, "4i"),
    239: ("AreLeftRadialMenusOpen", "AreLeftRadialMenusOpen", "bit", "i", "?"),
    240: ("AreRightRadialMenusOpen", "AreRightRadialMenusOpen", "bit", "i", "?"),
    241: ("OverlapMasks", "OverlapMasks", "value", None, "?"),
    242: ("CutMeshes", "CutMeshes", "value", None, "?"),
    243: ("MeshCutDistance", "MeshCutDistance", "value", None, "f"),
    244: ("TimepointID", "TimepointID", "value", None, "I"),
    245: ("AttachedTimepointID", "AttachedTimepointID", "value", None, "I"),
    246: ("IsMoviePlaying", "IsMoviePlaying", "value", None, "?"),
    247: ("IsAttachedMoviePlaying", "IsAttachedMoviePlaying", "value", None, "?"),
    248: ("FrameHz", "FrameHz", "value", None, "B"),
    249: ("AttachedFrameHz", "AttachedFrameHz", "value", None, "B"),
    250: ("MultiTrackingHash", "MultiTrackingHash", "value", None, "65s"),
    251: ("FurnitureSettingID", "FurnitureSettingID", "value", None, "B"),
    252: ("ChairCount", "ChairCount", "value", None, "B"),
    253: ("UserAvatarVersions", "UserAvatarVersions", "entry", "I", "B"),
    254: ("UserAudioBufferMeans", "UserAudioBufferMeans", "entry", "I", "i"),
    255: ("RayCasterTransform", "RayCasterTransform", "value", None, MAT4),
    256: ("IsRayCasterSaved", "IsRayCasterSaved", "value", None, "?"),
    257: ("DroneCameraTransform", "DroneCameraTransform", "value", None, MAT4),
    258: ("MVDSource", "MVDSource", "value", None, "B"),
    259: ("IsShowingMasks", "IsShowingMasks", "value", None, "i"),
    260: ("RightRadialMenuSelection", "RightRadialMenuSelection", "entry", "i", "B"),
    261: ("LeftRadialMenuSelection", "LeftRadialMenuSelection", "entry", "i", "B"),
    262: ("IsMirrorModeEnabled", "IsMirrorModeEnabled", "value", None, "?"),
    263: ("SpinData", "SpinData", "value", None, "?"),
    264: ("CutplaneAngleOffset", "CutplaneAngleOffset", "entry", "I", "f"),
    265: ("HardwareType", "HardwareType", "entry", "I", "B"),
}
assert sorted(FIXED_RECORDS) == list(range(201, 266))
assert all(r[0] in KEY_NAMES for r in FIXED_RECORDS.values())
SHARED_PLANES = 10


def fixed_payload(kind, slot=None, values=None, planes=None):
    """A fixed-block record's payload; values default to a pattern of the type."""
    name, _, family, slot_fmt, fmt = FIXED_RECORDS[kind]
    if family == "planes":
        planes = planes if planes is not None else [(kind + i, i * 0.5, -1.0 - i, 0.25) for i in range(10)]
        return struct.pack("<i", len(planes)) + b"".join(struct.pack("<4f", *p) for p in planes)
    if values is None:
        values = _pattern(fmt, kind)
    out = b""
    if slot_fmt:
        out += struct.pack("<" + slot_fmt, slot)
    return out + struct.pack("<" + fmt, *values)


def _pattern(fmt, seed):
    if fmt == "65s":
        return (hashlib.sha256(b"%d" % seed).hexdigest().encode() + b"\0",)
    out = []
    for k, c in enumerate(_codes(fmt, 1)):
        if c == "?":
            out.append(True)
        elif c in "fd":
            out.append(seed + k * 0.25 + 0.5)
        elif c == "B":
            out.append((seed * 7 + k) % 251 + 1)
        elif c == "H":
            out.append(seed * 257 + k)
        elif c == "I":
            out.append(0x80000000 + seed * 1000 + k)
        else:
            out.append(-(seed * 1000 + k + 1))
    return tuple(out)


def apply_fixed(block, kind, payload):
    """Applies one payload to a raw block (bytearray) as the record's type
    says; returns the payload bytes it takes."""
    name, field, family, slot_fmt, fmt = FIXED_RECORDS[kind]
    offset, field_fmt, _ = FIELDS[field]
    if family == "planes":
        (n,) = struct.unpack_from("<i", payload)
        planes = [struct.unpack_from("<4f", payload, 4 + 16 * i) for i in range(n)]
        for i, plane in enumerate(planes[:SHARED_PLANES]):
            struct.pack_into("<4f", block, offset + 16 * i, *plane)
        return 4 + 16 * n
    size = struct.calcsize("<" + (slot_fmt or "") + fmt)
    values = struct.unpack_from("<" + (slot_fmt or "") + fmt, payload)
    if family == "value":
        struct.pack_into("<" + fmt, block, offset, *values)
    elif family == "guarded":
        if any(v != 0 for v in values):
            struct.pack_into("<" + fmt, block, offset, *values)
    else:
        slot, values = values[0] & 0xFFFFFFFF, values[1:]
        if family == "bit":
            (mask,) = struct.unpack_from("<I", block, offset)
            bit = 1 << (slot % 32)
            struct.pack_into("<I", block, offset, mask | bit if values[0] else mask & ~bit)
        elif slot < SLOTS:
            if family == "hands":
                second = FIELDS["HandleTransformsSecond"][0]
                struct.pack_into("<16f", block, offset + 64 * slot, *values[:16])
                struct.pack_into("<16f", block, second + 64 * slot, *values[16:])
            else:
                entry = struct.calcsize("<" + field_fmt)
                struct.pack_into("<" + fmt, block, offset + entry * slot, *values)
    return size


# Ends every case; the handle must stand on it after the case's records.
SENTINEL = record(226, b"\x5a")


def fixed_cases():
    """(name, [(type, payload)]) of every fixed-block type and the edge cases."""
    cases = []
    for kind in sorted(FIXED_RECORDS):
        name, _, family, slot_fmt, _ = FIXED_RECORDS[kind]
        slot = 3 if family == "bit" else (7 if slot_fmt == "i" else 5)
        cases.append((name, [(kind, fixed_payload(kind, slot))]))
        if family in ("entry", "hands"):
            # No slot: the value is consumed and nothing changes.
            for far in ((40, 32) if slot_fmt == "I" else (-1, 32)):
                cases.append(("%s-slot%d" % (name, far), [(kind, fixed_payload(kind, far))]))
    zero, identity = (0.0,) * 16, IDENTITY
    cases += [
        ("ProjectTransformation-zero", [(201, fixed_payload(201, values=zero))]),
        ("ProjectTransformation-negative-zero", [(201, fixed_payload(201, values=(-0.0,) * 16))]),
        ("ProjectTransformation-identity", [(201, fixed_payload(201, values=identity))]),
        ("AttachedProjectTransformation-zero", [(202, fixed_payload(202, values=zero))]),
        ("Cutplanes-12", [(203, fixed_payload(203, planes=[(i, i, i, 1.0) for i in range(1, 13)]))]),
        ("Cutplanes-3", [(203, fixed_payload(203, planes=[(i, 2.0, 3.0, 4.0) for i in range(1, 4)]))]),
        ("Cutplanes-0", [(203, fixed_payload(203, planes=[]))]),
        ("MutedUsers-clear3", [(228, fixed_payload(228, s, (True,))) for s in (1, 3, 5)] +
         [(228, fixed_payload(228, 3, (False,)))]),
        ("MutedUsers-slot35", [(228, fixed_payload(228, 35, (True,)))]),
        ("AreMenusOpen-replace", [(220, fixed_payload(220, values=(0xFFFFFFFF,))),
                                  (220, fixed_payload(220, values=(5,)))]),
        ("ConfettiBuffer-slot2", [(223, fixed_payload(223, 2, (2.5, True)))]),
        ("NarrationMenuState-773", [(231, fixed_payload(231, values=(773,)))]),
        ("AreLeftRadialMenusOpen-slot33", [(239, fixed_payload(239, 33, (True,)))]),
        ("AreRightRadialMenusOpen-slot-1", [(240, fixed_payload(240, -1, (True,)))]),
        ("IsRoomOn-false", [(224, b"\x00")]),
        ("IsRoomOn-byte7", [(224, b"\x07")]),
        ("InactiveUsers-byte9", [(227, struct.pack("<I", 4) + b"\x09")]),
        ("ConfettiBuffer-byte9", [(223, struct.pack("<Id", 6, 1.5) + b"\x09")]),
    ]
    return cases


def print_fixed_cases():
    for name, records in fixed_cases():
        block = bytearray(pack_block(default_values()))
        data = b""
        for kind, payload in records:
            taken = apply_fixed(block, kind, payload)
            assert taken == len(payload), name
            data += record(kind, payload)
        print("case.%s=%s %d %s" % (name, (data + SENTINEL).hex(), len(data), bytes(block).hex()))


def processor_hash():
    text = ("".join(KEY_NAMES) + "11").encode()
    assert len(text) == 1510
    return hashlib.sha256(text).hexdigest()


def patterned_values(version):
    """Every field away from its default (exact in f32), Version = version."""
    values = {}
    for index, (_, name, fmt, n) in enumerate(LAYOUT):
        if name == "MultiTrackingHash":
            values[name] = (hashlib.sha256(b"series").hexdigest().encode() + b"\0",)
            continue
        out = []
        for k, c in enumerate(_codes(fmt, n)):
            if c == "?":
                out.append(True)
            elif c in "fd":
                out.append(index + k * 0.25 + 0.5)
            elif c in "Bb":
                out.append((index * 7 + k) % 251 + 1)
            elif c == "H":
                out.append(index * 257 + k)
            else:
                out.append(index * 1000 + k + 1)
        values[name] = tuple(out)
    values["Version"] = (version,)
    return values


def read_back(version):
    """What a reader of patterned_values(version)'s form holds: the groups up
    to version, the defaults after them."""
    pattern, values = patterned_values(version), default_values()
    for name, group in GROUP_OF.items():
        if group == 1 or group <= version:
            values[name] = pattern[name]
    return values


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    command = argv[1]
    if command == "decode-fixed":
        data = open(argv[2], "rb").read()
        values, at = unpack_fixed(data)
        print("consumed=%d" % at)
        print("version=%d" % values["Version"][0])
        print("block=" + pack_block(values).hex())
    elif command == "encode-fixed":
        version = int(argv[2])
        with open(argv[3], "wb") as f:
            f.write(pack_fixed(patterned_values(version)))
        with open(argv[3] + ".block", "wb") as f:
            f.write(pack_block(read_back(version)))
    elif command == "default-store":
        sections = default_sections()
        offsets, stream = join_sections(sections)
        with open(argv[2], "wb") as f:
            f.write(pack_sections(offsets, stream))
        print("sizes=" + ",".join(str(len(s)) for s in sections))
    elif command == "keyframes":
        data = open(argv[2], "rb").read()
        frames, at = unpack_keyframes(data)
        if at != len(data):
            raise SystemExit("the list ends at %d of %d bytes" % (at, len(data)))
        with open(argv[3], "wb") as f:
            f.write(pack_keyframes(frames))
        print("frames=" + ";".join("%d/%d/%d" % (key, hold, values["Version"][0])
                                   for key, values, store, hold in frames))
    elif command == "hash":
        print(processor_hash())
    elif command == "records":
        print_fixed_cases()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
