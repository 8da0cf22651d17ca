// WebUtils::RequestWaiter: lets a thread sleep until a request's completion
// callback (which runs on an HTTP worker) has signalled. Held by
// std::shared_ptr so the callback may outlive the waiting thread's interest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace WebUtils {

class RequestWaiter {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_condition.notify_all();
  }
  // False when the time ran out first.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, limit, [this] { return m_done; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_done = false;
};

}  // namespace WebUtils
