// The trace's per-frame update, the helper-graph rebuild, the path search and
// Sholl analysis at scale.
//
// Yardsticks, run in the same program: a memcpy of the vertex bytes the
// update adds; bench/tracing_peer.py with scipy's cKDTree build plus
// query_pairs, networkx.astar_path on the same graph and a numpy Sholl table
// of the same trace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"

namespace {

// A chain of 1,000,000 edges has 1,000,001 points. The memcpy size and the peer's edge list are
// computed from this count, so they follow when it changes.
constexpr int kTraceEdges = 1000000;
constexpr int kHelperNodes = 100000;
constexpr float kHelperRadius = 2.0f;  // about 8 neighbours a node in the cube below
constexpr double kHelperCube = 100.0;
constexpr int kSearches = 50;

// The input shared by the benchmarks and by RunPeer. The points, nodes and searches are kept
// beside the managers so that the Python peer can be given the same data as the code measured
// here.
struct Scene {
  vxbench::ScratchFolder scratch;
  std::string home = vxbench::MakeHome();
  SWCManager trace;    // a random-walk chain of kTraceEdges edges
  SWCManager helpers;  // kHelperNodes random nodes
  std::vector<glm::vec3> points;
  SWCManager::pointVec nodes;
  std::vector<std::pair<int64_t, int64_t>> searches;
  float shollStep = 1.0f;

  Scene() {
    ConfigManager::SetVariable("demoMode", true);
    ConfigManager::SetVariable("loopControl", false);
    // One generator with a fixed seed feeds the walk, then the helper nodes, then the searches. An
    // extra or missing draw in the walk therefore changes the nodes and searches after it too.
    std::mt19937 random(5);
    std::normal_distribution<float> step(0.0f, 0.5f);
    glm::vec3 p(0.0f);
    float farthest = 0.0f;
    // The bound is inclusive because N edges need N + 1 points. The position is stored before the
    // step is added, so point 0 lies at the origin.
    for (int i = 0; i <= kTraceEdges; ++i) {
      points.push_back(p);
      farthest = std::max(farthest, glm::length(p));
      trace.InsertPoint(p, 1.0f, 3);
      // The loop indices serve as node ids, which relies on InsertPoint numbering the points 0, 1,
      // 2 and so on in the order of insertion. Point 0 has no predecessor and gets no edge.
      if (i > 0) trace.InsertEdge(i, i - 1);
      p += glm::vec3(step(random), step(random), step(random));
    }
    // The farthest distance is measured from point 0, which is also the Sholl origin, so the step
    // splits the trace's reach into about 100 spheres. A reach of 500 gives a step of 5.
    shollStep = farthest / 100.0f;
    trace.SetShollOrigin(0);
    trace.SetShollRadius(shollStep);

    std::uniform_real_distribution<double> coordinate(0.0, kHelperCube);
    for (int i = 0; i < kHelperNodes; ++i) nodes.push_back({coordinate(random), coordinate(random), coordinate(random)});
    helpers.SetHelperNodes(nodes);
    helpers.SetHelperGraphRadius(kHelperRadius);
    // Both bounds of this distribution are inclusive, hence the - 1: the ids run from 0 to 99,999.
    std::uniform_int_distribution<int64_t> pick(0, kHelperNodes - 1);
    for (int i = 0; i < kSearches; ++i) searches.emplace_back(pick(random), pick(random));
  }
};

// The scene is built on the first call. The benchmarks call this before they start timing, so the
// construction is in no measured time, and a run filtered to the memcpy alone never builds it.
Scene& GetScene() {
  static Scene scene;
  return scene;
}

// Best times in milliseconds. Zero means that the benchmark has not run, which main checks before
// it starts the peer.
double g_ours[4] = {0.0, 0.0, 0.0, 0.0};  // update, memcpy, rebuild, search (mean); Sholl below
double g_sholl = 0.0;

// Runs the work once per iteration, reports each time to the library in seconds and leaves the
// smallest in best, in milliseconds. The benchmark must be registered with UseManualTime for the
// reported times to count.
template <class Work>
void Timed(benchmark::State& state, double& best, Work work) {
  best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
}

void BM_UpdateMillionEdges(benchmark::State& state) {
  Scene& scene = GetScene();
  GeometryRenderer renderer(4);
  renderer.Clear(false);
  scene.trace.Update(renderer, nullptr);  // the lists reach their size once
  size_t vertices = 0;
  Timed(state, g_ours[0], [&] {
    // Without the clear, the vertices of earlier updates would stay in the lists, and the count
    // below would cover more than one update. The clear is part of the measured time.
    renderer.Clear(false);
    scene.trace.Update(renderer, nullptr);
    vertices = renderer.GetVertices().size();
  });
  state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_UpdateMillionEdges)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the same bytes copied once.
void BM_MemcpyOfUpdateBytes(benchmark::State& state) {
  // Two vertices per edge and one per point make 3,000,001 vertices. The "vertices" counter of the
  // update shows whether this still matches what it adds.
  const size_t bytes = size_t(2 * kTraceEdges + kTraceEdges + 1) * sizeof(GeometryRenderer::Vertex);
  // Filling both buffers here also touches their memory pages, so the first timed copy does not
  // pay for page faults.
  std::vector<char> from(bytes, 1);
  std::vector<char> to(bytes, 0);
  Timed(state, g_ours[1], [&] {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  });
}
BENCHMARK(BM_MemcpyOfUpdateBytes)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecalculateHelperGraph(benchmark::State& state) {
  Scene& scene = GetScene();
  int64_t entries = 0;
  Timed(state, g_ours[2], [&] { entries = scene.helpers.RecalculateHelperGraph(); });
  state.counters["entries"] = double(entries);
}
BENCHMARK(BM_RecalculateHelperGraph)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PathSearch(benchmark::State& state) {
  Scene& scene = GetScene();
  // Rebuilt outside the timing, so that the search has a graph even when a filter selects this
  // benchmark alone.
  scene.helpers.RecalculateHelperGraph();
  int found = 0;
  Timed(state, g_ours[3], [&] {
    // Reset in each round, so the counter describes one round of 50 searches and not the sum of
    // three.
    found = 0;
    for (const auto& [s, t] : scene.searches) found += scene.helpers.ComputeShortestPath({s, t}, true);
  });
  // Timed leaves the best round of all 50 searches here; the division turns it into the mean per
  // search, so 100 ms becomes 2 ms. The time the library prints stays that of a whole round.
  g_ours[3] /= kSearches;
  state.counters["found"] = found;
}
BENCHMARK(BM_PathSearch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ShollMillionEdges(benchmark::State& state) {
  Scene& scene = GetScene();
  Timed(state, g_sholl, [&] { scene.trace.ComputeShollAnalysis("um", nullptr); });
  state.counters["spheres"] = scene.trace.GetShollSphereCount();
}
BENCHMARK(BM_ShollMillionEdges)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Hands the scene to the Python script as raw binary files, reads its times back from the printed
// text and prints them beside ours.
void RunPeer() {
  Scene& scene = GetScene();
  const std::filesystem::path folder = scene.scratch.Path();
  const auto write = [](const std::filesystem::path& path, const void* data, size_t bytes) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script is started.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(bytes));
  };
  std::vector<double> flat;
  for (const auto& p : scene.nodes) flat.insert(flat.end(), p.begin(), p.end());
  write(folder / "nodes.f64", flat.data(), flat.size() * sizeof(double));
  // A pair of two int64_t has no padding, so the vector can be written as it lies in memory: start
  // and target alternating, 16 bytes a search.
  write(folder / "pairs.i64", scene.searches.data(), scene.searches.size() * sizeof(scene.searches[0]));
  write(folder / "trace.f32", scene.points.data(), scene.points.size() * sizeof(glm::vec3));
  std::vector<int64_t> edges;
  for (int i = 1; i <= kTraceEdges; ++i) {
    edges.push_back(i - 1);  // parent
    edges.push_back(i);
  }
  write(folder / "edges.i64", edges.data(), edges.size() * sizeof(int64_t));
  char step[32];
  // Nine significant digits are enough to get the same float back, so both sides use the same
  // sphere spacing.
  std::snprintf(step, sizeof step, "%.9g", double(scene.shollStep));
  // The script's error output is merged into its normal output, so that a failure can be shown
  // below. The argument 0 is the Sholl origin, the same node as in Scene.
  const std::string output = vxbench::RunCommand(
      "/usr/bin/python3 " + (vxbench::SourceRoot() / "bench" / "tracing_peer.py").string() + " " +
      (folder / "nodes.f64").string() + " " + std::to_string(kHelperRadius) + " " + (folder / "pairs.i64").string() +
      " " + (folder / "trace.f32").string() + " " + (folder / "edges.i64").string() + " 0 " + step + " 3 2>&1");
  // Returns the number after the first occurrence of the key. A missing key gives 0, which the
  // check below treats as a failed peer.
  const auto value = [&](const char* key) {
    const size_t at = output.find(key);
    return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + std::strlen(key));
  };
  const double pairs = value("pairs: "), astar = value("astar: "), sholl = value("sholl: ");
  std::printf("cores %u\n", std::thread::hardware_concurrency());
  std::printf("%-40s best: ours %8.2f ms, memcpy %8.2f ms, ours / memcpy = %.2f\n", "update of 1 M edges", g_ours[0],
              g_ours[1], g_ours[0] / g_ours[1]);
  if (pairs <= 0.0 || astar <= 0.0 || sholl <= 0.0) {
    std::printf("peer failed (python3-scipy, python3-networkx?):\n%s\n", output.c_str());
    return;
  }
  std::printf("%-40s best: ours %8.2f ms, scipy %8.2f ms, ours / scipy = %.2f\n", "helper graph of 100,000 nodes",
              g_ours[2], pairs, g_ours[2] / pairs);
  std::printf("%-40s mean: ours %8.3f ms, networkx %8.3f ms, ours / networkx = %.3f\n", "A* search", g_ours[3], astar,
              g_ours[3] / astar);
  std::printf("%-40s best: ours %8.2f ms, numpy %8.2f ms, ours / numpy = %.2f\n", "Sholl of 1 M edges", g_sholl,
              sholl, g_sholl / sholl);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "scipy", "python3-scipy"},
                               {Y::kPythonModule, "networkx", "python3-networkx"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  // If a filter left one of these benchmarks out, its time is still 0 and there is nothing to
  // compare, so the peer is not started.
  if (g_ours[0] > 0.0 && g_ours[2] > 0.0 && g_ours[3] > 0.0 && g_sholl > 0.0) RunPeer();
  return 0;
}
