// One voice block through the session client, with its yardstick in the same
// run:
//   UpdateAudioBuffer: a 2708-byte block while connected: the loudness, the
//     copy, the scrambling with the key, the record cut into two datagrams
//     and the loudness record.
//   ScrambleWithKey: the yardstick, the key's keystream over the same 2708
//     bytes alone.
// Goal: UpdateAudioBuffer within 2x ScrambleWithKey.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "statesync/worldstate.h"

namespace {

constexpr char kKey[] = "a bench key of thirty-two letter";

std::vector<int16_t> Block() {
  std::vector<int16_t> block(StateSync::WorldState::kVoiceSamples);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * M_PI * 440.0 * double(i) / 12000.0)));
  return block;
}

void BM_UpdateAudioBuffer(benchmark::State& state) {
  ConfigManager::SetVariable("voiceAudioKey", std::string(kKey));
  StateSync::WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  client.SetState(MultiplayerClient::Connected);
  client.SetUserId(4);
  const std::vector<int16_t> block = Block();
  double time = 0.0;
  for (auto _ : state) {
    client.UpdateAudioBuffer(block.data(), block.size() * 2, time += 0.113);
    // The tick would send the queued datagrams; keep the list short.
    if (client.GetOutgoingCount() > 64) {
      state.PauseTiming();
      client.ClearQueuedRecords();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t(block.size() * 2));
}
BENCHMARK(BM_UpdateAudioBuffer);

void BM_ScrambleWithKey(benchmark::State& state) {
  const std::vector<int16_t> block = Block();
  std::vector<int16_t> buffer = block;
  for (auto _ : state) {
    QX::ScrambleWithKey(buffer.data(), buffer.size() * 2, kKey);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(block.size() * 2));
}
BENCHMARK(BM_ScrambleWithKey);

}  // namespace

BENCHMARK_MAIN();
