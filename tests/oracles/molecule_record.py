#!/usr/bin/python3
"""Writes molecule records with struct from the record layout alone, and
reads stored ones back from a closed project database with plyvel.

usage: molecule_record.py write PATH [VERSION]
                               the sample molecule "1ABC" as one record; every
                               record and sub-record carries VERSION (1)
       molecule_record.py read PATH
                               the record in PATH as text lines: "molecule
                               NAME CHAINS BONDS", per chain "chain ID ATOMS
                               RESIDUES", its atoms, per residue "residue NAME
                               SEQUENCE BONDS ATOMS", its bonds and atoms, then
                               the molecule's bonds; an atom is "atom NAME|RES|
                               SERIAL|SEQUENCE|X|Y|Z|CHAIN|SYMBOL|R|G|B|RADIUS"
                               (numbers as %.9g), a bond "bond SERIAL SERIAL"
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


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return values if len(values) > 1 else values[0]

    def chars(self, n):
        self.at += n
        return self.data[self.at - n:self.at].decode("latin-1")

    def atom(self):
        self.take("<I")
        name, residue = self.chars(4), self.chars(3)
        serial, sequence, x, y, z = self.take("<qq3f")
        chain = self.chars(2)
        self.take("<I")
        symbol = self.chars(2)
        r, g, b, radius = self.take("<3If")
        numbers = "|".join(format(v, ".9g") for v in (x, y, z))
        return "atom %s|%s|%d|%d|%s|%s|%s|%d|%d|%d|%s" % (
            name, residue, serial, sequence, numbers, chain, symbol, r, g, b, format(radius, ".9g"))

    def bond(self, out):
        self.take("<I")
        first, second = self.atom(), self.atom()
        out.append("bond %s %s" % (first.split("|")[2], second.split("|")[2]))

    def molecule(self):
        out = []
        self.take("<I")
        name = self.chars(self.take("<i"))
        chains = self.take("<i")
        lines = []
        for _ in range(chains):
            self.take("<I")
            chain = self.chars(2)
            atoms = [self.atom() for _ in range(self.take("<i"))]
            residues = self.take("<i")
            lines.append("chain %s %d %d" % (chain, len(atoms), residues))
            lines += atoms
            for _ in range(residues):
                self.take("<I")
                rname = self.chars(3)
                sequence = self.take("<q")
                bonds = []
                for _ in range(self.take("<i")):
                    self.bond(bonds)
                ratoms = [self.atom() for _ in range(self.take("<i"))]
                lines.append("residue %s %d %d %d" % (rname, sequence, len(bonds), len(ratoms)))
                lines += bonds + ratoms
        bonds = []
        for _ in range(self.take("<i")):
            self.bond(bonds)
        if self.at != len(self.data):
            sys.exit("%d bytes after the record" % (len(self.data) - self.at))
        return ["molecule %s %d %d" % (name, chains, len(bonds))] + lines + bonds


def main():
    if sys.argv[1] == "write":
        version = int(sys.argv[3]) if len(sys.argv) > 3 else 1
        with open(sys.argv[2], "wb") as f:
            f.write(sample(version))
    elif sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            print("\n".join(Reader(f.read()).molecule()))
    elif sys.argv[1] == "embedded":
        import plyvel
        db = plyvel.DB(sys.argv[2], create_if_missing=False)
        print(json.dumps({k.decode("utf-8", "replace"): v.hex() for k, v in db if b"::embeddedPDBs::" in k}))
        db.close()
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
