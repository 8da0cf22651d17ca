// Waiting in tests for what other threads do: a condition polled until it
// holds or a generous wall-time limit has passed, in place of fixed sleeps
// that a loaded machine outlasts.
#pragma once

#include <chrono>
#include <thread>

namespace vxtest {

// Polls condition() every `pause` until it holds or `limit` has passed; the
// last answer. A condition may run a frame of its own before it answers.
template <typename Condition>
bool PollUntil(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace vxtest
