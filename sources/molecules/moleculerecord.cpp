/*
 * Turns a molecule into a flat byte record and back, and keeps such records as cache files.
 * Writing walks chains, residues, atoms and bonds into a block buffer; reading takes the same walk
 * in the same order over a read-ahead buffer and checks a list's count against the bytes left
 * before sizing the list. The record carries no field tags, so a change to one walk needs the same
 * change in the other and in the byte sizes below. A cache write builds its record in a temporary
 * file, which takes the final name only after a successful sync.
 */
#include "molecules/moleculerecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr uint32_t kVersion = 1;
// The fewest bytes each record takes, to bound counts read from a stream.
constexpr size_t kAtomBytes = 63;
// A bond has a fixed size, its version and two whole atoms: 4 + 126 = 130 bytes.
constexpr size_t kBondBytes = 4 + 2 * kAtomBytes;
// An empty residue takes 23 bytes: version, three name characters, sequence, and the counts of
// bonds and atoms.
constexpr size_t kResidueMinBytes = 4 + 3 + 8 + 4 + 4;
// An empty chain takes 14 bytes: version, id, and the counts of atoms and residues.
constexpr size_t kChainMinBytes = 4 + 2 + 4 + 4;
// Records move through the stream in blocks of this size: a million-atom
// molecule is then a hundred transfers, not tens of millions of one field.
constexpr size_t kBlock = size_t{1} << 20;

static_assert(std::endian::native == std::endian::little, "records are little-endian images");

// Gathers the record's bytes and hands them to the stream a block at a time.
class Writer {
 public:
  explicit Writer(QX::Serialiser& serialiser)
      : m_serialiser(serialiser), m_bytes(std::make_unique<char[]>(kBlock)) {}

  template <typename T>
  void Put(const T& value) {
    std::memcpy(Room(sizeof(T)), &value, sizeof(T));
  }
  template <size_t N>
  void Chars(const std::array<char, N>& chars, size_t count) {
    std::memcpy(Room(count), chars.data(), count);
  }
  void Count(size_t count) {
    // Counts are stored as signed 32-bit numbers, so a larger one is refused before the cast could
    // change it.
    if (count > static_cast<size_t>(INT32_MAX)) QX::ThrowIOError("WriteInt", 78);
    Put(static_cast<int32_t>(count));
  }
  // Space for size more bytes (at most a block), counted as written.
  char* Room(size_t size) {
    // The block goes out early when the next field would not fit, so a field is never split: 16644
    // atoms of 63 bytes fill 1048572 bytes, and the next atom starts a new block. The returned
    // pointer has to be filled before the next call, which may reuse the buffer.
    if (m_used + size > kBlock) Flush();
    char* at = m_bytes.get() + m_used;
    m_used += size;
    return at;
  }
  // No destructor does this: the last, partly filled block reaches the stream only through a final
  // call.
  void Flush() {
    if (m_used > 0) m_serialiser.TransferBytes(m_bytes.get(), m_used);
    m_used = 0;
  }

 private:
  QX::Serialiser& m_serialiser;
  std::unique_ptr<char[]> m_bytes;
  size_t m_used = 0;
};

// Reads the record's bytes a block at a time; the stream is left just past
// the record's last byte. A field the stream cannot fill raises the IO error
// of that field.
class Reader {
 public:
  // The stream's length is asked once: a disk stream answers it with system
  // calls, and every count is checked against it.
  explicit Reader(QX::Serialiser& serialiser) : m_serialiser(serialiser), m_unread(serialiser.Remaining()) {}
  ~Reader() {
    // Give back what was read ahead of the record's end.
    const size_t ahead = m_bytes.size() - m_at;
    if (ahead > 0) {
      // With 1000 bytes buffered and 700 of them used, the stream moves back by 300, so whatever
      // follows the record can be read from its start.
      QX::FileHandle& file = m_serialiser.GetFile();
      file.Seek(file.Tell() - ahead);
    }
  }
  // A copy would give back the same bytes a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  template <typename T>
  void Take(T& value, const char* operation, int line) {
    Bytes(&value, sizeof(T), operation, line);
  }
  template <size_t N>
  void Chars(std::array<char, N>& chars, size_t count) {
    Bytes(chars.data(), count, "ReadByte", 183);
  }
  void Skip(size_t count, const char* operation, int line) {
    Need(count, operation, line);
    m_at += count;
  }
  // A count of records of at least recordMinBytes each, refused (negative,
  // or more than the rest of the stream could hold) before anything is sized.
  size_t Count(size_t recordMinBytes) {
    int32_t count = 0;
    Take(count, "ReadInt", 191);
    // Dividing the bytes left avoids the overflow that multiplying the count could bring. With
    // 1000 bytes left and 63 per atom, 15 is the highest count accepted.
    if (count < 0 || static_cast<size_t>(count) > Remaining() / recordMinBytes) QX::ThrowIOError("ReadInt", 191);
    return static_cast<size_t>(count);
  }
  size_t Remaining() const { return m_bytes.size() - m_at + m_unread; }
  void Bytes(void* data, size_t size, const char* operation, int line) {
    Need(size, operation, line);
    std::memcpy(data, m_bytes.data() + m_at, size);
    m_at += size;
  }
  // Hands out a pointer into the buffer instead of copying; the next call that refills the buffer
  // makes it invalid.
  const char* Next(size_t size, const char* operation, int line) {
    Need(size, operation, line);
    const char* at = m_bytes.data() + m_at;
    m_at += size;
    return at;
  }

 private:
  // Makes size bytes available in one piece from m_at. The unused tail moves to the front and new
  // bytes are appended: with 20 bytes left, a 63-byte atom wanted and plenty of stream, the buffer
  // then holds 20 + 1048576 bytes.
  void Need(size_t size, const char* operation, int line) {
    if (m_bytes.size() - m_at >= size) return;
    m_bytes.erase(0, m_at);
    m_at = 0;
    // The cap by m_unread keeps the transfer within the length measured at the start; a field
    // larger than a block raises the request to its own size.
    const size_t more = std::min(std::max(kBlock, size), m_unread);
    const size_t have = m_bytes.size();
    m_bytes.resize(have + more);
    if (more > 0) m_serialiser.TransferBytes(m_bytes.data() + have, more);
    m_unread -= more;
    if (m_bytes.size() < size) {
      // What there is counts as read, as a field-by-field reader would have.
      m_at = m_bytes.size();
      QX::ThrowIOError(operation, line);
    }
  }

  QX::Serialiser& m_serialiser;
  std::string m_bytes;
  size_t m_at = 0;
  size_t m_unread = 0;  // bytes of the stream not yet in m_bytes
};

void WriteAtom(Writer& w, const Atom& atom) {
  // All 63 bytes are reserved at once, so the single puts need no check of their own, but their
  // sizes have to add up to kAtomBytes.
  char* at = w.Room(kAtomBytes);
  auto put = [&at](const void* data, size_t size) {
    std::memcpy(at, data, size);
    at += size;
  };
  put(&kVersion, 4);
  put(atom.name.data(), 4);
  // Three of the four characters are stored; after reading, the fourth is the blank a fresh Atom
  // starts with.
  put(atom.residueName.data(), 3);
  put(&atom.serial, 8);
  put(&atom.residueSequence, 8);
  put(&atom.position.x, 4);
  put(&atom.position.y, 4);
  put(&atom.position.z, 4);
  put(atom.chainId.data(), 2);
  put(&kVersion, 4);
  put(atom.element.symbol.data(), 2);
  put(&atom.element.red, 4);
  put(&atom.element.green, 4);
  put(&atom.element.blue, 4);
  put(&atom.element.radius, 4);
}

void ReadAtom(Reader& r, Atom& atom) {
  // The widths and their order mirror WriteAtom; a difference would shift every field behind it.
  const char* at = r.Next(kAtomBytes, "Read", 159);
  auto take = [&at](void* data, size_t size) {
    std::memcpy(data, at, size);
    at += size;
  };
  at += 4;  // version
  take(atom.name.data(), 4);
  take(atom.residueName.data(), 3);
  take(&atom.serial, 8);
  take(&atom.residueSequence, 8);
  take(&atom.position.x, 4);
  take(&atom.position.y, 4);
  take(&atom.position.z, 4);
  take(atom.chainId.data(), 2);
  at += 4;  // the style's version
  take(atom.element.symbol.data(), 2);
  take(&atom.element.red, 4);
  take(&atom.element.green, 4);
  take(&atom.element.blue, 4);
  take(&atom.element.radius, 4);
}

void WriteBonds(Writer& w, const std::vector<Bond>& bonds) {
  w.Count(bonds.size());
  for (const Bond& bond : bonds) {
    w.Put(kVersion);
    WriteAtom(w, bond.first);
    WriteAtom(w, bond.second);
  }
}

void ReadBonds(Reader& r, std::vector<Bond>& bonds) {
  // assign replaces old elements with fresh ones, so what the record lacks, such as an atom's
  // handle, starts at its default.
  bonds.assign(r.Count(kBondBytes), {});
  for (Bond& bond : bonds) {
    r.Skip(4, "ReadUInt", 199);
    ReadAtom(r, bond.first);
    ReadAtom(r, bond.second);
  }
}

void WriteAtoms(Writer& w, const std::vector<Atom>& atoms) {
  w.Count(atoms.size());
  for (const Atom& atom : atoms) WriteAtom(w, atom);
}

void ReadAtoms(Reader& r, std::vector<Atom>& atoms) {
  atoms.assign(r.Count(kAtomBytes), {});
  for (Atom& atom : atoms) ReadAtom(r, atom);
}

// Atoms are written once per copy: in the chain's list, again in their residue's list, and whole
// inside each bond. Nothing is stored as an index, so reading has no references to resolve.
void WriteChainsAndBonds(Writer& w, const Molecule& molecule) {
  w.Count(molecule.chains.size());
  for (const Chain& chain : molecule.chains) {
    w.Put(kVersion);
    w.Chars(chain.id, 2);
    WriteAtoms(w, chain.atoms);
    w.Count(chain.residues.size());
    for (const Residue& residue : chain.residues) {
      w.Put(kVersion);
      w.Chars(residue.name, 3);
      w.Put(residue.sequence);
      WriteBonds(w, residue.bonds);
      WriteAtoms(w, residue.atoms);
    }
  }
  WriteBonds(w, molecule.bonds);
}

void ReadChainsAndBonds(Reader& r, Molecule& molecule) {
  molecule.chains.assign(r.Count(kChainMinBytes), {});
  for (Chain& chain : molecule.chains) {
    r.Skip(4, "ReadUInt", 199);
    r.Chars(chain.id, 2);
    ReadAtoms(r, chain.atoms);
    chain.residues.assign(r.Count(kResidueMinBytes), {});
    for (Residue& residue : chain.residues) {
      r.Skip(4, "ReadUInt", 199);
      // The fourth byte stays zero from the fresh Residue and ends the name.
      r.Chars(residue.name, 3);
      r.Take(residue.sequence, "ReadInt64", 223);
      ReadBonds(r, residue.bonds);
      ReadAtoms(r, residue.atoms);
    }
  }
  ReadBonds(r, molecule.bonds);
}

}  // namespace

void WriteRecord(QX::Serialiser& serialiser, const Molecule& molecule) {
  // The version alone first: a stream that cannot be written fails on it.
  serialiser.Write(kVersion);
  serialiser.Write(molecule.name);
  Writer writer(serialiser);
  WriteChainsAndBonds(writer, molecule);
  // Without this call the tail of the record would stay in the writer's buffer and be lost.
  writer.Flush();
}

void ReadRecord(QX::Serialiser& serialiser, Molecule& molecule) {
  uint32_t version = 0;
  serialiser.Read(version);
  int32_t length = 0;
  if (!serialiser.GetFile().ReadInt(length)) QX::ThrowIOError("ReadInt", 152);
  // A negative length is ruled out before the cast, which would turn it into a huge size.
  if (length < 0 || static_cast<size_t>(length) > serialiser.Remaining()) QX::ThrowIOError("Read", 159);
  molecule.name.assign(static_cast<size_t>(length), '\0');
  if (length > 0) serialiser.TransferBytes(molecule.name.data(), molecule.name.size());
  // Made only after the name is read, because the constructor measures what is left of the stream
  // and reading ahead starts at the current position.
  Reader reader(serialiser);
  ReadChainsAndBonds(reader, molecule);
}

std::string NormalisedMoleculeId(const std::string& id) {
  std::string normalised = id;
  for (char& c : normalised) {
    // A plain range test keeps the locale out of it and leaves the bytes of UTF-8 sequences
    // unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return normalised;
}

namespace {

bool RefusedId(const std::string& id) {
  if (QX::FileSystem::IsPlainName(id)) return false;
  LOG_WITH_POSITION(LOG_WARNING, "A molecule id that is not one plain file name was refused (%zu bytes)", id.size());
  return true;
}

}  // namespace

bool ReadCachedMolecule(const std::string& id, Molecule& molecule) {
  if (RefusedId(id)) return false;
  const std::string file = NormalisedMoleculeId(id) + ".bin";
  if (!QX::FileSystem::IsFile(file, QX::Location::ProgramData)) return false;
  QX::FileHandle handle = QX::FileSystem::OpenFile(file, QX::IFile::FILE_READ, QX::Location::ProgramData);
  if (!handle.Valid()) return false;
  // An exception from a damaged record passes on to the caller, and molecule may then be partly
  // replaced.
  QX::Deserialise(handle, molecule);
  return true;
}

bool WriteCachedMolecule(const std::string& id, const Molecule& molecule) {
  if (RefusedId(id)) return false;
  const std::filesystem::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::ProgramData);
  if (folder.empty() || !QX::FileSystem::MkDirs(folder)) {
    LOG_WITH_POSITION(LOG_WARNING, "The molecule cache folder cannot be made");
    return false;
  }
  const std::filesystem::path target = folder / (NormalisedMoleculeId(id) + ".bin");
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // mkostemp overwrites the six X in place, so "1abc" leads to "1ABC.bin.part" plus six
  // characters.
  std::string temporary = target.string() + ".partXXXXXX";
  // Creates a new file under an unused name, so two writers of one ID never share a temporary
  // file. The descriptor is closed at once, as the file is opened again by name below.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_WARNING, "The molecule cache %s cannot be written", target.filename().c_str());
    return false;
  }
  ::close(fd);
  bool written = false;
  {
    // The inner block ends the handle's life before the file is renamed or removed.
    QX::FileHandle file(new QX::StdioFile(temporary, QX::IFile::FILE_WRITE), temporary);
    try {
      if (file.Valid()) {
        QX::Serialise(file, molecule);
        // Only a successful sync counts as written: a rename before it could put a file in place
        // whose data had not reached the disk.
        written = file.Sync();
      }
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "Writing the molecule cache failed (%s)", error.what());
    }
  }
  // rename swaps the file in as one step, so whoever opens the name gets the old record or the new
  // one, never a mixture. An invalid handle, a caught exception, a failed sync and a failed rename
  // all fall through to the removal below.
  if (written && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  LOG_WITH_POSITION(LOG_WARNING, "The molecule cache %s cannot be written", target.filename().c_str());
  return false;
}
