#!/usr/bin/python3
"""Turns the readable residue table (data/molecules/het_dictionary.txt) into
the two HET dictionary resources (layout in docs/het_dictionary.md).

usage: make-het-dictionary.py TABLE HEADER_OUT BODY_OUT
"""
import os
import struct
import sys


def read_table(path):
    """{residue: [(atom, [partners])]} with atoms in first-seen order."""
    residues = {}
    with open(path, encoding="ascii") as table:
        for number, text in enumerate(table, 1):
            fields = text.split("#", 1)[0].split()
            if not fields:
                continue
            name, tokens = fields[0], fields[1:]
            if len(name) > 3:
                sys.exit(f"{path}:{number}: residue name {name!r} is longer than 3 characters")
            atoms = residues.setdefault(name, {})
            for token in tokens:
                pair = token.split("-")
                if len(pair) > 2 or any(not 0 < len(atom) <= 4 for atom in pair):
                    sys.exit(f"{path}:{number}: {token!r} is neither ATOM nor ATOM-ATOM of 1 to 4 characters")
                for atom in pair:
                    atoms.setdefault(atom, [])
                if len(pair) == 2:
                    atoms[pair[0]].append(pair[1])
    for name, atoms in residues.items():
        for atom, partners in atoms.items():
            if len(partners) > 255:
                sys.exit(f"{path}: {name} {atom} has more than 255 partners")
    return residues


def build(residues):
    header, body = b"", b""
    for name in sorted(residues, key=lambda n: n.ljust(3).encode()):
        atoms = residues[name]
        header += name.ljust(3).encode() + b"\0" + struct.pack("<II", len(body), len(atoms))
        for atom, partners in atoms.items():
            body += atom.ljust(4).encode() + bytes([len(partners)])
            body += b"".join(p.ljust(4).encode() for p in partners)
    return header, body


def write(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    header, body = build(read_table(sys.argv[1]))
    write(sys.argv[2], header)
    write(sys.argv[3], body)


if __name__ == "__main__":
    main()
