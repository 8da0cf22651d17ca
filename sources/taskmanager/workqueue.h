// One worker thread that runs plain functions in the order they were queued.
//
// Any thread may call AddTask; the owner calls WaitUntilIdle and Stop. A
// function that throws is caught and logged ("E: " line); the queue goes on.
// When the system refuses the worker thread (logged), AddTask runs the
// functions on the calling thread instead, still one at a time and in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkQueue {
 public:
  // Starts the worker.
  WorkQueue();
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Takes ownership; the function must not be empty. Deleted unrun while stopping.
  void AddTask(std::function<void()>* function);
  // Blocks until nothing is queued and the worker is not busy; returns at once
  // while stopping or when the queue has no worker.
  void WaitUntilIdle();
  // Deletes queued functions unrun and joins the worker after its current
  // function. Called from the worker itself it only marks the queue stopping.
  void Stop();
  // The worker's profiler thread id (empty when stopped).
  std::vector<unsigned> GetWorkerThreadIds() const;

 private:
  void WorkerLoop();
  // Without a worker: runs the queued functions on the calling thread.
  void RunPendingHere();

  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_busy{false};
  bool m_startFailed = false;  // set by the constructor only: no worker could be started
  std::list<std::unique_ptr<std::function<void()>>> m_pending;  // guarded by m_mutex
  std::unique_ptr<std::thread> m_worker;                        // changed under m_mutex
  unsigned m_workerId = 0;                                      // guarded by m_mutex
  mutable std::mutex m_mutex;
  std::condition_variable m_workSignal;
  std::condition_variable m_idleSignal;
};
