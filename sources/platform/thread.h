// Starting threads. Every thread the library starts is started here, so that
// each one has an alternate signal stack (a stack overflow on it still
// reaches the crash handlers) and a name that debuggers and `top -H` show.
//
// A thread the system refuses (std::system_error from std::thread, e.g. under
// an address-space or process-count limit) does not end the process: the
// refusal is logged with the thread's name and the caller gets a thread that
// is not joinable, and goes on without it or reports the failure.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crashhandler.h"

namespace Platform {

namespace detail {

// Names are cut to the 15 bytes the system keeps.
struct ThreadName {
  char text[16] = {};
};
ThreadName MakeThreadName(const char* name);
// On the new thread, first thing: names it and runs the test hook.
void BeginThread(const char* name);
void ReportThreadStartFailure(const char* name, const std::system_error& error);

}  // namespace detail

// Starts a thread that runs function() under the name. Not joinable when the
// system refused the thread (logged); function is then dropped unrun. An
// exception that leaves function ends the process through the crash handlers,
// as from any thread.
template <typename Function>
std::thread StartThread(const char* name, Function&& function) {
  const detail::ThreadName threadName = detail::MakeThreadName(name);
  try {
    return std::thread([threadName, function = std::forward<Function>(function)]() mutable {
      ThreadSignalStack signalStack;
      detail::BeginThread(threadName.text);
      function();
    });
  } catch (const std::system_error& error) {
    detail::ReportThreadStartFailure(threadName.text, error);
    return std::thread();
  }
}

// Runs work(i) for every i in [0, count): 0 on the calling thread, the others
// on threads of their own started under the name. When the system refuses a
// thread, its index and the ones after it run on the calling thread after
// index 0. Returns once every index is done.
template <typename Work>
void RunOnThreads(const char* name, size_t count, Work&& work) {
  struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
      for (std::thread& thread : threads) thread.join();
    }
  } helpers;
  helpers.threads.reserve(count > 1 ? count - 1 : 0);
  size_t started = 1;
  for (; started < count; ++started) {
    std::thread thread = StartThread(name, [&work, started] { work(started); });
    if (!thread.joinable()) break;
    helpers.threads.push_back(std::move(thread));
  }
  if (count > 0) work(size_t{0});
  for (size_t i = started; i < count; ++i) work(i);
}

// Processors the calling thread may run on (its affinity mask, which
// taskset or a container's cpuset narrows; threads it starts inherit it),
// at least 1: the workers that keep it busy without taking turns.
unsigned UsableProcessorCount();

// For tests: a function that every thread started here runs first, once its
// signal stack is in place, with the thread's name. Null: none.
using ThreadStartHook = void (*)(const char* name);
void SetThreadStartHook(ThreadStartHook hook);

}  // namespace Platform
