// Shared world states as they arrive from peers and from stored key frames:
// the first byte picks the form (the fixed block field by field, the
// large-record store's section form, the key-frame list, a raw fixed block);
// what was read is then used the way the application uses it: its sections
// read, one replaced (which moves the later ones), and written out again.
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

void Use(WorldState& state) {
  LargeRecordStore& store = state.GetLargeRecordStore();
  std::vector<std::string> list;
  std::string text;
  try {
    store.ReadStringList(LargeRecordStore::USER_NAMES, list);
    store.Read(LargeRecordStore::OPENED_PROJECT, text);
  } catch (const std::exception&) {
    // A section holding no such value is refused by exception.
  }
  state.GetUserGeometry();
  state.SetUserGeometry(31, "p:0,0,0");
  store.Write(LargeRecordStore::OPENED_PROJECT, std::string(17, 'x'));
  store.Write(LargeRecordStore::LABELS, std::string("last"));
  QX::FileHandle out(new MemoryFileAppenable());
  QX::Serialiser writer(out, true, false);
  state.WriteFixed(writer);
  WorldState::WriteSections(writer, store);
}

}  // namespace

VX_FUZZ_TARGET(worldstate) {
  if (size == 0) return 0;
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data + 1), size - 1));
  QX::Serialiser reader(file, false, true);
  WorldState state;
  state.Reset();
  try {
    switch (data[0] % 4) {
      case 0:
        state.ReadFixed(reader);
        Use(state);
        break;
      case 1:
        if (WorldState::ReadSections(reader, state.GetLargeRecordStore())) Use(state);
        break;
      case 2: {
        std::map<int32_t, StateSync::WorldStateKeyFrame> frames;
        if (WorldState::ReadKeyFrameList(reader, frames)) {
          for (auto& [key, frame] : frames) Use(frame.state);
        }
        break;
      }
      default:
        if (state.InstallFixedBlock(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1))) Use(state);
        break;
    }
  } catch (const std::exception&) {
    // A form cut short is refused by exception.
  }
  return 0;
}
