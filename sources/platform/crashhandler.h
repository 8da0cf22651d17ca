// Process crash handlers: fatal signals (segmentation fault, bus error,
// illegal instruction, arithmetic fault, abort) and std::terminate, which also
// catches pure virtual calls and exceptions that leave a thread.
//
// The report callback runs at most once per process, on the crashing thread:
// for a signal inside the signal handler, on an alternate stack (the thread
// that installed the handlers has one, and so has every thread holding a
// ThreadSignalStack), so a stack overflow there is reported too.
// Afterwards the handler that was installed before runs, and the process ends
// with the signal's default action; a fault inside the callback, or any later
// crash, goes straight to that end. Nothing here ever returns to a faulting
// instruction.
//
// Install and Remove are for the start-up thread; the rest is for handlers.
#pragma once

namespace Platform {

// signal: the signal number, or 0 for std::terminate.
using CrashReportFunction = void (*)(int signal);

// Installs the handlers, keeping the ones installed before. False when they
// are installed already.
bool InstallCrashHandlers(CrashReportFunction report);
// Puts the previous handlers back.
void RemoveCrashHandlers();

// True while the handlers are installed.
bool CrashHandlersInstalled();

// Writes a text backtrace of the calling thread, one frame per line.
// Async-signal-safe once the handlers are installed.
void WriteBacktrace(int fd);

// Ends the process if the caller has not returned within the given seconds
// (0 cancels). For the parts of a crash report that may block. Async-signal-safe.
void StartCrashWatchdog(unsigned seconds);

// An alternate signal stack for the calling thread while the object lives,
// unless the thread has one already: a stack overflow on the thread then
// still reaches the crash handlers. Platform::StartThread (platform/thread.h)
// gives every thread the library starts one for its whole life.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* m_stack = nullptr;  // ours to remove and free; null when none was installed
};

}  // namespace Platform
