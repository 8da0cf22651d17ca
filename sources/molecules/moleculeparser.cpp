/*
 * Gives the molecule readers their shared groundwork: colours and radii for atoms, and the bonds
 * inside a residue, looked up by its name. The constructor fills a slot table with pointers to the
 * fixed styles, and a style lookup then checks the slot's symbol against the one asked for. For
 * bonds, the residue name is searched for in the sorted dictionary header, the hit's records are
 * checked against the body, and only then are they walked and matched with the residue's atoms. A
 * residue needs its atoms before it is connected.
 */
#include "molecules/moleculeparser.h"

#include <cstring>
#include <utility>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// The bytes go through uint8_t first: a plain char may be signed, and a byte from 0x80 up would
// otherwise spread its sign over the higher bits.
uint32_t ReadU32(const char* bytes) {
  return uint32_t(uint8_t(bytes[0])) | uint32_t(uint8_t(bytes[1])) << 8 | uint32_t(uint8_t(bytes[2])) << 16 |
         uint32_t(uint8_t(bytes[3])) << 24;
}

// The first character lands in the lowest byte, so "ALA" becomes 0x414C41. Three whole bytes fit
// without loss, so different names never share a key.
uint32_t PackName(const char* name) {
  return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 | uint32_t(uint8_t(name[2])) << 16;
}

std::string ReadResource(const char* name) {
  QX::FileHandle file = QX::FileSystem::OpenFile(name, QX::IFile::FILE_READ, QX::Location::Resources);
  if (!file.Valid()) {
    LogMessage(LOG_WARNING, "The resource \"%s\" is missing: residues get no bonds", name);
    return {};
  }
  return file.ReadAll();
}

// A residue atom matches a dictionary name when it is that name behind the
// blank PDB files put before one-letter elements, or the same four characters.
bool Matches(const std::array<char, 4>& atomName, const char* dictionaryName) {
  // The first test compares three characters only: " CA " fits a dictionary name that starts with
  // "CA ", whatever its fourth byte.
  return (atomName[0] == ' ' && std::strncmp(atomName.data() + 1, dictionaryName, 3) == 0) ||
         std::strncmp(atomName.data(), dictionaryName, 4) == 0;
}

// The first match in file order wins; a later atom of the same name is passed over. The pointer
// leads into residue.atoms and lasts until that list changes.
const Atom* FindAtom(const Residue& residue, const char* dictionaryName) {
  for (const Atom& atom : residue.atoms) {
    if (Matches(atom.name, dictionaryName)) return &atom;
  }
  return nullptr;
}

constexpr ElementStyle Style(char c0, char c1, uint32_t r, uint32_t g, uint32_t b, float radius) {
  return ElementStyle{{c0, c1}, r, g, b, radius};
}

}  // namespace

HetDictionary::HetDictionary(std::string header, std::string body)
    : m_header(std::move(header)), m_body(std::move(body)) {}

const HetDictionary& HetDictionary::Shared() {
  static std::once_flag once;
  static HetDictionary shared;
  // Both arrays are in place before a caller gets past call_once; from then on the dictionary is
  // only read, so it needs no lock.
  std::call_once(once, [] {
    std::string header = ReadResource("het_dictionary_header");
    std::string body = ReadResource("het_dictionary");
    shared = HetDictionary(std::move(header), std::move(body));
  });
  return shared;
}

// index must be below EntryCount(), as nothing is checked here. The copied name has no terminator
// and can only be compared with a length.
HetDictionary::Entry HetDictionary::EntryAt(size_t index) const {
  const char* bytes = m_header.data() + index * kEntrySize;
  Entry entry;
  std::memcpy(entry.name.data(), bytes, 3);
  entry.offset = ReadU32(bytes + 4);
  entry.atomCount = ReadU32(bytes + 8);
  return entry;
}

bool HetDictionary::Intact(const Entry& entry) const {
  size_t at = entry.offset;
  for (uint32_t i = 0; i < entry.atomCount; ++i) {
    // Testing the position first keeps the subtraction from wrapping. The partner names are
    // covered by the next round or the final return: a record with 3 partners moves the position
    // by 4 + 1 + 12 = 17 bytes.
    if (at > m_body.size() || m_body.size() - at < kNameSize + 1) return false;
    at += kNameSize + 1 + uint8_t(m_body[at + kNameSize]) * kNameSize;
  }
  return at <= m_body.size();
}

MoleculeParser::MoleculeParser() : MoleculeParser(HetDictionary::Shared()) {}

MoleculeParser::MoleculeParser(const HetDictionary& dictionary) : m_dictionary(dictionary) {
  InitElementStyles();
}

MoleculeParser::~MoleculeParser() = default;

void MoleculeParser::Cancel() { m_cancel.exchange(true); }

const std::array<ElementStyle, 17>& MoleculeParser::StyleTable() {
  static constexpr std::array<ElementStyle, 17> kStyles{
      Style('C', ' ', 35, 35, 35, 0.85f),     Style('C', 'A', 61, 255, 0, 0.9f),
      Style('C', 'O', 240, 144, 160, 0.9f),   Style('C', 'U', 200, 128, 51, 0.9f),
      Style('F', 'E', 224, 102, 51, 0.9f),    Style('H', ' ', 255, 255, 255, 0.6f),
      Style('K', ' ', 143, 64, 212, 0.9f),    Style('M', 'G', 138, 255, 0, 0.9f),
      Style('M', 'N', 156, 122, 199, 0.9f),   Style('N', ' ', 135, 200, 255, 0.775f),
      Style('N', 'A', 171, 92, 242, 0.9f),    Style('O', ' ', 255, 13, 13, 0.76f),
      Style('P', ' ', 254, 128, 0, 0.9f),     Style('S', ' ', 255, 255, 48, 0.9f),
      Style('V', ' ', 166, 166, 171, 0.9f),   Style('Z', 'N', 125, 128, 176, 0.9f),
      Style(' ', ' ', 0, 204, 0, 0.9f),
  };
  return kStyles;
}

// Both remainders are below 27, so the slot stays within 0 to 728. "C " gives 5 * 27 + 13 = 148.
int MoleculeParser::StyleSlot(std::array<char, 2> symbol) {
  return (uint8_t(symbol[1]) % 27) * 27 + uint8_t(symbol[0]) % 27;
}

void MoleculeParser::InitElementStyles() {
  const auto& styles = StyleTable();
  // The loop stops short of the default style: its blank symbol falls in slot 140, as "V " does,
  // and would replace that entry. The stored pointers stay valid because the table is static.
  for (size_t i = 0; i + 1 < styles.size(); ++i) m_elementStyles[StyleSlot(styles[i].symbol)] = &styles[i];
}

void MoleculeParser::ApplyElementStyle(Atom& atom, std::array<char, 2> symbol) const {
  const ElementStyle* style = m_elementStyles[StyleSlot(symbol)];
  // A blank symbol shares its slot with "V " (and "CV" with "C "): only the
  // symbol a style was made for gets it.
  atom.element = style && style->symbol == symbol ? *style : StyleTable().back();
}

std::optional<MoleculeParser::HetEntry> MoleculeParser::FindHetEntry(const char* residueName) {
  const uint32_t key = PackName(residueName);
  // Only intact hits are kept in the cache, so a name without one is searched for again at every
  // call.
  if (auto cached = m_hetCache.find(key); cached != m_hetCache.end()) return cached->second;
  const size_t count = m_dictionary.EntryCount();
  // Without entries, count - 1 below would wrap to the largest size_t.
  if (count == 0) return std::nullopt;
  size_t lo = 0;
  size_t hi = count - 1;
  while (lo <= hi && !Cancelled()) {
    const size_t mid = lo + (hi - lo) / 2;
    const HetEntry entry = m_dictionary.EntryAt(mid);
    const int order = std::strncmp(residueName, entry.name.data(), 3);
    if (order == 0) {
      if (!m_dictionary.Intact(entry)) return std::nullopt;
      m_hetCache.emplace(key, entry);
      return entry;
    }
    if (order < 0) {
      // hi is unsigned: a name sorting before the first entry has to leave here, since 0 - 1 would
      // wrap and keep the loop going.
      if (mid == 0) return std::nullopt;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return std::nullopt;
}

// Each listed partner that the residue holds adds one bond, so a pair listed under both atoms
// appears twice, once each way. A second call appends the bonds again, and a cancel leaves those
// made so far.
void MoleculeParser::ConnectResidue(Residue& residue) {
  const std::optional<HetEntry> entry = FindHetEntry(residue.name.data());
  if (!entry) {
    LogMessage(LOG_INFO, "Residue information for \"%.3s\" not found in HET Dictionary\n", residue.name.data());
    return;
  }
  // FindHetEntry returns only entries whose records lie inside the body.
  const char* record = m_dictionary.Body().data() + entry->offset;
  for (uint32_t i = 0; i < entry->atomCount && !Cancelled(); ++i) {
    const Atom* found = FindAtom(residue, record);
    const int partners = uint8_t(record[HetDictionary::kNameSize]);
    const char* partner = record + HetDictionary::kNameSize + 1;
    if (found) {
      // A copy: appending bonds never moves the atoms, but the atom list is
      // the residue's own and the bond keeps values.
      const Atom atom = *found;
      for (int p = 0; p < partners; ++p) {
        if (const Atom* other = FindAtom(residue, partner + p * HetDictionary::kNameSize)) {
          residue.bonds.emplace_back(atom, *other);
        }
      }
    }
    // This step is taken for an absent atom too, because the next record begins right behind this
    // one's partner names.
    record = partner + partners * HetDictionary::kNameSize;
  }
}
