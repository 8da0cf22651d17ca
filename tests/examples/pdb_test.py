#!/usr/bin/python3
"""The examples host's pdb command: a PDB file and its mmCIF twin written by gemmi
(tests/oracles/pdb_fixture.py) read with the shipped HET dictionary, its
record read back by tests/oracles/molecule_record.py, and the command lines
it refuses.

    pdb_test.py VOXENTA_CONVERT
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CONVERT = None
ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")


def oracle(*args):
    return subprocess.run(["/usr/bin/python3", *args], capture_output=True, text=True, timeout=60, check=True).stdout


class Pdb(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pdb-")
        atexit.register(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
            self.env[name] = os.path.join(self.home, sub)
            os.makedirs(self.env[name], mode=0o700, exist_ok=True)
        self.gemmi = oracle(os.path.join(ORACLES, "pdb_fixture.py"), "write", self.home)

    def run_convert(self, *args):
        return subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=60, env=self.env)

    def test_reads_the_file_and_writes_its_record(self):
        record = os.path.join(self.home, "molecule.bin")
        done = self.run_convert("pdb", os.path.join(self.home, "crlf.pdb"), record)
        self.assertEqual(done.returncode, 0, done.stderr)
        atoms = sum(1 for line in self.gemmi.splitlines() if line.startswith("gemmi "))
        summary = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines())
        self.assertEqual(summary["chains"], "2")
        self.assertEqual(int(summary["atoms"]), atoms)
        self.assertEqual(summary["residues"], "9")
        self.assertGreater(int(summary["residue bonds"]), 20)  # from the shipped dictionary
        self.assertEqual(summary["bonds"], "1")
        self.assertEqual(summary["record"], record)
        text = oracle(os.path.join(ORACLES, "molecule_record.py"), "read", record)
        self.assertEqual(sum(1 for line in text.splitlines() if line.startswith("residue ")), 9)
        self.assertEqual(text.splitlines()[0], "molecule  2 1")

    def test_refuses_an_existing_record_and_an_unreadable_file(self):
        existing = os.path.join(self.home, "mine.bin")
        with open(existing, "wb") as f:
            f.write(b"user data")
        done = self.run_convert("pdb", os.path.join(self.home, "lf.pdb"), existing)
        self.assertEqual(done.returncode, 1)
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), b"user data")
        done = self.run_convert("pdb", os.path.join(self.home, "missing.pdb"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("File size is 0.", done.stdout + done.stderr)
        self.assertEqual(self.run_convert("pdb").returncode, 2)

    def test_reads_an_mmcif_file_of_the_same_structure(self):
        cif = os.path.join(self.home, "cif")
        os.makedirs(cif)
        rows = oracle(os.path.join(ORACLES, "mmcif_fixture.py"), "write", cif).splitlines()
        for name in ("plain.cif", "aligned.cif"):
            record = os.path.join(self.home, name + ".bin")
            done = self.run_convert("pdb", os.path.join(cif, name), record)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            summary = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines())
            self.assertEqual(int(summary["chains"]), len({row.split("|")[0] for row in rows}))
            self.assertEqual(int(summary["atoms"]), len(rows))
            self.assertEqual(summary["residues"], "9")
            self.assertGreater(int(summary["residue bonds"]), 20)
            text = oracle(os.path.join(ORACLES, "molecule_record.py"), "read", record)
            self.assertEqual(sum(1 for line in text.splitlines() if line.startswith("residue ")), 9)
        done = self.run_convert("pdb", os.path.join(cif, "missing.cif"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("missing.cif", done.stdout + done.stderr)


if __name__ == "__main__":
    CONVERT = sys.argv.pop(1)
    unittest.main()
