/*
 * Checks the thread pool: works run on worker threads, while completions, failure functions and
 * main-thread functions wait for the owner's call to Update. Most tests therefore queue tasks,
 * wait until the pool is idle, look at what has happened so far, and then call Update. Where the
 * order matters, a pool with one worker or a gate that blocks that worker makes it predictable.
 * Other tests cover stopping, changing the worker count, exceptions and a system that refuses
 * threads.
 */
#include "taskmanager/taskmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "profiler/profiler.h"
#include "support/logcapture.h"
#include "support/sanitizer.h"
#include "support/threadlimit.h"

using namespace std::chrono_literals;

namespace {

using Completion = std::function<void()>;

// Adapts a plain function to the pool's work signature, ignoring the completion handed in, so the
// one given here stays in force. The raw pointer is meant to go straight to the pool, which
// deletes tasks itself.
TaskManager::Task* MakeTask(std::function<void()> work, Completion completion = {}) {
  return new TaskManager::Task([work = std::move(work)](Completion&) { work(); }, std::move(completion));
}

// Fails instead of hanging when a wait never returns.
template <typename F>
bool FinishesWithin(std::chrono::seconds limit, F&& f) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  return done.wait_for(limit) == std::future_status::ready;
}

// Linux shows a thread's name in its comm file, cut to 15 characters; "vx-taskpool" has 11 and so
// compares whole. The result is empty if the thread no longer exists.
std::string ThreadName(unsigned tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A task that blocks its worker until Open is called.
class Gate {
 public:
  // Use this once per gate: a second run would set the same promise again and throw. The task
  // refers to the gate, so the gate must outlive it.
  TaskManager::Task* Task() {
    return MakeTask([this] {
      m_entered.set_value();
      m_open.get_future().wait();
    });
  }
  // Once this returns, the worker is known to be occupied, and with a single worker everything
  // added afterwards stays queued until Open.
  void WaitEntered() { m_enteredFuture.wait(); }
  void Open() { m_open.set_value(); }

 private:
  std::promise<void> m_entered;
  // Initialised from m_entered, so it must be declared after it. Taking the future here also
  // settles that it is taken just once, as a promise allows.
  std::future<void> m_enteredFuture = m_entered.get_future();
  std::promise<void> m_open;
};

}  // namespace

// The owner's thread counts as one, so 8 hardware threads give 7 workers. A count of 0, which the
// standard library reports when it does not know, still gives one, as does 1.
TEST(TaskManager, HasOneWorkerFewerThanHardwareThreadsAndAtLeastOne) {
  const struct {
    unsigned hardware;
    size_t workers;
  } cases[] = {{1, 1}, {8, 7}, {0, 1}, {2, 1}};
  for (const auto& c : cases) {
    TaskManager pool(c.hardware);
    const auto ids = pool.GetWorkerThreadIds();
    ASSERT_EQ(ids.size(), c.workers) << c.hardware << " hardware threads";
    for (unsigned id : ids) {
      EXPECT_NE(id, GetProfilerThreadId());
      EXPECT_EQ(ThreadName(id), "vx-taskpool");
    }
  }
  EXPECT_EQ(TaskManager::WorkerCountFor(16), 15u);
}

TEST(TaskManager, CompletionsRunLaterOnTheOwnersThreadInUpdate) {
  TaskManager pool(4);
  std::atomic<int> worked{0};
  std::vector<int> completed;
  std::thread::id completionThread;
  // Work hands its result over by assigning the completion it is given.
  for (int i = 0; i < 3; ++i) {
    pool.AddTask(new TaskManager::Task([&, i](Completion& completion) {
      ++worked;
      completion = [&, i] {
        completed.push_back(i);
        completionThread = std::this_thread::get_id();
      };
    }));
  }
  // A work that clears the completion given at construction ends on the worker.
  bool clearedRan = false;
  pool.AddTask(new TaskManager::Task([](Completion& completion) { completion = nullptr; },
                                     [&] { clearedRan = true; }));
  pool.WaitUntilIdle();
  EXPECT_EQ(worked, 3);
  EXPECT_TRUE(completed.empty());  // not before Update
  pool.Update();
  // Three workers may finish the works in any order, so the results are sorted before they are
  // compared.
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(completionThread, std::this_thread::get_id());
  EXPECT_FALSE(clearedRan);
  // A second Update must not run the same completions again.
  pool.Update();
  EXPECT_EQ(completed.size(), 3u);
}

TEST(TaskManager, CompletionsAndMainThreadFunctionsRunInOrder) {
  TaskManager pool(1);  // one worker: works finish in queue order
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i)
    pool.AddTask(MakeTask([] {}, [&order, i] { order.push_back("c" + std::to_string(i)); }));
  pool.AddMainThreadTask(new Completion([&] { order.push_back("m0"); }));
  pool.AddMainThreadTask(new Completion([&] { order.push_back("m1"); }));
  // After this wait all five completions are pending, so a single Update shows them running before
  // both main-thread functions.
  pool.WaitUntilIdle();
  pool.Update();
  EXPECT_EQ(order, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "m0", "m1"}));
}

TEST(TaskManager, TaskAddedFirstRunsBeforeTheWaitingOnes) {
  TaskManager pool(1);
  Gate gate;
  // The gate holds the only worker, so "a" and "b" are certain to be still waiting when the third
  // task is put ahead of them.
  pool.AddTask(gate.Task());
  gate.WaitEntered();
  std::vector<std::string> order;  // one worker writes it
  pool.AddTask(MakeTask([&] { order.push_back("a"); }));
  pool.AddTask(MakeTask([&] { order.push_back("b"); }));
  pool.AddTaskFirst(MakeTask([&] { order.push_back("first"); }));
  gate.Open();
  pool.WaitUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b"}));
}

// The first completion adds a task and waits for it from inside Update. This would deadlock if the
// pool held its queue lock while running completions.
TEST(TaskManager, CompletionFinishedDuringUpdateRunsInTheNextUpdate) {
  TaskManager pool(2);
  std::vector<int> order;
  auto secondDone = std::make_shared<std::promise<void>>();
  auto secondDoneFuture = secondDone->get_future();
  pool.AddTask(MakeTask([] {},
                        [&] {
                          order.push_back(1);
                          // Another task finishes while this Update runs.
                          pool.AddTask(MakeTask([secondDone] { secondDone->set_value(); },
                                                [&] { order.push_back(2); }));
                          secondDoneFuture.wait();
                          // The promise only shows that the second work has run; waiting for idle
                          // makes sure its completion is pending too before the first Update ends.
                          pool.WaitUntilIdle();
                        }));
  pool.WaitUntilIdle();
  pool.Update();
  EXPECT_EQ(order, (std::vector<int>{1}));
  pool.Update();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TaskManager, WaitUntilIdleWaitsForRunningWork) {
  TaskManager pool(2);
  EXPECT_TRUE(FinishesWithin(5s, [&] { pool.WaitUntilIdle(); }));  // nothing queued
  std::atomic<bool> done{false};
  bool completed = false;
  pool.AddTask(MakeTask(
      [&] {
        // The sleep makes it likely that the work is still running when the wait begins, so a wait
        // that looked only at the queue would be caught.
        std::this_thread::sleep_for(50ms);
        done = true;
      },
      [&] { completed = true; }));
  pool.WaitUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(completed);
  pool.Update();
  EXPECT_TRUE(completed);
}

TEST(TaskManager, WorkersReportTheirStateToTheProfiler) {
  TaskManager pool(2);
  std::atomic<int> state{-1};
  pool.AddTask(MakeTask([&] { state = Profiler::GetInstance()->GetThreadState(GetProfilerThreadId()); }));
  pool.WaitUntilIdle();
  EXPECT_EQ(state, Profiler::Working);
  // Idle workers report Waiting once they stop looking for more work.
  auto allWaiting = [&] {
    for (unsigned id : pool.GetWorkerThreadIds())
      if (Profiler::GetInstance()->GetThreadState(id) != Profiler::Waiting) return false;
    return true;
  };
  // The pool can be idle a moment before its workers report Waiting, so the state is polled for up
  // to 5 s instead of read once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!allWaiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(allWaiting());
}

// Sets up all the things Stop has to drop: a completion already pending, the completion of a
// running task, and ten tasks that have not started.
TEST(TaskManager, StopDropsQueuedTasksAndPendingCompletions) {
  TaskManager pool(1);
  Gate gate;
  bool gateCompleted = false;
  pool.AddTask(MakeTask([] {}, [&] { gateCompleted = true; }));  // finished, completion pending
  pool.WaitUntilIdle();
  TaskManager::Task* blocker = gate.Task();
  // The completion is attached before AddTask, because from then on the task belongs to the pool
  // and may be running.
  blocker->completion = [&] { gateCompleted = true; };
  pool.AddTask(blocker);
  gate.WaitEntered();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool.AddTask(MakeTask([&] { ++ran; }, [&] { ++ran; }));

  // Opens the gate once Stop is under way: a task added then is deleted at once.
  std::thread opener([&] {
    for (;;) {
      auto token = std::make_shared<int>();
      pool.AddTask(MakeTask([token, &ran] { ++ran; }));
      // The queued task holds a copy of the token, so the count is 2 while the pool keeps it and 1
      // once it has been deleted. Opening the gate earlier would let the worker run the ten queued
      // tasks before Stop took hold.
      if (token.use_count() == 1) break;
      std::this_thread::sleep_for(1ms);
    }
    gate.Open();
  });
  // The running gate task cannot end until the gate opens, and this thread is busy in Stop, hence
  // the separate opener thread.
  pool.Stop();
  opener.join();
  // Update after Stop would run any completion that had survived it.
  pool.Update();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(gateCompleted);
  EXPECT_TRUE(pool.GetWorkerThreadIds().empty());

  // A stopped pool keeps new tasks until it is given workers again.
  pool.AddTask(MakeTask([&] { ++ran; }));
  // With no workers, idle must mean that nothing is running; waiting for the queue to empty would
  // never end.
  EXPECT_TRUE(FinishesWithin(5s, [&] { pool.WaitUntilIdle(); }));
  EXPECT_EQ(ran, 0);
  pool.SetWorkerCount(2);
  pool.WaitUntilIdle();
  EXPECT_EQ(ran, 1);
}

TEST(TaskManager, ZeroWorkersAcceptTasksAndRunThemOnceWorkersCome) {
  TaskManager pool(4);
  pool.SetWorkerCount(0);
  EXPECT_TRUE(pool.GetWorkerThreadIds().empty());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) pool.AddTask(MakeTask([&] { ++ran; }));
  EXPECT_TRUE(FinishesWithin(5s, [&] { pool.WaitUntilIdle(); }));
  EXPECT_EQ(ran, 0);
  pool.SetWorkerCount(3);  // the queued tasks are not dropped by the change
  pool.WaitUntilIdle();
  EXPECT_EQ(ran, 5);
}

// The gate's task is already running, so clearing the queue does not touch it. A final count of 1
// comes from the task added afterwards, which also shows that the pool still works.
TEST(TaskManager, ClearQueueDeletesPendingTasksUnrun) {
  TaskManager pool(1);
  Gate gate;
  pool.AddTask(gate.Task());
  gate.WaitEntered();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool.AddTask(MakeTask([&] { ++ran; }));
  pool.ClearQueue();
  gate.Open();
  pool.WaitUntilIdle();
  pool.AddTask(MakeTask([&] { ++ran; }));
  pool.WaitUntilIdle();
  EXPECT_EQ(ran, 1);
}

TEST(TaskManager, ManyWorkerCountChangesWhileTasksRunLoseNothing) {
  vxtest::LogCapture log;
  TaskManager pool(4);
  constexpr int kTasks = 20000;
  std::atomic<int> worked{0};
  // A plain int is enough: completions run in Update on this thread, unlike the works, which count
  // into an atomic.
  int completed = 0;
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; i < kTasks; ++i) {
      // Odd indices carry a completion, which makes 10000 of the 20000 tasks and gives the kTasks
      // / 2 expected below.
      if (i % 2)
        pool.AddTask(MakeTask([&] { ++worked; }, [&] { ++completed; }));
      else
        pool.AddTask(MakeTask([&] { ++worked; }));
      if (i % 20 == 0) std::this_thread::yield();
    }
    feeding = false;
  });
  const bool finished = FinishesWithin(120s, [&] {
    // The count cycles through 1, 2, 3 and 4; the last round, i = 999, sets 1 + 3 = 4, the size
    // checked at the end.
    for (int i = 0; i < 1000; ++i) pool.SetWorkerCount(1 + i % 4);
    // The feeder is joined first, since the pool could otherwise be idle for a moment between two
    // of its tasks and the wait would return early.
    feeder.join();
    pool.WaitUntilIdle();
  });
  ASSERT_TRUE(finished) << "a wait never returned";
  EXPECT_EQ(worked, kTasks);
  pool.Update();
  EXPECT_EQ(completed, kTasks / 2);
  EXPECT_EQ(pool.GetWorkerThreadIds().size(), 4u);
  EXPECT_FALSE(log.Contains("busy workers")) << log.Text();
}

TEST(TaskManager, ThrowingTaskIsLoggedAndReportedAndThePoolGoesOn) {
  vxtest::LogCapture log;
  TaskManager pool(2);
  // A failed work's completion (also one the work set before throwing) never
  // runs as if it had succeeded; the owner's failure function hears why.
  bool completionRan = false, setCompletionRan = false;
  std::string failure;
  std::thread::id failureThread;
  pool.AddTask(new TaskManager::Task([](Completion&) { throw std::runtime_error("cannot decode block 7"); },
                                     [&] { completionRan = true; },
                                     [&](const std::string& why) {
                                       failure = why;
                                       failureThread = std::this_thread::get_id();
                                     }));
  pool.AddTask(new TaskManager::Task([&](Completion& completion) {
    completion = [&] { setCompletionRan = true; };
    throw std::runtime_error("half done");
  }));
  // Calling an empty std::function throws std::bad_function_call, so this takes the same path as a
  // work that throws.
  pool.AddTask(new TaskManager::Task(TaskManager::Task::Work{}));  // empty work
  pool.WaitUntilIdle();
  pool.Update();
  EXPECT_FALSE(completionRan);
  EXPECT_FALSE(setCompletionRan);
  EXPECT_EQ(failure, "cannot decode block 7");
  EXPECT_EQ(failureThread, std::this_thread::get_id());
  EXPECT_TRUE(log.Contains("E: Task failed: cannot decode block 7\n")) << log.Text();
  EXPECT_TRUE(log.Contains("E: Task failed: bad_function_call")) << log.Text();

  // A throwing completion is logged too and does not stop the frame.
  bool laterRan = false;
  pool.AddTask(MakeTask([] {}, [] { throw std::runtime_error("upload failed"); }));
  pool.WaitUntilIdle();
  // Main-thread functions run after completions, so this one runs only if Update got past the
  // throwing completion.
  pool.AddMainThreadTask(new Completion([&] { laterRan = true; }));
  pool.Update();
  EXPECT_TRUE(laterRan);
  EXPECT_TRUE(log.Contains("E: Task completion failed: upload failed\n")) << log.Text();

  // A throwing main-thread function does not escape Update; the next one runs.
  bool afterRan = false;
  pool.AddMainThreadTask(new Completion([] { throw std::runtime_error("no context"); }));
  pool.AddMainThreadTask(new Completion([&] { afterRan = true; }));
  EXPECT_NO_THROW(pool.Update());
  EXPECT_TRUE(afterRan);
  EXPECT_TRUE(log.Contains("E: Main-thread function failed: no context\n")) << log.Text();

  std::atomic<int> ran{0};
  // More tasks than workers, to show that the exceptions above did not cost the pool its ability
  // to run work.
  for (int i = 0; i < 4; ++i) pool.AddTask(MakeTask([&] { ++ran; }));
  pool.WaitUntilIdle();
  EXPECT_EQ(ran, 4);
}

TEST(SteppedTaskManager, UpdateRunsOneCompletionAndOneMainThreadFunctionPerCall) {
  SteppedTaskManager pool(2);
  int completions = 0;
  int functions = 0;
  for (int i = 0; i < 3; ++i) pool.AddTask(MakeTask([] {}, [&] { ++completions; }));
  for (int i = 0; i < 2; ++i) pool.AddMainThreadTask(new Completion([&] { ++functions; }));
  pool.WaitUntilIdle();
  for (int call = 1; call <= 3; ++call) {
    pool.Update();
    EXPECT_EQ(completions, call);
    // With three completions and two functions, the calls give 1 and 1, 2 and 2, then 3 and 2: the
    // third call has no function left to run.
    EXPECT_EQ(functions, std::min(call, 2));
  }
}

// This pool is shared by the whole program, so the test neither stops it nor changes its worker
// count.
TEST(TaskManager, ProgramWidePoolIsOneInstance) {
  TaskManager* pool = TaskManager::GetInstance();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, TaskManager::GetInstance());
  EXPECT_GE(pool->GetWorkerThreadIds().size(), 1u);
  std::atomic<bool> ran{false};
  pool->AddTask(MakeTask([&] { ran = true; }));
  pool->WaitUntilIdle();
  EXPECT_TRUE(ran);
}

// Each task waits up to 10 s for the other to arrive. Run one after the other, the first would
// give up with arrived at 1 and only the second would count, leaving met at 1 instead of 2. The
// rounds repeat because a missed wake-up depends on timing.
TEST(TaskManager, TasksQueuedInABurstRunInParallel) {
  TaskManager pool(4);  // 3 workers
  for (int round = 0; round < 20; ++round) {
    // Right after this one task, its worker is still looking for work while the others sleep.
    pool.AddTask(MakeTask([] {}));
    pool.WaitUntilIdle();
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    for (int i = 0; i < 2; ++i) {
      pool.AddTask(MakeTask([&] {
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        if (arrived == 2) ++met;
      }));
    }
    pool.WaitUntilIdle();
    ASSERT_EQ(met, 2) << "round " << round << ": the second task waited for the first";
  }
}

// Where the system refuses every worker, a task fails as one whose work threw
// (its failure function runs in Update) instead of waiting for ever.
TEST(TaskManagerDeathTest, APoolThatCanStartNoWorkerFailsItsTasks) {
  if (vxtest::kSanitizerBuild) GTEST_SKIP() << "the sanitizers' own memory does not fit an address-space limit";
  // The limit affects the whole process, so it is set in a child. GoogleTest expectations failing
  // there would not reach the parent, so each check ends the child with status 1, and only getting
  // through all of them gives 0. The limit must come before the pool, whose constructor starts the
  // workers.
  EXPECT_EXIT(
      {
        VX_CHILD_CHECK(vxtest::RefuseNewThreads());
        vxtest::LogCapture log;
        TaskManager pool(4);
        VX_CHILD_CHECK(pool.GetWorkerThreadIds().empty());
        VX_CHILD_CHECK(log.Contains("Cannot start the thread \"vx-taskpool\""));
        VX_CHILD_CHECK(log.Contains("The thread pool could start no worker"));
        bool workRan = false;
        bool completionRan = false;
        std::string failure;
        pool.AddTask(new TaskManager::Task([&](Completion&) { workRan = true; }, [&] { completionRan = true; },
                                           [&](const std::string& why) { failure = why; }));
        auto token = std::make_shared<int>();
        pool.AddTask(MakeTask([token] {}));
        VX_CHILD_CHECK(token.use_count() == 1);  // deleted unrun: it has no failure function
        pool.WaitUntilIdle();
        pool.Update();
        VX_CHILD_CHECK(!workRan && !completionRan);
        VX_CHILD_CHECK(failure == "no worker thread could be started");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
