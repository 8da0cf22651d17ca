/*
 * Parses a fixed-column text file into chains, residues, atoms and explicit bonds. A first scan
 * finds the line delimiter; then each line comes as a view of its start plus its full length, and
 * columns are read only after that length has been checked. Atoms are appended to the current
 * chain and its last residue, which stays open until another residue or chain begins or the file
 * ends, and is then connected. Bond lines look up serials of atoms already read, and a set of
 * ordered pairs keeps each bond single.
 */
#include "molecules/pdbtextparser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qxframework/qxassert.h"

namespace {

// Fields lie within the first 80 columns: of a longer line only its start is
// kept (and its whole length counted), so a huge line costs no memory.
constexpr size_t kKeep = 128;
constexpr size_t kChunk = size_t(1) << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads a file line by line in chunks. Next gives at most the first kKeep
// bytes of each line and its full length, the delimiter removed; with LF as
// delimiter the CR of a CR LF pair is removed too.
class LineReader {
 public:
  LineReader(std::FILE* file, char delimiter) : m_file(file), m_delimiter(delimiter), m_chunk(kChunk) {}

  // A line lying wholly in the current chunk is returned as a view into it; one that crosses
  // chunks is gathered in m_carry. Either view lasts until the next call. A last line without a
  // delimiter is still returned, and any tells an empty line from the end of the file.
  bool Next(std::string_view& line, size_t& length) {
    m_carry.clear();
    length = 0;
    bool any = false;
    bool direct = false;
    char last = 0;
    for (;;) {
      if (m_begin == m_end) {
        m_begin = 0;
        m_end = std::fread(m_chunk.data(), 1, m_chunk.size(), m_file);
        if (m_end == 0) {
          if (!any) return false;
          break;
        }
      }
      any = true;
      const char* start = m_chunk.data() + m_begin;
      const size_t available = m_end - m_begin;
      const char* found = static_cast<const char*>(std::memchr(start, m_delimiter, available));
      const size_t piece = found ? size_t(found - start) : available;
      // Kept apart because the stored start may be cut before the line's last byte, which the CR
      // test needs.
      if (piece > 0) last = start[piece - 1];
      if (found && length == 0) {
        line = std::string_view(start, std::min(piece, kKeep));
        direct = true;
      } else if (m_carry.size() < kKeep) {
        m_carry.append(start, std::min(piece, kKeep - m_carry.size()));
      }
      length += piece;
      m_position += piece + (found ? 1 : 0);
      m_begin += piece + (found ? 1 : 0);
      if (found) break;
    }
    if (!direct) line = m_carry;
    // "ABC" with CR LF has length 4 and becomes 3, and the view loses its CR too. A 200-byte line
    // drops to 199 while its 128-byte view stays, its CR lying beyond the cut.
    if (m_delimiter == '\n' && length > 0 && last == '\r') {
      --length;
      if (line.size() > length) line.remove_suffix(1);
    }
    return true;
  }

  // Bytes read so far, delimiters included.
  uint64_t Position() const { return m_position; }

 private:
  std::FILE* m_file;
  char m_delimiter;
  std::vector<char> m_chunk;
  size_t m_begin = 0;
  size_t m_end = 0;
  uint64_t m_position = 0;
  std::string m_carry;
};

// Leaves the file position moved, so the caller must rewind before reading lines.
bool HoldsByte(std::FILE* file, char byte) {
  std::vector<char> chunk(kChunk);
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
    if (std::memchr(chunk.data(), byte, n)) return true;
  }
  return false;
}

// Read from the field's last character backwards: a blank ends the number,
// a minus ends it negated, anything else counts as a digit.
int64_t FieldInteger(const char* field, size_t width) {
  // "  -12" gives 2, then 12, then -12 at the minus. A letter also weighs in: "A0000" gives 17 *
  // 10000 = 170000. A blank last column gives 0, which Parse treats as no serial.
  int64_t value = 0;
  int64_t place = 1;
  for (size_t i = width; i-- > 0;) {
    const char c = field[i];
    if (c == ' ') break;
    if (c == '-') return -value;
    value += int64_t(uint8_t(c) - uint8_t('0')) * place;
    place *= 10;
  }
  return value;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space skipped, the longest decimal prefix taken; false when
// there is none or it is out of a float's range.
bool ReadCoordinate(const char* field, size_t width, float& value) {
  const char* p = field;
  const char* end = field + width;
  while (p < end && IsSpace(*p)) ++p;
  // from_chars rejects a leading plus, so one is skipped, but only before a digit or a dot: "+-5"
  // must still fail.
  if (p + 1 < end && *p == '+' && (std::isdigit(uint8_t(p[1])) || p[1] == '.')) ++p;
  const auto [next, error] = std::from_chars(p, end, value, std::chars_format::general);
  return error == std::errc() && next != p;
}

template <size_t N>
void Copy(std::array<char, N>& to, std::string_view line, size_t offset, size_t count) {
  std::memcpy(to.data(), line.data() + offset, count);
}

// A place instead of a pointer, because the atom vectors reallocate while the file is read.
struct AtomPlace {
  uint32_t chain;
  size_t index;
};

struct PairHash {
  size_t operator()(const std::pair<int64_t, int64_t>& pair) const {
    return std::hash<int64_t>()(pair.first) * 0x9E3779B97F4A7C15ull ^ std::hash<int64_t>()(pair.second);
  }
};

}  // namespace

Molecule* PDBTextParser::Parse(const std::string& path) {
  if (Cancelled()) return nullptr;
  try {
    File file(std::fopen(path.c_str(), "rb"));
    struct stat info {};
    // A size above zero is also needed as the divisor of the percentage below.
    if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
      NotificationMessage("Error parsing \"%s\". File size is 0.", path.c_str());
      return nullptr;
    }
    const uint64_t size = uint64_t(info.st_size);
    // A file without any LF has CR line ends.
    const char delimiter = HoldsByte(file.get(), '\n') ? '\n' : '\r';
    std::rewind(file.get());

    m_molecule = std::make_unique<Molecule>();
    Molecule& molecule = *m_molecule;
    std::vector<Chain>& chains = molecule.chains;

    // The first atom of each serial in chain order, then file order.
    std::unordered_map<int64_t, AtomPlace> serials;
    std::unordered_set<std::pair<int64_t, int64_t>, PairHash> bonded;
    int current = -1;
    // The current chain's last residue has not been connected yet.
    bool open = false;
    // Must run before current changes or a residue is added, as it connects the last residue of
    // the chain still current.
    auto connectOpen = [&] {
      if (open) ConnectResidue(chains[size_t(current)].residues.back());
      open = false;
    };

    LineReader reader(file.get(), delimiter);
    std::string_view line;
    size_t length = 0;
    int64_t lineNumber = 0;
    while (!Cancelled() && reader.Next(line, length)) {
      // Half the size is added to round to the nearest percent: byte 2 of 3 gives (200 + 1) / 3 =
      // 67.
      m_parsePercentage.store(int32_t(std::min<uint64_t>(100, (reader.Position() * 100 + size / 2) / size)),
                              std::memory_order_relaxed);
      ++lineNumber;
      const bool atomLine = length >= 6 && (line.substr(0, 4) == "ATOM" || line.substr(0, 6) == "HETATM");
      if (atomLine) {
        Atom atom;
        std::array<char, 2> symbol{' ', ' '};
        // The element comes from columns 77 and 78, or else from the start of the atom name. There
        // " CA " gives C, as its first column is blank, while "CA  " gives CA. Checking length
        // suffices, since the view holds 128 bytes of longer lines.
        if (length >= 78 && !(line[76] == ' ' && line[77] == ' ')) {
          symbol = line[76] == ' ' ? std::array<char, 2>{line[77], ' '} : std::array<char, 2>{line[76], line[77]};
        } else if (length >= 14) {
          symbol = line[12] == ' ' ? std::array<char, 2>{line[13], ' '} : std::array<char, 2>{line[12], line[13]};
        }
        if (length >= 26) {
          ApplyElementStyle(atom, symbol);
          atom.serial = FieldInteger(line.data() + 6, 5);
          Copy(atom.name, line, 12, 4);
          Copy(atom.residueName, line, 17, 3);
          atom.chainId[0] = line[21];
          atom.residueSequence = FieldInteger(line.data() + 22, 4);
        }
        if (length >= 54) {
          for (int axis = 0; axis < 3; ++axis) {
            if (!ReadCoordinate(line.data() + 30 + axis * 8, 8, atom.position[axis])) {
              NotificationMessage("Error parsing \"%s\".\n%s record is malformed on line %lld.", path.c_str(),
                                  line.substr(0, 4) == "ATOM" ? "ATOM" : "HETATM", static_cast<long long>(lineNumber));
              return nullptr;
            }
          }
        }
        std::array<char, 4>& residueName = atom.residueName;
        // Left-justifies the name: " DA" becomes "DA ". A wholly blank name stays blank.
        if (residueName[0] == ' ') {
          const auto first = std::find_if(residueName.begin(), residueName.begin() + 3, [](char c) { return c != ' '; });
          std::array<char, 4> justified{' ', ' ', ' ', ' '};
          std::copy(first, residueName.begin() + 3, justified.begin());
          residueName = justified;
        }

        if (current < 0 || chains[size_t(current)].id[0] != atom.chainId[0]) {
          connectOpen();
          const auto existing = std::find_if(chains.begin(), chains.end(),
                                             [&](const Chain& chain) { return chain.id[0] == atom.chainId[0]; });
          if (existing != chains.end()) {
            current = int(existing - chains.begin());
          } else {
            Chain chain;
            chain.id = {atom.chainId[0], ' '};
            chains.push_back(std::move(chain));
            current = int(chains.size() - 1);
          }
        }
        Chain& chain = chains[size_t(current)];
        if (chain.residues.empty() || chain.residues.back().sequence != atom.residueSequence) {
          connectOpen();
          Residue residue;
          residue.sequence = atom.residueSequence;
          std::memcpy(residue.name.data(), atom.residueName.data(), 3);
          std::lock_guard<std::mutex> lock(m_mutex);
          chain.residues.push_back(std::move(residue));
        } else if (!open) {
          // Back in a residue that was connected when the reader left it:
          // it is connected again, from scratch, once complete.
          chain.residues.back().bonds.clear();
        }
        open = true;
        chain.residues.back().atoms.push_back(atom);
        if (atom.serial != 0) {
          // Taken before the push below, so size() is the index this atom will get.
          const AtomPlace place{uint32_t(current), chain.atoms.size()};
          const auto [it, added] = serials.emplace(atom.serial, place);
          // An earlier chain wins over file order: serial 5 met in chain 1 and later in chain 0
          // ends up at chain 0. Within a chain the first stays.
          if (!added && place.chain < it->second.chain) it->second = place;
        }
        chain.atoms.push_back(std::move(atom));
      } else if (length >= 11 && line.substr(0, 6) == "CONECT") {
        auto find = [&](int64_t serial) -> const Atom* {
          if (serial == 0) return nullptr;
          const auto it = serials.find(serial);
          return it == serials.end() ? nullptr : &chains[it->second.chain].atoms[it->second.index];
        };
        const Atom* first = find(FieldInteger(line.data() + 6, 5));
        if (!first) continue;
        // Up to four partners, at offsets 11, 16, 21 and 26, each taken if its five columns are
        // complete.
        for (size_t offset = 11; offset <= 26 && offset + 5 <= length; offset += 5) {
          const Atom* partner = find(FieldInteger(line.data() + offset, 5));
          if (!partner) continue;
          // Ordered, so 5-7 and a later 7-5 count as the same bond.
          const auto pair = std::minmax(first->serial, partner->serial);
          if (bonded.insert({pair.first, pair.second}).second) molecule.bonds.emplace_back(*first, *partner);
        }
      }
    }
    // The last residue has no follower to trigger its connection.
    if (!Cancelled() && current >= 0) connectOpen();
    return Cancelled() ? nullptr : m_molecule.get();
  } catch (const std::exception& error) {
    NotificationMessage("Error parsing \"%s\".\n%s", path.c_str(), error.what());
    return nullptr;
  }
}
