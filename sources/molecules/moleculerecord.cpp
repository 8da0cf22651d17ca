#include "molecules/moleculerecord.h"

#include <cstddef>
#include <cstdint>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr uint32_t kVersion = 1;
// The fewest bytes each record takes, to bound counts read from a stream.
constexpr size_t kAtomBytes = 63;
constexpr size_t kBondBytes = 4 + 2 * kAtomBytes;
constexpr size_t kResidueMinBytes = 4 + 3 + 8 + 4 + 4;
constexpr size_t kChainMinBytes = 4 + 2 + 4 + 4;

template <size_t N>
void WriteChars(QX::Serialiser& s, const std::array<char, N>& chars, size_t count = N) {
  for (size_t i = 0; i < count; ++i) s.Write(chars[i]);
}

template <size_t N>
void ReadChars(QX::Serialiser& s, std::array<char, N>& chars, size_t count = N) {
  for (size_t i = 0; i < count; ++i) s.Read(chars[i]);
}

void WriteCount(QX::Serialiser& s, size_t count) {
  if (count > static_cast<size_t>(INT32_MAX)) QX::ThrowIOError("WriteInt", 78);
  s.Write(static_cast<int32_t>(count));
}

// A list's count, refused (negative, or more records than the rest of the
// stream could hold) before the list is sized.
size_t ReadCount(QX::Serialiser& s, size_t recordBytes) {
  int32_t count = 0;
  s.Read(count);
  if (count < 0 || static_cast<size_t>(count) > s.Remaining() / recordBytes) QX::ThrowIOError("ReadInt", 191);
  return static_cast<size_t>(count);
}

void WriteAtom(QX::Serialiser& s, const Atom& atom) {
  s.Write(kVersion);
  WriteChars(s, atom.name);
  WriteChars(s, atom.residueName, 3);
  s.Write(atom.serial);
  s.Write(atom.residueSequence);
  s.Write(atom.position.x);
  s.Write(atom.position.y);
  s.Write(atom.position.z);
  WriteChars(s, atom.chainId);
  s.Write(kVersion);
  WriteChars(s, atom.element.symbol);
  s.Write(atom.element.red);
  s.Write(atom.element.green);
  s.Write(atom.element.blue);
  s.Write(atom.element.radius);
}

void ReadAtom(QX::Serialiser& s, Atom& atom) {
  uint32_t version = 0;
  s.Read(version);
  ReadChars(s, atom.name);
  ReadChars(s, atom.residueName, 3);
  s.Read(atom.serial);
  s.Read(atom.residueSequence);
  s.Read(atom.position.x);
  s.Read(atom.position.y);
  s.Read(atom.position.z);
  ReadChars(s, atom.chainId);
  s.Read(version);
  ReadChars(s, atom.element.symbol);
  s.Read(atom.element.red);
  s.Read(atom.element.green);
  s.Read(atom.element.blue);
  s.Read(atom.element.radius);
}

void WriteBond(QX::Serialiser& s, const Bond& bond) {
  s.Write(kVersion);
  WriteAtom(s, bond.first);
  WriteAtom(s, bond.second);
}

void ReadBond(QX::Serialiser& s, Bond& bond) {
  uint32_t version = 0;
  s.Read(version);
  ReadAtom(s, bond.first);
  ReadAtom(s, bond.second);
}

void WriteAtoms(QX::Serialiser& s, const std::vector<Atom>& atoms) {
  WriteCount(s, atoms.size());
  for (const Atom& atom : atoms) WriteAtom(s, atom);
}

void ReadAtoms(QX::Serialiser& s, std::vector<Atom>& atoms) {
  atoms.assign(ReadCount(s, kAtomBytes), Atom());
  for (Atom& atom : atoms) ReadAtom(s, atom);
}

void WriteBonds(QX::Serialiser& s, const std::vector<Bond>& bonds) {
  WriteCount(s, bonds.size());
  for (const Bond& bond : bonds) WriteBond(s, bond);
}

void ReadBonds(QX::Serialiser& s, std::vector<Bond>& bonds) {
  bonds.assign(ReadCount(s, kBondBytes), Bond());
  for (Bond& bond : bonds) ReadBond(s, bond);
}

void WriteResidue(QX::Serialiser& s, const Residue& residue) {
  s.Write(kVersion);
  WriteChars(s, residue.name, 3);
  s.Write(residue.sequence);
  WriteBonds(s, residue.bonds);
  WriteAtoms(s, residue.atoms);
}

void ReadResidue(QX::Serialiser& s, Residue& residue) {
  uint32_t version = 0;
  s.Read(version);
  ReadChars(s, residue.name, 3);
  s.Read(residue.sequence);
  ReadBonds(s, residue.bonds);
  ReadAtoms(s, residue.atoms);
}

void WriteChain(QX::Serialiser& s, const Chain& chain) {
  s.Write(kVersion);
  WriteChars(s, chain.id);
  WriteAtoms(s, chain.atoms);
  WriteCount(s, chain.residues.size());
  for (const Residue& residue : chain.residues) WriteResidue(s, residue);
}

void ReadChain(QX::Serialiser& s, Chain& chain) {
  uint32_t version = 0;
  s.Read(version);
  ReadChars(s, chain.id);
  ReadAtoms(s, chain.atoms);
  chain.residues.assign(ReadCount(s, kResidueMinBytes), Residue());
  for (Residue& residue : chain.residues) ReadResidue(s, residue);
}

}  // namespace

void WriteRecord(QX::Serialiser& serialiser, const Molecule& molecule) {
  serialiser.Write(kVersion);
  serialiser.Write(molecule.name);
  WriteCount(serialiser, molecule.chains.size());
  for (const Chain& chain : molecule.chains) WriteChain(serialiser, chain);
  WriteBonds(serialiser, molecule.bonds);
}

void ReadRecord(QX::Serialiser& serialiser, Molecule& molecule) {
  uint32_t version = 0;
  serialiser.Read(version);
  int32_t length = 0;
  if (!serialiser.GetFile().ReadInt(length)) QX::ThrowIOError("ReadInt", 152);
  if (length < 0 || static_cast<size_t>(length) > serialiser.Remaining()) QX::ThrowIOError("Read", 159);
  molecule.name.assign(static_cast<size_t>(length), '\0');
  if (length > 0) serialiser.TransferBytes(molecule.name.data(), molecule.name.size());
  molecule.chains.assign(ReadCount(serialiser, kChainMinBytes), Chain());
  for (Chain& chain : molecule.chains) ReadChain(serialiser, chain);
  ReadBonds(serialiser, molecule.bonds);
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
