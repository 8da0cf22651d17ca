// Overlay geometry throughput, each against a yardstick measured in the same
// run on the same data (counter "ratio" = ours / yardstick in speed):
// - adding 20-byte vertices and committing them as a line strip, against a
//   memcpy of the same vertices (goal: ratio at least 0.3);
// - encoding the user-geometry text, against snprintf of the same records
//   (goal: at least 2);
// - parsing it into a renderer, against strtof and strtol over the same text
//   (goal: at least 2).
// 31 peers of 1000 vertices each is one frame of a full session.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"

namespace {

// Both sides run on this thread and use no other: its CPU time is what they
// cost, and a shared machine's preemption does not count against either.
using Clock = vxbench::ThreadCpuClock;
constexpr size_t kVertices = 31 * 1000;

std::vector<GeometryRenderer::Vertex> Vertices() {
  std::vector<GeometryRenderer::Vertex> vertices(kVertices);
  for (size_t i = 0; i < kVertices; ++i) {
    const float f = static_cast<float>(i);
    vertices[i] = {glm::vec3(f * 0.001f - 3.0f, 1.5f - f * 0.0007f, f * 0.013f), 0.005f + f * 1e-6f,
                   {uint8_t(i), uint8_t(i * 7), uint8_t(255 - i), 255}};
  }
  return vertices;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void Report(benchmark::State& state, double ours, double yardstick, const char* name) {
  state.counters["ours_ms"] = 1e3 * ours / double(state.iterations());
  state.counters[std::string(name) + "_ms"] = 1e3 * yardstick / double(state.iterations());
  state.counters["ratio"] = yardstick / ours;
}

void BM_AddVertexAndCommit(benchmark::State& state) {
  const std::vector<GeometryRenderer::Vertex> source = Vertices();
  std::vector<GeometryRenderer::Vertex> copy(source.size());
  GeometryRenderer renderer(10);
  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    renderer.Clear(false);
    Clock::time_point start = Clock::now();
    for (const GeometryRenderer::Vertex& v : source) {
      renderer.AddVertex(v.position, v.size, glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]));
    }
    renderer.CommitLineStrip();
    benchmark::DoNotOptimize(renderer.GetVertices().data());
    ours += Seconds(start);
    start = Clock::now();
    std::memcpy(copy.data(), source.data(), source.size() * sizeof(GeometryRenderer::Vertex));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    yardstick += Seconds(start);
  }
  Report(state, ours, yardstick, "memcpy");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kVertices));
}
BENCHMARK(BM_AddVertexAndCommit)->Unit(benchmark::kMillisecond);

void BM_EncodeText(benchmark::State& state) {
  const std::vector<GeometryRenderer::Vertex> source = Vertices();
  std::string ours, theirs;
  double oursTime = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    ours.clear();
    Clock::time_point start = Clock::now();
    UserGeometrySync::AppendRecords(source.data(), source.size(), ours);
    ours += "l:";
    benchmark::DoNotOptimize(ours.data());
    oursTime += Seconds(start);
    theirs.clear();
    start = Clock::now();
    char record[256];
    for (const GeometryRenderer::Vertex& v : source) {
      const int n = std::snprintf(record, sizeof(record), "%.3f,%.3f,%.3f,%.3f,%d,%d,%d,%d;", v.position.x,
                                  v.position.y, v.position.z, v.size, v.color[0], v.color[1], v.color[2], v.color[3]);
      theirs.append(record, size_t(n));
    }
    theirs += "l:";
    benchmark::DoNotOptimize(theirs.data());
    yardstick += Seconds(start);
  }
  if (ours != theirs) state.SkipWithError("the encodings differ");
  Report(state, oursTime, yardstick, "snprintf");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kVertices));
}
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);

// The yardstick parser: strtof and strtol walking the same text.
size_t ParseWithStrtof(const std::string& text, std::vector<GeometryRenderer::Vertex>& out) {
  out.clear();
  const char* p = text.c_str();
  while (*p) {
    if ((*p >= 'a' && *p <= 'z') || *p == ':') {
      ++p;
      continue;
    }
    GeometryRenderer::Vertex v;
    char* end = nullptr;
    v.position.x = std::strtof(p, &end);
    v.position.y = std::strtof(end + 1, &end);
    v.position.z = std::strtof(end + 1, &end);
    v.size = std::strtof(end + 1, &end);
    for (int i = 0; i < 4; ++i) v.color[i] = uint8_t(std::strtol(end + 1, &end, 10));
    out.push_back(v);
    p = end + 1;
  }
  return out.size();
}

void BM_ParseText(benchmark::State& state) {
  const std::vector<GeometryRenderer::Vertex> source = Vertices();
  std::string text;
  // A peer's frame: groups of 50-vertex strips.
  for (size_t first = 0; first < source.size(); first += 50) {
    UserGeometrySync::AppendRecords(source.data() + first, std::min<size_t>(50, source.size() - first), text);
    text += "l:";
  }
  GeometryRenderer renderer(10);
  std::vector<GeometryRenderer::Vertex> theirs;
  theirs.reserve(source.size());
  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    renderer.Clear(false);
    Clock::time_point start = Clock::now();
    const UserGeometrySync::ParseResult result = UserGeometrySync::ParseInto(text, renderer);
    benchmark::DoNotOptimize(result);
    ours += Seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(ParseWithStrtof(text, theirs));
    yardstick += Seconds(start);
  }
  if (renderer.GetVertices().size() != theirs.size()) state.SkipWithError("the parsers disagree");
  Report(state, ours, yardstick, "strtof");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kVertices));
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
