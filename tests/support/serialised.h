// The serialiser's bytes of values, as a peer or a stored file holds them.
#pragma once

#include <string>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace vxtest {

// The values' bytes, one after the other.
template <typename... V>
std::string Serialised(const V&... values) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  (out.Write(values), ...);
  return std::string(file.GetPointerConst(), file.GetSize());
}

}  // namespace vxtest
