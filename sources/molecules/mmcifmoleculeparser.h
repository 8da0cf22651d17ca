// MMCIFMoleculeParser: reads the atoms ("atom_site") and the connections
// between them ("struct_conn") of an mmCIF file into a Molecule, through the
// CIF reader. Bonds inside residues come from the HET dictionary as for PDB
// files, each residue being connected once, when it is complete; the
// struct_conn rows are kept as pending bonds and resolved once the whole
// file has been read, so the order of the two tables does not matter.
//
// Failures (syntax errors, a missing column, unreadable files) are shown
// with NotificationMessage and give null; no exception leaves Parse.
// Threads: as MoleculeParser; no lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "molecules/cifreader.h"
#include "molecules/moleculeparser.h"

class MMCIFMoleculeParser : public MoleculeParser, public CIFReader {
 public:
  MMCIFMoleculeParser();
  explicit MMCIFMoleculeParser(const HetDictionary& dictionary);

  Molecule* Parse(const std::string& path) override;

  // Coordinates: digits with an optional point, minus sign and exponent;
  // NaN without any mantissa digit or with a leading plus sign.
  static double ReadNumber(const char* begin, const char* end);
  // Serials and sequence numbers: optional minus, then the digits up to the
  // first other character; 0 without digits. Saturates at the 64-bit range.
  static int64_t ReadInteger(const char* begin, const char* end);
  // An element symbol from the value's own characters: at most two,
  // upper-cased, padded with a space.
  static std::array<char, 2> ReadSymbol(const char* begin, const char* end);

 protected:
  void OnResetParse() override;
  void OnFinishedParse() override;

 private:
  void Register();
  void ReadAtomSite();
  void ReadStructConn();
  void UpdatePercentage();
  void ConnectOpenResidue();
  void ResolvePendingBonds();

  int64_t m_fileSize = -1;
  // One per struct_conn row; the atoms hold only name, sequence and chain.
  std::vector<Bond> m_pendingBonds;
  // The chain atoms are appended to (-1: none) and whether its last residue
  // still waits to be connected.
  int64_t m_currentChain = -1;
  bool m_residueOpen = false;
  // Chain id (two characters) to its index in the molecule's chains.
  std::unordered_map<uint16_t, size_t> m_chainIndex;
};
