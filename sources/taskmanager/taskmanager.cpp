#include "taskmanager/taskmanager.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <future>

#include "profiler/profiler.h"
#include "qxframework/qxassert.h"

namespace {

// Runs a task's function; an exception is logged and swallowed so it never
// ends a worker thread or the owner's frame.
template <typename Function>
void RunGuarded(const char* what, Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "%s failed: %s", what, e.what());
  } catch (...) {
    LOG_WITH_POSITION(LOG_ERROR, "%s failed with an unknown exception", what);
  }
}

}  // namespace

unsigned TaskManager::WorkerCountFor(unsigned hardwareThreads) {
  return hardwareThreads > 1 ? hardwareThreads - 1 : 1;
}

TaskManager::TaskManager() : TaskManager(std::thread::hardware_concurrency()) {}

TaskManager::TaskManager(unsigned hardwareThreads) { SetWorkerCount(WorkerCountFor(hardwareThreads)); }

TaskManager::~TaskManager() { Stop(); }

TaskManager* TaskManager::GetInstance() {
  static TaskManager instance;
  return &instance;
}

void TaskManager::AddTask(Task* task) {
  std::unique_ptr<Task> owned(task);
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_stopping) return;
    m_pending.push_back(std::move(owned));
  }
  m_workSignal.notify_one();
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
    (*function)();
  }
}

void TaskManager::Update() {
  RunCompletions(SIZE_MAX);
  RunMainThreadTasks(SIZE_MAX);
}

void SteppedTaskManager::Update() {
  RunCompletions(1);
  RunMainThreadTasks(1);
}

void TaskManager::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  // Without workers nothing would ever drain the queue.
  m_idleSignal.wait(lock, [this] {
    return m_stopping || m_workers.empty() || (m_pending.empty() && m_activeWorkers == 0);
  });
}

void TaskManager::ClearQueue() {
  std::list<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    dropped.swap(m_pending);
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
    m_idleSignal.wait(lock, [this] {
      return m_stopping || m_workers.empty() || (m_pending.empty() && m_activeWorkers == 0);
    });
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
    started.push_back(promise->get_future());
    workers.push_back(std::make_unique<std::thread>([this, promise] {
      pthread_setname_np(pthread_self(), "vx-taskpool");
      promise->set_value(GetProfilerThreadId());
      WorkerLoop();
    }));
  }
  std::vector<unsigned> ids;
  for (auto& future : started) ids.push_back(future.get());
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_workers = std::move(workers);
    m_workerIds = std::move(ids);
  }
  // Tasks kept from the previous workers are waiting.
  m_workSignal.notify_all();
}

void TaskManager::Stop() { StopWorkers(true); }

void TaskManager::StopWorkers(bool discard) {
  std::list<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_workers.empty()) return;
    if (discard) {
      dropped.swap(m_pending);
      m_stopping = true;
    } else {
      m_retiring = true;
    }
  }
  m_workSignal.notify_all();
  m_idleSignal.notify_all();
  if (discard) {
    std::lock_guard<std::mutex> lock(m_completionMutex);
    m_finished.clear();
  }
  dropped.clear();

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

void TaskManager::WorkerLoop() {
  Profiler* profiler = Profiler::GetInstance();
  const uint32_t threadId = GetProfilerThreadId();
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      for (;;) {
        if (m_stopping || m_retiring) break;
        if (!m_pending.empty()) {
          task = std::move(m_pending.front());
          m_pending.pop_front();
          ++m_activeWorkers;
          break;
        }
        m_idleSignal.notify_all();
        m_workSignal.wait(lock);
      }
    }
    if (!task) break;

    profiler->SetThreadState(threadId, Profiler::Working);
    RunGuarded("Task", [&task] { task->work(task->completion); });
    profiler->SetThreadState(threadId, Profiler::Waiting);

    // The completion is queued before the task stops counting as active, so
    // an Update after WaitUntilIdle runs it.
    if (task->completion) {
      std::lock_guard<std::mutex> lock(m_completionMutex);
      if (!m_stopping) m_finished.push_back(std::move(task));
    }
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      --m_activeWorkers;
    }
    m_idleSignal.notify_all();
    task.reset();
  }
  m_idleSignal.notify_all();
}
