#!/usr/bin/python3
"""mmCIF files of the PDB fixture (tests/oracles/pdb_fixture.py) written by
gemmi, and gemmi's reading of them.

usage: mmcif_fixture.py write DIR
           writes DIR/fixture.pdb and, from gemmi's mmCIF document of it
           (with an auth_comp_id column added to the atom table),
           DIR/plain.cif (gemmi's plain style), DIR/aligned.cif (tables
           in fixed columns, with the audit_conform category of a styled
           file); prints gemmi's reading of plain.cif, one atom a line in
           file order
               CHAIN|NAME|RESIDUE|NUMBER|X|Y|Z
           with CHAIN the label_asym_id
       mmcif_fixture.py big PATH ATOMS CONNS
           a styled file of ATOMS atoms (cif_files.py's fixed-column atom
           table) followed by a struct_conn table of CONNS rows (for timing)
"""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pdb_fixture  # noqa: E402


def with_auth_comp(block):
    table = block.find_mmcif_category("_atom_site.")
    tags = [tag[len("_atom_site."):] for tag in table.tags]
    rows = [[row[i] for i in range(len(tags))] for row in table]
    comp = tags.index("label_comp_id")
    block.find_mmcif_category("_atom_site.").erase()
    loop = block.init_loop("_atom_site.", tags + ["auth_comp_id"])
    for row in rows:
        loop.add_row(row + [row[comp]])


def write(folder):
    import gemmi
    lines = pdb_fixture.fixture_text()
    text = "\n".join(lines) + "\n"
    Path(folder, "fixture.pdb").write_text(text)
    st = gemmi.read_pdb_string(text)
    st.setup_entities()
    # one- and two-letter label_asym_ids, as in the archive's files
    names = {}
    for chain in st[0]:
        for residue in chain:
            residue.subchain = names.setdefault(residue.subchain, "ABCDEFGHIJ"[len(names)])
    doc = st.make_mmcif_document()
    block = doc.sole_block()
    with_auth_comp(block)
    doc.write_file(str(Path(folder, "plain.cif")), gemmi.cif.Style.Simple)
    aligned = doc.as_string(gemmi.cif.Style.Aligned).split("\n", 1)
    audit = "_audit_conform.dict_name mmcif_pdbx.dic\n_audit_conform.dict_version 5.279\n#\n"
    Path(folder, "aligned.cif").write_text(aligned[0] + "\n" + audit + aligned[1])
    read = gemmi.read_structure(str(Path(folder, "plain.cif")))
    for chain in read[0]:
        for residue in chain:
            for atom in residue:
                print("%s|%s|%s|%d|%r|%r|%r" % (residue.subchain, atom.name, residue.name, residue.seqid.num,
                                                 atom.pos.x, atom.pos.y, atom.pos.z))


def big(path, atoms, conns):
    import cif_files
    args = argparse.Namespace(crlf=False, no_audit=False, dict="mmcif_pdbx.dic", version="5.279", syntax=None,
                              shift=-1, split_first=False, last=True)
    cif_files.styled(path, atoms, args)
    residues = max(1, atoms // len(cif_files.RESIDUE_ATOMS))
    out = ["", "#", "loop_", "_struct_conn.id", "_struct_conn.conn_type_id"]
    out += [f"_struct_conn.ptnr{n}_{c}" for n in (1, 2) for c in ("label_atom_id", "auth_seq_id", "label_asym_id")]
    for i in range(conns):
        # the residue's NZ against the next residue's N (chain by residue, as cif_files.py)
        first = i * residues // max(1, conns) + 1
        second = min(first + 1, residues)
        out.append(f"conn{i + 1} covale NZ {first} {'AB'[(first // 100) % 2]} N {second} {'AB'[(second // 100) % 2]}")
    with open(path, "a") as f:
        f.write("\n".join(out) + "\n#\n")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "big":
        big(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
