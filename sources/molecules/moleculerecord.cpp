#include "molecules/moleculerecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr uint32_t kVersion = 1;
// The fewest bytes each record takes, to bound counts read from a stream.
constexpr size_t kAtomBytes = 63;
constexpr size_t kBondBytes = 4 + 2 * kAtomBytes;
constexpr size_t kResidueMinBytes = 4 + 3 + 8 + 4 + 4;
constexpr size_t kChainMinBytes = 4 + 2 + 4 + 4;

// The direction follows the constness: a const field is written, another
// read. The atom's field list is then written down once for both.
template <typename T>
void Field(QX::Serialiser& s, T& value) {
  if constexpr (std::is_const_v<T>) s.Write(value);
  else s.Read(value);
}

template <typename T>
void Version(QX::Serialiser& s) {
  if constexpr (std::is_const_v<T>) {
    s.Write(kVersion);
  } else {
    uint32_t ignored = 0;
    s.Read(ignored);
  }
}

template <typename Array>
void Chars(QX::Serialiser& s, Array& chars, size_t count) {
  for (size_t i = 0; i < count; ++i) Field(s, chars[i]);
}

// A list's count, then its elements. A count read is refused (negative, or
// more records than the rest of the stream could hold) before the list is
// sized.
template <typename List, typename Transfer>
void Elements(QX::Serialiser& s, List& list, size_t recordMinBytes, Transfer transfer) {
  if constexpr (std::is_const_v<List>) {
    if (list.size() > static_cast<size_t>(INT32_MAX)) QX::ThrowIOError("WriteInt", 78);
    s.Write(static_cast<int32_t>(list.size()));
  } else {
    int32_t count = 0;
    s.Read(count);
    if (count < 0 || static_cast<size_t>(count) > s.Remaining() / recordMinBytes) QX::ThrowIOError("ReadInt", 191);
    list.assign(static_cast<size_t>(count), {});
  }
  for (auto& element : list) transfer(s, element);
}

// An atom record moves as one block of kAtomBytes: a million-atom molecule
// is then a few million transfers, not tens of millions one field each.
class AtomBlock {
 public:
  template <typename T>
  void Put(const T& value) {
    std::memcpy(m_bytes.data() + m_at, &value, sizeof(T));
    m_at += sizeof(T);
  }
  template <size_t N>
  void PutChars(const std::array<char, N>& chars, size_t count) {
    std::memcpy(m_bytes.data() + m_at, chars.data(), count);
    m_at += count;
  }
  template <typename T>
  void Take(T& value) {
    std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
    m_at += sizeof(T);
  }
  template <size_t N>
  void TakeChars(std::array<char, N>& chars, size_t count) {
    std::memcpy(chars.data(), m_bytes.data() + m_at, count);
    m_at += count;
  }
  char* Data() { return m_bytes.data(); }

 private:
  std::array<char, kAtomBytes> m_bytes{};
  size_t m_at = 0;
};
static_assert(std::endian::native == std::endian::little, "records are little-endian images");

void TransferAtom(QX::Serialiser& s, const Atom& atom) {
  AtomBlock block;
  block.Put(kVersion);
  block.PutChars(atom.name, 4);
  block.PutChars(atom.residueName, 3);
  block.Put(atom.serial);
  block.Put(atom.residueSequence);
  block.Put(atom.position.x);
  block.Put(atom.position.y);
  block.Put(atom.position.z);
  block.PutChars(atom.chainId, 2);
  block.Put(kVersion);
  block.PutChars(atom.element.symbol, 2);
  block.Put(atom.element.red);
  block.Put(atom.element.green);
  block.Put(atom.element.blue);
  block.Put(atom.element.radius);
  s.TransferBytes(block.Data(), kAtomBytes);
}

void TransferAtom(QX::Serialiser& s, Atom& atom) {
  AtomBlock block;
  s.TransferBytes(block.Data(), kAtomBytes);
  uint32_t version = 0;
  block.Take(version);
  block.TakeChars(atom.name, 4);
  block.TakeChars(atom.residueName, 3);
  block.Take(atom.serial);
  block.Take(atom.residueSequence);
  block.Take(atom.position.x);
  block.Take(atom.position.y);
  block.Take(atom.position.z);
  block.TakeChars(atom.chainId, 2);
  block.Take(version);
  block.TakeChars(atom.element.symbol, 2);
  block.Take(atom.element.red);
  block.Take(atom.element.green);
  block.Take(atom.element.blue);
  block.Take(atom.element.radius);
}

template <typename B>
void TransferBond(QX::Serialiser& s, B& bond) {
  Version<B>(s);
  TransferAtom(s, bond.first);
  TransferAtom(s, bond.second);
}

template <typename List>
void Atoms(QX::Serialiser& s, List& atoms) {
  Elements(s, atoms, kAtomBytes, [](QX::Serialiser& s, auto& atom) { TransferAtom(s, atom); });
}

template <typename List>
void Bonds(QX::Serialiser& s, List& bonds) {
  Elements(s, bonds, kBondBytes, [](QX::Serialiser& s, auto& bond) { TransferBond(s, bond); });
}

template <typename R>
void TransferResidue(QX::Serialiser& s, R& residue) {
  Version<R>(s);
  Chars(s, residue.name, 3);
  Field(s, residue.sequence);
  Bonds(s, residue.bonds);
  Atoms(s, residue.atoms);
}

template <typename C>
void TransferChain(QX::Serialiser& s, C& chain) {
  Version<C>(s);
  Chars(s, chain.id, 2);
  Atoms(s, chain.atoms);
  Elements(s, chain.residues, kResidueMinBytes, [](QX::Serialiser& s, auto& residue) { TransferResidue(s, residue); });
}

template <typename M>
void TransferChainsAndBonds(QX::Serialiser& s, M& molecule) {
  Elements(s, molecule.chains, kChainMinBytes, [](QX::Serialiser& s, auto& chain) { TransferChain(s, chain); });
  Bonds(s, molecule.bonds);
}

}  // namespace

void WriteRecord(QX::Serialiser& serialiser, const Molecule& molecule) {
  serialiser.Write(kVersion);
  serialiser.Write(molecule.name);
  TransferChainsAndBonds(serialiser, molecule);
}

void ReadRecord(QX::Serialiser& serialiser, Molecule& molecule) {
  uint32_t version = 0;
  serialiser.Read(version);
  int32_t length = 0;
  if (!serialiser.GetFile().ReadInt(length)) QX::ThrowIOError("ReadInt", 152);
  if (length < 0 || static_cast<size_t>(length) > serialiser.Remaining()) QX::ThrowIOError("Read", 159);
  molecule.name.assign(static_cast<size_t>(length), '\0');
  if (length > 0) serialiser.TransferBytes(molecule.name.data(), molecule.name.size());
  TransferChainsAndBonds(serialiser, molecule);
}

std::string NormalisedMoleculeId(const std::string& id) {
  std::string normalised = id;
  for (char& c : normalised) {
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
  std::string temporary = target.string() + ".partXXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_WARNING, "The molecule cache %s cannot be written", target.filename().c_str());
    return false;
  }
  ::close(fd);
  bool written = false;
  {
    QX::FileHandle file(new QX::StdioFile(temporary, QX::IFile::FILE_WRITE), temporary);
    try {
      if (file.Valid()) {
        QX::Serialise(file, molecule);
        written = file.Sync();
      }
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "Writing the molecule cache failed (%s)", error.what());
    }
  }
  if (written && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  LOG_WITH_POSITION(LOG_WARNING, "The molecule cache %s cannot be written", target.filename().c_str());
  return false;
}
