#!/usr/bin/python3
"""CIF files written and read by gemmi's cif module, and mmCIF atom tables in
the styled fixed-column layout written from the layout alone.

usage: cif_files.py write FOLDER
           FOLDER/<style>.cif for each of gemmi's write styles: the same
           document (two data blocks; loops and name-value pairs; quoted,
           multi-line, null and bracketed values)
       cif_files.py dump PATH
           JSON of gemmi's cif.read of the file: a list of blocks, each
           {"name", "categories": [{"name", "columns", "rows"}]}; category
           and column names in lower case, values without their quotes
       cif_files.py dump-each PATH...
           a JSON list of the above, one entry per file
       cif_files.py styled PATH ATOMS [options]
           a structure with ATOMS atoms in one fixed-column atom table,
           between name-value categories and a bond table
           --version V    _audit_conform.dict_version (5.279)
           --dict NAME    _audit_conform.dict_name (mmcif_pdbx.dic)
           --no-audit     no audit_conform category
           --syntax FLAG  an audit_syntax category with this case_sensitive_flag
           --split-first  the first atom row broken over two lines
           --shift ROW    one more blank before the third value of atom row ROW (0-based)
           --last         the atom table ends the file: no "#" line, no final line end
           --crlf         CR LF line ends
       cif_files.py styled-cases FOLDER ATOMS OPTIONS...
           FOLDER/case<N>.cif for the Nth argument, a string of the options
           above; prints a JSON list of gemmi's reading of each (as dump)
"""
import argparse
import json
import random
import sys
from pathlib import Path

from gemmi import cif


def document():
    doc = cif.Document()
    first = doc.add_new_block("first")
    first.set_pair("_cell.length_a", "10.500")
    first.set_pair("_cell.title", cif.quote("it's a cell"))
    first.set_pair("_cell.note", cif.quote("line one\nline two"))
    first.set_pair("_cell.unknown", "?")
    atoms = first.init_loop("_atom_site.", ["id", "label_atom_id", "Cartn_x", "note", "alt"])
    atoms.add_row(["1", cif.quote("C1 A"), "1.5", cif.quote("multi\nline\ntext"), "."])
    atoms.add_row(["2", cif.quote("O5'"), "-2.25", cif.quote("say \"hi\""), "?"])
    atoms.add_row(["3", "N", "3e2", cif.quote("[bracketed]"), "A"])
    exptl = first.init_loop("_exptl.", ["method", "entry_id"])
    exptl.add_row([cif.quote("X-RAY DIFFRACTION"), "1ABC"])
    bonds = first.init_loop("_struct_conn.", ["id", "ptnr1_label_atom_id", "ptnr2_label_atom_id"])
    bonds.add_row(["covale1", "C1", "N"])
    bonds.add_row(["covale2", cif.quote("O5'"), "C1"])
    second = doc.add_new_block("second")
    second.set_pair("_entry.id", "2XYZ")
    atoms = second.init_loop("_atom_site.", ["id", "type_symbol", "Cartn_x"])
    for i in range(1, 6):
        atoms.add_row([str(i), "C" if i % 2 else "FE", f"{i * 1.25:.3f}"])
    second.set_pair("_cell.length_a", "7.0")
    return doc


def unquote(raw):
    if raw in ("?", "."):
        return raw
    return cif.as_string(raw)


def read_back(path):
    blocks = []
    for block in cif.read(path):
        categories = []
        for name in block.get_mmcif_category_names():
            table = block.find_mmcif_category(name)
            columns = [tag[len(name):].lower() for tag in table.tags]
            rows = [[unquote(row[i]) for i in range(len(columns))] for row in table]
            categories.append({"name": name[1:-1].lower(), "columns": columns, "rows": rows})
        blocks.append({"name": block.name, "categories": categories})
    return blocks


def write(folder):
    doc = document()
    styles = {"simple": cif.Style.Simple, "pdbx": cif.Style.Pdbx, "indent35": cif.Style.Indent35,
              "aligned": cif.Style.Aligned}
    for name, style in styles.items():
        doc.write_file(str(Path(folder) / f"{name}.cif"), style)


ATOM_COLUMNS = ["group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
                "label_asym_id", "label_entity_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y",
                "Cartn_z", "occupancy", "B_iso_or_equiv", "pdbx_formal_charge", "auth_seq_id", "auth_comp_id",
                "auth_asym_id", "auth_atom_id", "pdbx_PDB_model_num"]
RESIDUE_ATOMS = [("N", "N"), ("C", "CA"), ("C", "C"), ("O", "O"), ("C", "CB"), ("O", '"O5\'"'),
                 ("C", '"C1\'"'), ("N", "NZ")]


def atom_rows(count, rng):
    rows = []
    for i in range(count):
        residue = i // len(RESIDUE_ATOMS) + 1
        symbol, name = RESIDUE_ATOMS[i % len(RESIDUE_ATOMS)]
        hetero = residue % 50 == 0
        chain = "AB"[(residue // 100) % 2]
        comp = "HOH" if hetero else ["ALA", "GLY", "LYS", "SER"][residue % 4]
        rows.append(["HETATM" if hetero else "ATOM", str(i + 1), symbol, name, "." if i % 7 else "A", comp,
                     chain, "1", str(residue), "?", f"{rng.uniform(-999, 999):.3f}", f"{rng.uniform(-99, 99):.3f}",
                     f"{rng.uniform(-9, 9):.3f}", "1.00", f"{rng.uniform(1, 99):.2f}", "?", str(residue), comp,
                     chain, name, str(1 + i // 100000)])
    return rows


def styled(path, atoms, args):
    rng = random.Random(atoms)
    eol = "\r\n" if args.crlf else "\n"
    out = ["data_1ABC", "#", "_entry.id   1ABC", "#"]
    if not args.no_audit:
        out += [f"_audit_conform.dict_name       {args.dict}",
                f"_audit_conform.dict_version    {args.version}",
                "_audit_conform.dict_location   http://mmcif.example/dictionaries/ascii/mmcif_pdbx.dic", "#"]
    if args.syntax:
        out += [f"_audit_syntax.case_sensitive_flag   {args.syntax}",
                "_audit_syntax.fixed_width          \"atom_site atom_site_anisotrop\"", "#"]
    out += ["loop_", "_struct_asym.id", "_struct_asym.entity_id", "A 1", "B 1", "#", "loop_"]
    out += [f"_atom_site.{c}" for c in ATOM_COLUMNS]
    rows = atom_rows(atoms, rng)
    widths = [max(len(r[c]) for r in rows) for c in range(len(ATOM_COLUMNS))]
    lines = []
    for number, row in enumerate(rows):
        cells = [v.ljust(w) for v, w in zip(row, widths)]
        if number == args.shift:
            cells[2] = " " + cells[2]
        line = " ".join(cells) + " "
        if number == 0 and args.split_first:
            line = " ".join(cells[:5]) + eol + " ".join(cells[5:])
        lines.append(line)
    out += lines
    if args.last:
        text = eol.join(out)
    else:
        out += ["#", "loop_", "_struct_conn.id", "_struct_conn.conn_type_id", "_struct_conn.ptnr1_label_atom_id",
                "_struct_conn.ptnr2_label_atom_id", "covale1 covale C1 N", "covale2 covale \"O5'\" CA", "#"]
        text = eol.join(out) + eol
    Path(path).write_bytes(text.encode())


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    command = sys.argv[1]
    if command == "write":
        write(sys.argv[2])
    elif command == "dump":
        print(json.dumps(read_back(sys.argv[2])))
    elif command == "dump-each":
        print(json.dumps([read_back(path) for path in sys.argv[2:]]))
    elif command in ("styled", "styled-cases"):
        parser = argparse.ArgumentParser()
        parser.add_argument("path")
        parser.add_argument("atoms", type=int)
        parser.add_argument("--version", default="5.279")
        parser.add_argument("--dict", default="mmcif_pdbx.dic")
        parser.add_argument("--no-audit", action="store_true")
        parser.add_argument("--syntax")
        parser.add_argument("--split-first", action="store_true")
        parser.add_argument("--shift", type=int, default=-1)
        parser.add_argument("--last", action="store_true")
        parser.add_argument("--crlf", action="store_true")
        if command == "styled":
            args = parser.parse_args(sys.argv[2:])
            styled(args.path, args.atoms, args)
            return
        folder, atoms, cases = sys.argv[2], sys.argv[3], sys.argv[4:]
        dumps = []
        for number, options in enumerate(cases):
            path = str(Path(folder) / f"case{number}.cif")
            args = parser.parse_args([path, atoms] + options.split())
            styled(args.path, args.atoms, args)
            dumps.append(read_back(path))
        print(json.dumps(dumps))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
