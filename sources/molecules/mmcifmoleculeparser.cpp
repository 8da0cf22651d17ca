/*
 * Fills a Molecule from an mmCIF file's atom and connection tables. Parse makes an empty molecule
 * and runs the CIF reader, which calls the method registered for each table; that method binds
 * column callbacks to one local row record and takes rows until none are left or a cancel comes.
 * Atom rows are filed by chain and residue as they arrive, with m_currentChain and m_residueOpen
 * marking the residue still growing. Connection rows only name atoms, so they wait in
 * m_pendingBonds until OnFinishedParse looks those atoms up.
 */
#include "molecules/mmcifmoleculeparser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "qxframework/qxassert.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Copies at most N characters and leaves the rest of the array as it was, so the caller must have
// put the padding there beforehand.
template <size_t N>
void CopyText(std::array<char, N>& to, const char* begin, const char* end) {
  std::memcpy(to.data(), begin, std::min(N, size_t(end - begin)));
}

// The first character goes in the low byte: 'A' and a space give 0x2041. Without the uint8_t casts
// a negative char would sign-extend over the other byte.
uint16_t ChainKey(const std::array<char, 2>& id) {
  return uint16_t(uint8_t(id[0]) | uint8_t(id[1]) << 8);
}

using Handler = CIFReader::ColumnHandler;

}  // namespace

MMCIFMoleculeParser::MMCIFMoleculeParser() {
  Register();
}

MMCIFMoleculeParser::MMCIFMoleculeParser(const HetDictionary& dictionary) : MoleculeParser(dictionary) {
  Register();
}

void MMCIFMoleculeParser::Register() {
  RegisterAuditCategories();
  RegisterCategory("atom_site", [this] { ReadAtomSite(); });
  RegisterCategory("struct_conn", [this] { ReadStructConn(); });
}

// Gathers the digits into one integer and a power of ten, then scales once at the end: "-12.345"
// gives mantissa 12345 and power -3, so 12345 / 1000, then the sign.
double MMCIFMoleculeParser::ReadNumber(const char* begin, const char* end) {
  uint64_t mantissa = 0;
  int64_t power = 0;
  bool digits = false;
  bool negative = false;
  bool point = false;
  const char* p = begin;
  for (; p < end; ++p) {
    const char c = *p;
    if (IsDigit(c)) {
      digits = true;
      // Past 19 digits only the place of the digit counts.
      if (mantissa < 1000000000000000000ull) {
        // A mantissa below 10^18 stays below 10^19 with one more digit, which still fits 64 bits.
        mantissa = mantissa * 10 + uint64_t(c - '0');
        if (point) --power;
      } else if (!point) {
        ++power;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == '-') {
      negative = true;
    } else if (c == '+') {
      return std::numeric_limits<double>::quiet_NaN();
    } else {
      break;
    }
  }
  if (!digits) return std::numeric_limits<double>::quiet_NaN();
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p < end && (*p == '-' || *p == '+')) negativeExponent = *p++ == '-';
    int64_t exponent = 0;
    // The cap keeps a long run of exponent digits from overflowing; 100000 is already far outside
    // the range of a double.
    for (; p < end && IsDigit(*p); ++p) exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), 100000);
    power += negativeExponent ? -exponent : exponent;
  }
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  double value = double(mantissa);
  // Zero skips the scaling: for "0e999" the power of ten would be infinite, and zero times
  // infinity is NaN.
  if (mantissa == 0) {
  } else if (power >= 0 && power <= 9) {
    value *= kPowers[power];
  } else if (power < 0 && power >= -9) {
    // Division by an exact power of ten rounds once.
    value /= kPowers[-power];
  } else {
    value *= std::pow(10.0, double(power));
  }
  return negative ? -value : value;
}

int64_t MMCIFMoleculeParser::ReadInteger(const char* begin, const char* end) {
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; p < end && IsDigit(*p); ++p) {
    const int digit = *p - '0';
    // Tested before multiplying, so nothing overflows. With 922337203685477580 read so far, a 7
    // gives exactly kMax and an 8 saturates; further digits then stay at kMax. Negating it is also
    // in range.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

std::array<char, 2> MMCIFMoleculeParser::ReadSymbol(const char* begin, const char* end) {
  std::array<char, 2> symbol{' ', ' '};
  for (size_t i = 0; i < 2 && begin + i < end; ++i) {
    const char c = begin[i];
    symbol[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  }
  return symbol;
}

// The returned pointer is still held by the parser, and the next Parse replaces the molecule. A
// failed stat throws inside the try, so it is reported the same way as a syntax error.
Molecule* MMCIFMoleculeParser::Parse(const std::string& path) {
  m_molecule = std::make_unique<Molecule>();
  m_pendingBonds.clear();
  try {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
      throw std::runtime_error(std::string("cannot open file: ") + std::strerror(errno));
    m_fileSize = int64_t(info.st_size);
    ParseFile(path);
  } catch (const std::exception& error) {
    NotificationMessage("Error parsing \"%s\".\n%s.", path.c_str(), error.what());
    return nullptr;
  }
  return Cancelled() ? nullptr : m_molecule.get();
}

void MMCIFMoleculeParser::OnResetParse() {
  // Keeps the molecule Parse has just made; one is created here only if there is none.
  if (!m_molecule) m_molecule = std::make_unique<Molecule>();
  m_pendingBonds.clear();
  m_currentChain = -1;
  m_residueOpen = false;
  m_chainIndex.clear();
  CIFReader::OnResetParse();
}

void MMCIFMoleculeParser::OnFinishedParse() {
  // Resolved also after a cancel: the rows read so far keep their bonds.
  ResolvePendingBonds();
  // No later row closes the last residue, so it is connected here.
  if (!Cancelled()) ConnectOpenResidue();
  CIFReader::OnFinishedParse();
}

void MMCIFMoleculeParser::UpdatePercentage() {
  const uint64_t offset = GetParseOffset();
  const uint64_t size = uint64_t(m_fileSize);
  // Rounds to the nearest percent: offset 50 of 300 gives (5000 + 150) / 300 = 17. The test also
  // keeps a zero size from being divided by.
  if (m_fileSize > 0 && offset < size) {
    m_parsePercentage.store(int32_t((offset * 100 + size / 2) / size), std::memory_order_relaxed);
  }
}

// Works on the last residue of the current chain, so it must run before m_currentChain changes or
// another residue is appended. Clearing the flag makes a second call do nothing.
void MMCIFMoleculeParser::ConnectOpenResidue() {
  if (m_residueOpen && m_currentChain >= 0) {
    ConnectResidue(m_molecule->chains[size_t(m_currentChain)].residues.back());
  }
  m_residueOpen = false;
}

void MMCIFMoleculeParser::ReadAtomSite() {
  Atom atom;
  std::array<char, 2> symbol{' ', ' '};
  std::vector<Handler> handlers;
  handlers.reserve(10);
  // The callbacks write straight into the locals atom and symbol, so each ParseRow refills the
  // same record and the handlers must not be used after this method returns.
  auto text = [&](const char* column, auto& field) {
    handlers.emplace_back(
        FindColumn(column, true),
        Handler::RangeCallback([&field](const char* b, const char* e) { CopyText(field, b, e); }));
  };
  auto integer = [&](const char* column, int64_t& field) {
    handlers.emplace_back(
        FindColumn(column, true),
        Handler::RangeCallback([&field](const char* b, const char* e) { field = ReadInteger(b, e); }));
  };
  auto number = [&](const char* column, float& field) {
    handlers.emplace_back(
        FindColumn(column, true),
        Handler::RangeCallback([&field](const char* b, const char* e) { field = float(ReadNumber(b, e)); }));
  };
  integer("id", atom.serial);
  handlers.emplace_back(
      FindColumn("type_symbol", true),
      Handler::RangeCallback([&symbol](const char* b, const char* e) { symbol = ReadSymbol(b, e); }));
  text("label_atom_id", atom.name);
  text("auth_comp_id", atom.residueName);
  integer("auth_seq_id", atom.residueSequence);
  text("label_asym_id", atom.chainId);
  number("Cartn_x", atom.position.x);
  number("Cartn_y", atom.position.y);
  number("Cartn_z", atom.position.z);

  std::vector<Chain>& chains = m_molecule->chains;
  while (!Cancelled() && ParseRow(handlers)) {
    ApplyElementStyle(atom, symbol);
    if (m_currentChain < 0 || chains[size_t(m_currentChain)].id != atom.chainId) {
      ConnectOpenResidue();
      // chains.size() is the index the new chain is about to take. If the id was seen before, as
      // in the row order A, B, A, emplace changes nothing and yields the old index.
      const auto [it, added] = m_chainIndex.emplace(ChainKey(atom.chainId), chains.size());
      if (added) {
        Chain chain;
        chain.id = atom.chainId;
        chains.push_back(std::move(chain));
      }
      m_currentChain = int64_t(it->second);
    }
    // Taken only after the push_back above, which may move the chains in memory.
    Chain& chain = chains[size_t(m_currentChain)];
    // Only the chain's last residue is compared: sequence numbers 5, 5, 6, 5 make three residues.
    if (chain.residues.empty() || chain.residues.back().sequence != atom.residueSequence) {
      ConnectOpenResidue();
      Residue residue;
      residue.sequence = atom.residueSequence;
      std::memcpy(residue.name.data(), atom.residueName.data(), 3);
      chain.residues.push_back(std::move(residue));
    } else if (!m_residueOpen) {
      // Back in a residue that was connected when the reader left it: it is
      // connected again, from scratch, once complete.
      chain.residues.back().bonds.clear();
    }
    m_residueOpen = true;
    chain.residues.back().atoms.push_back(atom);
    chain.atoms.push_back(atom);
    // CopyText does not pad, so the spaces must be restored for each row; otherwise "N" read after
    // "CG2" would become "NG2".
    atom.name = {' ', ' ', ' ', ' '};
    atom.residueName = {' ', ' ', ' ', ' '};
    atom.chainId = {' ', ' '};
    atom.serial = 0;
    atom.residueSequence = 0;
    atom.position = glm::vec3(0.0f);
    symbol = {' ', ' '};
    UpdatePercentage();
  }
}

void MMCIFMoleculeParser::ReadStructConn() {
  Bond bond;
  std::vector<Handler> handlers;
  handlers.reserve(10);
  // The same three columns as in ReadAtomSite must be used here, since the atoms are later matched
  // on exactly these values.
  for (Atom* atom : {&bond.first, &bond.second}) {
    const std::string prefix = atom == &bond.first ? "ptnr1_" : "ptnr2_";
    handlers.emplace_back(
        FindColumn(prefix + "label_atom_id", true),
        Handler::RangeCallback([atom](const char* b, const char* e) { CopyText(atom->name, b, e); }));
    handlers.emplace_back(FindColumn(prefix + "auth_seq_id", true),
                          Handler::RangeCallback([atom](const char* b, const char* e) {
                            atom->residueSequence = ReadInteger(b, e);
                          }));
    handlers.emplace_back(
        FindColumn(prefix + "label_asym_id", true),
        Handler::RangeCallback([atom](const char* b, const char* e) { CopyText(atom->chainId, b, e); }));
  }
  while (!Cancelled() && ParseRow(handlers)) {
    m_pendingBonds.push_back(bond);
    // Assigned in place, so the addresses held by the handlers stay valid.
    bond = Bond();
    UpdatePercentage();
  }
}

void MMCIFMoleculeParser::ResolvePendingBonds() {
  if (m_pendingBonds.empty()) return;
  // The atoms the rows name, each found once: the first of its chain with
  // that sequence number and name (the chain ids are unique).
  struct Key {
    uint64_t sequence;
    uint64_t rest;  // chain id and name
    bool operator==(const Key& other) const { return sequence == other.sequence && rest == other.rest; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      uint64_t h = key.sequence * 0x9E3779B97F4A7C15ull ^ key.rest;
      h ^= h >> 31;
      h *= 0xBF58476D1CE4E5B9ull;
      return size_t(h ^ (h >> 29));
    }
  };
  auto keyOf = [](const Atom& atom) {
    uint32_t name = 0;
    std::memcpy(&name, atom.name.data(), 4);
    // The chain id sits above the 32 bits of the name, so the two cannot overlap. Names compare as
    // raw bytes, padding included.
    return Key{uint64_t(atom.residueSequence), uint64_t(ChainKey(atom.chainId)) << 32 | name};
  };
  std::unordered_map<Key, const Atom*, KeyHash> wanted;
  for (const Bond& pending : m_pendingBonds) {
    wanted.emplace(keyOf(pending.first), nullptr);
    wanted.emplace(keyOf(pending.second), nullptr);
  }
  // Counts distinct atoms: three bonds that share one atom need four. The search below can stop
  // when it reaches zero.
  size_t missing = wanted.size();
  for (const Chain& chain : m_molecule->chains) {
    for (const Atom& atom : chain.atoms) {
      if (missing == 0) break;
      const auto it = wanted.find(keyOf(atom));
      if (it != wanted.end() && !it->second) {
        // The pointers stay valid because no atom is added before the bonds are built.
        it->second = &atom;
        --missing;
      }
    }
  }
  auto find = [&](const Atom& atom) -> const Atom* {
    const Atom* found = wanted.at(keyOf(atom));
    return found && found->serial != 0 ? found : nullptr;
  };
  for (const Bond& pending : m_pendingBonds) {
    const Atom* first = find(pending.first);
    const Atom* second = find(pending.second);
    // A bond with an end that was not found, or whose atom has serial 0, is dropped.
    if (first && second) m_molecule->bonds.emplace_back(*first, *second);
  }
  m_pendingBonds.clear();
}
