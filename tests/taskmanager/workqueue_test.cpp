/*
 * Checks a queue that runs functions one at a time in the order they were added: stopping discards
 * what has not started, and an exception in one function does not hold up the next. The tests hand
 * over heap-allocated functions through AddTask, do not delete them, and use WaitUntilIdle as the
 * barrier before reading what the functions wrote. The stop tests hold the worker inside a
 * function or call Stop from one. The last test refuses new threads in a child process and reports
 * through its exit code.
 */
#include "taskmanager/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "profiler/profiler.h"
#include "support/logcapture.h"
#include "support/sanitizer.h"
#include "support/threadlimit.h"

TEST(WorkQueue, RunsFunctionsInOrderOnOneThread) {
  WorkQueue queue;
  const auto ids = queue.GetWorkerThreadIds();
  ASSERT_EQ(ids.size(), 1u);
  std::vector<int> order;
  // Neither vector has a lock: the queued functions write them, and the test reads them after
  // WaitUntilIdle.
  std::vector<unsigned> threads;
  for (int i = 0; i < 1000; ++i)
    queue.AddTask(new std::function<void()>([&, i] {
      order.push_back(i);
      threads.push_back(GetProfilerThreadId());
    }));
  queue.WaitUntilIdle();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  for (unsigned t : threads) EXPECT_EQ(t, ids[0]);
}

TEST(WorkQueue, StopDropsQueuedFunctions) {
  WorkQueue queue;
  std::promise<void> entered, open;
  auto openFuture = open.get_future();
  queue.AddTask(new std::function<void()>([&] {
    entered.set_value();
    openFuture.wait();
  }));
  // Without this wait the gate function might still be queued when Stop comes, and be dropped like
  // the others.
  entered.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) queue.AddTask(new std::function<void()>([&] { ++ran; }));
  // Opens the gate once Stop is under way: a function added then is deleted at once.
  std::thread opener([&] {
    for (;;) {
      auto token = std::make_shared<int>();
      // The queued function holds a second reference to the token, so a count of 1 after AddTask
      // means that the function has already been deleted.
      queue.AddTask(new std::function<void()>([token, &ran] { ++ran; }));
      if (token.use_count() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    open.set_value();
  });
  queue.Stop();
  opener.join();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(queue.GetWorkerThreadIds().empty());
  queue.WaitUntilIdle();  // returns: no worker
}

TEST(WorkQueue, StopFromTheWorkerLeavesTheQueueStopping) {
  // Declared outside the block so that it outlives the queue whose functions refer to it.
  std::atomic<int> ran{0};
  {
    WorkQueue queue;
    // Stop runs on the worker here, and a thread cannot join itself, so the join is left to the
    // destructor.
    queue.AddTask(new std::function<void()>([&] { queue.Stop(); }));
    // Whether this is added before or after the worker reaches Stop, it must not run.
    queue.AddTask(new std::function<void()>([&] { ++ran; }));
    queue.WaitUntilIdle();
    queue.AddTask(new std::function<void()>([&] { ++ran; }));  // deleted unrun
  }                                                            // the destructor joins the worker
  EXPECT_EQ(ran, 0);
}

TEST(WorkQueue, ThrowingFunctionIsLoggedAndTheQueueGoesOn) {
  vxtest::LogCapture log;
  WorkQueue queue;
  std::atomic<int> ran{0};
  queue.AddTask(new std::function<void()>([] { throw std::runtime_error("write failed"); }));
  queue.AddTask(new std::function<void()>([&] { ++ran; }));
  queue.WaitUntilIdle();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.Contains("E: Queued function failed: write failed\n")) << log.Text();
}

// Where the system refuses the worker, the functions run on the threads that
// add them, still one at a time and in the order they were added.
TEST(WorkQueueDeathTest, WithoutAWorkerTheAddingThreadRunsTheFunctionsInOrder) {
  if (vxtest::kSanitizerBuild) GTEST_SKIP() << "the sanitizers' own memory does not fit an address-space limit";
  EXPECT_EXIT(
      {
        VX_CHILD_CHECK(vxtest::RefuseNewThreads());
        vxtest::LogCapture log;
        WorkQueue queue;  // returns, though no worker reports in
        VX_CHILD_CHECK(queue.GetWorkerThreadIds().empty());
        VX_CHILD_CHECK(log.Contains("Cannot start the thread \"vx-workqueue\""));
        std::vector<int> order;
        queue.AddTask(new std::function<void()>([&] {
          // The inner function is added while this one is still running; run on the spot, it would
          // give 1, 3, 2.
          order.push_back(1);
          // Added by a function: runs after it, as on a worker.
          queue.AddTask(new std::function<void()>([&] { order.push_back(3); }));
          order.push_back(2);
        }));
        queue.AddTask(new std::function<void()>([] { throw std::runtime_error("write failed"); }));
        queue.AddTask(new std::function<void()>([&] { order.push_back(4); }));
        queue.WaitUntilIdle();
        VX_CHILD_CHECK((order == std::vector<int>{1, 2, 3, 4}));
        VX_CHILD_CHECK(log.Contains("Queued function failed: write failed"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
