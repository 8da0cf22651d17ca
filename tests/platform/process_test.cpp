#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <signal.h>

using Platform::ChildResult;

TEST(ChildProcess, EndingsAndOutput) {
  struct Case {
    const char* script;
    int timeoutMs;
    ChildResult::Kind kind;
    int code;
    const char* output;
  };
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
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.output, std::string(100, '\0'));
}

TEST(ChildProcess, ProgramsThatCannotStart) {
  EXPECT_EQ(Platform::RunChildProcess("/nonexistent/program", {}, 1000).kind, ChildResult::NotStarted);
  // Arguments reach the program as they are, never through a shell.
  const ChildResult echo = Platform::RunChildProcess("/bin/echo", {"$HOME;", "`id`"}, 10000);
  EXPECT_EQ(echo.output, "$HOME; `id`\n");
}

TEST(ChildProcess, OwnModuleFolderHoldsTheLibrary) {
  const std::string folder = Platform::GetOwnModuleFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::exists(folder + "/libvoxenta.so")) << folder;
}
