// Child processes and private scratch folders.
//
// Programs run from an argument vector, never through a shell, so names with
// blanks, quotes or leading dashes reach them unchanged; the child gets
// /dev/null as standard input. Safe from any thread as long as nobody changes
// the environment meanwhile (PATH is read at the call).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Platform {

struct ChildResult {
  enum Kind {
    NotStarted,  // the program could not be started
    Exited,      // ended by itself: code holds its exit status
    Signalled,   // ended by a signal: code holds the signal number
    TimedOut,    // still running at the limit: it was killed
    Cancelled,   // the caller cancelled it: it was killed
  };
  Kind kind = NotStarted;
  int code = 0;
  std::string output;  // standard output and error, at most the limit given
};

// Runs program (a path, not looked up in PATH) with the arguments (argv[1]
// on), collecting its standard output and error together up to outputLimit
// (the rest is read and dropped, so a chatty helper never blocks). A child
// still running after timeoutMs, or once cancelled (asked at least every
// 50 ms while it runs) answers true, is killed with SIGKILL, together with
// every process of its process group (each child starts a group of its own).
ChildResult RunChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                            int timeoutMs, size_t outputLimit = 65536,
                            const std::function<bool()>& cancelled = {});

// The folder of the shared library (or program) this code is linked into,
// without a final slash; empty when it cannot be found.
std::string GetOwnModuleFolder();


struct ProgramResult {
  bool started = false;   // false: the program could not be run at all (see error)
  bool timedOut = false;  // it was still running at the time limit and was killed
  int exitCode = -1;      // valid when the program exited on its own
  int signal = 0;         // the signal that ended it, 0 when it exited
  std::string error;      // why it could not be started
};

// Runs program (looked up in PATH when the name holds no "/") with args as
// argv[1..] in workingFolder (this process's own when empty), stdin from
// /dev/null, stdout and stderr appended to outputPath (created private to
// the user; relative to workingFolder when relative), and waits for it to
// end. A program still running after timeoutMs is killed with SIGKILL, with
// every process of its process group (it starts a group of its own).
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputPath, const std::string& workingFolder, int timeoutMs);

// Creates a new folder, private to the user, named prefix plus six random
// characters inside parent. Returns its absolute path, or an empty string with
// the reason in *error.
std::string MakeUniqueFolder(const std::string& parent, const std::string& prefix, std::string* error);

// Ends, by its process id, a helper of that image name that this application
// started itself; never a process somebody else started. False when there is
// none: on this platform the application starts no headset-runtime helper.
bool EndOwnHelperProcess(const std::string& imageName);

}  // namespace Platform
