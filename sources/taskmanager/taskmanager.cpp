#include "taskmanager/taskmanager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include "platform/thread.h"
#include "profiler/profiler.h"
#include "qxframework/qxassert.h"

namespace {

// Runs a task's function; an exception is logged and swallowed so it never
// ends a worker thread or the owner's frame. False, with the exception's
// text in error, when it threw.
template <typename Function>
bool RunGuarded(const char* what, Function&& function, std::string* error = nullptr) {
  try {
    function();
    return true;
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "%s failed: %s", what, e.what());
    if (error) *error = e.what();
  } catch (...) {
    LOG_WITH_POSITION(LOG_ERROR, "%s failed with an unknown exception", what);
    if (error) *error = "unknown exception";
  }
  return false;
}

}  // namespace

unsigned TaskManager::WorkerCountFor(unsigned hardwareThreads) {
  return hardwareThreads > 1 ? hardwareThreads - 1 : 1;
}

TaskManager::TaskManager() : TaskManager(std::thread::hardware_concurrency()) {}

TaskManager::TaskManager(unsigned hardwareThreads) {
  SetWorkerCount(WorkerCountFor(hardwareThreads));
}

TaskManager::~TaskManager() {
  Stop();
}

TaskManager* TaskManager::GetInstance() {
  static TaskManager instance;
  return &instance;
}

void TaskManager::AddTask(Task* task) { Enqueue(task, false); }

void TaskManager::AddTaskFirst(Task* task) { Enqueue(task, true); }

void TaskManager::Enqueue(Task* task, bool first) {
  // The list node is made outside the lock and spliced in.
  std::list<std::unique_ptr<Task>> node;
  node.emplace_back(task);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_stopping) return;
    if (!m_noWorkers) {
      m_pending.splice(first ? m_pending.begin() : m_pending.end(), node);
      m_pendingCount.store(m_pending.size(), std::memory_order_relaxed);
      // A worker that is still looking for work will find it without a wake-up.
      wake = m_sleepingWorkers > 0 && m_searchingWorkers == 0;
    }
  }
  // Nothing would ever run it.
  if (!node.empty()) FailUnrun(node);
  if (wake) m_workSignal.notify_one();
}

void TaskManager::FailUnrun(std::list<std::unique_ptr<Task>>& tasks) {
  std::lock_guard<std::mutex> lock(m_completionMutex);
  while (!tasks.empty()) {
    std::unique_ptr<Task>& task = tasks.front();
    if (task->failure) {
      task->completion = [failure = std::move(task->failure)] { failure("no worker thread could be started"); };
      m_finished.splice(m_finished.end(), tasks, tasks.begin());
    } else {
      tasks.pop_front();  // deleted unrun
    }
  }
}

void TaskManager::AddMainThreadTask(std::function<void()>* function) {
  std::unique_ptr<std::function<void()>> owned(function);
  std::lock_guard<std::mutex> lock(m_mainThreadMutex);
  m_mainThreadTasks.push_back(std::move(owned));
}

void TaskManager::RunCompletions(size_t limit) {
  {
    std::lock_guard<std::mutex> lock(m_completionMutex);
    limit = std::min(limit, m_finished.size());
  }
  for (size_t i = 0; i < limit; ++i) {
    std::unique_ptr<Task> task;
    {
      std::lock_guard<std::mutex> lock(m_completionMutex);
      if (m_finished.empty()) return;  // Stop dropped them
      task = std::move(m_finished.front());
      m_finished.pop_front();
    }
    if (task->completion) RunGuarded("Task completion", task->completion);
  }
}

void TaskManager::RunMainThreadTasks(size_t limit) {
  {
    std::lock_guard<std::mutex> lock(m_mainThreadMutex);
    limit = std::min(limit, m_mainThreadTasks.size());
  }
  for (size_t i = 0; i < limit; ++i) {
    std::unique_ptr<std::function<void()>> function;
    {
      std::lock_guard<std::mutex> lock(m_mainThreadMutex);
      if (m_mainThreadTasks.empty()) return;
      function = std::move(m_mainThreadTasks.front());
      m_mainThreadTasks.pop_front();
    }
    RunGuarded("Main-thread function", *function);
  }
}

void TaskManager::Update() {
  RunCompletions(SIZE_MAX);
  RunMainThreadTasks(SIZE_MAX);
}

bool TaskManager::HasFinishedTasks() {
  std::lock_guard<std::mutex> lock(m_completionMutex);
  return !m_finished.empty();
}

bool TaskManager::HasMainThreadTasks() {
  std::lock_guard<std::mutex> lock(m_mainThreadMutex);
  return !m_mainThreadTasks.empty();
}

void TaskManager::UpdateWithin(std::chrono::microseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  if (HasFinishedTasks()) {
    do {
      RunCompletions(1);
    } while (std::chrono::steady_clock::now() < end && HasFinishedTasks());
  }
  while (HasMainThreadTasks()) {
    RunMainThreadTasks(1);
    if (std::chrono::steady_clock::now() >= end) break;
  }
}

void SteppedTaskManager::Update() {
  RunCompletions(1);
  RunMainThreadTasks(1);
}

void TaskManager::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  WaitUntilIdleLocked(lock);
}

void TaskManager::WaitUntilIdleLocked(std::unique_lock<std::mutex>& lock) {
  ++m_idleWaiters;
  // Without workers nothing would ever drain the queue.
  m_idleSignal.wait(lock, [this] {
    return m_stopping || m_workers.empty() || (m_pending.empty() && m_activeWorkers == 0);
  });
  --m_idleWaiters;
}

void TaskManager::ClearQueue() {
  std::list<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    dropped.swap(m_pending);
    m_pendingCount.store(0, std::memory_order_relaxed);
  }
  m_workSignal.notify_all();
  m_idleSignal.notify_all();
}

std::vector<unsigned> TaskManager::GetWorkerThreadIds() const {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_workerIds;
}

void TaskManager::SetWorkerCount(unsigned count) {
  {
    std::unique_lock<std::mutex> lock(m_queueMutex);
    WaitUntilIdleLocked(lock);
  }
  StopWorkers(false);

  // Every worker has been joined, so no task is running; the count is reset
  // before new workers can take one.
  VXASSERT(m_activeWorkers == 0, "A worker count change found %d busy workers", int(m_activeWorkers));
  m_activeWorkers = 0;

  std::vector<std::future<unsigned>> started;
  std::vector<std::unique_ptr<std::thread>> workers;
  for (unsigned i = 0; i < count; ++i) {
    auto promise = std::make_shared<std::promise<unsigned>>();
    std::thread worker = Platform::StartThread("vx-taskpool", [this, promise] {
      promise->set_value(GetProfilerThreadId());
      WorkerLoop();
    });
    // Refused (logged): the pool makes do with the workers it has.
    if (!worker.joinable()) break;
    started.push_back(promise->get_future());
    workers.push_back(std::make_unique<std::thread>(std::move(worker)));
  }
  std::vector<unsigned> ids;
  for (auto& future : started) ids.push_back(future.get());
  std::list<std::unique_ptr<Task>> orphans;
  const bool none = count > 0 && workers.empty();
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_workers = std::move(workers);
    m_workerIds = std::move(ids);
    m_noWorkers = none;
    if (none) {
      orphans.swap(m_pending);
      m_pendingCount.store(0, std::memory_order_relaxed);
    }
  }
  if (none) {
    LOG_WITH_POSITION(LOG_ERROR, "The thread pool could start no worker: its tasks fail");
    FailUnrun(orphans);
  }
  // Tasks kept from the previous workers are waiting.
  m_workSignal.notify_all();
}

void TaskManager::Stop() {
  StopWorkers(true);
}

void TaskManager::StopWorkers(bool discard) {
  std::list<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_workers.empty()) return;
    if (discard) {
      dropped.swap(m_pending);
      m_pendingCount.store(0, std::memory_order_relaxed);
      m_stopping = true;
    } else {
      m_retiring = true;
    }
  }
  m_workSignal.notify_all();
  m_idleSignal.notify_all();
  std::list<std::unique_ptr<Task>> droppedFinished;
  if (discard) {
    std::lock_guard<std::mutex> lock(m_completionMutex);
    droppedFinished.swap(m_finished);
  }
  dropped.clear();
  droppedFinished.clear();

  for (auto& worker : m_workers) {
    m_workSignal.notify_all();
    worker->join();
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_workers.clear();
    m_workerIds.clear();
    m_stopping = false;
    m_retiring = false;
  }
  m_idleSignal.notify_all();
}

bool TaskManager::SearchForWork() {
  // Short enough to cost little when the pool goes idle, long enough to cover
  // the gap between tasks queued in a burst.
  constexpr auto kSearchTime = std::chrono::microseconds(50);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (m_pendingCount.load(std::memory_order_relaxed) > 0 || m_stopping || m_retiring) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > kSearchTime) return false;
  }
}

void TaskManager::WorkerLoop() {
  Profiler* profiler = Profiler::GetInstance();
  const uint32_t threadId = GetProfilerThreadId();
  // The profiler hears only of changes: a worker going from task to task
  // without waiting stays Working.
  bool working = false;
  bool searched = false;
  std::list<std::unique_ptr<Task>> taken;
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    if (m_stopping || m_retiring) break;
    if (!m_pending.empty()) {
      taken.splice(taken.end(), m_pending, m_pending.begin());
      m_pendingCount.store(m_pending.size(), std::memory_order_relaxed);
      ++m_activeWorkers;
      // AddTask skips the wake-up while a worker searches; when that worker
      // leaves more work behind, it passes the wake-up on.
      const bool wakeAnother = !m_pending.empty() && m_sleepingWorkers > 0 && m_searchingWorkers == 0;
      lock.unlock();
      if (wakeAnother) m_workSignal.notify_one();
      searched = false;

      std::unique_ptr<Task>& task = taken.front();
      if (!working) profiler->SetThreadState(threadId, Profiler::Working);
      working = true;
      std::string error;
      if (!RunGuarded("Task", [&task] { task->work(task->completion); }, &error)) {
        // A failed work's completion would report a success: the owner hears
        // of the failure instead, when it asked to.
        task->completion = nullptr;
        if (task->failure) {
          std::function<void(const std::string&)> failure = std::move(task->failure);
          task->completion = [failure = std::move(failure), error] { failure(error); };
        }
      }
      // The completion is queued before the task stops counting as active, so
      // an Update after WaitUntilIdle runs it. Its list node moves over as it
      // is: nothing is allocated while the frame may be waiting for the lock.
      if (task->completion) {
        std::lock_guard<std::mutex> completionLock(m_completionMutex);
        if (!m_stopping) m_finished.splice(m_finished.end(), taken, taken.begin());
      }
      taken.clear();

      lock.lock();
      --m_activeWorkers;
      if (m_idleWaiters > 0 && m_activeWorkers == 0 && m_pending.empty()) m_idleSignal.notify_all();
      continue;
    }
    if (!searched) {
      // Look for new work for a moment before going to sleep: waking a
      // sleeping worker costs far more than a small task.
      ++m_searchingWorkers;
      lock.unlock();
      SearchForWork();
      lock.lock();
      --m_searchingWorkers;
      searched = true;
      continue;
    }
    if (working) {
      lock.unlock();
      profiler->SetThreadState(threadId, Profiler::Waiting);
      working = false;
      lock.lock();
      continue;
    }
    if (m_idleWaiters > 0) m_idleSignal.notify_all();
    ++m_sleepingWorkers;
    m_workSignal.wait(lock);
    --m_sleepingWorkers;
    searched = false;
  }
  lock.unlock();
  if (working) profiler->SetThreadState(threadId, Profiler::Waiting);
  m_idleSignal.notify_all();
}
