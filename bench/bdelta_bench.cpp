// Binary deltas as the server makes them every tick, with their yardsticks
// in the same run:
//   Block: a world state's 8204-byte fixed block with 64 changed bytes in 8
//     runs, diffed (checked, as the server does) and patched; yardsticks a
//     memcmp of the pair and a memcpy of the block.
//   Store: a 256 KB large-record store with one section grown by a record,
//     diffed and patched (a copy-heavy patch); yardsticks memcmp and memcpy
//     of the 256 KB.
//   Unrelated: two unrelated 64 KB strings, the search stopped by its memory
//     budget; counter rows_MB is the largest block the search held.
// Goals: block diff < 20 us (within 50x memcmp), block patch < 5 us, store
// diff < 1 ms, store patch at >= 50% of memcpy, unrelated < 5 ms and 16 MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "multiplayer/bdelta.h"
#include "multiplayer/detail/bdeltainternal.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed block as a session fills it: defaults, with values set here and
// there.
Bytes WorldBlock(std::mt19937& random) {
  StateSync::WorldState world;
  world.Reset();
  Bytes block(world.GetFixedBlock(), world.GetFixedBlock() + StateSync::WorldState::kFixedBlockSize);
  for (int i = 0; i < 40; ++i) {
    const size_t at = random() % (block.size() - 64);
    for (size_t j = 0; j < 64; j += 4) {
      const float value = static_cast<float>(random() % 2000) / 7.0f;
      std::memcpy(block.data() + at + j, &value, 4);
    }
  }
  return block;
}

Bytes Edited(std::mt19937& random, Bytes block, int runs, int length) {
  for (int run = 0; run < runs; ++run) {
    const size_t at = random() % (block.size() - static_cast<size_t>(length));
    for (int j = 0; j < length; ++j) block[at + static_cast<size_t>(j)] ^= static_cast<uint8_t>(1 + random() % 255);
  }
  return block;
}

// 28 sections of about 9.4 KB text: 256 KB. `grown` adds a 36-byte record
// to section 7.
Bytes StoreBytes(bool grown) {
  StateSync::LargeRecordStore store;
  for (int section = 0; section < 28; ++section) {
    std::mt19937 text(static_cast<uint32_t>(section));
    std::string value(9362, ' ');
    for (char& c : value) c = static_cast<char>('a' + text() % 26);
    if (grown && section == 7) value += std::string(36, 'R');
    store.Write(section, value);
  }
  const std::string& bytes = store.GetBytes();
  return Bytes(bytes.begin(), bytes.end());
}

struct Pair {
  Bytes old;
  Bytes now;
  Bytes patch;
};

Bytes CheckedPatch(const Bytes& old, const Bytes& now) {
  uint8_t* patch = nullptr;
  size_t length = 0;
  BDeltaDiffChecked(old.data(), old.size(), now.data(), now.size(), &patch, &length);
  Bytes bytes(patch, patch + length);
  std::free(patch);
  return bytes;
}

// Sixteen block pairs, so that no run sees the same edits again and again.
const std::vector<Pair>& BlockPairs() {
  static const std::vector<Pair> pairs = [] {
    std::mt19937 random(8204);
    std::vector<Pair> made;
    for (int i = 0; i < 16; ++i) {
      Pair pair;
      pair.old = WorldBlock(random);
      pair.now = Edited(random, pair.old, 8, 8);
      pair.patch = CheckedPatch(pair.old, pair.now);
      made.push_back(std::move(pair));
    }
    return made;
  }();
  return pairs;
}

const Pair& StorePair() {
  static const Pair pair = [] {
    Pair made{StoreBytes(false), StoreBytes(true), {}};
    made.patch = CheckedPatch(made.old, made.now);
    return made;
  }();
  return pair;
}

void Diff(benchmark::State& state, const Pair& pair) {
  for (auto _ : state) {
    uint8_t* patch = nullptr;
    size_t length = 0;
    BDeltaDiffChecked(pair.old.data(), pair.old.size(), pair.now.data(), pair.now.size(), &patch, &length);
    benchmark::DoNotOptimize(patch);
    std::free(patch);
  }
}

void Apply(benchmark::State& state, const Pair& pair) {
  for (auto _ : state) {
    uint8_t* bytes = nullptr;
    size_t length = 0;
    BDeltaPatch(pair.old.data(), pair.old.size(), pair.patch.data(), pair.patch.size(), &bytes, &length);
    benchmark::DoNotOptimize(bytes);
    std::free(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pair.now.size()));
}

void Compare(benchmark::State& state, const Pair& pair) {
  // The new string's copy compares equal to the end, as a memcmp must go.
  const Bytes same = pair.now;
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(pair.now.data(), same.data(), same.size()));
}

void Copy(benchmark::State& state, const Pair& pair) {
  Bytes target(pair.now.size());
  for (auto _ : state) {
    std::memcpy(target.data(), pair.now.data(), pair.now.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pair.now.size()));
}

void BM_BlockDiff(benchmark::State& state) {
  size_t i = 0;
  size_t patchBytes = 0;
  for (auto _ : state) {
    const Pair& pair = BlockPairs()[i++ % BlockPairs().size()];
    uint8_t* patch = nullptr;
    size_t length = 0;
    BDeltaDiffChecked(pair.old.data(), pair.old.size(), pair.now.data(), pair.now.size(), &patch, &length);
    patchBytes = std::max(patchBytes, length);
    std::free(patch);
  }
  state.counters["largest_patch"] = static_cast<double>(patchBytes);
}
void BM_BlockPatch(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const Pair& pair = BlockPairs()[i++ % BlockPairs().size()];
    uint8_t* bytes = nullptr;
    size_t length = 0;
    BDeltaPatch(pair.old.data(), pair.old.size(), pair.patch.data(), pair.patch.size(), &bytes, &length);
    benchmark::DoNotOptimize(bytes);
    std::free(bytes);
  }
}
void BM_BlockMemcmp(benchmark::State& state) { Compare(state, BlockPairs()[0]); }
void BM_BlockMemcpy(benchmark::State& state) { Copy(state, BlockPairs()[0]); }
void BM_StoreDiff(benchmark::State& state) {
  Diff(state, StorePair());
  state.counters["patch_bytes"] = static_cast<double>(StorePair().patch.size());
}
void BM_StoreMemcmp(benchmark::State& state) { Compare(state, StorePair()); }
void BM_StorePatch(benchmark::State& state) { Apply(state, StorePair()); }
void BM_StoreMemcpy(benchmark::State& state) { Copy(state, StorePair()); }

std::atomic<size_t> s_largest{0};
void* Watch(void* block, size_t size) {
  s_largest = std::max<size_t>(s_largest, size);
  return std::realloc(block, size);
}

void BM_Unrelated64K(benchmark::State& state) {
  static const Pair pair = [] {
    std::mt19937 random(64);
    Pair made;
    made.old.resize(65536);
    made.now.resize(65536);
    for (uint8_t& byte : made.old) byte = static_cast<uint8_t>(random());
    for (uint8_t& byte : made.now) byte = static_cast<uint8_t>(random());
    return made;
  }();
  s_largest = 0;
  const BDeltaInternal::Reallocate previous = BDeltaInternal::SetReallocate(&Watch);
  size_t patchBytes = 0;
  for (auto _ : state) {
    uint8_t* patch = nullptr;
    size_t length = 0;
    BDeltaDiffChecked(pair.old.data(), pair.old.size(), pair.now.data(), pair.now.size(), &patch, &length);
    patchBytes = length;
    std::free(patch);
  }
  BDeltaInternal::SetReallocate(previous);
  state.counters["rows_MB"] = static_cast<double>(s_largest.load()) / (1 << 20);
  state.counters["patch_bytes"] = static_cast<double>(patchBytes);
}

}  // namespace

BENCHMARK(BM_BlockDiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockMemcmp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockPatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreDiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreMemcmp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StorePatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unrelated64K)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
