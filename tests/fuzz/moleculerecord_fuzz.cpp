// Molecule records from a cache file or a shared project: read whole; a
// record that reads is written again and must read back to the same
// molecule.
#include <cstring>
#include <exception>
#include <string>

#include "fuzzing.h"
#include "molecules/molecule.h"
#include "molecules/moleculerecord.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

VX_FUZZ_TARGET(moleculerecord) {
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data), size));
  Molecule molecule;
  try {
    QX::Deserialise(file, molecule);
  } catch (const std::exception&) {
    return 0;  // damaged records are refused by exception
  }
  QX::FileHandle copy(new MemoryFileAppenable());
  QX::Serialise(copy, molecule);
  const std::string first(copy.GetPointerConst(), copy.GetSize());
  copy.Seek(0);
  Molecule again;
  QX::Deserialise(copy, again);
  QX::FileHandle second(new MemoryFileAppenable());
  QX::Serialise(second, again);
  if (second.GetSize() != first.size() || std::memcmp(second.GetPointerConst(), first.data(), first.size()) != 0)
    __builtin_trap();
  return 0;
}
