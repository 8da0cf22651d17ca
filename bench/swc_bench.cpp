// Neuron traces: SWC text of a million points read and written, beside
// pandas' C reader on the same file; a million vertices and edges loaded from
// the project database, beside a bare LevelDB scan of the same keys; a
// deletion in the middle of a long chain.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "foundation/swcmanager/swcgenerator.h"
#include "foundation/swcmanager/swcparser.h"
#include "foundation/swcmanager/swcmanager.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

const std::filesystem::path kRoot = vxbench::SourceRoot();
constexpr int kPoints = 1000000;

// Settings in a private home, not the user's; made once.
struct Settings {
  vxbench::ScratchFolder home;
  Settings() {
    setenv("HOME", home.Path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.Path() / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.Path() / ".config").c_str(), 1);
    QX::FileSystem::AddResourcesSearchPath((kRoot / "data").string());
    ConfigManager::Init();
    ConfigManager::LoadConfig();
    LoggingFunc = nullptr;
  }
};

void UseSettings() { static Settings settings; }

// The scratch folder, the SWC text and the trace database; made once.
struct Fixture {
  vxbench::ScratchFolder scratch;
  std::string text;
  std::string swcPath;
  std::string dbPath;

  Fixture() {
    const std::string home = scratch.Path().string();

    // A forest: each point's parent among the 50 before it, now and then a root.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> coordinate(-2e4, 2e4);
    SWCP::Graph graph;
    graph.vertices.reserve(kPoints);
    for (int i = 1; i <= kPoints; ++i) {
      graph.vertices.emplace_back(i, int(random() % 8), coordinate(random), coordinate(random), coordinate(random),
                                  float(0.1 + (random() % 1000) * 0.01));
      if (i > 1 && random() % 200 != 0) graph.edges.emplace_back(i - 1 - int64_t(random() % std::min(i - 1, 50)), i);
    }
    SWCP::Generator().Write(text, graph);
    swcPath = home + "/forest.swc";
    FILE* file = std::fopen(swcPath.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    // The same points and edges as trace records.
    dbPath = home + "/db";
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, dbPath, &raw).ok()) std::abort();
    std::unique_ptr<leveldb::DB> db(raw);
    leveldb::WriteBatch batch;
    const auto flush = [&] {
      db->Write(leveldb::WriteOptions(), &batch);
      batch.Clear();
    };
    for (const SWCP::Vertex& v : graph.vertices) {
      char record[41] = {};
      std::memcpy(record, &v.id, 8);
      std::memcpy(record + 8, &v.x, 8);
      std::memcpy(record + 16, &v.y, 8);
      std::memcpy(record + 24, &v.z, 8);
      std::memcpy(record + 32, &v.radius, 4);
      std::memcpy(record + 37, &v.type, 4);
      batch.Put("default::swcVertices::" + std::to_string(v.id), leveldb::Slice(record, sizeof(record)));
      if (batch.ApproximateSize() > (8 << 20)) flush();
    }
    for (const SWCP::Edge& e : graph.edges) {
      const int64_t record[2] = {e.idParent, e.idChild};
      batch.Put("default::edge::" + std::to_string(e.idParent) + "-" + std::to_string(e.idChild),
                leveldb::Slice(reinterpret_cast<const char*>(record), sizeof(record)));
      if (batch.ApproximateSize() > (8 << 20)) flush();
    }
    flush();
    db->CompactRange(nullptr, nullptr);
  }
};

Fixture& Shared() {
  UseSettings();
  static Fixture fixture;
  return fixture;
}

ProjectIO::DBAccessor OpenTraceDB() {
  ProjectIO::DBAccessor db;
  db.SetPath(Shared().dbPath);
  leveldb::Options options;
  if (!db.Open(options)) std::abort();
  return db;
}

void BM_ParseSWC(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    SWCP::Parser parser;
    SWCP::Graph graph;
    if (!parser.ReadSWC(text.c_str(), graph)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(graph.vertices.data());
  }
  state.SetBytesProcessed(int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseSWC)->Unit(benchmark::kMillisecond)->UseRealTime();

// pandas' C engine on the same file, timed inside the interpreter.
void BM_PandasReadCSV(benchmark::State& state) {
  const std::string command =
      "/usr/bin/python3 -c \"import sys, time, pandas\n"
      "t = time.perf_counter()\n"
      "frame = pandas.read_csv(sys.argv[1], delim_whitespace=True, header=None, comment='#', engine='c')\n"
      "assert frame.shape == (" + std::to_string(kPoints) + ", 7), frame.shape\n"
      "print(time.perf_counter() - t)\" " + Shared().swcPath;
  for (auto _ : state) {
    const std::vector<double> times = vxbench::Times(vxbench::Run(command));
    if (times.empty()) state.SkipWithError("pandas run failed");
    state.SetIterationTime(times.empty() ? 0.0 : times[0]);
  }
  state.SetBytesProcessed(int64_t(Shared().text.size()) * state.iterations());
}
BENCHMARK(BM_PandasReadCSV)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_WriteSWC(benchmark::State& state) {
  SWCP::Graph graph;
  SWCP::Parser().ReadSWC(Shared().text.c_str(), graph);
  std::string out;
  for (auto _ : state) {
    SWCP::Generator generator;
    generator.Write(out, graph);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(out.size()) * state.iterations());
}
BENCHMARK(BM_WriteSWC)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load reads the edge records on a second thread: the CPU time shown is
// the process's. Both sides of the comparison run once untimed first: a freshly opened
// database reads its table files and indexes on the first pass, and a process
// maps its first large buffers then.
void BM_InjectDB(benchmark::State& state) {
  ProjectIO::DBAccessor db = OpenTraceDB();
  SWCManager().InjectDB(db);
  for (auto _ : state) {
    // A fresh manager, as when a project opens; making and freeing it is not timed.
    state.PauseTiming();
    auto manager = std::make_unique<SWCManager>();
    state.ResumeTiming();
    manager->InjectDB(db);
    benchmark::DoNotOptimize(manager->GetVertex(1));
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = double(kPoints) * 2;
}
BENCHMARK(BM_InjectDB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);

// The peer: every key and value under the two prefixes, touched and nothing more.
size_t ScanTraceKeys(ProjectIO::DBAccessor& db) {
  size_t bytes = 0;
  for (const char* prefix : {"default::swcVertices::", "default::edge::"}) {
    std::unique_ptr<leveldb::Iterator> it(db.GetDB()->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
      bytes += it->key().size() + it->value().size();
  }
  return bytes;
}

void BM_LevelDBScanOfTraceKeys(benchmark::State& state) {
  ProjectIO::DBAccessor db = OpenTraceDB();
  benchmark::DoNotOptimize(ScanTraceKeys(db));
  for (auto _ : state) benchmark::DoNotOptimize(ScanTraceKeys(db));
}
BENCHMARK(BM_LevelDBScanOfTraceKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);

// One deletion in the middle of a 100,000-vertex chain (memory only).
void BM_DeletePointMiddleOfChain(benchmark::State& state) {
  UseSettings();
  ConfigManager::SetVariable("demoMode", true);
  for (auto _ : state) {
    state.PauseTiming();
    SWCManager manager;
    for (int i = 0; i < 100000; ++i) {
      manager.InsertPoint(glm::vec3(float(i), 0.0f, 0.0f), 1.0f, 1);
      if (i > 0) manager.InsertEdge(i, i - 1);
    }
    state.ResumeTiming();
    manager.DeletePoint(50000);
  }
  ConfigManager::SetVariable("demoMode", false);
}
BENCHMARK(BM_DeletePointMiddleOfChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "pandas", "python3-pandas"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
