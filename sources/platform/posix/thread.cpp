#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "qxframework/qxassert.h"

namespace Platform {

namespace {

std::atomic<ThreadStartHook> s_startHook{nullptr};

}  // namespace

namespace detail {

ThreadName MakeThreadName(const char* name) {
  ThreadName result;
  if (name) std::strncpy(result.text, name, sizeof(result.text) - 1);
  return result;
}

void BeginThread(const char* name) {
  if (name[0] != '\0') pthread_setname_np(pthread_self(), name);
  if (ThreadStartHook hook = s_startHook.load()) hook(name);
}

void ReportThreadStartFailure(const char* name, const std::system_error& error) {
  LogMessage(LOG_ERROR, "Cannot start the thread \"%s\": %s", name, error.what());
}

}  // namespace detail

void SetThreadStartHook(ThreadStartHook hook) {
  s_startHook.store(hook);
}

}  // namespace Platform
