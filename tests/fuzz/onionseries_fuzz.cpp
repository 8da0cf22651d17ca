// Onion point series as stored in shared projects and in the world state:
// the first byte picks one series record or a whole series map section; what
// was read is written again and read once more.
#include <exception>
#include <map>
#include <string>

#include "foundation/annotationrecords/annotationrecords.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"

namespace {

using StateSync::LargeRecordStore;

// A store whose series section holds the bytes and whose other sections are empty.
LargeRecordStore SeriesSection(std::string bytes) {
  LargeRecordStore::Offsets offsets{};
  for (int s = LargeRecordStore::MULTI_TRACKING_SERIES + 1; s < LargeRecordStore::kSectionCount; ++s)
    offsets[static_cast<size_t>(s)] = bytes.size();
  LargeRecordStore store;
  store.Adopt(offsets, std::move(bytes));
  return store;
}

}  // namespace

VX_FUZZ_TARGET(onionseries) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  try {
    if (data[0] % 2 == 0) {
      Annotation::OnionPointSeries series;
      QX::Deserialise(QX::FileHandle(new QX::MemoryFile(bytes, size - 1)), series);
      QX::FileHandle out(new MemoryFileAppenable());
      QX::Serialise(out, series);
    } else {
      std::map<int, Annotation::OnionPointSeries> series;
      series[1].m_color = glm::ivec3(1, 2, 3);
      LargeRecordStore store = SeriesSection(std::string(bytes, size - 1));
      store.ReadOnionSeriesMap(LargeRecordStore::MULTI_TRACKING_SERIES, series);
      store.Write(LargeRecordStore::MULTI_TRACKING_SERIES, series);
      store.ReadOnionSeriesMap(LargeRecordStore::MULTI_TRACKING_SERIES, series);
    }
  } catch (const std::exception&) {
    // A record cut short is refused by exception.
  }
  return 0;
}
