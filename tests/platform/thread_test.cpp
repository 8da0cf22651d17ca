/*
 * Starts threads through the platform layer and checks what they are given: a name, an alternate
 * signal stack and the starter's processor set. It also checks how work is spread over threads and
 * what happens when the system refuses one. The start hook records names in a global list under a
 * mutex. Refusal is tried in a child process, so its limit does not reach the other tests.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/sanitizer.h"
#include "support/threadlimit.h"

namespace {

std::mutex g_hookMutex;
std::vector<std::string> g_hookNames;  // guarded by g_hookMutex

void RecordName(const char* name) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  // Stored as a string of its own, so the list does not depend on how long the pointer stays
  // valid.
  g_hookNames.push_back(name);
}

TEST(ThreadStart, AStartedThreadHasItsNameAndAnAlternateSignalStack) {
  const struct {
    const char* name;
    const char* kept;  // the system keeps 15 bytes
  } cases[] = {{"vx-short", "vx-short"}, {"vx-a-name-longer-than-fifteen", "vx-a-name-longe"}};
  Platform::SetThreadStartHook(&RecordName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_hookMutex);
      g_hookNames.clear();
    }
    stack_t stack{};
    // Starts out as disabled, so the check below fails if the thread never filled it in.
    stack.ss_flags = SS_DISABLE;
    char name[32] = {};
    std::thread thread = Platform::StartThread(c.name, [&] {
      // With a null first argument the call changes nothing and only reports the calling thread's
      // stack.
      sigaltstack(nullptr, &stack);
      pthread_getname_np(pthread_self(), name, sizeof(name));
    });
    ASSERT_TRUE(thread.joinable());
    // Both locals are written by the thread, so they are read only after the join.
    thread.join();
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
    EXPECT_GT(stack.ss_size, 0u);
    EXPECT_STREQ(name, c.kept);
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // One entry means the hook ran once for this thread, and with the shortened name.
    EXPECT_EQ(g_hookNames, std::vector<std::string>{c.kept});
  }
  // Unset again so that threads of later tests are not recorded.
  Platform::SetThreadStartHook(nullptr);
}

TEST(ThreadStart, RunOnThreadsRunsEveryIndexOnceAndTheFirstOnTheCaller) {
  // With 0 nothing runs, with 1 the caller does it all, and with 5 the indexes 1 to 4 run on other
  // threads.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    std::vector<std::thread::id> threads(count);
    Platform::RunOnThreads("vx-test", count, [&](size_t i) {
      ++runs[i];
      // Needs no lock: each index writes its own element.
      threads[i] = std::this_thread::get_id();
    });
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_EQ(threads[i] == std::this_thread::get_id(), i == 0) << i;
    }
  }
}

// The processors counted are those the thread may run on: narrowed to two,
// two; a thread started then inherits the narrowed set.
TEST(ThreadStart, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  // Pid 0 stands for the calling thread. The mask is kept to be restored at the end.
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(Platform::UsableProcessorCount(), unsigned(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two processors allowed: from 1, 3 and 5 it picks 1 and 3. Numbers outside the
  // mask are skipped, as the thread may not be permitted to use them.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  EXPECT_EQ(Platform::UsableProcessorCount(), 2u);
  unsigned seen = 0;
  std::thread inner = Platform::StartThread("vx-affinity", [&] { seen = Platform::UsableProcessorCount(); });
  inner.join();
  EXPECT_EQ(seen, 2u);
  // Without this the tests that follow on this thread would be confined to two processors.
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

TEST(ThreadStartDeathTest, ARefusedThreadIsLoggedAndItsWorkRunsOnTheCaller) {
  if (vxtest::kSanitizerBuild) GTEST_SKIP() << "the sanitizers' own memory does not fit an address-space limit";
  // The block runs in a child process and passes only if that child exits with code 0, which it
  // does on the last line of the block.
  EXPECT_EXIT(
      {
        VX_CHILD_CHECK(vxtest::RefuseNewThreads());
        vxtest::LogCapture log;
        std::atomic<bool> ran{false};
        std::thread refused = Platform::StartThread("vx-refused", [&] { ran = true; });
        VX_CHILD_CHECK(!refused.joinable());
        VX_CHILD_CHECK(!ran);
        VX_CHILD_CHECK(log.Count("Cannot start the thread \"vx-refused\"") == 1);
        VX_CHILD_CHECK(log.Contains("E: "));
        VX_CHILD_CHECK(log.Contains("Resource temporarily unavailable"));

        std::vector<int> runs(4, 0);
        std::vector<std::thread::id> threads(4);
        Platform::RunOnThreads("vx-refused", 4, [&](size_t i) {
          // Plain counters are enough here, since all four calls are expected on this one thread.
          ++runs[i];
          threads[i] = std::this_thread::get_id();
        });
        for (size_t i = 0; i < 4; ++i) {
          VX_CHILD_CHECK(runs[i] == 1);
          // Indexes 1 to 3 fall back to the caller too, so no work is lost.
          VX_CHILD_CHECK(threads[i] == std::this_thread::get_id());
        }
        // One refusal is enough: the rest is not tried.
        VX_CHILD_CHECK(log.Count("Cannot start the thread") == 2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
