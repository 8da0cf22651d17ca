#!/usr/bin/python3
"""Writes the seed inputs of every fuzz target into OUT/<target>/.

usage: make_seeds.py OUT [TARGET...]

The seeds come from the tests' own fixture writers in tests/oracles/ (TIFF,
PNG, JPEG, DICOM, Imaris, LIF, CZI, ZIP, block and mask files, PVR, colour
maps), the tools they use (tifffile, Pillow, pydicom, h5py, opj_compress),
the shipped data files (settings, render schemes) and the tests' HTTP
servers, whose answers are recorded off the wire. Inputs of several parts
join them with the part separator of tests/fuzz/fuzzing.h. Files larger than
the limit are left out: the search mutates small inputs faster.
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
ORACLES = ROOT / "tests" / "oracles"
DATA = ROOT / "data"
PYTHON = "/usr/bin/python3"
SEPARATOR = b"\n--vxfuzz-part--\n"
LIMIT = 256 * 1024

sys.path.insert(0, str(ORACLES))


def run(*args, cwd=None):
    subprocess.run([str(a) for a in args], check=True, cwd=cwd, stdout=subprocess.DEVNULL)


def oracle(script, *args):
    run(PYTHON, ORACLES / script, *args)


def j2k_input(stream):
    """The j2k target's input: columns - 1 and rows - 1 (as the DICOM header
    gives them), then the code stream; empty when the image is too large."""
    xsiz, ysiz, xosiz, yosiz = struct.unpack(">IIII", stream[8:24])
    width, height = xsiz - xosiz, ysiz - yosiz
    if not (1 <= width <= 256 and 1 <= height <= 256):
        return b""
    return bytes((width - 1, height - 1)) + stream


class Seeds:
    def __init__(self, out, target):
        self.folder = Path(out) / target
        self.folder.mkdir(parents=True, exist_ok=True)

    def add(self, name, data):
        if isinstance(data, str):
            data = data.encode()
        if len(data) <= LIMIT:
            (self.folder / name).write_bytes(data)

    def add_files(self, files, prefix=""):
        for f in files:
            self.add(prefix + f.name, f.read_bytes())

    def add_parts(self, name, parts):
        self.add(name, SEPARATOR.join(parts))


def files(folder, *suffixes):
    return sorted(f for f in Path(folder).rglob("*") if f.is_file() and f.suffix.lower() in suffixes)


def tiff(out, work):
    oracle("tiff_fixtures.py", work)
    seeds = Seeds(out, "tiff")
    found = files(work, ".tif", ".tiff")
    seeds.add_files(found)
    small = [f.read_bytes() for f in found if f.stat().st_size < 4096][:2]
    if len(small) == 2:
        seeds.add_parts("stack2", small)


def image_stacks(out, work):
    oracle("imagestack_fixtures.py", work)
    for target, suffixes in (("png", (".png",)), ("jpeg", (".jpg", ".jpeg"))):
        seeds = Seeds(out, target)
        found = files(work, *suffixes)
        seeds.add_files(found, prefix=target + "-")
        # Folders of planes make stacks of several parts.
        for folder in sorted({f.parent for f in found}):
            planes = [f.read_bytes() for f in sorted(folder.iterdir()) if f.suffix.lower() in suffixes][:3]
            if len(planes) > 1:
                seeds.add_parts(folder.name + "-stack", planes)


def dicom(out, work):
    oracle("dicom_fixtures.py", work)
    found = [f for f in sorted(Path(work).rglob("*")) if f.is_file() and f.suffix not in (".raw", ".txt")]
    dicoms = [f for f in found if f.read_bytes()[128:132] == b"DICM"]
    walk = Seeds(out, "dicomwalk")
    series = Seeds(out, "dicom")
    for f in dicoms:
        name = f.parent.name + "-" + f.name
        walk.add(name, f.read_bytes())
        series.add(name, f.read_bytes())
    for folder in sorted({f.parent for f in dicoms}):
        planes = [f.read_bytes() for f in dicoms if f.parent == folder][:3]
        if len(planes) > 1:
            series.add_parts(folder.name + "-series", planes)
    # JPEG 2000 code streams: opj_compress on small images, and the streams
    # the DICOM fixtures carry.
    j2k = Seeds(out, "j2k")
    rng = np.random.default_rng(7)
    for bits, shape in ((8, (33, 40)), (12, (32, 32)), (16, (36, 50))):
        image = rng.integers(0, 1 << bits, shape, dtype=np.uint16)
        pgm = Path(work) / f"plane{bits}.pgm"
        with open(pgm, "wb") as f:
            f.write(b"P5\n%d %d\n%d\n" % (shape[1], shape[0], (1 << bits) - 1))
            f.write(image.astype(">u2" if bits > 8 else "u1").tobytes())
        for options in (("-n", "3"), ("-n", "2", "-r", "10"), ("-n", "1")):
            stream = Path(work) / f"plane{bits}{''.join(options)}.j2k"
            run("opj_compress", "-i", pgm, "-o", stream, *options)
            j2k.add(stream.name, j2k_input(stream.read_bytes()))
    for f in dicoms:
        data = f.read_bytes()
        at = data.find(b"\xff\x4f\xff\x51")
        if at >= 0 and j2k_input(data[at:]):
            j2k.add("dicom-" + f.name, j2k_input(data[at:]))


def hdf5(out, work):
    seeds = Seeds(out, "hdf5")
    for dtype in ("uint8", "uint16", "float32"):
        path = Path(work) / f"plain-{dtype}.h5"
        oracle("imaris_fixture.py", "plain", path, dtype)
        seeds.add(path.name, path.read_bytes())
    # The fixture's full Imaris file is large; a small one of the same layout
    # (levels, frames, channels, text attributes, histograms, counting points
    # and filaments), written with h5py.
    import h5py

    def text(obj, name, value):
        obj.attrs.create(name, np.frombuffer(value, dtype="S1"))

    rng = np.random.default_rng(42)
    size = (9, 7, 3)
    path = Path(work) / "imaris-small.ims"
    with h5py.File(path, "w") as f:
        for level in range(2):
            sx, sy, sz = [max(1, v >> level) for v in size]
            for t in range(2):
                for c in range(2):
                    g = f.create_group(f"DataSet/ResolutionLevel {level}/TimePoint {t}/Channel {c}")
                    data = rng.integers(0, 65536, (sz, sy + 1, sx + 3), dtype=np.uint16)
                    g.create_dataset("Data", data=data, chunks=(1, 4, 4), compression="gzip")
                    if level == 0:
                        g.create_dataset("Histogram", data=rng.integers(0, 9, 256).astype(np.uint64))
        image = f.create_group("DataSetInfo/Image")
        for key, value in zip(("X", "Y", "Z"), size):
            text(image, key, str(value).encode())
        for i in range(3):
            text(image, f"ExtMin{i}", b"-1")
            text(image, f"ExtMax{i}", b"8")
        text(image, "Unit", b"um")
        text(f.create_group("DataSetInfo/TimeInfo"), "FileTimePoints", b"2")
        for c in range(2):
            text(f.create_group(f"DataSetInfo/Channel {c}"), "Name", b"GFP")
        content = f.create_group("Scene/Content")
        content.create_dataset("Points0/CoordsXYZR", data=np.array([[0, 0, 5, 1]], dtype=np.float32))
        graphs = content.create_group("Filaments0/Graphs")
        graphs.create_dataset("Vertices", data=np.array([[0, 0, 0, 1], [1, 0, 0, 1.5]], dtype=np.float32))
        graphs.create_dataset("Segments", data=np.array([[0, 1]], dtype=np.int64))
    seeds.add(path.name, path.read_bytes())


def lif(out, work):
    seeds = Seeds(out, "lif")
    for kind in ("gray8", "multi12", "five", "flat", "damaged", "negative", "truncated", "missingframe",
                 "badversion", "nochannels"):
        path = Path(work) / f"{kind}.lif"
        oracle("lif_fixture.py", kind, path)
        seeds.add(path.name, path.read_bytes())


def czi(out, work):
    seeds = Seeds(out, "czi")
    for kind in ("gray16", "gray32", "compressed", "mismatch", "shortdata", "gray8", "six", "rgb", "directoryfirst",
                 "nodirectory", "nometadata", "truncated"):
        path = Path(work) / f"{kind}.czi"
        oracle("czi_fixture.py", kind, path)
        seeds.add(path.name, path.read_bytes())


def zips(out, work):
    key = "data archive key"
    seeds_plain = Seeds(out, "zip")
    seeds_scrambled = Seeds(out, "zipscrambled")
    rng = np.random.default_rng(3)
    payloads = {
        "text": b"shader text\n" * 40,
        "noise": rng.integers(0, 256, 300, dtype=np.uint8).tobytes(),
        "empty": b"",
    }
    for name, data in payloads.items():
        (Path(work) / name).write_bytes(data)

    def manifest(path, lines):
        Path(path).write_text("\n".join(lines) + "\n")

    def hexname(name):
        return name.encode().hex()

    plain = Path(work) / "plain.txt"
    manifest(plain, [f"d 0 0 {hexname('shaders/')} -",
                     f"f 8 0 {hexname('shaders/a.vs')} {Path(work) / 'text'}",
                     f"f 0 0 {hexname('shaders/b.bin')} {Path(work) / 'noise'}",
                     f"f 0 0 {hexname('empty.txt')} {Path(work) / 'empty'}"])
    for force in ((), ("force_zip64",)):
        archive = Path(work) / f"plain{''.join(force)}.zip"
        oracle("zip_oracle.py", "write", archive, plain, *force)
        seeds_plain.add(archive.name, archive.read_bytes())
    older = Path(work) / "older.txt"
    manifest(older, [f"d 0 0 {hexname('fonts/')} -",
                     f"f 30 1 {hexname('fonts/sans.txt')} {Path(work) / 'text'}",
                     f"f 8 1 {hexname('shaders/c.fs')} {Path(work) / 'text'}",
                     f"f 0 1 {hexname('noise.bin')} {Path(work) / 'noise'}",
                     f"f 30 0 {hexname('open.txt')} {Path(work) / 'text'}"])
    archive = Path(work) / "older.qx"
    oracle("zip_oracle.py", "write-older", archive, older, key, "0x5D1A3C7E9B240F61", "0xA38E6F0412C7B59D")
    seeds_scrambled.add(archive.name, archive.read_bytes())
    seeds_plain.add(archive.name, archive.read_bytes())
    # Archives of the zip tool itself.
    tree = Path(work) / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "a.txt").write_bytes(payloads["text"])
    (tree / "b.bin").write_bytes(payloads["noise"])
    run("zip", "-q", "-r", Path(work) / "tool.zip", ".", cwd=tree)
    seeds_plain.add("tool.zip", (Path(work) / "tool.zip").read_bytes())


def serialiser(out, work):
    seeds = Seeds(out, "serialiser")
    p = struct.pack

    def text(s):
        b = s.encode()
        return p("<i", len(b)) + b

    def raster(kind, size, voxel_bytes):
        stride = (size[0] * voxel_bytes + 3) // 4 * 4
        return p("<4i", kind, *size) + bytes((i % 251 for i in range(stride * size[1] * size[2])))

    # The first byte picks the kind of value (the order of the target's table).
    seeds.add("strings", b"\x00" + text("alpha") + text("") + text("\u00b5m"))
    seeds.add("string-lists", b"\x01" + p("<i", 3) + text("a") + text("") + text("xyz"))
    seeds.add("map-of-lists", b"\x02" + p("<i", 2) + text("a") + p("<3i", 2, 7, -1) + text("b") + p("<i", 0))
    seeds.add("rasters", b"\x03" + raster(1, (3, 2, 2), 2) + raster(6, (1, 1, 1), 3) + raster(12, (0, 0, 0), 4))
    seeds.add("payload", b"\x04" + p("<Q", 5) + b"hello" + p("<Q", 0))
    seeds.add("pairs", b"\x05" + p("<i", 2) + p("<Q3f", 1, 0.5, 1, 2) + p("<Q3f", 9, -1, 0, 3))
    seeds.add("matrices", b"\x06" + p("<i", 1) + p("<16f", *range(16)))
    seeds.add("nested", b"\x07" + p("<i", 2) + p("<i2f", 2, 1.5, 2.5) + p("<i", 0))
    seeds.add("int-map", b"\x08" + p("<i", 2) + p("<i", 3) + text("three") + p("<i", 9) + text("nine"))
    seeds.add("bools", b"\x09" + p("<i5?", 5, True, False, True, True, False))
    seeds.add("ivec4s", b"\x0a" + p("<12i", *range(12)))
    seeds.add("raster-list", b"\x0b" + p("<i", 2) + raster(0, (5, 3, 1), 1) + raster(9, (2, 2, 2), 4))


def worldstates(out, work):
    """World states from the oracle's tables; the first byte picks the form."""
    import worldstate as ws
    seeds = Seeds(out, "worldstate")
    for version in (1, 20, 28):
        seeds.add("fixed-%d" % version, b"\x00" + ws.pack_fixed(ws.patterned_values(version)))
    sections = ws.default_sections()
    sections[0] = ws.pack_string(b"brain")
    sections[6] = ws.pack_string_list([b"p:1,2,3"] + [b""] * 31)
    offsets, stream = ws.join_sections(sections)
    seeds.add("sections", b"\x01" + ws.pack_sections(offsets, stream))
    seeds.add("sections-27", b"\x01" + ws.pack_sections(offsets, stream, 27))
    frames = [(250 * i, ws.patterned_values(v), (offsets, stream), 100 * i) for i, v in enumerate((28, 20))]
    seeds.add("keyframes", b"\x02" + ws.pack_keyframes(frames))
    seeds.add("raw-block", b"\x03" + ws.pack_block(ws.default_values()))


def keyframe_tracks(out, work):
    """Track records: the first byte picks the record (0 the camera track's,
    1 the world-state track's)."""
    import worldstate as ws
    seeds = Seeds(out, "keyframetracks")
    quarter = (0.0, 0.0, 0.38268343, 0.92387953)
    camera = struct.pack("<i", 2)
    for start, hold, position in ((0, 1000, (1, 2, 3)), (3000, 0, (-4, 0, 2))):
        camera += struct.pack("<i16fi", start, *position, *quarter, 1, 0, 0, 0, 0, 0, 0, 1, 1, hold)
    seeds.add("camera", b"\x00" + camera)
    seeds.add("camera-empty", b"\x00" + struct.pack("<i", 0))
    offsets, stream = ws.join_sections(ws.default_sections())
    values = ws.default_values()
    later = dict(values, SurfaceGlobalOpacity=(0.5,), RotationCount=(2,), RotationDirection=(0.0, 0.0, 1.0))
    frames = [(0, values, (offsets, stream), 1000), (3000, later, (offsets, stream), 0)]
    seeds.add("worldstate", b"\x01" + ws.pack_keyframes(frames))


def change_records(out, work):
    """Fixed-block change records from the oracle's cases; the first byte
    picks diverting. One seed holds a record of every type back to back."""
    import worldstate as ws
    seeds = Seeds(out, "changerecords")
    every = b""
    for name, records in ws.fixed_cases():
        data = b"".join(ws.record(kind, payload) for kind, payload in records)
        seeds.add(name, b"\x00" + data)
        if "-" not in name:
            every += data
    seeds.add("every-type", b"\x00" + every + ws.SENTINEL)
    seeds.add("every-type-diverted", b"\x01" + every)
    seeds.add("unknown-type-between", b"\x00" + ws.record(224, b"\x00") + ws.record(199, b"\x01" * 8) +
              ws.record(224, b"\x01"))
    seeds.add("cutplanes-negative-count", b"\x00" + ws.record(203, struct.pack("<i", -1)))
    seeds.add("cutplanes-count-beyond-input", b"\x00" + ws.record(203, struct.pack("<i", 0x7FFFFFFF) + bytes(64)))
    head = ws.record(204, ws.fixed_payload(204, 3))
    seeds.add("head-cut-after-slot", b"\x00" + head[:12])


def section_records(out, work):
    """Change records of the large-record store, voices and image (section_records.py's
    table), and onion series records and series map sections."""
    import section_records as sr
    seeds = Seeds(out, "sectionrecords")
    for name, (records, _, _, _) in sr.cases().items():
        seeds.add(name, b"".join(records))
    series = Seeds(out, "onionseries")
    one = sr.series((255, 0, 0), [(3, 1, 2, 3), (1, 4, 5, 6)])
    series.add("record", b"\x00" + one)
    series.add("record-repeated-frame", b"\x00" + sr.series((1, 2, 3), [(2, 1, 1, 1), (2, 9, 9, 9)]))
    series.add("map", b"\x01" + struct.pack("<ii", 2, 1) + one + struct.pack("<i", 7) + one)


def molecule_records(out, work):
    import molecule_record
    seeds = Seeds(out, "moleculerecord")
    sample = molecule_record.sample(1)
    seeds.add("sample", sample)
    seeds.add("sample-version-7", molecule_record.sample(7))
    seeds.add("empty-molecule", struct.pack("<Ii", 1, 1) + b"X" + struct.pack("<ii", 0, 0))
    seeds.add("truncated", sample[:len(sample) // 2])
    seeds.add("hostile-chain-count", sample[:12] + struct.pack("<i", 0x7fffffff) + sample[16:])


def meshrecords(out, work):
    import lz4.block
    seeds = Seeds(out, "meshrecord")
    p = struct.pack

    def block(data):
        b = lz4.block.compress(data, mode="high_compression", compression=9, store_size=False)
        return p("<i", len(b)) + b

    def mesh(words, vertices, indices, index_size=2):
        v = np.asarray(vertices, dtype=np.float32).tobytes()
        i = np.asarray(indices, dtype=np.uint16 if index_size == 2 else np.uint32).tobytes()
        return (block(v) + p("<2i", len(v), words) + block(i) + p("<2i", len(i), index_size) +
                p("<6f", 0, 0, 0, 1, 1, 1))

    # The first byte picks the record kind: 0 geometry, 1 material images.
    seeds.add("mesh-4", b"\x00" + mesh(4, [[0, 0, 0, 0], [1, 0, 0, 0], [0, 1, 0, 0]], [0, 1, 2]))
    seeds.add("mesh-7", b"\x00" + mesh(7, np.arange(28).reshape(4, 7), [0, 1, 2, 2, 3, 0], 4))
    seeds.add("mesh-bad-index", b"\x00" + mesh(4, [[0, 0, 0, 0]] * 3, [0, 1, 3]))
    image = bytes(range(48))  # RGB8 4 x 4 x 1, rows of 12 bytes
    seeds.add("material-raw", b"\x01" + p("<5i", 6, 4, 4, 1, 56) + p("<2i", -1, 48) + image + p("<i", 0))
    packed = lz4.block.compress(bytes(96), store_size=False)  # RGBA8 4 x 3 x 2
    seeds.add("material-lz4", b"\x01" + p("<5i", 9, 4, 3, 2, 8 + len(packed)) + p("<2i", len(packed), 96) + packed +
              p("<i", 1) + p("<3f", 1, 2, 3))


def blockfiles(out, work):
    seeds = Seeds(out, "blockfile")
    rng = np.random.default_rng(11)
    component = {0: 1, 1: 2, 2: 4, 3: 2, 4: 4}
    for name, kind, channels, block, frames, height in (("u16", 1, 1, (16, 16, 8), 1, 1),
                                                         ("rgb8", 0, 3, (8, 8, 8), 2, 1),
                                                         ("float-small", 4, 1, (4, 4, 4), 1, 0)):
        stride = (block[0] * component[kind] * channels + 3) // 4 * 4
        nodes = (8 ** (height + 1) - 1) // 7
        blocks = []
        for frame in range(frames):
            for node in range(nodes):
                raw = Path(work) / f"{name}-{frame}-{node}.raw"
                if node % 2:
                    data = rng.integers(0, 256, stride * block[1] * block[2], dtype=np.uint8).tobytes()
                else:
                    data = bytes(stride * block[1] * block[2])
                raw.write_bytes(data)
                blocks.append({"frame": frame, "id": node, "data": str(raw)})
        spec = {"blockSize": list(block), "frameCount": frames, "pyramidHeight": height, "channels": channels,
                "dataType": kind, "blocks": blocks}
        spec_path = Path(work) / f"{name}.json"
        spec_path.write_text(json.dumps(spec))
        path = Path(work) / f"{name}.vxg"
        oracle("blockfile.py", "write", path, spec_path)
        seeds.add(path.name, path.read_bytes())


def masks(out, work):
    seeds = Seeds(out, "maskoctree")
    # The target's project: blocks of 30 x 30 x 16, two levels; masks use the
    # block size rounded up to 4.
    for name, nodes in (("two", [0, 6]), ("root", [0]), ("leaves", [1, 2, 8])):
        blocks = []
        for node in nodes:
            raw = Path(work) / f"mask-{name}-{node}.raw"
            values = (np.arange(32 * 32 * 16, dtype=np.uint32) * (node + 1) % 65536).astype("<u2")
            raw.write_bytes(values.tobytes())
            blocks.append({"frame": 0, "node": node, "data": str(raw)})
        spec = Path(work) / f"mask-{name}.json"
        spec.write_text(json.dumps({"blockSize": [32, 32, 16], "frameCount": 1, "pyramidHeight": 2,
                                    "blocks": blocks}))
        path = Path(work) / f"{name}.vxk"
        oracle("maskoctree.py", "write", path, spec)
        seeds.add(path.name, path.read_bytes())


def parameters(out, work):
    seeds = Seeds(out, "parameters")
    for i, value in enumerate(["1", "-7", "3.25", "True", "False", "0.5 1.5", "1 2 3", "0 0 0 1",
                               " ".join(str(v) for v in range(9)), " ".join(str(v / 4) for v in range(16)),
                               "1e30 -1e-30 nan inf", "  12   34\t56 ", ""]):
        seeds.add(f"value{i}", value)
    # Tool component parameters: the text is also read as a component element.
    seeds.add("component.xml", '<component class="CutPlane"><parameter name="q" value="1 0 0 0" type="quat"/>'
              '<parameter name="m" value="1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1" type="mat4"/>'
              '<handlePrimary><parameter name="v" value="1e999 abc" type="vec3"/></handlePrimary></component>')


def toolchainxml(out, work):
    seeds = Seeds(out, "toolchainxml")
    shipped = (DATA / "Toolchain.xml").read_bytes()
    seeds.add("Toolchain.xml", shipped)
    seeds.add("cut.xml", shipped[:len(shipped) // 2])
    seeds.add("fixture.xml", b'<tools><tool name="a" order="0x10"><description text="d"/>'
              b'<component class="DefaultToolScene" inputmode="queue" priority="99999999999"><handlePrimary>'
              b'<parameter name="viveModel" type="string" value="none.bdae"/><MovingParts><part>'
              b'<parameter name="input" type="string" value="axis9"/></part></MovingParts>'
              b'<node_to_hide name="x"/></handlePrimary></component>'
              b'<component class="DefaultToolDevices"/><component class="Nothing"/></tool>'
              b'<premium_tool name="a"/><tool/><other/></tools>')


def tutorialxml(out, work):
    seeds = Seeds(out, "tutorialxml")
    shipped = (DATA / "Tutorial.xml").read_bytes()
    seeds.add("Tutorial.xml", shipped)
    seeds.add("cut.xml", shipped[:len(shipped) // 2])
    seeds.add("fixture.xml", b'<tutorial><step name="a" text="t" endevent="e" duration="-7">'
              b'<var name="V" value="true"/><var name="V"/><other/></step><step duration="x"/></tutorial>')


def config(out, work):
    seeds = Seeds(out, "config")
    for name in ("DefaultVarConfig.xml", "ConstantsConfig.xml"):
        seeds.add(name, (DATA / name).read_bytes())
    import xml.etree.ElementTree as ET
    root = ET.Element("config")
    for kind, name, value in (("bool", "childWindow", "True"), ("int", "skyboxID", "3"),
                              ("float", "radiusMultiplier", "2.5"), ("vec2", "podiumOffset", "1 2"),
                              ("vec3", "teleprompterPosition", "1 2 3"), ("vec4", "tint", "1 0 0 1"),
                              ("quat", "turn", "0 0 0 1"), ("mat3", "basis", "1 0 0 0 1 0 0 0 1"),
                              ("mat4", "frame", " ".join("1" if i % 5 == 0 else "0" for i in range(16))),
                              ("string", "defaultAudioOutput", "\u00b5-device & <out>")):
        ET.SubElement(root, kind, name=name, value=value)
    seeds.add("typed.xml", ET.tostring(root, encoding="utf-8", xml_declaration=True))


def renderschemes(out, work):
    seeds = Seeds(out, "renderschemes")
    seeds.add("RenderSchemes.xml", (DATA / "shaders" / "RenderSchemes.xml").read_bytes())


def palettes(out, work):
    folder = Path(work) / "colormaps"
    oracle("colormaps.py", "user", folder)
    seeds = Seeds(out, "palettes")
    seeds.add_files(files(folder, ".png"))


def pvr(out, work):
    seeds = Seeds(out, "pvr")
    oracle("pvr.py", "write", Path(work) / "pvr")
    seeds.add_files(files(Path(work) / "pvr", ".pvr"))
    oracle("colormaps.py", "builtin", Path(work) / "builtin")
    seeds.add_files(files(Path(work) / "builtin", ".pvr")[:2])


class Server:
    """One of the tests' HTTP servers, on 127.0.0.1."""

    def __init__(self, *command):
        self.process = subprocess.Popen([PYTHON, *map(str, command)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def raw(self, target, headers=()):
        """The response bytes exactly as they came off the wire."""
        with socket.create_connection(("127.0.0.1", self.port)) as connection:
            lines = [f"GET {target} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", "Connection: close", *headers]
            connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            chunks = []
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def http(out, work):
    seeds = Seeds(out, "http")
    server = Server(ORACLES / "http_server.py")
    try:
        for name, target, headers in (("echo", "/echo?a=1", ()), ("status404", "/status/404", ()),
                                      ("status500", "/status/500", ()), ("redirect", "/redirect?to=/echo", ()),
                                      ("bytes", "/bytes/300", ()),
                                      ("gzip", "/gzip", ("Accept-Encoding: gzip",)),
                                      ("order", "/order?id=4", ())):
            seeds.add(name, server.raw(target, headers))
    finally:
        server.stop()


def split_head(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head, body


def bossdb(out, work):
    seeds = Seeds(out, "bossdb")
    token = "fuzz"
    server = Server(ORACLES / "bossdb_server.py", "serve", token)
    auth = (f"Authorization: Token {token}",)
    blosc = auth + ("Accept: application/blosc",)
    try:
        def body(target, headers=auth):
            return split_head(server.raw("/v1/" + target, headers))[1]

        # In the order the target's reader asks for them.
        parts = [body("collection/"), body("collection/col1/experiment/"),
                 body("collection/col1/experiment/exp1/"), body("coord/frame1/"),
                 body("collection/col1/experiment/exp1/channel/")]
        for channel in ("em", "seg", "em2", "ch16"):
            parts.append(body(f"collection/col1/experiment/exp1/channel/{channel}"))
        cutout = body("cutout/col1/exp1/em/0/0:8/0:8/0:8/0:1/", blosc)
        seeds.add_parts("experiment", parts + [cutout, cutout, body("cutout/col1/exp1/em/0/7:11/7:11/7:11/0:1/", blosc)])
        seeds.add_parts("answers-as-sent", [server.raw("/v1/collection/", auth), server.raw("/v1/nothing/", auth)])
    finally:
        server.stop()


# Keys of the metadata target's table, in its order (tests/fuzz/metadata_fuzz.cpp).
METADATA_KEYS = ["voxelSize", "voxelUnit", "sourceSize", "currentExp", "citation", "acquisitionCoordinate",
                 "liveDirectory", "blockHash", "grayLevelDensityRatio", "medianFilterSize", "sampleWeight",
                 "useDensityRatio", "estimatedGrayLevelCh1", "creationTimestamp", "::dirs::default",
                 "::dirs::second", "default::cutPlaneList", "default::cutPlanesColorList", "default::dvid_server",
                 "default::activeRenderer", "default::countUniqueID", "default::lastTempPoints",
                 "default::proofSession", "default::meshReview", "default::meshTags", "default::meshTransform",
                 "default::mvdName", "default::mvdCount", "default::multivariateData::fuzz",
                 "default::m_arrow_count", "default::m_next_box_id", "default::countingPoints::1",
                 "default::countingPoints::x", "default::points::2", "default::arrowDecorations::1",
                 "default::boxDecorations::1", "default::distanceMeasurements::1::1",
                 "default::angleMeasurements::1", "default::measurementsLabelPos::1",
                 "default::numberOfMeasurements", "default::numberOfAngles", "default::multiTracking::1",
                 "default::onion_series::2", "default::tracking::Red", "default::traces::Blue",
                 "default::swcVertices::1", "default::edge::1", "default::sectionMapping::1", "default::roiMeta::1",
                 "default::roiMin::1", "default::labels::1", "default::meshes::m", "default::meshMeta::m",
                 "default::meshColors::m", "default::meshBoundingBoxes::m"]


def metadata(out, work):
    """Records as the program stores them (struct), one part per record."""
    seeds = Seeds(out, "metadata")
    p = struct.pack

    def text(s):
        b = s.encode()
        return p("<i", len(b)) + b

    def record(key, value):
        return bytes([METADATA_KEYS.index(key)]) + value

    seeds.add_parts("project-values", [
        record("voxelSize", p("<3f", 0.5, 0.5, 2)), record("voxelUnit", text("\u00b5m")),
        record("sourceSize", p("<4i", 3, 8, 8, 8)), record("citation", text("a paper")),
        record("medianFilterSize", p("<H", 3)), record("useDensityRatio", b"\x01"),
        record("estimatedGrayLevelCh1", p("<Q", 1234))])
    seeds.add_parts("experiment-values", [
        record("default::cutPlaneList", p("<i4f", 1, 1, 0, 0, 0.5)), record("default::mvdName", text("fuzz")),
        record("default::countUniqueID", p("<i", 7)), record("default::lastTempPoints", p("<i3f", 1, 1, 2, 3)),
        record("default::meshReview", text(json.dumps({"meshReview": [{"label": "m", "grade": "Good"}]}))),
        record("default::meshTransform", p("<16f", *(1 if i % 5 == 0 else 0 for i in range(16))))])
    seeds.add_parts("annotations", [
        record("default::countingPoints::1", p("<3f2i", 1, 2, 3, 0, 1)),
        record("default::arrowDecorations::1", p("<22f", *range(22))),
        record("default::distanceMeasurements::1::1", p("<5f", 1, 2, 3, 0, 0)),
        record("default::numberOfMeasurements", p("<i", 1)),
        record("default::tracking::Red", text("Red") + p("<iI3f", 1, 0, 1, 2, 3)),
        record("default::multiTracking::1", p("<3f", 1, 0, 0) + p("<iI3f", 1, 0, 1, 2, 3))])
    seeds.add_parts("experiments", [record("::dirs::second", text("second")), record("currentExp", text("second"))])


def json_files(out, work):
    """One file per reader, written with the json module; the first byte picks the reader."""
    seeds = Seeds(out, "json")

    def add(name, reader, document):
        seeds.add(name, bytes([reader]) + json.dumps(document, indent=1).encode())

    add("mouselight-description", 0, {"voxelsize_used_um": [0.3, 0.3, 1.0], "origin_um": [0, 0, 0],
                                      "swc_offset_um": [0, 0, 0], "swc": "traces/all.swc", "levels": 3,
                                      "block_filename": "default.0.tif"})
    add("counts", 1, {"countingList": [{"color": "Red", "count": 1}],
                      "countingPoints": [{"color": "Red", "x": 1.5, "y": 2, "z": 3}, {"color": "3", "x": 0}]})
    add("traces", 2, {"traceList": {"Red": [{"frame": 0, "x": 1, "y": 2, "z": 3}, {"frame": 4, "x": -1}]}})
    add("measurements", 3, {"measurements": [{"anchors": [{"x": 0, "y": 0, "z": 0}, {"x": 3, "y": 4, "z": 0}],
                                              "length": 5}],
                            "angles": [{"position": {"x": 0, "y": 0, "z": 0}, "ref1": {"x": 1, "y": 0, "z": 0},
                                        "ref2": {"x": 0, "y": 1, "z": 0}, "angle": 90}]})
    add("mesh-review", 4, {"meshReview": [{"label": "m", "grade": "Good", "reviewTime": 2.5,
                                           "pointMarkers": [{"color": 1, "x": 1, "y": 2, "z": 3}]}]})
    add("dropped-neuron", 5, {"neurons": [{"soma": {"x": 5900, "y": 4000, "z": 6800},
                                           "axon": [{"sampleNumber": 1, "structureIdentifier": 2, "x": 1, "y": 1,
                                                     "z": 1, "parentNumber": -1},
                                                    {"sampleNumber": 2, "structureIdentifier": 2, "x": 2, "y": 1,
                                                     "z": 1, "parentNumber": 1}]}]})


def csv_files(out, work):
    """One file per import, written with the csv module; the first byte picks the import."""
    import csv
    import io
    seeds = Seeds(out, "csv")

    def add(name, reader, rows, terminator="\r\n"):
        text = io.StringIO()
        csv.writer(text, lineterminator=terminator).writerows(rows)
        seeds.add(name, bytes([reader]) + text.getvalue().encode())

    add("multivariate", 0, [["a", "b", "c", "d"], ["1", "2.5", "x", "-3"], ["12", ".5", "y", "4"]], "\n")
    add("counts", 1, [["color", "x", "y", "z"], ["3", "1.5", "2.5", "3.5"], ["Green", "1", "2", "3"]])
    add("count-markers", 2, [["10", "20", "30", "5"], ["#0", "0", "0", "0"], ["0", "100", "0", "1", "2", "name"]],
        "\n")
    add("traces", 3, [["name", "frame", "x", "y", "z"], ["Red", "0", "1", "2", "3"], ["Blue", "2", "-1", "0", "5"]])
    add("measurements", 4, [["id", "x", "y", "z"], ["1", "0", "0", "0"], ["1", "3", "4", "0"]])
    add("onion-series", 5, [["id", "color", "frame", "x", "y", "z"], ["1", "Red", "0", "1", "2", "3"]])


def multivariate_data(out, work):
    """CSV files written with the csv module (the first byte is the header
    flag) and the table records that importing them stores."""
    import csv
    import io
    seeds = Seeds(out, "mvdcsv")
    for name, header, terminator, rows in [
            ("header", 1, "\n", [["a", "b", "c"], ["1", "2.5", "x"], ["12", ".5", "y"], [], ["3"]]),
            ("bare-crlf", 0, "\r\n", [[str(i), "%d.25" % i, "t%d" % (i % 3)] for i in range(12)])]:
        text = io.StringIO()
        csv.writer(text, lineterminator=terminator).writerows(rows)
        seeds.add(name, bytes([header]) + text.getvalue().encode())
    records = Seeds(out, "mvdrecord")

    def text(s):
        return struct.pack("<i", len(s)) + s
    record = struct.pack("<i", 2) + text(b"t") + struct.pack("<iii", 2, 0, 2)
    record += text(b"a") + struct.pack("<i", 2) + struct.pack("<4f", 1.5, -2, 1.5, -2) + struct.pack("<i", 0)
    record += text(b"b") + struct.pack("<i", 2) + text(b"x") + text(b"y") + struct.pack("<ffi", 1, 0, 2)
    record += text(b"x") + struct.pack("<i", 0) + text(b"y") + struct.pack("<i", 0)
    records.add("float-and-text", record)
    records.add("int-column", struct.pack("<i", 1) + text(b"n") + struct.pack("<ii", 1, 1) + text(b"c") +
                struct.pack("<iiiffi", 2, -5, 7, 7, -5, 0))


def cif_files(out, work):
    """gemmi's writing styles of one document, and styled atom tables in fixed columns."""
    seeds = Seeds(out, "cif")
    oracle("cif_files.py", "write", work)
    seeds.add_files(files(work, ".cif"), "gemmi-")
    for name, options in [("styled", []), ("styled-last", ["--last"]), ("styled-crlf", ["--crlf"]),
                          ("styled-syntax", ["--syntax", "Y"]), ("styled-split", ["--split-first"])]:
        path = Path(work) / f"{name}.cif"
        oracle("cif_files.py", "styled", path, "24", *options)
        seeds.add(name, path.read_bytes())
    seeds.add("text-fields", "data_t\n_cell.title\n;one\ntwo\n; three\n_cell.length_a 1\n")


def mmcif_files(out, work):
    """The CIF reader's seeds, and gemmi's mmCIF files of the PDB fixture."""
    seeds = Seeds(out, "mmcif")
    cif_files(Path(work) / "cif-seeds", work)
    seeds.add_files(files(Path(work) / "cif-seeds", ".cif", ""), "cif-")
    fixture = Path(work) / "mmcif"
    fixture.mkdir()
    oracle("mmcif_fixture.py", "write", fixture)
    seeds.add_files(files(fixture, ".cif"), "gemmi-")


def swc_files(out, work):
    seeds = Seeds(out, "swc")
    neuron = "# a neuron\n1 1 0 0 0 5 -1\n2 3 4 0 0 1 1\n3 3 8 2 0 1 2\n4 2 -4 0 1 0.5 1\n"
    seeds.add_parts("two-files", [b"\x00" + neuron.encode(), b"# OFFSET 10 0 0\n1 1 0 0 0 1 -1\n"])
    seeds.add("other-viewer", b"\x01" + neuron.encode())


def hoc_files(out, work):
    seeds = Seeds(out, "hoc")
    seeds.add("neuron", "\n".join([
        "objref Soma", "Soma = new SectionList()", "objref Dendrite", "Dendrite = new SectionList()",
        "create sections[2]", "access sections[0]", "Soma.append()", "sections[0] {",
        "\tpt3dadd(0, 0, 0, 10) // SWC ID = 1", "\tpt3dadd(5, 0, 0, 2) // SWC ID = 2", "}", "access sections[1]",
        "Dendrite.append()", "connect sections[1](0), sections[0](1)", "sections[1] {",
        "\tpt3dadd(10, 0, 0, 2) // SWC ID = 3", "}", ""]))



def bdelta(out, work):
    """Old strings and patches written by the format's own oracle."""
    seeds = Seeds(out, "bdelta")
    oracle("bdelta.py", "seeds", Path(work) / "bdelta")
    seeds.add_files(files(Path(work) / "bdelta", ""))


def server_intake(out, work):
    """Datagrams and stream chunks for the session server's two doors, built
    with the client emulator's helpers: a part is one datagram or chunk
    after a byte that picks its sender."""
    import session_client as sc
    sep = b"\n--vxfuzz-part--\n"
    names = sc.user_string(sc.USER_NAMES, b"n" * 3000)
    kind, rest = names[:4], names[4:]
    pieces = [rest[i:i + sc.FRAGMENT_ROOM] for i in range(0, len(rest), sc.FRAGMENT_ROOM)]
    fragments = [sc.datagram(sc.CLIENT_UPDATE, kind + p, sequence=4, group_id=i, group_size=len(pieces))
                 for i, p in enumerate(pieces)]
    datagrams = Seeds(out, "serverdatagrams")
    datagrams.add("discovery-keepalive-records", sep.join([
        b"\x00" + sc.datagram(sc.DISCOVERY), b"\x00" + sc.datagram(sc.KEEP_ALIVE),
        b"\x01" + sc.datagram(sc.CLIENT_UPDATE, sc.record(204, bytes(68)) + sc.record(220, b"\xff" * 4)),
        b"\x00" + sc.datagram(sc.CLIENT_UPDATE, b"", ack=0, bits=0xFFFFFFFF)]))
    datagrams.add("fragments-2-0-1", sep.join(b"\x02" + fragments[i] for i in (2, 0, 1)))
    datagrams.add("hostile-groups", sep.join([
        b"\x00" + sc.datagram(sc.CLIENT_UPDATE, kind + b"x" * 20, group_id=5, group_size=65535),
        b"\x00" + sc.datagram(sc.CLIENT_UPDATE, struct.pack("<I", 9999) + b"x" * 20, group_size=3),
        b"\x00" + sc.datagram(sc.CLIENT_UPDATE, kind + b"x", group_size=0), b"\x00vx01short"]))
    streams = Seeds(out, "serverstreams")
    message = sc.stream_message(sc.user_string(sc.USER_GEOMETRY, b"g" * 100))
    streams.add("keepalive-then-message", b"\x00" + bytes(8) + message)
    streams.add("length-split", sep.join([b"\x00" + message[:5], b"\x00" + message[5:]]))
    streams.add("two-connections", sep.join([b"\x00" + message[:40], b"\x01" + message]))
    streams.add("bad-lengths", sep.join(b"\x00" + struct.pack("<Q", n) + bytes(16) for n in (11, 1 << 40, 0)))


def model_files(out, work):
    """OBJ by hand, GLB and FBX by assimp, STEP by OpenCASCADE's DRAW, ngmesh by struct
    (tests/oracles/modelfiles.py); the modelfile target's first byte picks the reader."""
    work = Path(work)
    oracle("modelfiles.py", "grid", work / "grid.obj", 2)
    oracle("modelfiles.py", "assimp", work / "grid.obj", work / "grid.glb", "glb2")
    oracle("modelfiles.py", "assimp", work / "grid.obj", work / "grid.fbx", "fbxa")
    oracle("modelfiles.py", "step", work)
    grid = (work / "grid.obj").read_bytes()
    steps = [(work / name).read_bytes() for name in ("box.step", "cylinder.step")]
    models = Seeds(out, "modelfile")
    models.add("grid.obj", b"\x00" + grid)
    models.add("grid.glb", b"\x01" + (work / "grid.glb").read_bytes())
    models.add("grid.fbx", b"\x02" + (work / "grid.fbx").read_bytes())
    models.add("triangle.ng", b"\x03" + struct.pack("<I9f3I", 3, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 1, 2))
    for name, data in zip(("box.step", "cylinder.step"), steps):
        models.add(name, b"\x04" + data)
    step_seeds = Seeds(out, "step")
    step_seeds.add("box.step", steps[0])
    step_seeds.add("cylinder.step", steps[1])

    # The objmtl target's parts: model.obj, model.mtl, texture.png.
    oracle("modelfiles.py", "materials", work)
    obj = (work / "materials.obj").read_bytes().replace(b"mtllib materials.mtl", b"mtllib model.mtl")
    mtl = (work / "materials.mtl").read_bytes().replace(b"red.png", b"texture.png").replace(b"blue.png", b"texture.png")
    objmtl = Seeds(out, "objmtl")
    objmtl.add_parts("materials", [obj, mtl, (work / "red.png").read_bytes()])
    objmtl.add_parts("grid", [grid])


def controller_constants(out, work):
    Seeds(out, "controllerconstants").add("shipped.xml", (DATA / "ControllerConstants.xml").read_bytes())


def about_json(out, work):
    seeds = Seeds(out, "aboutjson")
    seeds.add("licenses.json", json.dumps({"version": "1.0", "revisionDate": "2026-01-01", "VoxentaLibs": [
        {"name": "zlib", "license": "zlib License\n\nThis software is provided 'as-is'.", "website": "https://zlib.net"},
        {"name": "glm", "license": "MIT", "website": "https://glm.g-truc.net"}]}, indent=1))


def mouselight(out, work):
    """Trees written by tests/oracles/mouselight_fixture.py: the description
    (its block file renamed as the target names it), the root block and block 1."""
    seeds = Seeds(out, "mouselight")
    for levels, dtype, channels in ((1, "uint16", 1), (1, "uint8", 2)):
        root = Path(work) / f"{dtype}x{channels}"
        oracle("mouselight_fixture.py", "tree", root, "tree", levels, 5, 4, 3, dtype, channels, root / "expected")
        text = (root / "tree.json").read_text()
        description = json.loads(text[text.index("{"):])
        description["block_filename"] = "default.0.tif"
        block = f"default.{dtype}.tif"
        seeds.add_parts(f"levels{levels}-{dtype}x{channels}",
                        [b"// a comment\n" + json.dumps(description, indent=1).encode(),
                         (root / block).read_bytes(), (root / "1" / block).read_bytes()])

def render_json(out, work):
    """Scheme documents (json module) for the shipped renders: each render's
    sliders at their defaults, its first option, the render made active."""
    import xml.etree.ElementTree as ET
    seeds = Seeds(out, "renderjson")
    renders = ET.parse(DATA / "shaders" / "RenderSchemes.xml").getroot().iter("render")
    for render in renders:
        name = render.get("name")
        sliders = {p.get("uniform"): p.get("default") for p in render.iter("parameter")
                   if p.get("uniform") and p.get("default")}
        options = [o.get("name") for o in render.iter("option")][:1]
        seeds.add(name, json.dumps({"ActiveRenderer": name, "Palette": "",
                                    "Renders": {name: {"Sliders": sliders, "EnabledOptions": options}}}, indent=1))
    seeds.add("palette-number", json.dumps({"Palette": 2}))


def library_json(out, work):
    """Index files (json module) in the layout the library writes, and an older one without folders."""
    seeds = Seeds(out, "libraryjson")
    entry = {"name": "brain", "path": "/data/brain/brain.vxg", "displayPath": "Lab\\brain", "type": "dense",
             "voxelSize": "0.5 0.5 2", "grade": 3, "thumbnail": "", "notes": "a note", "mandatory": False,
             "local": True, "creationDate": "2026-01-02", "dataType": "uint16"}
    seeds.add("current", json.dumps({"Version": "1.2", "Projects": {"brain": entry, "cells": dict(entry, name="cells",
                                     type="sparse", path="/data/cells/cells.vxg")}, "Hashes": {"ab12": "brain"},
                                     "Folders": ["Lab", "Lab\\sub"], "SyncedFolders": ["Shared"]}, indent=1))
    seeds.add("older", json.dumps({"Projects": {"brain": {"name": "brain", "path": "/data/brain/brain.vxg"}}}))


def presentations(out, work):
    """The oracle's fixtures of every version, and learning-module files."""
    import presentation as pf
    seeds = Seeds(out, "presentationfile")
    for version in (1, 2, 3):
        seeds.add("version-%d.vxp" % version, pf.pack(pf.fixture(version)))
    seeds.add("empty-v3.vxp", pf.pack(dict(pf.fixture(3), tags=[], preview=b"", projects=[], files=[],
                                           narrations=[], modules=[], order=[])))
    seeds = Seeds(out, "learningmodules")
    seeds.add("modules.xml", '<LearningModule name="Quiz">'
              '<MenuExercise prompt="Open" points="2"><event action="open" checked="true"/><x/></MenuExercise>'
              '<MultipleChoiceExercise prompt="Q" answer="a"><option value="a"/><y/></MultipleChoiceExercise>'
              '<ControllerExercise points="0x10"><button value="Trigger" action="untouch"/>'
              '<button value="trigger"/><z/></ControllerExercise>'
              '<PromptExercise points="abc"/><MeshSelectionExercise name="lobe"/><Riddle/></LearningModule>'
              '<LearningModule/><Other><LearningModule/></Other>')


def slideshows(out, work):
    """Slide-show archives as tests/oracles/slideshow.py makes them: one from
    Windows (backslashes) and the hostile kinds the import refuses."""
    seeds = Seeds(out, "slides")
    for kind in ("backslash", "parent", "absolute", "nul", "link", "many", "cd", "notjson", "outside",
                 "absolutejson"):
        archive = Path(work) / f"{kind}.vxSlides"
        oracle("slideshow.py", "make", kind, archive)
        seeds.add(archive.name, archive.read_bytes())


def pdb_files(out, work):
    """The gemmi fixtures alone and with the shipped dictionary, and with a
    damaged one (tests/oracles/het_dictionary.py)."""
    seeds = Seeds(out, "pdb")
    oracle("pdb_fixture.py", "write", work)
    run(PYTHON, ROOT / "tools" / "make-het-dictionary.py", DATA / "molecules" / "het_dictionary.txt",
        Path(work) / "het_header", Path(work) / "het_body")
    for ending in ("lf", "crlf", "cr"):
        seeds.add(ending + ".pdb", (Path(work) / f"{ending}.pdb").read_bytes())
    text = (Path(work) / "lf.pdb").read_bytes()
    shipped = [(Path(work) / "het_header").read_bytes(), (Path(work) / "het_body").read_bytes()]
    seeds.add_parts("shipped-dictionary", shipped + [text])
    oracle("het_dictionary.py", "damaged", Path(work) / "damaged_header", Path(work) / "damaged_body")
    damaged = [(Path(work) / "damaged_header").read_bytes(), (Path(work) / "damaged_body").read_bytes()]
    seeds.add_parts("damaged-dictionary", damaged + [text])


TARGETS = {
    "tiff": tiff, "png": image_stacks, "jpeg": image_stacks, "dicom": dicom, "dicomwalk": dicom, "j2k": dicom,
    "hdf5": hdf5, "lif": lif, "czi": czi, "zip": zips, "zipscrambled": zips, "serialiser": serialiser,
    "blockfile": blockfiles, "maskoctree": masks, "parameters": parameters, "config": config,
    "renderschemes": renderschemes, "palettes": palettes, "pvr": pvr, "http": http, "bossdb": bossdb,
    "meshrecord": meshrecords, "toolchainxml": toolchainxml, "metadata": metadata, "json": json_files,
    "csv": csv_files, "swc": swc_files, "hoc": hoc_files, "worldstate": worldstates, "bdelta": bdelta,
    "tutorialxml": tutorialxml, "changerecords": change_records, "keyframetracks": keyframe_tracks,
    "modelfile": model_files, "step": model_files,
    "objmtl": model_files, "controllerconstants": controller_constants, "aboutjson": about_json,
    "mouselight": mouselight, "renderjson": render_json, "libraryjson": library_json,
    "presentationfile": presentations, "learningmodules": presentations,
    "sectionrecords": section_records, "onionseries": section_records,
    "serverdatagrams": server_intake, "serverstreams": server_intake,
    "slides": slideshows, "pdb": pdb_files, "cif": cif_files, "mmcif": mmcif_files,
    "moleculerecord": molecule_records,
    "mvdcsv": multivariate_data, "mvdrecord": multivariate_data,
}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    wanted = sys.argv[2:] or list(TARGETS)
    done = set()
    for target in wanted:
        writer = TARGETS[target]
        if writer in done:
            continue
        done.add(writer)
        with tempfile.TemporaryDirectory() as work:
            writer(out, work)
    for target in wanted:
        count = len(list((out / target).iterdir())) if (out / target).is_dir() else 0
        print(f"{target}: {count} seeds")


if __name__ == "__main__":
    main()
