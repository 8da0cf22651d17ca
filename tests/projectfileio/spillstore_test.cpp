// Bytes set aside in a spill store's temporary files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "projectfileio/spillstore.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;

std::vector<unsigned char> Pattern(unsigned seed, size_t n) {
  std::vector<unsigned char> bytes(n);
  std::mt19937 random(seed);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

// Many threads set ranges aside at once and free some of them while the
// others are still being written: every range kept reads back as written
// (no two ranges share bytes, and freeing one gives back only its own), and
// the files leave no name in the folder.
TEST(SpillStoreTest, RangesOfManyThreadsAtOnceReadBackAsWrittenWhileOthersAreFreed) {
  vxtest::TempDir home;
  auto store = SpillStore::Create(home.Path(), 0);
  constexpr int kThreads = 20, kRanges = 30;
  struct Kept {
    std::shared_ptr<SpillRange> range;
    unsigned seed = 0;
  };
  std::vector<std::vector<Kept>> kept(kThreads);
  std::vector<uint64_t> put(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random{unsigned(t)};
      for (int i = 0; i < kRanges; ++i) {
        const unsigned seed = unsigned(t * 1000 + i);
        // Odd sizes: ranges that end inside a page, next to ones that start there.
        const std::vector<unsigned char> bytes = Pattern(seed, 1 + random() % 200000);
        std::shared_ptr<SpillRange> range = store->Put(bytes.data(), bytes.size());
        ASSERT_TRUE(range);
        put[size_t(t)] += bytes.size();
        if (random() % 3 == 0) continue;  // freed at once: its space goes back
        kept[size_t(t)].push_back({range, seed});
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(store->HasFailed()) << store->GetError();
  uint64_t total = 0;
  for (uint64_t n : put) total += n;
  EXPECT_EQ(store->GetSpilledBytes(), total);
  // Freed ranges give their space back on the store's own thread, a while
  // later: the kept ones are read again once it has had that while.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t checked = 0;
    for (const std::vector<Kept>& list : kept)
      for (const Kept& k : list) {
        const std::vector<unsigned char> expected = Pattern(k.seed, size_t(k.range->size));
        std::vector<unsigned char> read(expected.size());
        ASSERT_TRUE(k.range->Read(0, read.data(), read.size()));
        EXPECT_EQ(read, expected) << "range " << k.seed << ", pass " << pass;
        ++checked;
      }
    EXPECT_GT(checked, size_t(kThreads * kRanges / 2));
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
}

}  // namespace
