#!/usr/bin/python3
"""Writes HET dictionary resources with struct from the layout alone
(docs/het_dictionary.md): a header of 12-byte entries sorted by name (3 name
bytes, 1 unused, u32 offset, u32 atom count) and a body of atom records
(4-byte name, u8 partner count, 4-byte partner names).

usage: het_dictionary.py KIND HEADER BODY
  KIND  one      ALA only
        two      ALA and GLY
        full     ALA, GLY (every partner count 0) and MID
        empty    no entry
        damaged  entries whose records run past the body, and a cut entry
"""
import struct
import sys

# Records in dictionary order: N-CA is listed under both of its atoms; XX is
# an atom the residue lacks, ZZ a partner it lacks.
ALA = [("N", ["CA"]), ("CA", ["N", "C", "CB"]), ("XX", ["N"]), ("C", ["O", "ZZ"]), ("CB", []),
       ("HD21", ["CB"])]
GLY = [("N", []), ("CA", []), ("C", [])]
MID = [("O", [])]


def records(atoms):
    out = b""
    for name, partners in atoms:
        out += name.ljust(4).encode() + bytes([len(partners)]) + b"".join(p.ljust(4).encode() for p in partners)
    return out


def dictionary(residues):
    header, body = b"", b""
    for name, atoms in sorted(residues.items()):
        header += name.encode() + b"\xff" + struct.pack("<II", len(body), len(atoms))
        body += records(atoms)
    return header, body


def main():
    kind, header_path, body_path = sys.argv[1:4]
    if kind == "one":
        header, body = dictionary({"ALA": ALA})
    elif kind == "two":
        header, body = dictionary({"ALA": ALA, "GLY": GLY})
    elif kind == "full":
        header, body = dictionary({"ALA": ALA, "GLY": GLY, "MID": MID})
    elif kind == "empty":
        header, body = b"", b""
    elif kind == "damaged":
        body = records(ALA)
        header = (b"ALA\0" + struct.pack("<II", len(body) + 4, 1)       # offset past the end
                  + b"GLY\0" + struct.pack("<II", 0, 1000)              # more records than the body holds
                  + b"MID\0" + struct.pack("<II", 0xFFFFFFF0, 0xFFFFFFFF)
                  + b"SER\0" + struct.pack("<II", len(body) - 3, 1)     # a record cut short
                  + b"VAL\0" + struct.pack("<I", 0))                    # a cut entry: not read
    else:
        sys.exit("unknown kind " + kind)
    with open(header_path, "wb") as f:
        f.write(header)
    with open(body_path, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
