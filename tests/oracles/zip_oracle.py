#!/usr/bin/python3
"""Independent checks of ZIP archives.

A manifest has one entry per line: "<kind> <method> <scramble> <hex name> <data file>"
with kind "d" (folder, no data file: "-") or "f".

  zip_oracle.py check <archive> <manifest> <password> <seed1> <seed2>
      Reads the archive with zipfile: names, order, CRC-32 and contents;
      stored and deflated entries through zipfile itself (testzip when the
      archive has no other entries), LZ4 and scrambled entries from the raw
      bytes with python3-lz4 and the keystream of scrambler.py. Checks that
      version needed is 45 only with ZIP64 fields and that ZIP64 extra fields
      appear only for values that need them.
  zip_oracle.py write <archive> <manifest> [force_zip64]
      Writes the entries with zipfile (methods 0 and 8).
  zip_oracle.py write-older <archive> <manifest> <password> <seed1> <seed2>
      Writes the older layout by hand: version 62, every entry with ZIP64
      fields, folder entries with a 24-byte ZIP64 field; methods 0, 8, 30 and
      scrambling. Names are taken as raw bytes.
"""
import struct
import sys
import zipfile
import zlib

import lz4.block

import scrambler

LIMIT = 0xFFFFFFFF


def read_manifest(path):
    entries = []
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            kind, method, scramble, name, data = line.split()
            payload = b""
            if kind == "f":
                with open(data, "rb") as d:
                    payload = d.read()
            entries.append(dict(folder=kind == "d", method=int(method), scramble=scramble == "1",
                                name=bytes.fromhex(name), data=payload))
    return entries


def fail(message):
    print(message)
    sys.exit(1)


def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def check(archive, manifest, password, seed1, seed2):
    entries = read_manifest(manifest)
    key = password.encode()
    with zipfile.ZipFile(archive) as zf, open(archive, "rb") as raw:
        infos = zf.infolist()
        if len(infos) != len(entries):
            fail(f"{len(infos)} entries, expected {len(entries)}")
        standard_only = all(not e["scramble"] and e["method"] in (0, 8) for e in entries)
        if standard_only:
            bad = zf.testzip()
            if bad is not None:
                fail(f"testzip: bad entry {bad}")
        for info, e in zip(infos, entries):
            if e["scramble"]:
                name = scrambler.scramble_with_key(raw_name(info), key, seed1, seed2)
            else:
                name = info.filename.encode("utf-8")  # decoded from code page 437 or UTF-8
            if name != e["name"]:
                fail(f"name {name!r}, expected {e['name']!r}")
            if info.compress_type != e["method"]:
                fail(f"{name!r}: method {info.compress_type}, expected {e['method']}")
            big = info.file_size >= LIMIT or info.compress_size >= LIMIT or info.header_offset >= LIMIT
            expected_version = 45 if big else 20
            if info.extract_version != expected_version:
                fail(f"{name!r}: version needed {info.extract_version}, expected {expected_version}")
            if not big and info.extra:
                fail(f"{name!r}: extra field {info.extra.hex()} without a value that needs it")
            if e["folder"]:
                if not info.is_dir() or info.file_size != 0:
                    fail(f"{name!r}: not an empty folder entry")
                continue
            if not e["scramble"] and e["method"] in (0, 8):
                data = zf.read(info)  # checks the CRC-32
            else:
                raw.seek(info.header_offset)
                head = raw.read(30)
                if head[:4] != b"PK\x03\x04":
                    fail(f"{name!r}: no local header")
                n, x = struct.unpack_from("<HH", head, 26)
                raw.seek(info.header_offset + 30 + n + x)
                data = raw.read(info.compress_size)
                if e["scramble"]:
                    data = scrambler.scramble_with_key(data, key, seed1, seed2)
                if e["method"] == 8:
                    d = zlib.decompressobj(-15)
                    data = d.decompress(data)
                    if not d.eof:
                        fail(f"{name!r}: deflate stream incomplete")
                elif e["method"] == 30:
                    data = lz4.block.decompress(data, uncompressed_size=info.file_size) if info.file_size else b""
                if zlib.crc32(data) != info.CRC:
                    fail(f"{name!r}: CRC-32 mismatch")
            if data != e["data"]:
                fail(f"{name!r}: content differs ({len(data)} bytes, expected {len(e['data'])})")
    print("ok", len(entries))


def write(archive, manifest, force_zip64):
    entries = read_manifest(manifest)
    with zipfile.ZipFile(archive, "w") as zf:
        for e in entries:
            info = zipfile.ZipInfo(e["name"].decode("utf-8"), date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = e["method"]
            if e["folder"]:
                zf.writestr(info, b"")
                continue
            with zf.open(info, "w", force_zip64=force_zip64) as f:
                f.write(e["data"])


def write_older(archive, manifest, password, seed1, seed2):
    entries = read_manifest(manifest)
    key = password.encode()
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        name = e["name"]
        if e["folder"]:
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 62, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 62, 62, 0, 0, 0, 0, 0, 0, 0, len(name), 28,
                                   0, 0, 0, 0, 0xFFFFFFFF) + name
            central += struct.pack("<HHQQQ", 1, 24, 0, 0, offset)
            continue
        data = e["data"]
        crc = zlib.crc32(data)
        if e["method"] == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
            packed = c.compress(data) + c.flush()
        elif e["method"] == 30:
            packed = lz4.block.compress(data, mode="high_compression", compression=9, store_size=False) if data else b""
        else:
            packed = data
        flags = 0
        if e["scramble"]:
            flags = 1
            name = scrambler.scramble_with_key(name, key, seed1, seed2)
            packed = scrambler.scramble_with_key(packed, key, seed1, seed2)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 62, flags, e["method"], 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(name), 20) + name
        out += struct.pack("<HHQQ", 1, 16, len(data), len(packed)) + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 62, 62, flags, e["method"], 0, 0, crc, 0xFFFFFFFF,
                               0xFFFFFFFF, len(name), 28, 0, 0, 0, 0, 0xFFFFFFFF) + name
        central += struct.pack("<HHQQQ", 1, 24, len(data), len(packed), offset)
    cd_offset = len(out)
    out += central
    p = len(out)
    count = len(entries)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 62, 62, 0, 0, count, count, len(central), cd_offset)
    out += struct.pack("<IIQI", 0x07064B50, 0, p, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(archive, "wb") as f:
        f.write(out)


def main(argv):
    if argv[1] == "check":
        check(argv[2], argv[3], argv[4], int(argv[5], 0), int(argv[6], 0))
    elif argv[1] == "write":
        write(argv[2], argv[3], len(argv) > 4 and argv[4] == "force_zip64")
    elif argv[1] == "write-older":
        write_older(argv[2], argv[3], argv[4], int(argv[5], 0), int(argv[6], 0))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
