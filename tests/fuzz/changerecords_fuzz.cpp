// Change records as peers and recordings send them: the input after its
// first byte is applied record after record to a world state, the way a
// reader of several records in one buffer does (it stops at an unknown type
// and at a record cut short); bit 0 of the first byte diverts global records.
// A record that fails must leave the fixed block as it was before it. The
// state is then used: its fixed block written field by field and read back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::WorldState;

void ChangeRecordsRoundTrip(WorldState& state) {
  QX::FileHandle out(new MemoryFileAppenable());
  QX::Serialiser writer(out, true, false);
  state.WriteFixed(writer);
  out.Seek(0);
  WorldState copy;
  copy.Reset();
  QX::Serialiser reader(out, false, true);
  copy.ReadFixed(reader);
  state.GetUserGeometry();
}

}  // namespace

VX_FUZZ_TARGET(changerecords) {
  if (size == 0) return 0;
  const bool divert = (data[0] & 1) != 0;
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data + 1), size - 1));
  WorldState state;
  state.Reset();
  std::vector<uint8_t> before(WorldState::kFixedBlockSize);
  for (;;) {
    std::memcpy(before.data(), state.GetFixedBlock(), before.size());
    try {
      if (!StateProcessorRegister::ProcessState(&state, file, divert)) break;
    } catch (const std::exception&) {
      // A record cut short: nothing of it may have reached the block.
      if (std::memcmp(before.data(), state.GetFixedBlock(), before.size()) != 0) {
        std::fputs("a failed change record changed the fixed block\n", stderr);
        std::abort();
      }
      break;
    }
  }
  ChangeRecordsRoundTrip(state);
  return 0;
}
