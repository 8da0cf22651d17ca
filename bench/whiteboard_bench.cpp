// The tablet's shared whiteboard (1024 x 683) on the headless context with a
// session core over the source tree's data folder, while connected, with
// 10,000 strokes of the session already drawn. Measured per frame
// (Tablet::Update on the whiteboard tab):
//   steady_ms     a frame without a new state: nothing is drawn again;
//   new_stroke_ms a frame in which one stroke arrives after the 10,000: only
//                 it is drawn (over its box); nothing is read back, as the
//                 room screen shows the board's texture itself;
//   segment_ms    that stroke's dispatch alone.
// Yardstick, in the same run: readback_ms, glGetTextureImage of the board
// alone. Goal: both ratios (frame / readback) at most 2. Times are wall clock
// after glFinish (the software rasteriser works on other threads).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "statesync/worldstate.h"
#include "vrscene/tablet.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<WhiteboardStroke> RandomStrokes(size_t n) {
  std::mt19937 random(55);
  std::uniform_int_distribution<int> x(0, Tablet::kBoardWidth - 1), y(0, Tablet::kBoardHeight - 1),
      step(-12, 12);
  std::vector<WhiteboardStroke> strokes(n);
  for (WhiteboardStroke& s : strokes) {
    s.from = glm::ivec2(x(random), y(random));
    s.to = s.from + glm::ivec2(step(random), step(random));
    s.colour = glm::ivec4(200, 40, 40, 255);
    s.radius = 1.0f;
  }
  return strokes;
}

void BM_WhiteboardFrame(benchmark::State& state) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  auto core = std::make_unique<Core>(glm::ivec2(96, 96));
  Tablet& tablet = *core->GetTablet();
  if (!tablet.GetWhiteboardTexture()) {
    state.SkipWithError("the tablet has no whiteboard");
    return;
  }
  tablet.SetPage(Tablet::WhiteboardTab);
  core->GetMultiplayerClient()->SetState(MultiplayerClient::Connected);
  StateSync::LargeRecordStore& store = core->GetWorldState()->GetLargeRecordStore();
  std::vector<WhiteboardStroke> strokes = RandomStrokes(10000);
  store.WritePacked(StateSync::LargeRecordStore::WHITEBOARD_STROKES, strokes);
  tablet.Update(0.0f);  // draws the 10,000 once
  glFinish();
  size_t inked = 0;
  const Raster& board = tablet.GetWhiteboardRaster();
  for (size_t i = 0; i + 3 < board.GetDataSize(); i += 4) inked += board.GetScanLinePtr(0, 0)[i + 1] == 40;
  if (inked == 0) {
    state.SkipWithError("the strokes were not drawn");
    return;
  }
  state.counters["inked_px"] = static_cast<double>(inked);

  std::vector<uint8_t> pixels(static_cast<size_t>(Tablet::kBoardWidth) * Tablet::kBoardHeight * 4);
  const WhiteboardStroke extra = RandomStrokes(1).front();
  double steady = 0.0, fresh = 0.0, readback = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    tablet.Update(0.0f);
    glFinish();
    steady += Seconds(start);

    // One stroke arrives after those drawn (the list grows by one a round).
    strokes.push_back(extra);
    store.WritePacked(StateSync::LargeRecordStore::WHITEBOARD_STROKES, strokes);
    start = Clock::now();
    tablet.Update(0.0f);
    glFinish();
    fresh += Seconds(start);

    start = Clock::now();
    glGetTextureImage(tablet.GetWhiteboardTexture()->GetName(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(pixels.size()), pixels.data());
    glFinish();
    readback += Seconds(start);
    benchmark::DoNotOptimize(pixels.data());
  }
  // A new stroke's frame without the readback: the stroke's dispatch alone.
  double segment = 0.0;
  const int parts = std::max<int>(1, static_cast<int>(state.iterations() / 10));
  for (int i = 0; i < parts; ++i) {
    const Clock::time_point start = Clock::now();
    tablet.DrawSegment(extra.from, extra.to, extra.colour, extra.radius);
    glFinish();
    segment += Seconds(start);
  }
  state.counters["segment_ms"] = 1e3 * segment / parts;
  const double n = static_cast<double>(state.iterations());
  state.counters["steady_ms"] = 1e3 * steady / n;
  state.counters["new_stroke_ms"] = 1e3 * fresh / n;
  state.counters["readback_ms"] = 1e3 * readback / n;
  state.counters["steady_ratio"] = steady / readback;
  state.counters["new_stroke_ratio"] = fresh / readback;
  core.reset();
}
BENCHMARK(BM_WhiteboardFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
