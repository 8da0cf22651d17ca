// Thread pool: work runs on worker threads, completions run later on the
// owner's thread in Update.
//
// A Task's work runs on a worker and gets the task's own completion by
// reference; it may set, replace or clear it. A non-empty completion runs in
// the owner's next Update, in the order the works finished. Functions queued
// with AddMainThreadTask run in Update too, after the completions.
//
// Threads: the owner (normally the main thread) calls Update, SetWorkerCount,
// Stop and WaitUntilIdle; any thread may call AddTask, AddMainThreadTask and
// ClearQueue. Completions and main-thread functions run with no lock held.
//
// A work, completion or main-thread function that throws is caught: an "E: "
// line is logged and the pool goes on. A work that throws has failed: its
// completion is dropped, and the task's failure function, when it has one,
// runs in its place in Update with the exception's text.
//
// Workers the system refuses to start (logged) leave the pool smaller; a pool
// that could start none fails every task it is given, as a work that threw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TaskManager {
 public:
  struct Task {
    using Work = std::function<void(std::function<void()>&)>;

    Task() = default;
    explicit Task(Work work) : work(std::move(work)) {}
    Task(Work work, std::function<void()> completion)
        : work(std::move(work)), completion(std::move(completion)) {}
    Task(Work work, std::function<void()> completion, std::function<void(const std::string&)> failure)
        : work(std::move(work)), completion(std::move(completion)), failure(std::move(failure)) {}

    Work work;
    std::function<void()> completion;
    // Tells the owner, on its thread, that the work failed (threw).
    std::function<void(const std::string&)> failure;
  };

  // One worker fewer than the machine's hardware threads, at least one.
  TaskManager();
  // As above for a machine with the given number of hardware threads.
  explicit TaskManager(unsigned hardwareThreads);
  virtual ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // The program-wide pool; stopped at program exit.
  static TaskManager* GetInstance();
  static unsigned WorkerCountFor(unsigned hardwareThreads);

  // Takes ownership. While the pool is stopping the task is deleted unrun.
  void AddTask(Task* task);
  // As AddTask, but ahead of the tasks still waiting: short follow-up work
  // that should not wait behind a long queue.
  void AddTaskFirst(Task* task);
  // Takes ownership; the function must not be empty.
  void AddMainThreadTask(std::function<void()>* function);
  // Runs the completions of the tasks finished so far, then the queued
  // main-thread functions, each in order.
  virtual void Update();
  // As Update, but stops starting new ones once the budget is spent (at
  // least one of each kind runs when there is one); the rest wait for the
  // next call. Keeps a frame short while many works finish together.
  void UpdateWithin(std::chrono::microseconds budget);
  // Blocks until nothing is queued and no worker runs a task; returns at once
  // while stopping or when the pool has no workers.
  void WaitUntilIdle();
  // Waits for queued work to finish, then replaces the workers. Tasks queued
  // meanwhile and finished completions are kept.
  void SetWorkerCount(unsigned count);
  // Deletes queued tasks and pending completions unrun, lets running tasks end
  // and joins every worker. SetWorkerCount starts the pool again.
  void Stop();
  // Deletes every queued task unrun.
  void ClearQueue();
  // Profiler thread ids of the workers, in start order.
  std::vector<unsigned> GetWorkerThreadIds() const;

 protected:
  // Run at most `limit` items of what was queued when the call began.
  void RunCompletions(size_t limit);
  void RunMainThreadTasks(size_t limit);
  bool HasFinishedTasks();
  bool HasMainThreadTasks();

 private:
  void Enqueue(Task* task, bool first);
  void WorkerLoop();
  // Spins briefly without the lock; true when work (or a stop) showed up.
  bool SearchForWork();
  void WaitUntilIdleLocked(std::unique_lock<std::mutex>& lock);
  // discard: drop queued tasks and pending completions (Stop); otherwise they
  // stay for the next workers.
  void StopWorkers(bool discard);
  // For tasks no worker will run: their failure functions run in Update, the
  // rest are deleted unrun.
  void FailUnrun(std::list<std::unique_ptr<Task>>& tasks);

  std::mutex m_completionMutex;
  std::mutex m_mainThreadMutex;
  std::list<std::unique_ptr<Task>> m_finished;                          // guarded by m_completionMutex
  std::list<std::unique_ptr<std::function<void()>>> m_mainThreadTasks;  // guarded by m_mainThreadMutex
  std::atomic<bool> m_stopping{false};                                  // Stop runs: drop everything
  std::atomic<bool> m_retiring{false};  // workers are being replaced: keep the queue
  bool m_noWorkers = false;             // guarded by m_queueMutex: none could be started
  std::atomic<int32_t> m_activeWorkers{0};
  std::list<std::unique_ptr<Task>> m_pending;           // guarded by m_queueMutex
  std::vector<std::unique_ptr<std::thread>> m_workers;  // changed by the owner under m_queueMutex
  std::vector<unsigned> m_workerIds;                    // guarded by m_queueMutex
  std::atomic<size_t> m_pendingCount{0};                // m_pending.size(), for searching workers
  int m_sleepingWorkers = 0;                            // guarded by m_queueMutex
  int m_searchingWorkers = 0;                           // guarded by m_queueMutex
  int m_idleWaiters = 0;                                // guarded by m_queueMutex
  mutable std::mutex m_queueMutex;
  std::condition_variable m_workSignal;
  std::condition_variable m_idleSignal;
};

// A pool whose Update runs at most one completion and one main-thread function per call.
class SteppedTaskManager : public TaskManager {
 public:
  using TaskManager::TaskManager;
  void Update() override;
};
