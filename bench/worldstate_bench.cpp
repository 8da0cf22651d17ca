// The shared world state's hot paths, each beside its yardstick in the same
// run:
//   BM_ReplaceSection     a section at the front of a 4 MB large-record store
//                         replaced by a value of another size (the 4 MB of
//                         later sections move) against BM_MemmoveTail, a
//                         memmove of that tail by the same distance; goal 2x.
//   BM_Clone              Clone of a world state whose store holds 1 MB against
//                         BM_MemcpyStore, a memcpy of the store's bytes; goal 2x.
//   BM_DispatchRecord     one HeadTransform record (72 bytes) applied through the
//                         register's flat table against BM_MemcpyRecord, a memcpy
//                         of the same 72 bytes; goal 100 ns and 20x.
//   BM_DispatchMix        one record of each of the 65 fixed-block types, back to
//                         back, applied one ProcessState call each, against
//                         BM_MemcpyMix, a memcpy of each record's bytes in turn;
//                         per record: goal 100 ns and 20x, and no allocation
//                         (allocs_per_record). BM_MemcpyMixWhole copies the 65
//                         records' bytes in one memcpy, for comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/fixedblockprocessors.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"

// Every allocation of the process (the library's too) is counted, so a
// benchmark can tell allocations per operation.
std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

constexpr size_t kTail = 4u << 20;
constexpr size_t kStore = 1u << 20;

// A store whose sections after the first hold about bytes bytes (names of
// counting points' worth of data in section 7).
LargeRecordStore StoreOf(size_t bytes) {
  LargeRecordStore store;
  store.Write(LargeRecordStore::COUNTING_POINTS, std::string(bytes, 'c'));
  return store;
}

void BM_ReplaceSection(benchmark::State& state) {
  LargeRecordStore store = StoreOf(kTail);
  const std::string values[2] = {std::string(16, 'a'), std::string(48, 'b')};
  size_t i = 0;
  for (auto _ : state) {
    store.Write(LargeRecordStore::OPENED_PROJECT, values[i++ & 1]);
    benchmark::DoNotOptimize(store.GetBytes().data());
  }
  state.counters["moved_MB"] = static_cast<double>(store.GetBytes().size() - store.GetOffset(1)) / (1 << 20);
}
BENCHMARK(BM_ReplaceSection)->Unit(benchmark::kMicrosecond);

void BM_MemmoveTail(benchmark::State& state) {
  std::vector<char> buffer(kTail + 4096, 'c');
  const size_t tail = StoreOf(kTail).GetBytes().size() - 8;
  size_t i = 0;
  for (auto _ : state) {
    // Forth and back by the 32 bytes the two values differ by.
    if (i++ & 1) std::memmove(buffer.data() + 8, buffer.data() + 40, tail);
    else std::memmove(buffer.data() + 40, buffer.data() + 8, tail);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemmoveTail)->Unit(benchmark::kMicrosecond);

void BM_Clone(benchmark::State& state) {
  WorldState world;
  world.Reset();
  world.GetLargeRecordStore() = StoreOf(kStore);
  for (auto _ : state) {
    WorldState clone = world.Clone();
    benchmark::DoNotOptimize(clone.GetFixedBlock());
  }
  state.counters["store_MB"] = static_cast<double>(world.GetLargeRecordStore().GetBytes().size()) / (1 << 20);
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMicrosecond);

void BM_MemcpyStore(benchmark::State& state) {
  const std::string bytes = StoreOf(kStore).GetBytes();
  std::vector<char> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyStore)->Unit(benchmark::kMicrosecond);

std::string HeadRecord() {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  out.Write(uint32_t{IStateProcessor::HeadTransform});
  out.Write(uint32_t{3});
  out.Write(glm::mat4(2.0f));
  return std::string(file.GetPointerConst(), file.GetSize());
}

void BM_DispatchRecord(benchmark::State& state) {
  WorldState world;
  world.Reset();
  const std::string record = HeadRecord();
  QX::FileHandle file(new QX::MemoryFile(record.data(), record.size()));
  for (auto _ : state) {
    file.Seek(0);
    benchmark::DoNotOptimize(StateProcessorRegister::ProcessState(&world, file, false));
  }
  if (world.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 3 * 64) != glm::mat4(2.0f))
    state.SkipWithError("the record was not applied");
  state.counters["record_bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_DispatchRecord);

void BM_MemcpyRecord(benchmark::State& state) {
  const std::string record = HeadRecord();
  char copy[128];
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.data());
    std::memcpy(copy, record.data(), record.size());
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyRecord);

// One record of every fixed-block type: user slot 3, ten cut planes, values
// of non-zero bytes (no matrix is all zero).
std::string MixOfRecords(std::vector<size_t>* sizes = nullptr) {
  std::string buffer;
  for (const StateSync::FixedBlockField& field : StateSync::FixedBlockFields()) {
    const size_t start = buffer.size();
    const uint32_t type = field.type;
    buffer.append(reinterpret_cast<const char*>(&type), 4);
    size_t values = StateSync::PayloadBytes(field.kind);
    using Family = StateSync::FixedBlockField::Family;
    if (field.family == Family::UserEntry || field.family == Family::UserBit) {
      buffer.append("\3\0\0\0", 4);
    } else if (field.family == Family::CutPlanes) {
      buffer.append("\12\0\0\0", 4);
      values *= 10;
    }
    for (size_t i = 0; i < values; ++i) buffer.push_back(static_cast<char>(1 + (i * 7) % 120));
    if (sizes) sizes->push_back(buffer.size() - start);
  }
  return buffer;
}

constexpr int kMixRecords = 65;

void BM_DispatchMix(benchmark::State& state) {
  WorldState world;
  world.Reset();
  const std::string records = MixOfRecords();
  QX::FileHandle file(new QX::MemoryFile(records.data(), records.size()));
  const uint64_t allocations = g_allocations.load();
  for (auto _ : state) {
    file.Seek(0);
    for (int i = 0; i < kMixRecords; ++i)
      benchmark::DoNotOptimize(StateProcessorRegister::ProcessState(&world, file, false));
  }
  if (file.Tell() != records.size()) state.SkipWithError("the records were not read whole");
  state.counters["per_record"] =
      benchmark::Counter(kMixRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_record"] = static_cast<double>(g_allocations.load() - allocations) /
                                        static_cast<double>(state.iterations() * kMixRecords);
  state.counters["bytes"] = static_cast<double>(records.size());
}
BENCHMARK(BM_DispatchMix);

void BM_MemcpyMix(benchmark::State& state) {
  std::vector<size_t> sizes;
  const std::string records = MixOfRecords(&sizes);
  std::vector<char> copy(records.size());
  for (auto _ : state) {
    size_t at = 0;
    for (size_t size : sizes) {
      benchmark::DoNotOptimize(records.data() + at);
      std::memcpy(copy.data() + at, records.data() + at, size);
      benchmark::ClobberMemory();
      at += size;
    }
  }
  state.counters["per_record"] =
      benchmark::Counter(kMixRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemcpyMix);

void BM_MemcpyMixWhole(benchmark::State& state) {
  const std::string records = MixOfRecords();
  std::vector<char> copy(records.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(records.data());
    std::memcpy(copy.data(), records.data(), records.size());
    benchmark::ClobberMemory();
  }
  state.counters["per_record"] =
      benchmark::Counter(kMixRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemcpyMixWhole);

}  // namespace

BENCHMARK_MAIN();
