// Change records of the large-record store, the voice entries and the
// supplemental image as they arrive from peers: records back to back, each
// applied to a world state the way a session applies them, then the store
// read and written out again the way a world-state message carries it.
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

void Use(WorldState& state) {
  LargeRecordStore& store = state.GetLargeRecordStore();
  std::vector<std::string> names;
  std::map<int, Annotation::OnionPointSeries> series;
  std::vector<WhiteboardStroke> strokes;
  try {
    store.ReadStringList(LargeRecordStore::USER_NAMES, names);
    store.ReadOnionSeriesMap(LargeRecordStore::MULTI_TRACKING_SERIES, series);
    store.ReadWhiteboardStrokes(strokes);
  } catch (const std::exception&) {
    // A section holding no such value is refused by exception.
  }
  QX::FileHandle out(new MemoryFileAppenable());
  QX::Serialiser writer(out, true, false);
  WorldState::WriteSections(writer, store);
}

}  // namespace

VX_FUZZ_TARGET(sectionrecords) {
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data), size));
  WorldState state;
  state.Reset();
  try {
    while (StateProcessorRegister::ProcessState(&state, file, false)) {
    }
  } catch (const std::exception&) {
    // A record cut short is refused by exception.
  }
  Use(state);
  return 0;
}
