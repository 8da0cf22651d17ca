#include "taskmanager/workqueue.h"

#include <pthread.h>

#include <exception>
#include <future>

#include "platform/crashhandler.h"
#include "profiler/profiler.h"
#include "qxframework/qxassert.h"

WorkQueue::WorkQueue() {
  std::promise<unsigned> started;
  std::future<unsigned> id = started.get_future();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_worker = std::make_unique<std::thread>([this, &started] {
      Platform::ThreadSignalStack signalStack;
      pthread_setname_np(pthread_self(), "vx-workqueue");
      started.set_value(GetProfilerThreadId());
      WorkerLoop();
    });
  }
  const unsigned workerId = id.get();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_workerId = workerId;
}

WorkQueue::~WorkQueue() {
  Stop();
}

void WorkQueue::AddTask(std::function<void()>* function) {
  std::unique_ptr<std::function<void()>> owned(function);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return;
    m_pending.push_back(std::move(owned));
  }
  m_workSignal.notify_one();
}

void WorkQueue::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idleSignal.wait(lock, [this] { return m_stopping || !m_worker || (m_pending.empty() && !m_busy); });
}

void WorkQueue::Stop() {
  std::list<std::unique_ptr<std::function<void()>>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_worker) return;
    dropped.swap(m_pending);
    m_stopping = true;
  }
  m_workSignal.notify_all();
  m_idleSignal.notify_all();
  dropped.clear();
  // The worker cannot join itself; it leaves its loop once the call returns.
  if (m_worker->get_id() == std::this_thread::get_id()) return;
  m_workSignal.notify_all();
  m_worker->join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_worker.reset();
  m_workerId = 0;
  m_stopping = false;
}

std::vector<unsigned> WorkQueue::GetWorkerThreadIds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_worker) return {};
  return {m_workerId};
}

void WorkQueue::WorkerLoop() {
  Profiler* profiler = Profiler::GetInstance();
  const uint32_t threadId = GetProfilerThreadId();
  for (;;) {
    std::unique_ptr<std::function<void()>> function;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      for (;;) {
        if (m_stopping) break;
        if (!m_pending.empty()) {
          function = std::move(m_pending.front());
          m_pending.pop_front();
          m_busy = true;
          break;
        }
        m_idleSignal.notify_all();
        m_workSignal.wait(lock);
      }
    }
    if (!function) break;

    profiler->SetThreadState(threadId, Profiler::Working);
    try {
      (*function)();
    } catch (const std::exception& e) {
      LOG_WITH_POSITION(LOG_ERROR, "Queued function failed: %s", e.what());
    } catch (...) {
      LOG_WITH_POSITION(LOG_ERROR, "Queued function failed with an unknown exception");
    }
    profiler->SetThreadState(threadId, Profiler::Waiting);
    function.reset();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_busy = false;
    }
    m_idleSignal.notify_all();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_busy = false;
  m_idleSignal.notify_all();
}
