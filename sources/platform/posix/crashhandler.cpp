#include "platform/crashhandler.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace Platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr int kMaxFrames = 128;

std::atomic<CrashReportFunction> s_report{nullptr};
std::atomic<bool> s_installed{false};
// Set by the first crash; every later one skips the report.
std::atomic<bool> s_reporting{false};
struct sigaction s_previous[kSignalCount];
std::terminate_handler s_previousTerminate = nullptr;
void* s_alternateStack = nullptr;

int IndexOf(int signal) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signal) return i;
  return -1;
}

// Ends the process with the signal's default action, whatever happens.
[[noreturn]] void DieBy(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// Lets the handler installed before ours see the crash. It is called, not
// reinstated: one that returns must not bring the faulting instruction back.
void ChainToPrevious(int signal, siginfo_t* info, void* context) {
  const int index = IndexOf(signal);
  if (index < 0) return;
  const struct sigaction& previous = s_previous[index];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
    previous.sa_handler(signal);
  }
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  if (!s_reporting.exchange(true)) {
    if (CrashReportFunction report = s_report.load()) report(signal);
  }
  ChainToPrevious(signal, info, context);
  DieBy(signal);
}

void OnTerminate() {
  if (!s_reporting.exchange(true)) {
    if (CrashReportFunction report = s_report.load()) report(0);
  }
  // The default terminate handler aborts; our SIGABRT handler then only chains.
  if (s_previousTerminate && s_previousTerminate != &OnTerminate) s_previousTerminate();
  DieBy(SIGABRT);
}

}  // namespace

bool InstallCrashHandlers(CrashReportFunction report) {
  if (s_installed.exchange(true)) return false;
  s_report.store(report);
  s_reporting.store(false);

  // backtrace() loads its unwinder on the first call, which allocates:
  // do that now, not in a signal handler.
  void* warmUp[2];
  backtrace(warmUp, 2);

  if (!s_alternateStack) s_alternateStack = std::malloc(kAlternateStackSize);
  if (s_alternateStack) {
    stack_t stack{};
    stack.ss_sp = s_alternateStack;
    stack.ss_size = kAlternateStackSize;
    sigaltstack(&stack, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = &OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault of any kind while reporting is blocked, which makes the
  // kernel end the process instead of re-entering.
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &s_previous[i]);
  s_previousTerminate = std::set_terminate(&OnTerminate);
  return true;
}

void RemoveCrashHandlers() {
  if (!s_installed.load()) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &s_previous[i], nullptr);
  std::set_terminate(s_previousTerminate);
  s_previousTerminate = nullptr;
  s_report.store(nullptr);
  // The alternate stack stays: a handler installed before ours may still use it.
  s_installed.store(false);
}

bool CrashHandlersInstalled() {
  return s_installed.load();
}

void WriteBacktrace(int fd) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, fd);
}

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  void* memory = std::malloc(kAlternateStackSize);
  if (!memory) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  m_stack = memory;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!m_stack) return;
  stack_t stack{};
  stack.ss_flags = SS_DISABLE;
  sigaltstack(&stack, nullptr);
  std::free(m_stack);
}

void StartCrashWatchdog(unsigned seconds) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  alarm(seconds);
}

}  // namespace Platform
