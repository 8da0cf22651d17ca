#include "executiondriver/executiondriver.h"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>

#include "configsettings/configmanager.h"
#include "configsettings/crashdump.h"
#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "platform/window.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/crashfiles.h"
#include "support/display.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/sanitizer.h"
#include "support/threadlimit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How soon a closed driver stops: the frame in progress, then freeing the
// session on the worker (much slower in a sanitizer build or under load).
constexpr auto kPromptStop = std::chrono::seconds(10);

// What xwininfo reports of the window named "Voxenta".
struct WindowInfo {
  bool found = false;
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  std::string mapState;
};

WindowInfo Xwininfo() {
  WindowInfo info;
  const vxtest::ProcessResult result = vxtest::RunProcess({"xwininfo", "-name", "Voxenta"});
  if (result.exitCode != 0) return info;
  std::smatch match;
  const std::string& text = result.output;
  if (std::regex_search(text, match, std::regex("Window id: (0x[0-9a-f]+)"))) {
    info.id = std::stoul(match[1], nullptr, 16);
  }
  if (std::regex_search(text, match, std::regex("Width: ([0-9]+)"))) info.width = std::stoi(match[1]);
  if (std::regex_search(text, match, std::regex("Height: ([0-9]+)"))) info.height = std::stoi(match[1]);
  if (std::regex_search(text, match, std::regex("Map State: (\\w+)"))) info.mapState = match[1];
  info.found = info.id != 0;
  return info;
}

// Sends WM_DELETE_WINDOW, as a window manager does when the user closes it.
void CloseFromOutside() { ASSERT_ORACLE_OK(vxtest::RunOracle("x11window.py", {"close", "--name", "Voxenta"})); }

// A driver starting in <home>/session with the data archive the build packs,
// less the render schemes (compiling their programs takes seconds and none
// of these tests draws a volume).
class DriverTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    m_working = vxtest::EnterSessionFolder(Home(), VOXENTA_DATA_ARCHIVE);
    ASSERT_NE(m_working, nullptr);
  }
  void TearDown() override {
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  std::unique_ptr<vxtest::WorkingDirectory> m_working;
};

TEST_F(DriverTest, ANewDriverIsInNoStateAndStartsNoFrames) {
  ExecutionDriver driver;
  EXPECT_EQ(driver.GetMode(), ExecutionDriver::NotInitialized);
  EXPECT_FALSE(driver.IsGoingToEnterBackground());
  EXPECT_FALSE(driver.IsGoingToEnterForeground());
  EXPECT_FALSE(driver.IsGoingToExit());
  EXPECT_FALSE(driver.IsRunningBringBackground());
  EXPECT_FALSE(driver.IsRunningForeground());
  EXPECT_EQ(driver.GetHWND(), nullptr);
  // The later request wins.
  driver.BringForeground();
  driver.BringBackground();
  EXPECT_TRUE(driver.IsGoingToEnterBackground());
  driver.Close();
  EXPECT_TRUE(driver.IsGoingToExit());

  vxtest::LogCapture log;
  driver.Update();
  driver.RequestUpdate();
  driver.Wait();
  EXPECT_TRUE(log.Contains("\"Update\" should not be called if in async mode"));
  EXPECT_TRUE(log.Contains("Execution Driver is not in async mode"));
  EXPECT_TRUE(log.Contains("Execution Driver is not in async mode, nothing to wait for"));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

// Overflows the stack of the thread that logs the working directory: the
// frame worker, in its first frame.
void OverflowingSink(const char* format, va_list) {
  if (std::string(format) == "Working directory: %s") Recurse(0);
}

using DriverDeathTest = DriverTest;

// The frame worker has an alternate signal stack: a stack overflow on it
// still reaches the crash report, which writes the backtrace.
TEST_F(DriverDeathTest, AStackOverflowOnTheFrameWorkerIsReported) {
  const std::string folder = Home() + "/dumps";
  EXPECT_EXIT(
      {
        new CrashDump();
        CrashDump::SetPathForSavingCrashDumps(folder);
        CrashDump::SetBuildNumber("1234", "D");
        LoggingFunc = &OverflowingSink;
        auto* driver = new ExecutionDriver();
        driver->RunAsync(false, false, false);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGSEGV), "We have saved debugging information for this crash");
  const std::string backtrace = vxtest::ReadCrashBacktrace(folder);
  EXPECT_NE(backtrace.find("Crash: SIGSEGV"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("Backtrace of the crashing thread:\n"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find("libvoxenta.so"), std::string::npos) << backtrace;
}

// A frame worker the system refuses fails the start, which may be tried again.
TEST_F(DriverDeathTest, ARefusedFrameWorkerFailsTheStart) {
  if (vxtest::kSanitizerBuild) GTEST_SKIP() << "the sanitizers' own memory does not fit an address-space limit";
  EXPECT_EXIT(
      {
        VX_CHILD_CHECK(vxtest::RefuseNewThreads());
        vxtest::LogCapture log;
        ExecutionDriver driver;
        VX_CHILD_CHECK(driver.RunAsync(false, false, false) == 1);
        VX_CHILD_CHECK(driver.GetMode() == ExecutionDriver::NotInitialized);
        VX_CHILD_CHECK(!driver.GetApp()->IsInitialised());
        VX_CHILD_CHECK(log.Contains("Cannot start the thread \"ExecutionDrv\""));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverTest, WithoutADisplayInitialisationFails) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  {
    vxtest::LogCapture log;
    ExecutionDriver driver;
    EXPECT_EQ(driver.Initialize(false), 1);
    EXPECT_TRUE(log.Contains("Failed to initialize GLFW")) << log.Text();
    EXPECT_EQ(driver.GetMode(), ExecutionDriver::Manual);
    EXPECT_FALSE(driver.GetApp()->IsInitialised());
    driver.Update();  // a frame after a failed start does nothing
  }
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

class WindowDriver : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    VX_REQUIRE_DISPLAY();
  }
  // Runs frames until the condition holds (at most about two seconds).
  static bool UpdateUntil(ExecutionDriver& driver, const std::function<bool()>& condition) {
    for (int frame = 0; frame < 200; ++frame) {
      if (condition()) return true;
      driver.Update();
    }
    return condition();
  }
};

TEST_F(WindowDriver, TheWindowStaysHiddenUntilBroughtToTheForeground) {
  ExecutionDriver driver;
  ASSERT_EQ(driver.Initialize(), 0);
  // Crash reports go to the documents folder, named with the build.
  const std::string stem = CrashDump::GetCurrentStem();
  EXPECT_EQ(stem.rfind(Home() + "/Documents/Voxenta/CrashDumps/", 0), 0u) << stem;
  EXPECT_NE(stem.find("-" + driver.GetApp()->GetBuildNumber() + "-"), std::string::npos) << stem;
  EXPECT_EQ(driver.GetMode(), ExecutionDriver::Manual);
  EXPECT_TRUE(driver.GetApp()->IsInitialised());
  // 96 ppi on the virtual server.
  EXPECT_EQ(driver.GetApp()->GetDPI(), glm::ivec2(72, 72));
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("childWindow"));

  WindowInfo info = Xwininfo();
  ASSERT_TRUE(info.found);
  EXPECT_EQ(info.mapState, "IsUnMapped");
  EXPECT_EQ(info.width, 1200);
  EXPECT_EQ(info.height, 800);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(driver.GetHWND()), info.id);
  EXPECT_EQ(driver.GetApp()->GetCore().GetHWND(), driver.GetHWND());

  for (int frame = 0; frame < 3; ++frame) driver.Update();
  EXPECT_EQ(Xwininfo().mapState, "IsUnMapped");
  EXPECT_FALSE(driver.IsRunningForeground());

  driver.BringForeground();
  EXPECT_TRUE(driver.IsGoingToEnterForeground());
  driver.Update();
  EXPECT_TRUE(driver.IsRunningForeground());
  info = Xwininfo();
  EXPECT_EQ(info.mapState, "IsViewable");
  EXPECT_EQ(info.width, 1200);
  EXPECT_EQ(info.height, 800);

  // Alt+P is the profiler's hot key from now on.
  int key = GLFW_KEY_P, scancode = 0;
  EXPECT_TRUE(Platform::TranslateHotKey(glfwGetCurrentContext(), key, scancode, GLFW_PRESS, GLFW_MOD_ALT));
  EXPECT_EQ(key, -1);
  EXPECT_EQ(scancode, ExecutionDriver::kProfilerHotKeyId);

  driver.BringBackground();
  driver.Update();
  EXPECT_TRUE(driver.IsRunningBringBackground());
  EXPECT_EQ(Xwininfo().mapState, "IsUnMapped");
}

// The menu stack starts at its idle bottom; the frame that brings the
// window to the foreground closes every open menu first.
TEST_F(WindowDriver, ComingToTheForegroundClosesTheOpenMenus) {
  ExecutionDriver driver;
  ASSERT_EQ(driver.Initialize(false), 0);
  MenuStateMachine& menus = *driver.GetApp()->GetCore().GetMenuStateMachine();
  EXPECT_TRUE(menus.IsAtRoot());
  EXPECT_TRUE(menus.IsTopState(0));
  driver.GetApp()->OpenHelpMenu();
  driver.GetApp()->OpenHelpMenu();  // the open help menu is closed first
  EXPECT_EQ(menus.GetStateCount(), 2u);
  EXPECT_TRUE(menus.IsTopState(6));
  driver.BringForeground();
  driver.Update();
  EXPECT_TRUE(driver.IsRunningForeground());
  EXPECT_TRUE(menus.IsAtRoot());
  EXPECT_FALSE(menus.IsTopMenuOpen());
}

TEST_F(WindowDriver, ClosingTheWindowEndsTheSessionUnlessItIsAChild) {
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child window" : "own window");
    ExecutionDriver driver;
    ASSERT_EQ(driver.Initialize(false), 0);
    driver.SetIsChildWindow(child);
    EXPECT_EQ(ConfigManager::GetVariable<bool>("childWindow"), child);
    driver.BringForeground();
    driver.Update();
    ASSERT_TRUE(driver.IsRunningForeground());
    CloseFromOutside();
    ASSERT_TRUE(UpdateUntil(driver, [&] { return !driver.IsRunningForeground(); }));
    EXPECT_EQ(driver.IsGoingToExit(), !child);
    EXPECT_EQ(driver.IsRunningBringBackground(), child);
    EXPECT_EQ(Xwininfo().mapState, "IsUnMapped");
    // In Manual mode the host stops; the application is still there to free.
    EXPECT_TRUE(driver.GetApp()->IsInitialised());
  }
}

TEST_F(WindowDriver, ASecondStartIsRefused) {
  ExecutionDriver driver;
  ASSERT_EQ(driver.Initialize(false), 0);
  vxtest::LogCapture log;
  EXPECT_EQ(driver.Initialize(false), 1);
  EXPECT_TRUE(log.Contains("Execution Driver was previously initialized"));
  EXPECT_TRUE(log.Contains("a new driver is needed"));
  EXPECT_TRUE(driver.GetApp()->IsInitialised());
}

// The asynchronous modes: frames on the driver's worker.
using WindowDriverThread = WindowDriver;

TEST_F(WindowDriverThread, CloseStopsTheWorkerWhichFreesTheApplication) {
  vxtest::LogCapture log;
  ExecutionDriver driver;
  ASSERT_EQ(driver.RunAsync(false, false, false), 0);
  EXPECT_EQ(driver.GetMode(), ExecutionDriver::Async);
  EXPECT_TRUE(driver.GetApp()->IsInitialised());
  EXPECT_TRUE(Xwininfo().found);

  const Clock::time_point closed = Clock::now();
  driver.Close();
  driver.Wait();
  EXPECT_LT(Clock::now() - closed, kPromptStop);
  EXPECT_EQ(driver.GetMode(), ExecutionDriver::NotInitialized);
  EXPECT_FALSE(driver.GetApp()->IsInitialised());
  // The worker freed the application and put a fresh one in its place.
  bool freedOnWorker = false;
  for (const vxtest::LogCapture::Call& call : log.Calls()) {
    if (call.text.find("The application's session is freed.") != std::string::npos) {
      freedOnWorker = freedOnWorker || call.thread != std::this_thread::get_id();
    }
  }
  EXPECT_TRUE(freedOnWorker);

  log.Clear();
  driver.Update();
  EXPECT_TRUE(log.Contains("\"Update\" should not be called if in async mode"));
}

TEST_F(WindowDriverThread, ClosingTheWindowStopsAnAutomaticDriver) {
  ExecutionDriver driver;
  ASSERT_EQ(driver.RunAsync(false, true, false), 0);
  EXPECT_EQ(driver.GetMode(), ExecutionDriver::AsyncAuto);
  driver.BringForeground();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!driver.IsRunningForeground() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(driver.IsRunningForeground());
  EXPECT_EQ(Xwininfo().mapState, "IsViewable");
  CloseFromOutside();
  driver.Wait();
  EXPECT_TRUE(driver.IsGoingToExit());
  EXPECT_FALSE(driver.GetApp()->IsInitialised());
}

TEST_F(WindowDriverThread, TerminateFromTheHostLeavesTheApplicationToTheDestructor) {
  {
    ExecutionDriver driver;
    ASSERT_EQ(driver.RunAsync(false, false, false), 0);
    driver.Terminate();
    EXPECT_EQ(driver.GetMode(), ExecutionDriver::NotInitialized);
    EXPECT_TRUE(driver.GetApp()->IsInitialised());
  }
  EXPECT_FALSE(Xwininfo().found);
}

// Calls Terminate from the worker, through the log sink, at the first line
// the worker logs.
std::atomic<ExecutionDriver*> g_driver{nullptr};  // read by pools logging on their threads
std::atomic<int> g_deadlocks{0};
std::atomic<int> g_otherErrors{0};

void TerminatingSink(const char* format, va_list) {
  ExecutionDriver* const driver = g_driver;
  if (!driver || std::string(format) != "Working directory: %s") return;
  try {
    driver->Terminate();
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::resource_deadlock_would_occur) ++g_deadlocks;
    else ++g_otherErrors;
  }
}

TEST_F(WindowDriverThread, TerminateOnTheWorkerThrowsASystemError) {
  const LoggingFuncType previous = LoggingFunc;
  LoggingFunc = &TerminatingSink;
  {
    ExecutionDriver driver;
    g_driver = &driver;
    driver.RunAsync(false, false, false);
    driver.Terminate();  // joins the worker, which was asked to stop
    g_driver = nullptr;
    EXPECT_EQ(driver.GetMode(), ExecutionDriver::NotInitialized);
  }
  // Only now: the application's pools may log until the driver frees it.
  LoggingFunc = previous;
  EXPECT_EQ(g_deadlocks.load(), 1);
  EXPECT_EQ(g_otherErrors.load(), 0);
}

}  // namespace
