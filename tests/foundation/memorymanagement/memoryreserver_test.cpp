#include "foundation/memorymanagement/memoryreserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "profiler/profiler.h"
#include "support/logcapture.h"
#include "support/polling.h"

namespace {

// A block cache as an owner keeps one: purging drops its oldest reservation.
class Cache {
 public:
  void Add(MemoryReservation reservation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(std::move(reservation));
  }
  void PurgeOne() {
    ++purges;
    MemoryReservation dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.empty()) return;
    dropped = std::move(m_items.front());
    m_items.pop_front();
  }  // the reservation goes here, after the cache lock, as an owner would
  void Clear() {
    std::deque<MemoryReservation> items;
    std::lock_guard<std::mutex> lock(m_mutex);
    items.swap(m_items);
  }
  std::atomic<int> purges{0};

 private:
  std::mutex m_mutex;
  std::deque<MemoryReservation> m_items;
};

class MemoryReserverTest : public ::testing::Test {
 protected:
  std::atomic<int> hooks{0};
  Cache cache;
  MemoryReserver reserver{[this] { ++hooks; }, [this] { cache.PurgeOne(); }};
};

}  // namespace

TEST_F(MemoryReserverTest, GrantsWhileTheSumStaysBelowTheLimitAndReportsToTheProfiler) {
  reserver.SetRAMLimit(1000);
  EXPECT_EQ(reserver.GetRAMLimit(), 1000u);
  EXPECT_EQ(Profiler::GetInstance()->GetCacheSize(), 1000u);

  cache.Add(reserver.MakeReservation(400));
  EXPECT_EQ(Profiler::GetInstance()->GetReservedRAM(), 400u);
  {
    MemoryReservation fits = reserver.MakeReservation(599);
    EXPECT_EQ(fits.GetSize(), 599u);
    EXPECT_EQ(reserver.GetRAMUsed(), 999u);
    EXPECT_EQ(Profiler::GetInstance()->GetReservedRAM(), 999u);
  }
  EXPECT_EQ(cache.purges, 0);
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(Profiler::GetInstance()->GetThreadState(GetProfilerThreadId()), Profiler::Working);

  // 400 + 600 would reach the limit: the request purges the cache and is granted.
  MemoryReservation purged = reserver.MakeReservation(600);
  EXPECT_EQ(purged.GetSize(), 600u);
  EXPECT_EQ(cache.purges, 1);
  EXPECT_EQ(reserver.GetRAMUsed(), 600u);
}

TEST_F(MemoryReserverTest, AReleaseWakesAWaitingRequest) {
  reserver.SetRAMLimit(1000);
  MemoryReservation held = reserver.MakeReservation(600);
  std::atomic<uint32_t> waiterId{0};
  MemoryReservation granted;
  std::thread waiter([&] {
    waiterId = GetProfilerThreadId();
    granted = reserver.MakeReservation(500);
  });
  // It has purged (nothing cached) and waits, marked as throttled.
  ASSERT_TRUE(vxtest::PollUntil([&] {
    return waiterId != 0 && cache.purges > 0 &&
           Profiler::GetInstance()->GetThreadState(waiterId) == Profiler::Throttled;
  }));
  held = MemoryReservation();
  waiter.join();
  EXPECT_EQ(granted.GetSize(), 500u);
  EXPECT_EQ(reserver.GetRAMUsed(), 500u);
  EXPECT_EQ(Profiler::GetInstance()->GetThreadState(waiterId), Profiler::Working);
}

TEST_F(MemoryReserverTest, APurgeWakesAWaitingRequest) {
  reserver.SetRAMLimit(1000);
  MemoryReservation held = reserver.MakeReservation(900);
  MemoryReservation granted;
  std::thread waiter([&] { granted = reserver.MakeReservation(200); });
  ASSERT_TRUE(vxtest::PollUntil([&] { return cache.purges > 0; }));
  // The owner moves the block it was using into its cache and lowers the
  // limit: a purge (the owner's or the waiter's own) frees the block and the
  // waiting request goes through.
  cache.Add(std::move(held));
  held = MemoryReservation();
  reserver.SetRAMLimit(800);
  waiter.join();
  EXPECT_EQ(granted.GetSize(), 200u);
  EXPECT_EQ(reserver.GetRAMUsed(), 200u);
}

TEST_F(MemoryReserverTest, RequestsThatCanNeverFitFailAtOnce) {
  struct Case {
    uint64_t limit;
    uint64_t request;
  };
  const Case cases[] = {{0, 0}, {0, 10}, {1000, 1000}, {1000, 5000}, {1000, ~uint64_t(0)}};
  for (const Case& c : cases) {
    reserver.SetRAMLimit(c.limit);
    vxtest::LogCapture log;
    MemoryReservation reservation = reserver.MakeReservation(c.request);
    EXPECT_EQ(reservation.GetSize(), 0u);
    EXPECT_EQ(reserver.GetRAMUsed(), 0u);
    EXPECT_TRUE(log.Contains("additionalSpace < cacheSize")) << c.limit << " " << c.request;
    EXPECT_TRUE(log.Contains("Critical error. Trying to allocate more memory than allowed"));
  }
  EXPECT_EQ(cache.purges, 0);
  EXPECT_EQ(Profiler::GetInstance()->GetThreadState(GetProfilerThreadId()), Profiler::Working);
}

TEST_F(MemoryReserverTest, AWaitingRequestFailsWhenTheLimitDropsBelowIt) {
  reserver.SetRAMLimit(1000);
  MemoryReservation held = reserver.MakeReservation(600);
  std::atomic<bool> done{false};
  MemoryReservation result;
  std::thread waiter([&] {
    result = reserver.MakeReservation(600);
    done = true;
  });
  ASSERT_TRUE(vxtest::PollUntil([&] { return cache.purges > 0; }));
  vxtest::LogCapture log;
  reserver.SetRAMLimit(500);  // nothing cached to purge: returns with 600 still in use
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(result.GetSize(), 0u);
  EXPECT_TRUE(log.Contains("Critical error. Trying to allocate more memory than allowed"));
  EXPECT_EQ(reserver.GetRAMUsed(), 600u);
}

TEST_F(MemoryReserverTest, LoweringTheLimitPurgesUntilTheUseFits) {
  reserver.SetRAMLimit(1000);
  for (int i = 0; i < 5; ++i) cache.Add(reserver.MakeReservation(100));
  reserver.SetRAMLimit(250);
  EXPECT_EQ(reserver.GetRAMUsed(), 200u);
  EXPECT_EQ(cache.purges, 3);
  EXPECT_EQ(Profiler::GetInstance()->GetCacheSize(), 250u);

  // Held reservations cannot be purged: once the cache is empty the call
  // returns rather than spin; the rest comes back when they go.
  MemoryReservation held = reserver.MakeReservation(40);
  reserver.SetRAMLimit(30);
  EXPECT_EQ(cache.purges, 6);
  EXPECT_EQ(reserver.GetRAMUsed(), 40u);
  EXPECT_EQ(reserver.GetRAMLimit(), 30u);
  held = MemoryReservation();
  EXPECT_EQ(reserver.GetRAMUsed(), 0u);
}

TEST_F(MemoryReserverTest, BytesGoBackWhenTheLastHandleGoes) {
  reserver.SetRAMLimit(10000);
  MemoryReservation first = reserver.MakeReservation(500);
  {
    MemoryReservation copy = first;
    EXPECT_EQ(copy.GetSize(), 500u);
  }
  EXPECT_EQ(reserver.GetRAMUsed(), 500u);

  // A split is independent: the reserver gets its bytes back when it goes.
  MemoryReservation split = first.SplitOff(200);
  EXPECT_EQ(first.GetSize(), 300u);
  EXPECT_EQ(split.GetSize(), 200u);
  EXPECT_EQ(reserver.GetRAMUsed(), 500u);
  split = MemoryReservation();
  EXPECT_EQ(reserver.GetRAMUsed(), 300u);

  // A carved reservation gives its bytes back to its parent.
  MemoryReservation parent = reserver.MakeReservation(500);
  MemoryReservation child = parent.MakeAReservation(200);
  EXPECT_EQ(parent.GetSize(), 300u);
  MemoryReservation grandchild = child.SplitOff(50);
  child = MemoryReservation();
  EXPECT_EQ(parent.GetSize(), 450u);
  EXPECT_EQ(reserver.GetRAMUsed(), 800u);
  parent = MemoryReservation();  // the grandchild keeps the parent's record alive
  EXPECT_EQ(reserver.GetRAMUsed(), 800u);
  grandchild = MemoryReservation();
  EXPECT_EQ(reserver.GetRAMUsed(), 300u);
  first = MemoryReservation();
  EXPECT_EQ(reserver.GetRAMUsed(), 0u);
  EXPECT_EQ(Profiler::GetInstance()->GetReservedRAM(), 0u);
}

TEST_F(MemoryReserverTest, SplitsLargerThanWhatRemainsAreRefused) {
  reserver.SetRAMLimit(10000);
  struct Case {
    uint64_t held;  // 0: an empty reservation
    uint64_t size;
    bool carve;     // MakeAReservation instead of SplitOff
    const char* message;  // nullptr: silent
  };
  const Case cases[] = {
      {0, 0, false, nullptr},
      {0, 10, false, "Uninitialized MemoryReservation was used!"},
      {500, 600, false, "Initial reservation happened to be not enough."},
      {500, 500, false, nullptr},
      {0, 10, true, "Uninitialized MemoryReservation was used!"},
      {500, 501, true, "Initial reservation happened to be not enough."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " " << c.size << " " << c.carve);
    {
      MemoryReservation source = c.held ? reserver.MakeReservation(c.held) : MemoryReservation();
      vxtest::LogCapture log;
      MemoryReservation part = c.carve ? source.MakeAReservation(c.size) : source.SplitOff(c.size);
      const bool refused = c.size > c.held;
      EXPECT_EQ(part.GetSize(), refused ? 0u : c.size);
      EXPECT_EQ(source.GetSize(), refused ? c.held : c.held - c.size);
      if (c.message) EXPECT_TRUE(log.Contains(c.message)) << log.Text();
      else EXPECT_EQ(log.Text(), "");
      EXPECT_EQ(reserver.GetRAMUsed(), c.held);
    }
    EXPECT_EQ(reserver.GetRAMUsed(), 0u);
  }
}

TEST_F(MemoryReserverTest, ConcurrentReserveSplitAndReleaseEndWithNothingInUse) {
  constexpr uint64_t kLimit = 200000;
  constexpr uint64_t kMaxRequest = 10000;
  constexpr size_t kMaxHeld = 2;  // 8 threads x 2 x 10000 + a request stays below the limit
  reserver.SetRAMLimit(kLimit);
  std::atomic<bool> overBudget{false};

  auto work = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<MemoryReservation> held;
    for (int op = 0; op < 10000; ++op) {
      switch (random() % 5) {
        case 0:
        case 1:
          if (held.size() < kMaxHeld) held.push_back(reserver.MakeReservation(1 + random() % kMaxRequest));
          break;
        case 2:
          if (!held.empty()) {
            const size_t i = random() % held.size();
            MemoryReservation& source = held[i];
            if (random() % 2) {
              MemoryReservation part = source.SplitOff(random() % (source.GetSize() + 1));
              if (part.GetSize() == 0) break;
              if (random() % 2) held[i] = part;  // the rest of the source goes
              else if (held.size() < kMaxHeld) held.push_back(part);
            } else if (source.GetSize() != 0) {
              // Carved ones return to their source, which this thread owns, so
              // they never reach the shared cache.
              MemoryReservation child = source.MakeAReservation(random() % (source.GetSize() + 1));
              MemoryReservation grandchild = child.SplitOff(child.GetSize() / 2);
            }
          }
          break;
        case 3:
          if (!held.empty()) {
            if (random() % 2) cache.Add(held.back().SplitOff(held.back().GetSize()));
            held.pop_back();
          }
          break;
        case 4:
          if (!held.empty()) held.erase(held.begin());
          break;
      }
      if (reserver.GetRAMUsed() >= kLimit) overBudget = true;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(work, 1234 + t);
  for (auto& thread : threads) thread.join();
  EXPECT_GT(cache.purges, 0);  // the cache outgrows the budget: requests had to wait
  cache.Clear();
  EXPECT_FALSE(overBudget);
  EXPECT_EQ(reserver.GetRAMUsed(), 0u);
  EXPECT_EQ(Profiler::GetInstance()->GetReservedRAM(), 0u);
}

// Blocks carved from one reservation are dropped by the worker threads that
// used them: every byte must come back to the parent.
TEST_F(MemoryReserverTest, CarvedReservationsReleasedConcurrentlyAllReturnToTheParent) {
  reserver.SetRAMLimit(1u << 30);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  MemoryReservation parent = reserver.MakeReservation(uint64_t(kThreads) * kPerThread);
  std::vector<std::vector<MemoryReservation>> children(kThreads);
  for (auto& list : children)
    for (int i = 0; i < kPerThread; ++i) list.push_back(parent.MakeAReservation(1));
  EXPECT_EQ(parent.GetSize(), 0u);
  std::vector<std::thread> threads;
  for (auto& list : children) threads.emplace_back([&list] { list.clear(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(parent.GetSize(), uint64_t(kThreads) * kPerThread);
  parent = MemoryReservation();
  EXPECT_EQ(reserver.GetRAMUsed(), 0u);
}
