#!/usr/bin/python3
"""Molecules from a Python script: a PDB file written by gemmi
(tests/oracles/pdb_fixture.py) read with PDBTextParser, its mmCIF twin
(tests/oracles/mmcif_fixture.py) read with MMCIFMoleculeParser, residue bonds from
the data archive's HET dictionary, and a file that cannot be read.

Run by CTest with the build's python folder on PYTHONPATH and the data
archive in VX_DATA_ARCHIVE.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HOME, vx  # noqa: E402

ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracles")


class MoleculesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(dir=HOME)
        os.symlink(os.environ["VX_DATA_ARCHIVE"], os.path.join(folder, "data.qx"))
        os.chdir(folder)
        cls.app = vx.vxApplication()
        cls.app.SetupFileSystem()
        cls.fixtures = tempfile.mkdtemp(dir=HOME)
        cls.gemmi = subprocess.run(["/usr/bin/python3", os.path.join(ORACLES, "pdb_fixture.py"), "write",
                                    cls.fixtures], capture_output=True, text=True, check=True).stdout

    def test_parse_reads_atoms_residues_and_bonds(self):
        parser = vx.PDBTextParser()
        molecule = parser.Parse(os.path.join(self.fixtures, "cr.pdb"))
        self.assertIsNotNone(molecule)
        self.assertEqual(parser.GetParsePercentage(), 100)
        self.assertEqual([chain.GetId() for chain in molecule.chains], ["A ", "B "])
        expected = [line.split(" ", 1)[1].split("|") for line in self.gemmi.splitlines() if line.startswith("gemmi A|")]
        atoms = molecule.chains[0].atoms
        self.assertEqual(len(atoms), len(expected))
        for atom, row in zip(atoms, expected):
            self.assertEqual(atom.GetName().strip(), row[1])
            self.assertEqual(atom.GetResidueName().strip(), row[2])
            self.assertEqual(atom.residueSequence, int(row[3]))
            for ours, theirs in zip(atom.GetPosition(), row[4:7]):
                self.assertAlmostEqual(ours, float(theirs), delta=1e-3)
        zinc = atoms[15]
        self.assertEqual(zinc.element.GetSymbol(), "ZN")
        self.assertEqual((zinc.element.red, zinc.element.green, zinc.element.blue), (125, 128, 176))
        serine = molecule.chains[0].residues[1]
        self.assertEqual(serine.GetName(), "SER")
        self.assertEqual([(b.first.GetName(), b.second.GetName()) for b in serine.bonds],
                         [(" N  ", " CA "), (" CA ", " C  "), (" CA ", " CB "), (" C  ", " O  "), (" CB ", " OG ")])
        self.assertEqual([(b.first.serial, b.second.serial) for b in molecule.bonds], [(35, 11)])

    def test_unreadable_or_cancelled_gives_none(self):
        parser = vx.PDBTextParser()
        self.assertIsNone(parser.Parse(os.path.join(self.fixtures, "missing.pdb")))
        parser.Cancel()
        self.assertIsNone(parser.Parse(os.path.join(self.fixtures, "lf.pdb")))

    def test_mmcif_file_reads_as_its_pdb_twin(self):
        folder = tempfile.mkdtemp(dir=HOME)
        rows = subprocess.run(["/usr/bin/python3", os.path.join(ORACLES, "mmcif_fixture.py"), "write", folder],
                              capture_output=True, text=True, check=True).stdout.splitlines()
        pdb = vx.PDBTextParser()
        twin = pdb.Parse(os.path.join(folder, "fixture.pdb"))
        positions = {(a.residueSequence, a.GetName().strip()): tuple(a.GetPosition())
                     for chain in twin.chains for a in chain.atoms}
        parser = vx.MMCIFMoleculeParser()
        molecule = parser.Parse(os.path.join(folder, "aligned.cif"))
        self.assertIsNotNone(molecule)
        self.assertGreater(parser.GetParsePercentage(), 90)  # counted after each atom row
        atoms = [a for chain in molecule.chains for a in chain.atoms]
        self.assertEqual(len(atoms), len(rows))
        for atom in atoms:
            self.assertEqual(tuple(atom.GetPosition()), positions[(atom.residueSequence, atom.GetName().strip())])
        serine = molecule.chains[0].residues[1]
        self.assertEqual(serine.GetName(), "SER")
        self.assertEqual(len(serine.bonds), 5)
        self.assertIsNone(parser.Parse(os.path.join(folder, "missing.cif")))

    def test_downloader_caches_a_local_file_under_the_upper_case_id(self):
        folder = tempfile.mkdtemp(dir=HOME)
        path = os.path.join(folder, "4abc.pdb")
        with open(os.path.join(self.fixtures, "cr.pdb"), "rb") as source, open(path, "wb") as copy:
            copy.write(source.read())
        downloader = vx.MolecularDownloader()
        self.assertEqual(downloader.GetParsingPercentage(), 0)
        self.assertTrue(downloader.LoadPDB(path))
        self.assertEqual(downloader.GetState(), vx.MolecularDownloader.Loaded)
        self.assertEqual(vx.NormalisedMoleculeId("4abc"), "4ABC")
        cached = vx.Molecule()
        self.assertTrue(vx.ReadCachedMolecule("4abc", cached))
        parser = vx.PDBTextParser()
        direct = parser.Parse(path)
        self.assertEqual([len(chain.atoms) for chain in cached.chains], [len(chain.atoms) for chain in direct.chains])
        # An ID that is not 4 to 12 letters and digits is refused before any request.
        self.assertFalse(downloader.DownloadPDB("../x"))
        self.assertEqual(downloader.GetState(), vx.MolecularDownloader.Failed)


if __name__ == "__main__":
    unittest.main()
