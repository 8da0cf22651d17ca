// Counting points: 100,000 points loaded from the project database beside a
// bare LevelDB scan of the same keys, and one more point inserted with
// 100,000 stored (stored, published into the session's world state) beside a
// copy of the bytes it publishes.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr int kPoints = 100000;

// Settings in a private home and a database of kPoints points; made once.
struct Fixture {
  vxbench::ScratchFolder home;
  std::string dbPath;
  ProjectIO::DBAccessor db;

  Fixture() {
    setenv("HOME", home.Path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.Path() / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.Path() / ".config").c_str(), 1);
    QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
    ConfigManager::Init();
    ConfigManager::LoadConfig();
    LoggingFunc = nullptr;

    dbPath = (home.Path() / "project.db").string();
    db.SetPath(dbPath);
    leveldb::Options options;
    options.create_if_missing = true;
    db.Open(options);
    leveldb::WriteBatch batch;
    for (int id = 0; id < kPoints; ++id) {
      const Annotation::ColorPoint point{glm::vec3(float(id % 97), float(id % 89), float(id % 83)), id % 7,
                                         id};
      batch.Put("default::countingPoints::" + std::to_string(id),
                std::string(reinterpret_cast<const char*>(&point), sizeof(point)));
    }
    db.GetDB()->Write(leveldb::WriteOptions(), &batch);
    db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
    db.PutExperimentInt("countUniqueID", kPoints);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_LoadCountingPoints(benchmark::State& state) {
  ProjectIO::DBAccessor db = Shared().db;
  CountingPointManager manager;
  manager.InjectDB(db);  // the first pass reads the table files
  for (auto _ : state) {
    manager.InjectDB(db);
    benchmark::DoNotOptimize(manager.GetTotalCount());
  }
  if (manager.GetTotalCount() != kPoints) state.SkipWithError("points missing");
  state.counters["points/s"] =
      benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadCountingPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every key and value of the family visited, nothing decoded.
void BM_BareLevelDBScan(benchmark::State& state) {
  leveldb::DB* db = Shared().db.GetDB();
  const std::string prefix = "default::countingPoints::";
  for (auto _ : state) {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    size_t bytes = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      bytes += it->key().size() + it->value().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["points/s"] =
      benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareLevelDBScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// One insert with kPoints stored: the point and the counter stored, the whole
// list and the count map published into the world state.
void BM_InsertPoint(benchmark::State& state) {
  Core core(glm::ivec2(72, 72));
  CountingPointManager manager;
  manager.InjectCore(&core);
  manager.InjectDB(Shared().db);
  int i = 0;
  for (auto _ : state) {
    manager.InsertPoint(glm::vec3(float(i % 31), 1.0f, 2.0f), i % 7);
    ++i;
  }
}
BENCHMARK(BM_InsertPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The yardstick: copying the bytes an insert publishes (the count and
// kPoints records of 20 bytes).
void BM_CopyPublishedBytes(benchmark::State& state) {
  const std::string published(4 + size_t(kPoints) * 20, '\1');
  std::string copy(published.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), published.data(), published.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(published.size()) * state.iterations());
}
BENCHMARK(BM_CopyPublishedBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
