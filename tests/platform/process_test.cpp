/*
 * Runs real shells and small programs through the two process runners and checks what they report:
 * the exit code, the signal, the time limit reached or a failure to start. RunChildProcess hands
 * the output back in its result, while RunProgram writes it to a file in a working folder. Tests
 * that need files make a unique folder under the system's temporary directory and remove it at
 * their end. The time limit test takes both runners through the same script and follows a helper
 * process by its pid in /proc.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using Platform::ChildResult;

TEST(ChildProcess, EndingsAndOutput) {
  struct Case {
    const char* script;
    int timeoutMs;
    ChildResult::Kind kind;
    int code;
    const char* output;
  };
  // In the signal rows $$ is the shell's own pid, so the shell ends itself and code holds the
  // signal number. In the time limit row exec puts sleep in the shell's place, so 300 ms cuts off
  // a 5 second program; what was printed before that is kept, and code is 0.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 0", 10000, ChildResult::Exited, 0, "out\nerr\n"},
      {"exit 7", 10000, ChildResult::Exited, 7, ""},
      {"kill -SEGV $$", 10000, ChildResult::Signalled, SIGSEGV, ""},
      {"kill -ABRT $$", 10000, ChildResult::Signalled, SIGABRT, ""},
      {"echo started; exec sleep 5", 300, ChildResult::TimedOut, 0, "started\n"},
      // A child that ends while a grandchild keeps its output open is not waited for.
      {"sleep 5 & echo parent", 10000, ChildResult::Exited, 0, "parent\n"},
      // Standard input is empty, not the test's.
      {"read line || exit 4", 10000, ChildResult::Exited, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = std::chrono::steady_clock::now();
    const ChildResult result = Platform::RunChildProcess("/bin/sh", {"-c", c.script}, c.timeoutMs);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.output, c.output);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST(ChildProcess, OutputBeyondTheLimitIsReadAndDropped) {
  // 1 MB of output through a limit of 100 bytes: the child is not blocked on a full pipe.
  const ChildResult result =
      Platform::RunChildProcess("/bin/sh", {"-c", "head -c 1000000 /dev/zero; exit 3"}, 10000, 100);
  EXPECT_EQ(result.kind, ChildResult::Exited);
  // The shell reaches exit 3 only after head has ended, so a head stuck on its output would show
  // up as a time limit instead.
  EXPECT_EQ(result.code, 3);
  // The length is given because the bytes are zeros: a string made from a plain literal would stop
  // at the first one.
  EXPECT_EQ(result.output, std::string(100, '\0'));
}

TEST(ChildProcess, ProgramsThatCannotStart) {
  EXPECT_EQ(Platform::RunChildProcess("/nonexistent/program", {}, 1000).kind, ChildResult::NotStarted);
  // Arguments reach the program as they are, never through a shell.
  const ChildResult echo = Platform::RunChildProcess("/bin/echo", {"$HOME;", "`id`"}, 10000);
  // echo joins its two arguments with one space. A shell in between would have replaced $HOME,
  // split at the semicolon and run id.
  EXPECT_EQ(echo.output, "$HOME; `id`\n");
}

TEST(ChildProcess, OwnModuleFolderHoldsTheLibrary) {
  const std::string folder = Platform::GetOwnModuleFolder();
  // Stops here on an empty folder, since the path below would then point at the root directory.
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::exists(folder + "/libvoxenta.so")) << folder;
}

namespace {

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool HasEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No line to read means the process has no entry in /proc any more.
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold a parenthesis or spaces, so the
  // last one is searched for. In "812 (sleep) Z 1" it is at index 10 and the state letter at 12.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

// A helper the child started itself goes with it at the time limit.
TEST(ChildProcess, AChildPastItsTimeLimitIsKilledWithItsProcessGroup) {
  std::string error;
  const std::string folder =
      Platform::MakeUniqueFolder(std::filesystem::temp_directory_path().string(), "vx-process-", &error);
  ASSERT_FALSE(folder.empty()) << error;
  const std::string pidFile = folder + "/pid";
  // $! is the pid of the sleep in the background, and wait keeps the shell alive until the limit
  // strikes.
  const std::string script = "sleep 30 & echo $! > '" + pidFile + "'; wait";
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the runner says the limit ended it
  };
  const Case cases[] = {
      {"RunChildProcess",
       [&] { return Platform::RunChildProcess("/bin/sh", {"-c", script}, 300).kind == ChildResult::TimedOut; }},
      {"RunProgram",
       [&] {
         const Platform::ProgramResult result =
             Platform::RunProgram("sh", {"-c", script}, folder + "/output.txt", folder, 300);
         return result.started && result.timedOut && result.signal == SIGKILL;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the pid the previous case wrote, which could otherwise be read as this case's
    // helper.
    std::filesystem::remove(pidFile);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    int helper = 0;
    // Stays 0 when the file is missing or empty, which the next check catches.
    std::ifstream(pidFile) >> helper;
    ASSERT_GT(helper, 0);
    // The helper's end may show in /proc a little after the runner returns, so it is polled every
    // 10 ms. A run under 10 seconds plus these 5 stays short of the helper's 30 second sleep, so
    // its natural end cannot pass for a kill.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!HasEnded(helper) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(HasEnded(helper)) << "the helper " << helper << " outlived its parent";
  }
  std::filesystem::remove_all(folder);
}

TEST(ChildProcess, RunProgramReportsHowTheProgramEnded) {
  std::string error;
  const std::string folder =
      Platform::MakeUniqueFolder(std::filesystem::temp_directory_path().string(), "vx-process-", &error);
  ASSERT_FALSE(folder.empty()) << error;
  struct Case {
    const char* script;
    int exitCode;
    int signal;
  };
  // A program ended by a signal has exit code -1; one that exits by itself has signal 0.
  const Case cases[] = {{"echo out; exit 0", 0, 0}, {"exit 5", 5, 0}, {"kill -TERM $$", -1, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Platform::ProgramResult result = Platform::RunProgram("sh", {"-c", c.script}, "output.txt", folder, 10000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.signal, c.signal);
  }
  // The relative name is resolved in the working folder. All three cases share the file, and the
  // first one's line must still lead after two silent runs.
  std::ifstream output(folder + "/output.txt");
  std::string line;
  EXPECT_TRUE(std::getline(output, line));
  EXPECT_EQ(line, "out");
  const Platform::ProgramResult missing = Platform::RunProgram("/nonexistent/program", {}, "output.txt", folder, 1000);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
  std::filesystem::remove_all(folder);
}
