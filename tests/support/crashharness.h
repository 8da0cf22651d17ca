// Crash tests: a child process does some work on files and is killed with
// SIGKILL at a random moment; the test then checks what the files hold.
//
// The child is a copy of the test executable made by the fork server (below),
// or the executable started again with "--vx-child NAME ARGS..." (the shared
// test main runs the body registered under NAME instead of the tests). A child reports progress on stdout, one
// line at a time, flushed, so that the parent knows what had surely been done
// before the kill. It inherits the parent's environment (HOME and XDG_* of a
// TempHomeTest).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vxtest {

using ChildBody = int (*)(const std::vector<std::string>& args);

// Registers a child body; use at namespace scope:
//   const bool registered = vxtest::RegisterChild("append", &AppendChild);
bool RegisterChild(const char* name, ChildBody body);

// Called by the test main: when argv asks for a child, runs it, stores its
// exit code and answers true.
bool RunChildIfAsked(int argc, char** argv, int& exitCode);

// Called by the test main before any thread starts, in executables that
// register children: later children are forked from a copy of the process
// made now (with the caller's environment and working folder at the time of
// each run) instead of starting the executable again; children asked for by
// several threads run side by side.
void StartForkServer();

struct ChildRun {
  bool killed = false;  // SIGKILL ended it
  int exitCode = -1;    // when it ended by itself
  std::string output;   // its stdout (and stderr) up to its end
  // Complete lines of output (without the line ends).
  std::vector<std::string> Lines() const;
  // The number after `prefix` on the last line that starts with it, or fallback.
  int64_t LastNumber(const std::string& prefix, int64_t fallback) const;
};

// A child's line of progress, printed and flushed at once.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts child NAME with args; once it has written the line `ready` (or at
// once when `ready` is empty), waits `killAfter` and kills it with SIGKILL
// unless it ended before. A child still running after `timeout` is killed too
// and reported as not killed with exit code -1.
ChildRun RunAndKill(const std::string& name, const std::vector<std::string>& args, std::chrono::microseconds killAfter,
                    const std::string& ready = "ready",
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// Starts child NAME and lets it run to its end (or the timeout).
ChildRun RunChild(const std::string& name, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// Kill moments for `count` runs spread evenly over [0, span), each moved by
// a random part of its share, so that every stretch of the work is hit.
std::vector<std::chrono::microseconds> SpreadKillTimes(int count, std::chrono::microseconds span, uint32_t seed);

// Runs planned for the moments above: all of them, then, while fewer than
// planned were killed (a run that ends before its moment is not a kill), more,
// each round at half the moments of the one before; at most four rounds.
bool WantsAnotherRun(int run, int planned, int killed);
std::chrono::microseconds KillTimeOfRun(const std::vector<std::chrono::microseconds>& times, int run);

}  // namespace vxtest
