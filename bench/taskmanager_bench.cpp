// Thread pool throughput: empty tasks queued by one thread and run by the
// workers (target: at least 200,000 tasks per second), and the WorkQueue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "taskmanager/taskmanager.h"
#include "taskmanager/workqueue.h"

namespace {

// Each benchmark queues a batch of this many tasks from one thread and waits for the queue to
// drain within the timed loop, so the rate covers allocating, queuing and running them. Items
// processed is iterations times the batch.
constexpr int kBatch = 100000;

void BM_EmptyTasks(benchmark::State& state) {
  // The count passed is one more than the workers reported: an argument of 3 makes TaskManager(4).
  TaskManager pool(static_cast<unsigned>(state.range(0)) + 1);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool.AddTask(new TaskManager::Task([](std::function<void()>&) {}));
    pool.WaitUntilIdle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["workers"] = double(state.range(0));
}
BENCHMARK(BM_EmptyTasks)
    ->Arg(1)
    ->Arg(3)
    ->Arg(std::max(1u, std::thread::hardware_concurrency() - 1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TasksWithCompletions(benchmark::State& state) {
  // Here the full hardware thread count is passed, with no extra one.
  TaskManager pool(std::thread::hardware_concurrency());
  // A plain int is enough: the tasks only hand over a completion, and the counting happens when
  // Update runs it.
  int completed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      pool.AddTask(new TaskManager::Task(
          [&completed](std::function<void()>& c) { c = [&completed] { ++completed; }; }));
    pool.WaitUntilIdle();
    // Comes after the wait, so that every completion of the batch is ready and none is left for
    // the next iteration.
    pool.Update();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TasksWithCompletions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkQueueEmptyFunctions(benchmark::State& state) {
  WorkQueue queue;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.AddTask(new std::function<void()>([] {}));
    queue.WaitUntilIdle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WorkQueueEmptyFunctions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
