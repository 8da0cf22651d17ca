#!/usr/bin/python3
"""Writes molecule records with struct from the record layout alone, and
reads stored ones back from a closed project database with plyvel.

usage: molecule_record.py write PATH [VERSION]
                               the sample molecule "1ABC" as one record; every
                               record and sub-record carries VERSION (1)
       molecule_record.py embedded DB
                               JSON {key: value as hex} of every key that
                               holds "::embeddedPDBs::"
"""
import json
import struct
import sys


def atom(version, name, residue, serial, sequence, xyz, chain, symbol, rgb, radius):
    # 63 bytes: the element style is a versioned sub-record of its own.
    return (struct.pack("<I", version) + name.encode() + residue.encode()[:3]
            + struct.pack("<qq3f", serial, sequence, *xyz) + chain.encode()
            + struct.pack("<I", version) + symbol.encode() + struct.pack("<3If", *rgb, radius))


def bond(version, first, second):
    return struct.pack("<I", version) + first + second


def sample(version):
    n = atom(version, " N  ", "ALA", 1, -7, (1.5, -2.25, 3.0), "A ", "N ", (135, 200, 255), 0.775)
    ca = atom(version, " CA ", "ALA", 2, -7, (2.0, 0.5, -1.0), "A ", "C ", (35, 35, 35), 0.85)
    fe = atom(version, "FE  ", "   ", 1 << 40, 12, (0.0, 0.0, 9.5), "A ", "FE", (224, 102, 51), 0.9)
    out = struct.pack("<Ii", version, 4) + b"1ABC" + struct.pack("<i", 2)
    # chain A: three atoms; residue ALA with one bond, a residue named by spaces
    out += struct.pack("<I", version) + b"A " + struct.pack("<i", 3) + n + ca + fe + struct.pack("<i", 2)
    out += struct.pack("<I", version) + b"ALA" + struct.pack("<qi", -7, 1) + bond(version, n, ca)
    out += struct.pack("<i", 2) + n + ca
    out += struct.pack("<I", version) + b"   " + struct.pack("<qi", 12, 0) + struct.pack("<i", 1) + fe
    # chain B: empty
    out += struct.pack("<I", version) + b"B " + struct.pack("<ii", 0, 0)
    # one bond stated between residues
    out += struct.pack("<i", 1) + bond(version, ca, fe)
    return out


def main():
    if sys.argv[1] == "write":
        version = int(sys.argv[3]) if len(sys.argv) > 3 else 1
        with open(sys.argv[2], "wb") as f:
            f.write(sample(version))
    elif sys.argv[1] == "embedded":
        import plyvel
        db = plyvel.DB(sys.argv[2], create_if_missing=False)
        print(json.dumps({k.decode("utf-8", "replace"): v.hex() for k, v in db if b"::embeddedPDBs::" in k}))
        db.close()
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
