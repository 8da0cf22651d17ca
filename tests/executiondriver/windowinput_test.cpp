// Real input through the virtual X server: xdotool types and moves the
// pointer, the window layer's callbacks turn it into records, and the
// application, its bindings and the profiler window answer.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "executiondriver/executiondriver.h"
#include "executiondriver/windowcallbacks.h"
#include "profiler/profiler.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/display.h"
#include "support/python.h"
#include "support/resources.h"
#include "vrscene/vrselector.h"

namespace {

namespace fs = std::filesystem;
using QX::BasicEvents::OnKeyEvent;

TEST(InputCodes, OnlyTheTableKeysMakeRecords) {
  struct Case {
    int glfw, code;
  };
  const Case cases[] = {{GLFW_KEY_W, 3},         {GLFW_KEY_P, 15},           {GLFW_KEY_N, 27},
                        {GLFW_KEY_M, 28},        {GLFW_KEY_LEFT_SHIFT, 30},  {GLFW_KEY_SPACE, 31},
                        {GLFW_KEY_RIGHT_CONTROL, 37}, {GLFW_KEY_GRAVE_ACCENT, 41}, {GLFW_KEY_PAGE_DOWN, 43},
                        {GLFW_KEY_F1, 44},       {GLFW_KEY_F5, 48},          {GLFW_KEY_F12, 55},
                        {GLFW_KEY_KP_1, 56},     {GLFW_KEY_KP_9, 64},        {GLFW_KEY_1, -1},
                        {GLFW_KEY_KP_0, -1},     {GLFW_KEY_RIGHT_SHIFT, -1}, {GLFW_KEY_LEFT_ALT, -1},
                        {GLFW_KEY_ENTER, -1},    {GLFW_KEY_UNKNOWN, -1},     {100000, -1}};
  for (const Case& c : cases) EXPECT_EQ(WindowCallbacks::KeyCode(c.glfw), c.code) << "GLFW key " << c.glfw;
  EXPECT_EQ(WindowCallbacks::KeyAction(GLFW_RELEASE), 2);
  EXPECT_EQ(WindowCallbacks::KeyAction(GLFW_PRESS), 1);
  EXPECT_EQ(WindowCallbacks::KeyAction(GLFW_REPEAT), 4);
  EXPECT_EQ(WindowCallbacks::KeyAction(7), 0);
}

// Every key record the session broadcasts.
class KeySpy : public QX::EventReceiver<OnKeyEvent> {
 public:
  void EventReceiver_OnEvent(const OnKeyEvent& event) override { records.push_back(event); }
  std::vector<OnKeyEvent> records;
};

void Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const vxtest::ProcessResult result = vxtest::RunProcess(argv);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// The id, width and height xwininfo reports for a window name; id 0 when none.
struct XWindow {
  unsigned long id = 0;
  int width = 0, height = 0;
};
XWindow Xwininfo(const std::vector<std::string>& select) {
  std::vector<std::string> argv = {"xwininfo"};
  argv.insert(argv.end(), select.begin(), select.end());
  const vxtest::ProcessResult result = vxtest::RunProcess(argv);
  XWindow info;
  if (result.exitCode != 0) return info;
  std::smatch match;
  if (std::regex_search(result.output, match, std::regex("Window id: (0x[0-9a-f]+)")))
    info.id = std::stoul(match[1], nullptr, 16);
  if (std::regex_search(result.output, match, std::regex("Width: ([0-9]+)"))) info.width = std::stoi(match[1]);
  if (std::regex_search(result.output, match, std::regex("Height: ([0-9]+)"))) info.height = std::stoi(match[1]);
  return info;
}

// A driver in the foreground, with the data archive the build packs less the
// render schemes (no volume is drawn here).
class WindowInput : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    VX_REQUIRE_DISPLAY();
    m_working = vxtest::EnterSessionFolder(Home(), VOXENTA_DATA_ARCHIVE);
    ASSERT_NE(m_working, nullptr);
    driver = std::make_unique<ExecutionDriver>();
    ASSERT_EQ(driver->Initialize(false), 0);
    driver->BringForeground();
    ASSERT_TRUE(UpdateUntil([&] { return driver->IsRunningForeground(); }));
    driver->Update();  // the first drawn frame knows the window's size
    windowId = std::to_string(reinterpret_cast<uintptr_t>(driver->GetHWND()));
    Xdotool({"windowfocus", "--sync", windowId});
  }
  void TearDown() override {
    driver.reset();
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  // Runs frames (each polls the window's events) until the condition holds.
  bool UpdateUntil(const std::function<bool()>& condition, int frames = 300) {
    for (int frame = 0; frame < frames; ++frame) {
      if (condition()) return true;
      driver->Update();
    }
    return condition();
  }
  // A few frames, for input that must have no effect.
  void Settle() {
    for (int frame = 0; frame < 10; ++frame) driver->Update();
  }

  std::unique_ptr<ExecutionDriver> driver;
  std::string windowId;
  std::unique_ptr<vxtest::WorkingDirectory> m_working;
};

TEST_F(WindowInput, KeysPointerAndBindingsFollowTheKeyboardAndMouse) {
  Core& core = driver->GetApp()->GetCore();
  auto* project = new VoxelProject(&core);
  project->Init();
  core.SetProject(project);
  KeySpy spy;
  core.GetEventManager()->Subscribe<OnKeyEvent>(&spy);
  int f6Releases = 0;
  core.GetInputManager()->RegisterCallback(
      49, 2, new InputManager::BoundInputCallback(2, [&] { ++f6Releases; }));

  // Releasing F6 with a project open turns it about X and ends there.
  Xdotool({"key", "F6"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetRotateX(); }));
  Settle();
  EXPECT_EQ(f6Releases, 0);
  for (const OnKeyEvent& record : spy.records) EXPECT_FALSE(record.key == 49 && record.action == 2);

  // The digit row makes no record; the keypad does.
  spy.records.clear();
  Xdotool({"key", "1"});
  Settle();
  EXPECT_TRUE(spy.records.empty());
  Xdotool({"key", "KP_1"});
  ASSERT_TRUE(UpdateUntil([&] { return spy.records.size() >= 2; }));
  EXPECT_EQ(spy.records[0].key, 56);
  EXPECT_EQ(spy.records[0].action, 1);
  EXPECT_EQ(spy.records[1].action, 2);

  // The pointer in GUI units of the 1200 x 800 window.
  const vxtest::ProcessResult where = vxtest::RunProcess({"xwininfo", "-id", windowId});
  std::smatch corner;
  int left = 0, top = 0;
  if (std::regex_search(where.output, corner, std::regex("Absolute upper-left X: +(-?[0-9]+)"))) left = std::stoi(corner[1]);
  if (std::regex_search(where.output, corner, std::regex("Absolute upper-left Y: +(-?[0-9]+)"))) top = std::stoi(corner[1]);
  auto moveTo = [&](int x, int y) {
    Xdotool({"mousemove", "--sync", std::to_string(left + x), std::to_string(top + y)});
  };
  moveTo(10, 10);
  EXPECT_TRUE(UpdateUntil([&] { return driver->GetApp()->GetNormalizedCursor() == glm::vec2(-1.475f, 0.975f); }))
      << driver->GetApp()->GetNormalizedCursor().x << ", " << driver->GetApp()->GetNormalizedCursor().y;
  // GLFW drops a motion to exactly (0, 0) on X11, so the corner goes in as a
  // host that owns the window hands it over.
  driver->GetApp()->OnMouseMove(QX::BasicEvents::OnMouseMoveEvent{0.0f, 0.0f, 1200, 800});
  EXPECT_EQ(driver->GetApp()->GetNormalizedCursor(), glm::vec2(-1.5f, 1.0f));
  moveTo(600, 400);
  EXPECT_TRUE(UpdateUntil([&] { return driver->GetApp()->GetNormalizedCursor() == glm::vec2(0.0f, 0.0f); }));

  // O toggles demo mode, and the configuration file keeps it.
  for (const bool expected : {true, false}) {
    Xdotool({"key", "o"});
    EXPECT_TRUE(UpdateUntil([&] { return ConfigManager::GetVariable<bool>("demoMode") == expected; }));
    ConfigManager::LoadConfig();
    EXPECT_EQ(ConfigManager::GetVariable<bool>("demoMode"), expected);
  }

  // V hides and shows the headset's view of the desktop; Backspace puts the
  // desktop viewer back at its start.
  VRSelector* selector = core.GetVRSelector();
  for (const bool expected : {true, false}) {
    Xdotool({"key", "v"});
    EXPECT_TRUE(UpdateUntil([&] { return selector->GetIsHidden() == expected; }));
  }
  QX::VRWorldTransform* world = core.GetVRWorldTransform();
  world->SetPosition(glm::vec3(4.0f, 5.0f, 6.0f));
  Xdotool({"key", "BackSpace"});
  EXPECT_TRUE(UpdateUntil([&] { return world->GetPosition() == glm::vec3(0.0f, -1.5f, 1.5f); }));
}

// Green pixels of the "Working" button (0.512, 0.948, 0.462) in an RGB dump.
int CountWorkingPixels(const std::string& rgb) {
  int count = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
              b = static_cast<unsigned char>(rgb[i + 2]);
    if (std::abs(r - 131) <= 6 && std::abs(g - 242) <= 6 && std::abs(b - 118) <= 6) ++count;
  }
  return count;
}

TEST_F(WindowInput, AltPOpensAFreshProfilerWindowEachTime) {
  Profiler* profiler = Profiler::GetInstance();
  const std::string ini = Profiler::GetIniPath();
  ASSERT_FALSE(fs::exists(ini));
  const uint32_t worker = 0x7ffffff0u;
  // The pool whose window the default layout leaves clear of the log's.
  profiler->RegisterThreads("ConversionDriver", {worker});
  profiler->SetThreadState(worker, Profiler::Working);

  Xdotool({"key", "alt+p"});
  ASSERT_TRUE(UpdateUntil([&] { return profiler->IsWindowOpen(); }));
  const XWindow first = Xwininfo({"-name", "Voxenta profiler"});
  ASSERT_NE(first.id, 0u);
  EXPECT_EQ(first.width, 1800);
  EXPECT_EQ(first.height, 950);
  EXPECT_EQ(fs::file_size(ini), 390u);

  // The busy worker's button, read off the screen.
  Settle();
  const std::string dump = Home() + "/profiler.rgb";
  ASSERT_EQ(vxtest::RunProcess({"import", "-window", std::to_string(first.id), "-depth", "8", "rgb:" + dump}).exitCode,
            0);
  std::string rgb;
  {
    std::FILE* file = std::fopen(dump.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) rgb.append(buffer, n);
    std::fclose(file);
  }
  EXPECT_EQ(rgb.size(), 1800u * 950u * 3u);
  EXPECT_GT(CountWorkingPixels(rgb), 40 * 40);

  // A second press replaces the window; the layout file is not added to.
  Xdotool({"windowfocus", "--sync", windowId});
  Xdotool({"key", "alt+p"});
  ASSERT_TRUE(UpdateUntil([&] {
    const XWindow now = Xwininfo({"-name", "Voxenta profiler"});
    return now.id != 0 && now.id != first.id;
  }));
  EXPECT_EQ(Xwininfo({"-id", std::to_string(first.id)}).id, 0u);
  EXPECT_TRUE(profiler->IsWindowOpen());
  // The toolkit may have saved its own layout meanwhile, but the defaults
  // are never written over or before what is there.
  std::string text;
  {
    std::ifstream in(ini, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text.find("[Window][Stats]"), text.rfind("[Window][Stats]")) << text;
  if (text.size() != 390u) {
    EXPECT_NE(text.find("[Window][Logs]"), std::string::npos) << text;
  }
  profiler->SetThreadState(worker, Profiler::Waiting);
}

// Workers report and log while the window draws (run under ThreadSanitizer
// in the sanitize label).
TEST(WindowProfiler, ThreadsReportAndLogWhileItDraws) {
  VX_REQUIRE_DISPLAY();
  ASSERT_EQ(glfwInit(), GLFW_TRUE);
  Profiler* profiler = Profiler::GetInstance();
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 8; ++i) ids.push_back(0x7fff0000u + i);
  profiler->RegisterThreads("LZ4 Compression", ids);
  profiler->OpenWindow();
  ASSERT_TRUE(profiler->IsWindowOpen());

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (uint32_t id : ids) {
    workers.emplace_back([&, id] {
      for (int i = 0; !stop || i < 200; ++i) {
        profiler->SetThreadState(id, i % 2 ? Profiler::Working : Profiler::Waiting);
        ProfilerLog::GetInstance().AddLog("worker %u line %d\n", id, i);
        if (i > 100000) break;
      }
    });
  }
  for (int frame = 0; frame < 20; ++frame) profiler->DrawWindowFrame();
  stop = true;
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(profiler->IsWindowOpen());
  profiler->CloseWindow();
  EXPECT_FALSE(profiler->IsWindowOpen());
  glfwTerminate();
}

}  // namespace
