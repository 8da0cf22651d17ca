/*
 * Crashes child processes in several ways and checks what the crash reporter leaves behind: a
 * scrambled log, a plain backtrace beside it, a message on standard error and the signal or exit
 * code. Each death test runs StartCrashDump and Crash in a child through EXPECT_EXIT, so memory
 * changes made there are lost to the parent. The child therefore leaves its traces in files: the
 * dumps, and a marker file that Mark appends to and the parent reads back. The last test uses the
 * stem and log functions without a crash.
 */
#include "configsettings/crashdump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>

#include "profiler/profiler.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "taskmanager/taskmanager.h"
#include "support/python.h"
#include "support/temphome.h"

// A pure virtual call needs classes the compiler cannot see whole: outside an
// anonymous namespace, and the call made through a pointer it cannot follow.
struct CrashTestPureBase;
void (*volatile g_callPure)(CrashTestPureBase*) = nullptr;
// While this constructor runs, the object is still a CrashTestPureBase, so Pure has no body to
// call even though the derived class supplies one. g_callPure starts out null and must be set
// before an object is built.
struct CrashTestPureBase {
  CrashTestPureBase() { g_callPure(this); }
  virtual ~CrashTestPureBase() = default;
  virtual void Pure() = 0;
};
struct CrashTestPureDerived : CrashTestPureBase {
  void Pure() override {}
};

namespace {

namespace fs = std::filesystem;

// Where the post-mortem function and the earlier handler leave their marks.
char s_marker[4096];

// Uses bare system calls rather than streams, because EarlierHandler runs it inside a signal
// handler, where the interrupted code may hold heap or stdio locks. O_APPEND keeps the marks in
// order, so the file shows how often and in which sequence the callbacks ran.
void Mark(const char* text) {
  const int fd = ::open(s_marker, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, text, std::strlen(text));
  ::close(fd);
}

enum class Kind { SegmentationFault, Abort, PureVirtualCall, StackOverflow, StackOverflowOnAWorker };

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Has no base case: each frame takes at least 1 KiB, so an 8 MiB stack is used up within 8192
// calls. Reading the volatile pad after the inner call keeps the compiler from turning the
// recursion into a loop.
int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

void Crash(Kind kind) {
  switch (kind) {
    case Kind::SegmentationFault: {
      // Both volatile: the compiler may neither drop the store nor trap instead.
      volatile int* volatile nowhere = nullptr;
      *nowhere = 1;
      break;
    }
    case Kind::Abort:
      std::abort();
    case Kind::PureVirtualCall: {
      g_callPure = [](CrashTestPureBase* base) { base->Pure(); };
      CrashTestPureDerived derived;
      break;
    }
    case Kind::StackOverflow:
      Recurse(0);
      break;
    case Kind::StackOverflowOnAWorker: {
      // A thread the library started overflows; this one waits for the end.
      auto* pool = new TaskManager(2);
      pool->AddTask(new TaskManager::Task([](std::function<void()>&) { Recurse(0); }));
      // pause returns after a handler has run, so it is repeated; leaving Crash here would let the
      // child carry on before the worker's fault ends it.
      for (;;) pause();
    }
  }
}

// The longest result is "0x" with 16 digits and the terminator, 19 characters, so 24 are enough;
// 255 gives "0xff".
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

class CrashDumpTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    // A fixed buffer filled before the crash spares Mark any allocation.
    std::snprintf(s_marker, sizeof(s_marker), "%s/marker", Home().c_str());
  }

  // The files of one folder, by name.
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    // With the error code, a missing folder gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // plain.txt goes into the home folder, not the dump folder, so that decoding does not change the
  // file counts the tests check.
  std::string Unscramble(const std::string& path) {
    const std::string plain = Home() + "/plain.txt";
    const auto result =
        vxtest::RunOracle("scrambler.py", {"key", Hex(QX::kDefaultScrambleSeeds.first),
                                           Hex(QX::kDefaultScrambleSeeds.second), kLogDumpKey, path, plain});
    EXPECT_ORACLE_OK(result);
    return vxtest::ReadFile(plain);
  }

  // Checks the two files a crash leaves in folder and returns the stem.
  std::string ExpectCrashFiles(const std::string& folder, const std::string& logLine) {
    const auto names = Files(folder);
    EXPECT_EQ(names.size(), 2u) << folder;
    if (names.size() != 2) return {};
    // Sorted: "<stem>.backtrace.txt" before "<stem>.txt".
    const std::string stem = names[1].substr(0, names[1].size() - 4);
    EXPECT_EQ(names[0], stem + ".backtrace.txt");
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(\d{4}-\d{2}-\d{2}-\(\d{2}-\d{2}\)-1234-D)"))) << stem;

    const std::string backtrace = vxtest::ReadFile(folder + "/" + names[0]);
    EXPECT_NE(backtrace.find("Backtrace of the crashing thread:\n"), std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find("libvoxenta.so"), std::string::npos) << backtrace;
    EXPECT_NE(Unscramble(folder + "/" + names[1]).find(logLine), std::string::npos);
    return stem;
  }
};

using CrashDumpDeathTest = CrashDumpTest;

// Called inside the child, before Crash. Without a post-mortem the conditional yields an empty
// std::function, so nothing is marked and the missing marker file reads back as empty text.
void StartCrashDump(const std::string& folder, bool withPostMortem) {
  // Lives until the crash ends the child.
  new CrashDump();
  CrashDump::SetPathForSavingCrashDumps(folder);
  CrashDump::SetBuildNumber("1234", "D");
  CrashDump::AddPostMortem(withPostMortem ? std::function<void()>([] { Mark("post-mortem\n"); }) : nullptr);
}

TEST_F(CrashDumpDeathTest, ACrashLeavesTheLogAndABacktraceBesideIt) {
  const struct {
    const char* name;
    Kind kind;
    int signal;
    bool postMortem;
  } cases[] = {
      {"segfault", Kind::SegmentationFault, SIGSEGV, true},
      {"abort", Kind::Abort, SIGABRT, true},
      {"purecall", Kind::PureVirtualCall, SIGABRT, true},
      {"overflow", Kind::StackOverflow, SIGSEGV, true},
      {"workeroverflow", Kind::StackOverflowOnAWorker, SIGSEGV, true},
      {"nopostmortem", Kind::SegmentationFault, SIGSEGV, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stem only resolves to the minute, so cases that crash within the same minute would
    // otherwise write to the same names.
    const std::string folder = Home() + "/dumps-" + c.name;
    fs::remove(s_marker);
    EXPECT_EXIT(
        {
          LogMessage(LOG_INFO, "before the %s crash", c.name);
          StartCrashDump(folder, c.postMortem);
          Crash(c.kind);
        },
        ::testing::KilledBySignal(c.signal), "We have saved debugging information for this crash");
    const std::string stem = ExpectCrashFiles(folder, std::string("I: before the ") + c.name + " crash\n");
    EXPECT_EQ(vxtest::ReadFile(s_marker), c.postMortem ? "post-mortem\n" : "");
  }
}

TEST_F(CrashDumpDeathTest, OnlyTheLastPostMortemRunsAndMayChooseTheExit) {
  const std::string folder = Home() + "/dumps";
  EXPECT_EXIT(
      {
        StartCrashDump(folder, true);
        CrashDump::AddPostMortem([] {
          Mark("second\n");
          _exit(255);
        });
        Crash(Kind::SegmentationFault);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(vxtest::ReadFile(s_marker), "second\n");
  // Both files are there although the post-mortem never returned, so they are written before it
  // runs.
  EXPECT_EQ(Files(folder).size(), 2u);
}

TEST_F(CrashDumpDeathTest, AFaultWhileReportingEndsTheProcess) {
  const std::string folder = Home() + "/dumps";
  EXPECT_EXIT(
      {
        StartCrashDump(folder, true);
        CrashDump::AddPostMortem([] {
          Mark("post-mortem\n");
          Crash(Kind::SegmentationFault);
        });
        Crash(Kind::Abort);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // One mark only: the second fault, raised from within the post-mortem, does not run it again.
  EXPECT_EQ(vxtest::ReadFile(s_marker), "post-mortem\n");
}

// Returns without ending the process. After a real fault that would normally repeat the faulting
// store and call the handler again, which the test rules out by expecting a single mark.
void EarlierHandler(int, siginfo_t*, void*) {
  Mark("earlier handler\n");
}

TEST_F(CrashDumpDeathTest, TheEarlierHandlerRunsAfterTheReport) {
  const std::string folder = Home() + "/dumps";
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_sigaction = &EarlierHandler;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        StartCrashDump(folder, true);
        Crash(Kind::SegmentationFault);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // It returned, and the fault did not come back to it.
  EXPECT_EQ(vxtest::ReadFile(s_marker), "post-mortem\nearlier handler\n");
}

TEST_F(CrashDumpDeathTest, WithoutAFolderAPrivateDefaultIsUsed) {
  EXPECT_EXIT(
      {
        LogMessage(LOG_INFO, "default folder crash");
        StartCrashDump("", false);
        Crash(Kind::SegmentationFault);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string folder = Home() + "/.local/share/Voxenta/CrashDumps";
  ExpectCrashFiles(folder, "I: default folder crash\n");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CrashDumpDeathTest, AFolderWithoutItsParentWritesNothingButStillTellsTheUser) {
  // The other crash tests do not create their dump folder either, and the reporter does it for
  // them. Here the parent is missing as well, and neither level is created, yet the message still
  // carries the full stem.
  const std::string folder = Home() + "/missing/dumps";
  EXPECT_EXIT(
      {
        StartCrashDump(folder, true);
        Crash(Kind::SegmentationFault);
      },
      ::testing::KilledBySignal(SIGSEGV), "missing/dumps/[0-9-]+\\([0-9-]+\\)-1234-D");
  EXPECT_FALSE(fs::exists(Home() + "/missing"));
  EXPECT_EQ(vxtest::ReadFile(s_marker), "post-mortem\n");
}

TEST_F(CrashDumpTest, StemAndLogDumpOutsideACrash) {
  vxtest::TempDir dir;
  CrashDump::SetPathForSavingCrashDumps(dir.Path());
  CrashDump::SetBuildNumber("1234", "D");
  // Retry across a minute boundary.
  for (int attempt = 0; attempt < 3; ++attempt) {
    char expected[512];
    // Taken before the stem, so a minute that ends between the two gives a mismatch and another
    // try.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(expected, sizeof(expected), "%Y-%m-%d-(%H-%M)", &local);
    const std::string stem = CrashDump::GetCurrentStem();
    if (stem == dir.Path() + "/" + expected + "-1234-D") break;
    ASSERT_LT(attempt, 2) << stem << " vs " << expected;
  }

  ClearProfilerLog();
  LogMessage(LOG_WARNING, "a rather long first line");
  CrashDump::DumpLog();
  ClearProfilerLog();
  // Shorter than the first line, so bytes left over from the earlier dump would show behind it.
  LogMessage(LOG_INFO, "short");
  CrashDump::DumpLog();  // the same file, truncated and written again
  const auto names = Files(dir.Path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Unscramble(dir.Path() + "/" + names[0]), "I: short\n");
  ClearProfilerLog();
}

}  // namespace
