// Child processes: runs a helper program without a shell and waits for it,
// with a time limit, capturing what it writes.
//
// Safe from any thread. The child gets /dev/null as standard input; its
// standard output and standard error are collected together (up to a limit,
// the rest is read and dropped) so a helper that prints a lot never blocks.
#pragma once

#include <string>
#include <vector>

namespace Platform {

struct ChildResult {
  enum Kind {
    NotStarted,  // the program could not be started
    Exited,      // ended by itself: code holds its exit status
    Signalled,   // ended by a signal: code holds the signal number
    TimedOut,    // still running at the limit: it was killed
  };
  Kind kind = NotStarted;
  int code = 0;
  std::string output;  // standard output and error, at most the limit given
};

// Runs program (a path, not looked up in PATH) with the arguments (argv[1]
// on). A child still running after timeoutMs is killed with SIGKILL.
ChildResult RunChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                            int timeoutMs, size_t outputLimit = 65536);

// The folder of the shared library (or program) this code is linked into,
// without a final slash; empty when it cannot be found.
std::string GetOwnModuleFolder();

}  // namespace Platform
