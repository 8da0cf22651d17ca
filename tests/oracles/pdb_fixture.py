#!/usr/bin/python3
"""PDB fixtures written by gemmi, and gemmi's and Biopython's reading of them.

usage: pdb_fixture.py write DIR
           writes DIR/lf.pdb, DIR/crlf.pdb and DIR/cr.pdb: the same structure
           (chain A, chain B, then ligands and water of chain A again) with
           CONECT records, some lines cut shorter than 78 columns; prints the
           LF file as gemmi reads it, one atom a line
               gemmi CHAIN|NAME|RESIDUE|NUMBER|X|Y|Z
           (chains of the same name joined in file order), then Biopython's
           coordinates per chain
               bio CHAIN|X|Y|Z
       pdb_fixture.py big PATH ATOMS CONECTS
           a synthetic file of ATOMS atoms in residues of 10, in four chains,
           and CONECTS CONECT records (for timing)
"""
import io
import random
import sys

RESIDUES = {
    "ALA": [("N", "N"), ("CA", "C"), ("C", "C"), ("O", "O"), ("CB", "C")],
    "SER": [("N", "N"), ("CA", "C"), ("C", "C"), ("O", "O"), ("CB", "C"), ("OG", "O")],
    "GLY": [("N", "N"), ("CA", "C"), ("C", "C"), ("O", "O")],
    "VAL": [("N", "N"), ("CA", "C"), ("C", "C"), ("O", "O"), ("CB", "C"), ("CG1", "C"), ("CG2", "C")],
    "DA": [("P", "P"), ("OP1", "O"), ("O5'", "O"), ("C5'", "C"), ("C4'", "C")],
}


def structure():
    import gemmi
    rng = random.Random(192)

    def chain(name, residues, het):
        c = gemmi.Chain(name)
        for rname, number, atoms in residues:
            r = gemmi.Residue()
            r.name = rname
            r.seqid = gemmi.SeqId(number, " ")
            r.het_flag = "H" if het else "A"
            for aname, element in atoms:
                a = gemmi.Atom()
                a.name = aname
                a.element = gemmi.Element(element)
                a.pos = gemmi.Position(*(round(rng.uniform(-999, 999), 3) for _ in range(3)))
                a.occ = 1.0
                a.b_iso = 20.0
                r.add_atom(a)
            c.add_residue(r)
        return c

    model = gemmi.Model("1")
    model.add_chain(chain("A", [("ALA", 1, RESIDUES["ALA"]), ("SER", 2, RESIDUES["SER"]),
                                ("GLY", 3, RESIDUES["GLY"])], False))
    model.add_chain(chain("B", [("VAL", 7, RESIDUES["VAL"]), ("DA", 8, RESIDUES["DA"]),
                                ("ALA", 9, RESIDUES["ALA"])], False))
    model.add_chain(chain("A", [("ZN", 101, [("ZN", "Zn")]), ("HOH", 201, [("O", "O")]),
                                ("HOH", 202, [("O", "O")])], True))
    st = gemmi.Structure()
    st.add_model(model)
    st.setup_entities()
    return st


def fixture_text():
    text = structure().make_minimal_pdb().splitlines()
    lines = []
    for line in text:
        if line.startswith("HETATM") and " HOH " in line:
            line = line[:66].rstrip()  # no element columns
        elif line.startswith("ATOM") and " CB  SER" in line:
            line = line[:54]  # coordinates only
        lines.append(line)
    serials = [int(line[6:11]) for line in lines if line.startswith(("ATOM", "HETATM"))]
    # the zinc against the serine oxygen, stated from both ends, and an
    # unknown partner
    zinc = max(serials) - 2
    lines.append("CONECT%5d%5d%5d" % (zinc, serials[10], 9999))
    lines.append("CONECT%5d%5d" % (serials[10], zinc))
    lines.append("END")
    return lines


def write(folder):
    lines = fixture_text()
    for name, end in (("lf", "\n"), ("crlf", "\r\n"), ("cr", "\r")):
        with open(f"{folder}/{name}.pdb", "w", newline="") as out:
            out.write(end.join(lines) + end)
    import gemmi
    st = gemmi.read_pdb_string("\n".join(lines) + "\n")
    chains = {}
    for chain in st[0]:
        for residue in chain:
            for atom in residue:
                chains.setdefault(chain.name, []).append(
                    "gemmi %s|%s|%s|%d|%r|%r|%r" % (chain.name, atom.name, residue.name, residue.seqid.num,
                                                     atom.pos.x, atom.pos.y, atom.pos.z))
    for rows in chains.values():
        print("\n".join(rows))
    from Bio.PDB import PDBParser
    bio = PDBParser(QUIET=True).get_structure("f", f"{folder}/lf.pdb")
    for chain in next(iter(bio)):
        for atom in chain.get_atoms():
            x, y, z = atom.coord
            print("bio %s|%r|%r|%r" % (chain.id, float(x), float(y), float(z)))


def big(path, atoms, conects):
    rng = random.Random(7)
    names = RESIDUES["ALA"] + RESIDUES["SER"]
    out = io.StringIO()
    for serial in range(1, atoms + 1):
        residue = (serial - 1) // 10
        name, element = names[(serial - 1) % 10]
        out.write("%-6s%5d %-4s %3s %1s%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s  \n" % (
            "ATOM", serial % 100000, (" " + name) if len(name) < 4 else name, "ALA",
            "ABCD"[(serial - 1) * 4 // atoms], residue % 10000,
            rng.uniform(-999, 999), rng.uniform(-999, 999), rng.uniform(-999, 999), 1.0, 20.0, element))
    for _ in range(conects):
        a = rng.randrange(1, min(atoms, 99999) + 1)
        out.write("CONECT%5d%5d%5d\n" % (a, rng.randrange(1, min(atoms, 99999) + 1),
                                         rng.randrange(1, min(atoms, 99999) + 1)))
    out.write("END\n")
    with open(path, "w") as f:
        f.write(out.getvalue())


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "big":
        big(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
