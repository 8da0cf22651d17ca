// Serialised records: the first byte picks the kind of value, read again and
// again from the rest until the stream ends or refuses.
#include <array>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/voxels/raster.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

template <typename T>
void ReadOne(QX::Serialiser& serialiser) {
  T value{};
  serialiser.Read(value);
}

void ReadPayload(QX::Serialiser& serialiser) {
  QX::FileHandle target(new MemoryFileAppenable());
  serialiser.Read(target);
}

using Reader = void (*)(QX::Serialiser&);
const Reader kReaders[] = {
    &ReadOne<std::string>,
    &ReadOne<std::vector<std::string>>,
    &ReadOne<std::map<std::string, std::vector<int32_t>>>,
    &ReadOne<Raster>,
    &ReadPayload,
    &ReadOne<std::vector<std::pair<uint64_t, glm::vec3>>>,
    &ReadOne<std::vector<glm::mat4>>,
    &ReadOne<std::vector<std::vector<float>>>,
    &ReadOne<std::map<int32_t, std::string>>,
    &ReadOne<std::vector<bool>>,
    &ReadOne<std::array<glm::ivec4, 3>>,
    &ReadOne<std::vector<Raster>>,
};

}  // namespace

VX_FUZZ_TARGET(serialiser) {
  if (size == 0) return 0;
  const Reader read = kReaders[data[0] % std::size(kReaders)];
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data + 1), size - 1));
  QX::Serialiser serialiser(file, false, true);
  try {
    for (int i = 0; i < 64 && serialiser.Remaining() > 0; ++i) read(serialiser);
  } catch (const std::exception&) {
    // Every broken record is refused by exception.
  }
  return 0;
}
