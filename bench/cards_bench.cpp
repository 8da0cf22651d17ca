// Listing a project's cards against a raw LevelDB iteration over the same
// keys: 100 cards with 1 MB pictures, between the cards of two neighbouring
// project names. Both read the same store in the same run.
#include <leveldb/db.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "datalibraries/cardmanager.h"
#include "qxframework/qxassert.h"

namespace {

constexpr int kCards = 100;

struct CardStore {
  vxbench::ScratchFolder home;
  std::unique_ptr<CardManager> cards;
  std::unique_ptr<leveldb::DB> raw;

  CardStore() {
    setenv("HOME", home.Path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.Path() / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.Path() / ".config").c_str(), 1);
    LoggingFunc = nullptr;
    cards = std::make_unique<CardManager>();
    std::mt19937 random(7);
    std::string picture(1 << 20, 'A');
    for (char& c : picture) c = char('A' + random() % 26);
    CardRecord card;
    card.m_hasPose = true;
    card.m_imageDataFull = picture;
    card.m_imageDataThumbnail = picture.substr(0, 16 << 10);
    for (const char* project : {"Brain-2", "Brain", "Brainstorm"}) {
      card.m_projectName = project;
      for (int i = 0; i < kCards; ++i) cards->SaveCardToDB(project, "card" + std::to_string(1000 + i), card);
    }
  }

  // The manager's handle goes before the raw one opens (one per process).
  leveldb::DB& Raw() {
    if (!raw) {
      cards.reset();
      leveldb::DB* db = nullptr;
      leveldb::DB::Open(leveldb::Options(), (home.Path() / ".local/share/Voxenta/cards").string(), &db);
      raw.reset(db);
    }
    return *raw;
  }
};

CardStore& Store() {
  static CardStore store;
  return store;
}

void BM_GetProjectCards(benchmark::State& state) {
  CardManager& cards = *Store().cards;
  for (auto _ : state) {
    const ProjectCards listed = cards.GetProjectCards("Brain");
    if (listed.size() != kCards) state.SkipWithError("wrong card count");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_GetProjectCards)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The yardstick: the same keys and their value slices, nothing copied
// (copy = false); with copy = true every value is also copied out and kept
// until the listing ends, as the cards are, for comparison.
void RawIteration(benchmark::State& state, bool copy) {
  leveldb::DB& db = Store().Raw();
  const std::string prefix = "Brain::";
  for (auto _ : state) {
    std::vector<std::string> kept;
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
    size_t bytes = 0;
    int count = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      const leveldb::Slice slice = it->value();
      if (copy) kept.emplace_back(slice.data(), slice.size());
      bytes += slice.size();
      ++count;
    }
    if (count != kCards) state.SkipWithError("wrong key count");
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(kept.data());
  }
}
void BM_RawLevelDBIteration(benchmark::State& state) { RawIteration(state, false); }
void BM_RawLevelDBIterationCopyingValues(benchmark::State& state) { RawIteration(state, true); }
BENCHMARK(BM_RawLevelDBIteration)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawLevelDBIterationCopyingValues)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
