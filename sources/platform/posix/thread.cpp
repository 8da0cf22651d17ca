/*
 * Supplies the parts of thread starting that need no template, and counts the processors open to
 * the caller. The name is cut before the thread exists, then applied on the new thread.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "qxframework/qxassert.h"

namespace Platform {

namespace {

std::atomic<ThreadStartHook> s_startHook{nullptr};

}  // namespace

namespace detail {

ThreadName MakeThreadName(const char* name) {
  ThreadName result;
  // The last byte stays zero, so the text is terminated: "decoder-thread-17" becomes
  // "decoder-thread-".
  if (name) std::strncpy(result.text, name, sizeof(result.text) - 1);
  return result;
}

void BeginThread(const char* name) {
  if (name[0] != '\0') pthread_setname_np(pthread_self(), name);
  // Loaded once, so a hook reset meanwhile cannot turn null between test and call.
  if (ThreadStartHook hook = s_startHook.load()) hook(name);
}

void ReportThreadStartFailure(const char* name, const std::system_error& error) {
  LogMessage(LOG_ERROR, "Cannot start the thread \"%s\": %s", name, error.what());
}

}  // namespace detail

unsigned UsableProcessorCount() {
  const unsigned online = std::max(1u, std::thread::hardware_concurrency());
  // Room for more processors than are online: a mask may name CPUs that are
  // offline or not yet counted.
  const int size = int(std::max(online, 1024u));
  const size_t bytes = CPU_ALLOC_SIZE(size);
  struct Free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(size));
  if (!set) return online;
  CPU_ZERO_S(bytes, set.get());
  // Pid 0 means the calling thread; with 8 processors online and a mask of 2, the result is 2.
  if (sched_getaffinity(0, bytes, set.get()) != 0) return online;
  const int count = CPU_COUNT_S(bytes, set.get());
  return count > 0 ? unsigned(count) : online;
}

void SetThreadStartHook(ThreadStartHook hook) {
  s_startHook.store(hook);
}

}  // namespace Platform
