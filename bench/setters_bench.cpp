// The session client's small setter as the frame calls it, with its
// yardstick in the same run:
//   HeadTransform: UpdateHeadTransform while connected (72 bytes: type, slot,
//     mat4) into the pending datagram; a full datagram is queued and a new
//     one started, as in a session. Counter allocs_per_call: allocations per
//     setter call (the queued datagram's copy, once per 19 records).
//   Memcpy: the yardstick, a 72-byte record copied into a 1400-byte buffer
//     at the next free place.
// Goal: the setter within 3x the memcpy, with no allocation per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <glm/mat4x4.hpp>

#include "multiplayer/multiplayerclient.h"
#include "statesync/worldstate.h"

std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

void BM_HeadTransform(benchmark::State& state) {
  StateSync::WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  client.SetState(MultiplayerClient::Connected);
  client.SetUserId(4);
  glm::mat4 head(1.0f);
  int64_t calls = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    head[3][0] += 0.001f;
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    client.UpdateHeadTransform(head);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++calls;
    // The tick would send the queued datagrams; keep the list short.
    if (client.GetOutgoingCount() > 64) {
      state.PauseTiming();
      client.ClearQueuedRecords();
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
  state.SetBytesProcessed(calls * 72);
}
BENCHMARK(BM_HeadTransform);

void BM_Memcpy(benchmark::State& state) {
  alignas(16) char buffer[1400];
  char record[72];
  std::memset(record, 1, sizeof record);
  size_t at = 34;
  int64_t calls = 0;
  for (auto _ : state) {
    record[8] = static_cast<char>(calls);
    if (at + sizeof record > sizeof buffer) at = 34;
    std::memcpy(buffer + at, record, sizeof record);
    at += sizeof record;
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
    ++calls;
  }
  state.SetBytesProcessed(calls * 72);
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
