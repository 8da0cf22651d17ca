// MoleculeParser: the base of the molecule readers. It owns the molecule of
// the last parse and offers what every reader needs: element styles from
// symbols, the bonds inside a residue from the HET dictionary, a progress
// figure and a cancel flag.
//
// Threads: Parse runs on the caller's thread. Cancel and GetParsePercentage
// may be called from any other thread while it runs.
//
// The HET dictionary is two byte arrays: a header of 12-byte entries sorted
// by residue name (3 name bytes, 1 unused byte, u32 LE offset into the body,
// u32 LE atom count) and a body of atom records (4-byte atom name, u8 partner
// count n, n 4-byte partner names). The shipped one is read once per process
// from the resources "het_dictionary_header" and "het_dictionary"; it is
// generated from data/molecules/het_dictionary.txt (docs/het_dictionary.md).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "molecules/molecule.h"

// A read-only view of one dictionary. Every offset and count is checked
// against the arrays' sizes: an entry whose records would run past the body
// is never returned.
class HetDictionary {
 public:
  static constexpr size_t kEntrySize = 12;
  static constexpr size_t kNameSize = 4;

  struct Entry {
    std::array<char, 3> name{};
    uint32_t offset = 0;
    uint32_t atomCount = 0;
  };

  HetDictionary() = default;
  HetDictionary(std::string header, std::string body);

  // The dictionary of the resources, loaded on the first call of the process
  // (later and concurrent callers wait for and share it). Missing resources
  // give an empty dictionary.
  static const HetDictionary& Shared();

  size_t EntryCount() const { return m_header.size() / kEntrySize; }
  Entry EntryAt(size_t index) const;
  // True when the entry's atom records lie wholly inside the body.
  bool Intact(const Entry& entry) const;
  const std::string& Body() const { return m_body; }

 private:
  std::string m_header;
  std::string m_body;
};

class MoleculeParser {
 public:
  using HetEntry = HetDictionary::Entry;

  static constexpr int kStyleSlots = 27 * 27;

  // Uses the shared dictionary of the resources.
  MoleculeParser();
  // Uses the given dictionary, which must outlive the parser.
  explicit MoleculeParser(const HetDictionary& dictionary);
  virtual ~MoleculeParser();
  MoleculeParser(const MoleculeParser&) = delete;
  MoleculeParser& operator=(const MoleculeParser&) = delete;

  // Reads the file at path (UTF-8). The molecule stays owned by the parser
  // until the next parse or its destruction; null on failure or cancel.
  virtual Molecule* Parse(const std::string& path) = 0;

  // From any thread: the running parse (and every later one) stops at its
  // next test and returns null.
  void Cancel();
  bool Cancelled() const { return m_cancel.load(std::memory_order_relaxed); }
  // 0 to 100; from any thread.
  int GetParsePercentage() const { return m_parsePercentage.load(std::memory_order_relaxed); }

  // Copies the style of the symbol ("C ", "ZN") into atom.element; the
  // default style (symbol two spaces) for a symbol without one.
  void ApplyElementStyle(Atom& atom, std::array<char, 2> symbol) const;
  // Slot of a symbol in the style table.
  static int StyleSlot(std::array<char, 2> symbol);
  // The 16 styles, then the default one.
  static const std::array<ElementStyle, 17>& StyleTable();

  // The dictionary entry of a residue name (3 characters), or none.
  std::optional<HetEntry> FindHetEntry(const char* residueName);
  // Appends to residue.bonds the bonds the dictionary lists between its atoms.
  void ConnectResidue(Residue& residue);

  Molecule* GetMolecule() const { return m_molecule.get(); }

 protected:
  std::unique_ptr<Molecule> m_molecule;
  std::unordered_map<uint32_t, HetEntry> m_hetCache;
  std::array<const ElementStyle*, kStyleSlots> m_elementStyles{};
  std::atomic<int32_t> m_parsePercentage{0};
  std::atomic<bool> m_cancel{false};
  // Held by the PDB reader while it appends a residue.
  std::mutex m_mutex;

 private:
  void InitElementStyles();

  const HetDictionary& m_dictionary;
};
