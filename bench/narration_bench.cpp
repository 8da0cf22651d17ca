// Replaying a 10-minute narration headless: 36,000 chunks at 60 Hz (small
// change records) and 5,300 voice chunks, played by the narration player into
// the session core's world state in half-second updates until it ends. The
// yardstick, measured in the same run over the same bytes: a loop that only
// walks the chunk heads (time, length, seek past the records). Goals: the
// replay under 0.5 s, and "ratio" (replay / yardstick) at most 5. Times are
// this thread's CPU time, the best of the iterations; the stream is stored
// once in the narration library and read from it by Play in every iteration
// (timed apart: "play_read_s").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/istateprocessor.h"
#include "statesync/worldstate.h"

namespace {

using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

void AppendChunk(std::string& out, double time, const std::string& records) {
  Append(out, time);
  Append(out, static_cast<uint32_t>(records.size()));
  out += records;
}

// 36,000 frames of small records; a voice chunk in 5,300 of them.
std::string TenMinutes() {
  std::string stream;
  std::string voice;
  Append(voice, static_cast<uint32_t>(IStateProcessor::UserAudioBuffer));
  Append(voice, int32_t{0});
  Append(voice, 0.0);
  Append(voice, static_cast<uint32_t>(NarrationPlayer::kAudioBufferBytes));
  voice.append(NarrationPlayer::kAudioBufferBytes, '\x01');
  for (int frame = 0; frame < 36000; ++frame) {
    const double time = frame / 60.0;
    std::string records;
    Append(records, static_cast<uint32_t>(IStateProcessor::SkyboxID));
    Append(records, int32_t(frame));
    Append(records, static_cast<uint32_t>(IStateProcessor::ChairCount));
    Append(records, uint8_t(frame & 7));
    AppendChunk(stream, time, records);
    if (frame * 5300 / 36000 != (frame + 1) * 5300 / 36000) {
      std::memcpy(voice.data() + 8, &time, 8);
      AppendChunk(stream, time, voice);
    }
  }
  return stream;
}

void BM_NarrationReplay(benchmark::State& state) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  NarrationLibrary& library = *core->GetNarrationLibrary();
  library.ReloadLibrary();
  const std::string stream = TenMinutes();
  QX::FileHandle recording(new MemoryFileAppenable());
  recording.Write(stream.data(), stream.size());
  const std::string path = library.CreateNarrationFile(1, "Ten", recording, 600, {}, {},
                                                       QX::FileHandle(new MemoryFileAppenable()));
  if (path.empty()) {
    state.SkipWithError("the narration could not be stored");
    return;
  }
  const std::string name = std::filesystem::path(path).stem().string();
  NarrationPlayer& player = *core->GetNarrationPlayer();

  double read = 1e9, ours = 1e9, yardstick = 1e9;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!player.Play(name)) state.SkipWithError("Play refused");
    read = std::min(read, Seconds(start));
    start = Clock::now();
    int updates = 0;
    while (player.GetState() != NarrationPlayer::Idle && updates++ < 2000) player.Update(0.5f);
    ours = std::min(ours, Seconds(start));
    const int32_t last = core->GetWorldState()->Read<int32_t>(StateSync::WorldState::SKYBOX_ID);
    if (player.GetState() != NarrationPlayer::Idle || last != 35999)
      state.SkipWithError("the replay did not reach its end");

    start = Clock::now();
    QX::FileHandle walk(new MemoryFileNoCopy(stream.data(), stream.size()));
    size_t chunks = 0;
    double time = 0.0;
    uint32_t length = 0;
    while (walk.Tell() + 12 <= walk.GetSize() && walk.ReadDouble(time) && walk.ReadUInt(length)) {
      walk.Seek(walk.Tell() + length);
      ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
    yardstick = std::min(yardstick, Seconds(start));
    if (chunks != 36000 + 5300) state.SkipWithError("the yardstick miscounted the chunks");
  }
  state.counters["play_read_s"] = read;
  state.counters["replay_s"] = ours;
  state.counters["yardstick_s"] = yardstick;
  state.counters["ratio"] = ours / yardstick;
  core.reset();
}
BENCHMARK(BM_NarrationReplay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
