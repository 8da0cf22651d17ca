#include "molecules/moleculerecord.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qxframework/qxassert.h"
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

template <typename A>  // Atom or const Atom, and so on below
void TransferAtom(QX::Serialiser& s, A& atom) {
  Version<A>(s);
  Chars(s, atom.name, 4);
  Chars(s, atom.residueName, 3);
  Field(s, atom.serial);
  Field(s, atom.residueSequence);
  Field(s, atom.position.x);
  Field(s, atom.position.y);
  Field(s, atom.position.z);
  Chars(s, atom.chainId, 2);
  Version<A>(s);
  Chars(s, atom.element.symbol, 2);
  Field(s, atom.element.red);
  Field(s, atom.element.green);
  Field(s, atom.element.blue);
  Field(s, atom.element.radius);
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

bool ReadCachedMolecule(const std::string& id, Molecule& molecule) {
  if (!QX::FileSystem::IsPlainName(id)) {
    LOG_WITH_POSITION(LOG_WARNING, "A molecule id that is not one plain file name was refused (%zu bytes)",
                      id.size());
    return false;
  }
  const std::string file = id + ".bin";
  if (!QX::FileSystem::IsFile(file, QX::Location::ProgramData)) return false;
  QX::FileHandle handle = QX::FileSystem::OpenFile(file, QX::IFile::FILE_READ, QX::Location::ProgramData);
  if (!handle.Valid()) return false;
  QX::Deserialise(handle, molecule);
  return true;
}
