/*
 * Runs queued functions one after another on a dedicated thread, or on the calling threads when
 * that thread could not be started. AddTask appends to m_pending under m_mutex, then either
 * signals WorkerLoop or drains the list itself through RunPendingHere. Both paths take one
 * function at a time from the front and run it with the mutex released, so a function may queue
 * more. m_busy covers the function in hand, which is no longer in m_pending.
 */
#include "taskmanager/workqueue.h"

#include <exception>
#include <future>

#include "platform/thread.h"
#include "profiler/profiler.h"
#include "qxframework/qxassert.h"

namespace {

void RunGuarded(const std::function<void()>& function) {
  try {
    function();
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "Queued function failed: %s", e.what());
  } catch (...) {
    LOG_WITH_POSITION(LOG_ERROR, "Queued function failed with an unknown exception");
  }
}

}  // namespace

WorkQueue::WorkQueue() {
  auto started = std::make_shared<std::promise<unsigned>>();
  std::future<unsigned> id = started->get_future();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Started with m_mutex held, so WorkerLoop cannot get past its first lock until m_worker is
    // set. The lambda shares ownership of the promise, which keeps it alive until set_value has
    // returned.
    std::thread worker = Platform::StartThread("vx-workqueue", [this, started] {
      started->set_value(GetProfilerThreadId());
      WorkerLoop();
    });
    if (!worker.joinable()) {
      // Logged; the functions then run on the threads that add them, one
      // at a time and in order, as on the worker.
      m_startFailed = true;
      return;
    }
    m_worker = std::make_unique<std::thread>(std::move(worker));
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
  if (m_startFailed) {
    RunPendingHere();
    return;
  }
  m_workSignal.notify_one();
}

void WorkQueue::RunPendingHere() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Another thread (or this one, further up) is at it: it takes this one too.
  if (m_busy) return;
  // If function A queues B from inside its call, the nested call returns above and this loop runs
  // B after A.
  m_busy = true;
  while (!m_pending.empty() && !m_stopping) {
    std::unique_ptr<std::function<void()>> function = std::move(m_pending.front());
    m_pending.pop_front();
    lock.unlock();
    RunGuarded(*function);
    function.reset();
    lock.lock();
  }
  m_busy = false;
  m_idleSignal.notify_all();
}

void WorkQueue::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idleSignal.wait(lock, [this] {
    return m_stopping || (!m_worker && !m_startFailed) || (m_pending.empty() && !m_busy);
  });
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
  // Destroyed without the lock, since destroying a function's captures can run arbitrary code.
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
          // Set under the same lock as the removal, so WaitUntilIdle cannot see an empty queue
          // while a function is still to run.
          m_busy = true;
          break;
        }
        m_idleSignal.notify_all();
        m_workSignal.wait(lock);
      }
    }
    // The inner loop ends without a function only when stopping; one already taken still runs.
    if (!function) break;

    profiler->SetThreadState(threadId, Profiler::Working);
    RunGuarded(*function);
    profiler->SetThreadState(threadId, Profiler::Waiting);
    // Destroyed before m_busy clears, so an idle queue has also released the function's captures.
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
