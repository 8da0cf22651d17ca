// Films on the frame thread:
// - KeyFrameCaptureReceiver::PushFrame of one 1920 x 1080 RGB raster (the
//   flip and conversion to 4:2:0, x264 and the muxer) into a running film;
// - the yardstick: the ffmpeg program encoding the same raw frames with the
//   same x264 settings, its wall time per frame (goal: the push within
//   1.15x of it).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 90;

// Moving smooth gradients with some texture: pictures that change in every
// frame as a turning volume does, not a still x264 could skip.
std::vector<Raster> Frames() {
  std::vector<Raster> frames;
  for (int n = 0; n < kFrames; ++n) {
    Raster r = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(kW, kH, 1));
    for (int y = 0; y < kH; ++y) {
      unsigned char* row = r.GetScanLinePtr(y, 0);
      for (int x = 0; x < kW; ++x) {
        row[3 * x + 0] = static_cast<unsigned char>((x + 4 * n) / 8);
        row[3 * x + 1] = static_cast<unsigned char>((y + 3 * n) / 5);
        row[3 * x + 2] = static_cast<unsigned char>(vxbench::Hash(uint32_t(x * 131 + y)) % 24 + 2 * n);
      }
    }
    frames.push_back(std::move(r));
  }
  return frames;
}

const std::vector<Raster>& SharedFrames() {
  static const std::vector<Raster> frames = Frames();
  return frames;
}

void BM_PushFrame1080p(benchmark::State& state) {
  const std::string home = vxbench::MakeHome();
  ConfigManager::SetVariable("captureFrameRate", 30);
  const std::vector<Raster>& frames = SharedFrames();
  auto receiver = std::make_unique<KeyFrameCaptureReceiver>(home + "/bench", glm::ivec2(kW, kH), 2147483647, nullptr);
  if (!receiver->IsValid()) {
    state.SkipWithError("cannot start a film");
    return;
  }
  size_t n = 0;
  for (auto _ : state) receiver->PushFrame(frames[n++ % frames.size()]);
  // Draining and the trailer come after the timed loop.
  receiver.reset();
}
BENCHMARK(BM_PushFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same frames, top-down as the film shows them, through the ffmpeg
// program; one iteration is one run over all frames, reported per frame.
void BM_FfmpegCliYardstick(benchmark::State& state) {
  const std::string home = vxbench::MakeHome();
  const std::string raw = home + "/frames.rgb", out = home + "/cli.mp4";
  {
    std::ofstream file(raw, std::ios::binary);
    for (const Raster& r : SharedFrames())
      for (int y = kH - 1; y >= 0; --y) file.write(reinterpret_cast<const char*>(r.GetScanLinePtr(y, 0)), kW * 3);
  }
  const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 1920x1080 -r 30 -i " + raw +
                              " -c:v libx264 -preset fast -tune zerolatency -qp 18 -bf 1 -g 10 -pix_fmt yuv420p " +
                              out + " > /dev/null 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           kFrames);
  }
}
BENCHMARK(BM_FfmpegCliYardstick)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "ffmpeg", "ffmpeg"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
