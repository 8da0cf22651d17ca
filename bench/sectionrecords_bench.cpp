// A per-user section record on a large store, beside its yardstick in the
// same run:
//   BM_UserNamesRecord  one UserNames record (slot 5, a name 32 bytes longer
//                       or shorter than the one before) applied through the
//                       register to a world state whose store holds 1 MB behind
//                       the names section, so the whole tail moves each time,
//                       against BM_MemmoveStoreTail, a memmove of that tail by
//                       the same 32 bytes; goal 3x.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

constexpr size_t kStore = 1u << 20;

WorldState LargeWorld() {
  WorldState world;
  world.Reset();
  world.GetLargeRecordStore().Write(LargeRecordStore::LABELS, std::string(kStore, 'l'));
  return world;
}

std::string NameRecord(const std::string& name) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  out.Write(static_cast<uint32_t>(IStateProcessor::UserNames));
  out.Write(uint32_t{5});
  out.Write(name);
  return std::string(file.GetPointerConst(), file.GetSize());
}

size_t Tail(const WorldState& world) {
  const LargeRecordStore& store = world.GetLargeRecordStore();
  return store.GetBytes().size() - store.GetOffset(LargeRecordStore::USER_AFFILIATIONS);
}

void BM_UserNamesRecord(benchmark::State& state) {
  WorldState world = LargeWorld();
  const std::string records[2] = {NameRecord(std::string(8, 'a')), NameRecord(std::string(40, 'b'))};
  size_t i = 0;
  for (auto _ : state) {
    const std::string& record = records[i++ & 1];
    StateProcessorRegister::ProcessState(&world, QX::FileHandle(new QX::MemoryFile(record.data(), record.size())),
                                         false);
    benchmark::DoNotOptimize(world.GetLargeRecordStore().GetBytes().data());
  }
  state.counters["tail_MB"] = static_cast<double>(Tail(world)) / (1 << 20);
}
BENCHMARK(BM_UserNamesRecord)->Unit(benchmark::kMicrosecond);

void BM_MemmoveStoreTail(benchmark::State& state) {
  const size_t tail = Tail(LargeWorld());
  std::vector<char> buffer(tail + 64, 'l');
  size_t i = 0;
  for (auto _ : state) {
    if (i++ & 1) std::memmove(buffer.data(), buffer.data() + 32, tail);
    else std::memmove(buffer.data() + 32, buffer.data(), tail);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemmoveStoreTail)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
