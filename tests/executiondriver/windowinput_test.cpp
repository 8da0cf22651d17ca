// Real input through the virtual X server: xdotool types and moves the
// pointer, the window layer's callbacks turn it into records, and the
// application, its bindings and the profiler window answer.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <cstring>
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
#include "datalibraries/volumelibrary.h"
#include "menustates/densevoxelviewerstate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/storetestsupport.h"
#include "projects/mousemanipulator.h"
#include "executiondriver/executiondriver.h"
#include "executiondriver/windowcallbacks.h"
#include "profiler/profiler.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/display.h"
#include "support/python.h"
#include "support/resources.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "vrscene/hud.h"
#include "vrscene/roommanager.h"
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

// The built-in keys that act before the record goes out:
// Escape leaves full screen, O toggles demo mode and says so on the
// head-up display, F7 to F9 turn the main volume, F8 and F9 through the
// shared spin in a session.
TEST_F(WindowInput, BuiltInKeysLeaveFullScreenShowDemoModeAndShareTheSpin) {
  Core& core = driver->GetApp()->GetCore();
  VRSelector* selector = core.GetVRSelector();
  selector->SetFullscreen(true);
  ASSERT_TRUE(UpdateUntil([&] { return selector->GetFullscreen(); }));
  Xdotool({"windowfocus", "--sync", windowId});
  Xdotool({"key", "Escape"});
  EXPECT_TRUE(UpdateUntil([&] { return !selector->GetFullscreen(); }));
  // Out of full screen Escape changes nothing.
  Xdotool({"windowfocus", "--sync", windowId});
  Xdotool({"key", "Escape"});
  Settle();
  EXPECT_FALSE(selector->GetFullscreen());

  HUD* hud = core.GetHUD();
  ASSERT_NE(hud, nullptr);
  const std::string message = "Demo mode activated. Press the O key on your keyboard to exit.";
  Xdotool({"key", "o"});
  ASSERT_TRUE(UpdateUntil([&] { return ConfigManager::GetVariable<bool>("demoMode"); }));
  EXPECT_EQ(hud->GetMessageText(), message);
  EXPECT_EQ(hud->GetMessageDuration(), 3000);
  EXPECT_FLOAT_EQ(hud->GetMessageScale(), 0.0003f);
  // Switching it off says nothing.
  hud->ShowFadingMessage("", 0, 0.0003f);
  Xdotool({"key", "o"});
  ASSERT_TRUE(UpdateUntil([&] { return !ConfigManager::GetVariable<bool>("demoMode"); }));
  EXPECT_EQ(hud->GetMessageText(), "");

  auto* project = new VoxelProject(&core);
  project->Init();
  core.SetProject(project);
  Xdotool({"key", "F7"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetRotateY(); }));
  Xdotool({"key", "F8"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetRotateZ(); }));
  Xdotool({"key", "F9"});
  EXPECT_TRUE(UpdateUntil([&] { return !project->GetRotateZ(); }));
  EXPECT_FALSE(project->GetRotateX());
  EXPECT_FALSE(project->GetRotateY());

  // In a session F8 and F9 share the spin; the volume's own flag follows
  // only while the client records. A recording takes the records as chunks
  // ([f64 time][u32 length][records]) in place of datagrams.
  MultiplayerClient* client = core.GetMultiplayerClient();
  QX::FileHandle recorded;
  auto spins = [&] {
    std::vector<int> values;
    auto take = [&](const char* record, size_t size) {
      uint32_t type = 0;
      if (size == 5) std::memcpy(&type, record, 4);
      if (type == IStateProcessor::SpinData) values.push_back(record[4]);
    };
    if (client->GetState() != MultiplayerClient::Recording) {
      for (const std::string& record : client->GetQueuedRecords()) take(record.data(), record.size());
      return values;
    }
    const char* bytes = recorded.GetPointerConst();
    for (size_t at = 0; bytes && at + 12 <= recorded.GetSize();) {
      uint32_t length = 0;
      std::memcpy(&length, bytes + at + 8, 4);
      if (at + 12 + length > recorded.GetSize()) break;
      // The frame's head pose may come before the spin in one chunk.
      for (size_t in = 0; in + 4 <= length;) {
        uint32_t type = 0;
        std::memcpy(&type, bytes + at + 12 + in, 4);
        const size_t size = type == IStateProcessor::SpinData ? 5 : type == IStateProcessor::HeadTransform ? 72 : 0;
        if (size == 0 || in + size > length) break;
        take(bytes + at + 12 + in, size);
        in += size;
      }
      at += 12 + length;
    }
    return values;
  };
  for (const auto state : {MultiplayerClient::Connected, MultiplayerClient::Recording}) {
    const bool recording = state == MultiplayerClient::Recording;
    client->ClearQueuedRecords();
    if (recording) {
      recorded = QX::FileHandle(new MemoryFileAppenable());
      client->Record(recorded);
    } else {
      client->SetState(state);
    }
    Xdotool({"key", "F8"});
    EXPECT_TRUE(UpdateUntil([&] { return spins().size() == 1; })) << recording;
    EXPECT_EQ(project->GetRotateZ(), recording);
    Xdotool({"key", "F9"});
    EXPECT_TRUE(UpdateUntil([&] { return spins().size() == 2; })) << recording;
    EXPECT_EQ(spins(), (std::vector<int>{1, 0})) << recording;
    EXPECT_FALSE(project->GetRotateZ());
  }
  client->SetState(MultiplayerClient::Disconnected);
  client->ClearQueuedRecords();
}

// The keys that other Parts bind, each pressed on the window of a project
// opened through the application: N, M, F5, the menu step's comma, period
// and number pad, the Control keys, U, the camera's keys and the mouse
// manipulator's Shift and Space.
TEST_F(WindowInput, TheBoundKeysReachTheirOwners) {
  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  {
    ProjectIO::Project store = ProjectIO::CreateProject(root, "Frames");
    store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(16), 2, 0);
    for (int frame = 0; frame < 2; ++frame)
      ASSERT_TRUE(store.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(16)), frame, 0, MemoryReservation(), false));
    store.FinilizeConversion();
  }
  vxApplication* app = driver->GetApp();
  Core& core = app->GetCore();
  // Opened as the user opens it: the library's row picked in the project list.
  VolumeLibrary::LibraryEntry entry;
  entry.name = "Frames";
  entry.path = (root / "Frames" / "Frames.vxg").string();
  core.GetVolumeLibrary()->PutEntry(entry);
  app->OpenProjectList();
  MenuStateMachine* menus = core.GetMenuStateMachine();
  ASSERT_TRUE(UpdateUntil([&] { return dynamic_cast<MainMenuState*>(menus->GetTopState()) != nullptr; }));
  dynamic_cast<MainMenuState*>(menus->GetTopState())->OpenProject("Frames");
  VoxelProject* project = nullptr;
  ASSERT_TRUE(UpdateUntil(
      [&] {
        project = BaseProject::ToVoxelProject(core.GetProject());
        return project && project->GetProject().GetStatus() == ProjectIO::PS_VALID &&
               dynamic_cast<DenseVoxelViewerState*>(menus->GetTopState()) != nullptr;
      },
      600))
      << "project " << core.GetProject() << ", top state "
      << (menus->GetTopState() ? int(menus->GetTopState()->GetId()) : -1);
  auto* viewer = dynamic_cast<DenseVoxelViewerState*>(menus->GetTopState());
  ASSERT_EQ(project->GetFrameCount(), 2);
  ASSERT_EQ(project->GetCurrentFrameId(), 0);

  Xdotool({"key", "period"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetCurrentFrameId() == 1; }));
  Xdotool({"key", "comma"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetCurrentFrameId() == 0; }));

  // The number pad holds a turn: the first key of a pair sets bit 1, the second bit 2.
  const struct {
    const char* key;
    std::function<int()> bits;
    int bit;
  } pads[] = {{"KP_4", [&] { return viewer->GetRotateX(); }, 1}, {"KP_6", [&] { return viewer->GetRotateX(); }, 2},
              {"KP_2", [&] { return viewer->GetRotateY(); }, 1}, {"KP_8", [&] { return viewer->GetRotateY(); }, 2},
              {"KP_1", [&] { return viewer->GetRotateZ(); }, 1}, {"KP_7", [&] { return viewer->GetRotateZ(); }, 2}};
  for (const auto& pad : pads) {
    Xdotool({"keydown", pad.key});
    EXPECT_TRUE(UpdateUntil([&] { return pad.bits() == pad.bit; })) << pad.key;
    Xdotool({"keyup", pad.key});
    EXPECT_TRUE(UpdateUntil([&] { return pad.bits() == 0; })) << pad.key;
  }

  // Control opens the volume's menu and closes it again. xdotool presses the
  // left Control together with the right one (each release acts), so the
  // right one goes in as the window layer hands it over.
  Xdotool({"key", "ctrl"});
  EXPECT_TRUE(UpdateUntil([&] { return menus->IsTopMenuOpen(); }));
  Xdotool({"key", "ctrl"});
  EXPECT_TRUE(UpdateUntil([&] { return menus->GetTopState() == viewer; }));
  OnKeyEvent rightControl;
  rightControl.key = 37;
  rightControl.systemKey = GLFW_KEY_RIGHT_CONTROL;
  for (const int action : {1, 2}) {
    rightControl.action = action;
    app->OnKeyPressed(rightControl);
  }
  EXPECT_TRUE(menus->IsTopMenuOpen());
  app->OnKeyPressed(rightControl);
  EXPECT_EQ(menus->GetTopState(), viewer);

  RoomManager* room = core.GetRoom();
  const int roomState = room->GetRoomVisibleState();
  Xdotool({"key", "n"});
  EXPECT_TRUE(UpdateUntil([&] { return room->GetRoomVisibleState() != roomState; }));

  const bool foveated = project->GetIsFoveatedEnabled();
  Xdotool({"key", "m"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetIsFoveatedEnabled() != foveated; }));
  Xdotool({"key", "m"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetIsFoveatedEnabled() == foveated; }));

  project->SetIsCurrent(false);
  Xdotool({"key", "F5"});
  EXPECT_TRUE(UpdateUntil([&] { return project->GetIsCurrent(); }));

  VoiceCmd::VoiceCommandManager* voice = core.GetVoiceCommandManager();
  Xdotool({"keydown", "u"});
  EXPECT_TRUE(UpdateUntil([&] { return voice->IsPushToTalkHeld(); }));
  Xdotool({"keyup", "u"});
  EXPECT_TRUE(UpdateUntil([&] { return !voice->IsPushToTalkHeld(); }));

  // The desktop camera flies while a key is held.
  QX::VRWorldTransform* world = core.GetVRWorldTransform();
  const QX::Camera& camera = *core.GetCamera();
  const glm::vec3 ahead = camera.GetDirection(), up = camera.GetUpVector();
  const glm::vec3 left = glm::normalize(glm::cross(up, ahead));
  const struct {
    const char* key;
    glm::vec3 way;
  } flights[] = {{"w", ahead}, {"Up", ahead},    {"s", -ahead}, {"Down", -ahead}, {"a", left},
                 {"Left", left}, {"d", -left}, {"Right", -left}, {"q", up},       {"e", -up}};
  for (const auto& flight : flights) {
    const glm::vec3 start = world->GetPosition();
    Xdotool({"keydown", flight.key});
    EXPECT_TRUE(UpdateUntil([&] { return glm::length(world->GetPosition() - start) > 0.01f; })) << flight.key;
    Xdotool({"keyup", flight.key});
    Settle();
    const glm::vec3 moved = world->GetPosition() - start;
    EXPECT_GT(glm::dot(glm::normalize(moved), flight.way), 0.99f) << flight.key;
    const glm::vec3 stopped = world->GetPosition();
    Settle();
    EXPECT_EQ(world->GetPosition(), stopped) << flight.key << " still moves after its release";
  }

  // Left Shift held turns the wheel to the cut plane; Space then flips it.
  MouseManipulator* manipulator = app->GetMouseManipulator();
  Xdotool({"keydown", "shift"});
  EXPECT_TRUE(UpdateUntil([&] { return manipulator->GetIsCutPlaneMode(); }));
  const glm::vec3 normal = manipulator->GetCutPlaneNormal();
  Xdotool({"key", "space"});
  EXPECT_TRUE(UpdateUntil([&] { return manipulator->GetCutPlaneNormal() == -normal; }));
  Xdotool({"keyup", "shift"});
  EXPECT_TRUE(UpdateUntil([&] { return !manipulator->GetIsCutPlaneMode(); }));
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
