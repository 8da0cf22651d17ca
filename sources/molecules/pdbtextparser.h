// PDBTextParser: reads the fixed-column PDB text format (".pdb", ".ent",
// ".brk") into a Molecule. Only ATOM, HETATM and CONECT records are read;
// bonds inside residues come from the HET dictionary, each residue being
// connected once, when the reader has left it or the file has ended.
//
// Failures (empty or missing file, a coordinate that cannot be read) are
// shown with NotificationMessage and give null; no exception leaves Parse.
// Threads: as MoleculeParser.
#pragma once

#include <string>

#include "molecules/moleculeparser.h"

class PDBTextParser : public MoleculeParser {
 public:
  PDBTextParser() = default;
  explicit PDBTextParser(const HetDictionary& dictionary) : MoleculeParser(dictionary) {}

  Molecule* Parse(const std::string& path) override;
};
