// The VR selector's states and switches, over the platform's own headset
// layers (no runtime here), scripted runtimes, OpenAL's null device and a
// concierge service on the loopback.
#include "vrscene/vrselector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audioscene.h"
#include "cloudxr/cloudxrconcierge.h"
#include "configsettings/configmanager.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvr/nullvr.h"
#include "qxframework/qxvr/oculusvr/fakeoculus.h"
#include "qxframework/qxvr/oculusvr/oculusvr.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvr/vivevr/vivevr.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

bool IsNullVR(const std::shared_ptr<QX::VR>& vr) { return dynamic_cast<QX::NullVR*>(vr.get()) != nullptr; }

// A state whose panel is open, so that leaving a headset pops it.
class OpenMenu : public MenuState {
 public:
  using MenuState::MenuState;
  bool IsMenuOpen() const override { return true; }
};

class VRSelectorTest : public vxtest::VRSession {
 protected:
  void InstallOpenVR() {
    m_openvr = std::make_unique<vxtest::FakeOpenVR>();
    m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  }
  void InstallOculus() { m_oculus = std::make_unique<vxtest::FakeOculus>(); }
  // A small volume held by the session as the main and the attached project.
  void OpenProjects() {
    std::vector<RenderSchemes::Render>& renders = RenderSchemes::GetRenders();
    if (renders.empty()) RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, "Cube");
      store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
      ASSERT_TRUE(store.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      store.FinilizeConversion();
    }
    const std::string path = (root / "Cube").string();
    for (bool attached : {false, true}) {
      auto* project = new VoxelProject(&Core(), attached);
      project->Init();
      attached ? Core().SetAttachedProject(project) : Core().SetProject(project);
      ASSERT_TRUE(project->OpenProjectFile(path.c_str(), attached));
    }
  }
  VoxelProject* Main() { return BaseProject::ToVoxelProject(Core().GetProject()); }
  VoxelProject* Attached() { return BaseProject::ToVoxelProject(Core().GetAttachedProject()); }

  void TearDown() override {
    // Back to the desktop while the scripted runtimes still exist.
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }

  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
  std::unique_ptr<vxtest::FakeOculus> m_oculus;
};

// Without runtimes every headset request falls back to the device choice on
// the desktop back end with a red message; the desktop and the choice are
// always reached; an unknown state changes nothing.
TEST_F(VRSelectorTest, TransitionsWithoutHeadsetRuntimes) {
  struct Case {
    int from;
    int asked;
    bool result;
    int state;
    const char* message;
    glm::ivec4 color;
  };
  const Case cases[] = {
      {0, 3, false, 1, "No HMD detected", VRSelector::kMessageRed},
      {0, 2, false, 1, "No oculus detected", VRSelector::kMessageRed},
      {1, 3, false, 1, "No HMD detected", VRSelector::kMessageRed},
      {0, 1, true, 1, "Select VR device:", VRSelector::kMessageWhite},
      {1, 0, true, 0, "", VRSelector::kMessageWhite},
      {1, 5, false, 1, "Select VR device:", VRSelector::kMessageWhite},
      {0, -1, false, 0, "", VRSelector::kMessageWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.asked);
    Selector().TrySetState(c.from);
    const std::shared_ptr<QX::VR> before = Selector().GetVR();
    EXPECT_EQ(Selector().TrySetState(c.asked), c.result);
    EXPECT_EQ(Selector().GetCurrentState(), c.state);
    EXPECT_EQ(Selector().GetMessage(), c.message);
    EXPECT_EQ(Selector().GetMessageColor(), c.color);
    EXPECT_TRUE(IsNullVR(Selector().GetVR()));
    EXPECT_FALSE(Selector().ShouldUseVirtualDisplay());
    // A request that is no state leaves even the back end as it was.
    if (c.asked == 5 || c.asked == -1) {
      EXPECT_EQ(Selector().GetVR(), before);
    }
  }
}

TEST_F(VRSelectorTest, AFailedOpenVRStartHandsTheRuntimesReasonBack) {
  char buffer[VRSelector::kErrorBufferSize];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_FALSE(Selector().TrySetState(VRSelector::Vive, buffer, sizeof(buffer)));
  ASSERT_NE(std::memchr(buffer, '\0', sizeof(buffer)), nullptr);
  EXPECT_GT(std::strlen(buffer), 0u);
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::SelectDevice);
}

// Headsets start on the scripted runtimes: both projects become foveated,
// the tools are rebuilt only when the kind of headset changes, an open menu
// is closed on the way back to the desktop, and a copy of GetVR keeps the
// old back end alive.
TEST_F(VRSelectorTest, HeadsetStatesWithScriptedRuntimes) {
  InstallOpenVR();
  InstallOculus();
  OpenProjects();
  ASSERT_FALSE(Main()->GetIsFoveatedEnabled());

  const std::shared_ptr<QX::VR> desktop = Selector().GetVR();
  const std::weak_ptr<QX::VR> desktopWatch = desktop;
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  EXPECT_NE(dynamic_cast<QX::ViveVR*>(Selector().GetVR().get()), nullptr);
  EXPECT_TRUE(Selector().ShouldUseVirtualDisplay());
  EXPECT_FALSE(Selector().ShouldUseHeadTrackedPointer());
  EXPECT_EQ(Selector().GetMessage(), "");
  EXPECT_TRUE(Main()->GetIsFoveatedEnabled());
  EXPECT_TRUE(Attached()->GetIsFoveatedEnabled());
  // The held copy is still the desktop back end, alive until released.
  EXPECT_TRUE(IsNullVR(desktop));
  EXPECT_FALSE(desktopWatch.expired());

  // Headset kinds entered in turn and the rebuilds they cause.
  const std::pair<int, int> steps[] = {
      {VRSelector::Vive, 0}, {VRSelector::Desktop, 0}, {VRSelector::Vive, 0},
      {VRSelector::Oculus, 1}, {VRSelector::Oculus, 1}, {VRSelector::Vive, 2},
  };
  for (const auto& [state, invalidations] : steps) {
    EXPECT_TRUE(Selector().TrySetState(state)) << state;
    EXPECT_EQ(m_toolchain->GetModelReloadCount(), invalidations) << state;
  }

  Core().GetMenuStateMachine()->PushState<OpenMenu>();
  Core().GetDroneCamera()->SetDroneEnabled(true);
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Desktop));
  EXPECT_EQ(Core().GetMenuStateMachine()->GetStateCount(), 0u);
  EXPECT_FALSE(Core().GetDroneCamera()->GetIsDroneEnabled());
  EXPECT_FALSE(Main()->GetIsFoveatedEnabled());
  EXPECT_TRUE(IsNullVR(Selector().GetVR()));
}

// The off timer takes a headset back to the desktop on the frame where the
// time run reaches it, and stays at 0.
TEST_F(VRSelectorTest, TheOffTimerEndsTheHeadsetOnTheFrameItIsReached) {
  InstallOpenVR();
  const std::vector<float> frames[] = {{1.0f, 1.0f, 0.5f}, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}};
  for (const std::vector<float>& dts : frames) {
    ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
    Selector().SetVrOffTimer(2.5f);
    for (size_t i = 0; i < dts.size(); ++i) {
      EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Vive) << "frame " << i;
      Selector().Update(QX::ScreenBufferSizes{}, glm::vec2(0.0f), dts[i]);
    }
    EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
    Selector().Update(QX::ScreenBufferSizes{}, glm::vec2(0.0f), 1.0f);
    EXPECT_EQ(Selector().GetVrOffTimer(), 0.0f);
    EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
  }
}

// A configured output device that OpenAL lists is opened on every switch;
// one it does not list, or an unknown state, changes nothing else.
TEST_F(VRSelectorTest, SwitchesApplyTheListedAudioDevices) {
  AudioDeviceSelector& devices = *Core().GetAudioScene()->GetDeviceSelector();
  const std::vector<std::string> outputs = devices.GetAvailableOutputDeviceNames();
  ASSERT_FALSE(outputs.empty()) << "OpenAL lists no output device";
  struct Case {
    std::string setting;
    std::string current;
  };
  // Until one is applied the default output opened with the scene plays.
  const Case cases[] = {{"No such speakers", devices.GetDefaultOutputDeviceName()},
                        {outputs.front(), outputs.front()},
                        {"Gone again", outputs.front()}};
  for (const Case& c : cases) {
    ConfigManager::SetVariable("defaultAudioOutput", c.setting);
    ConfigManager::SetVariable("defaultAudioInput", std::string("No such microphone"));
    EXPECT_FALSE(Selector().TrySetState(5));
    EXPECT_EQ(devices.GetCurrentOutputDeviceName(), c.current) << c.setting;
    EXPECT_EQ(devices.GetCurrentInputDeviceName(), "");
    EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
  }
}

// The concierge's log of requests, once it holds at least count lines.
std::vector<std::string> WaitForLines(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 600; ++attempt) {
    lines.clear();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lines;
}

// How many lines start with the prefix.
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

class AutoBinding : public VRSelectorTest {
 protected:
  // Starts the concierge stand-in with the extra arguments and points the
  // setting at it.
  bool StartConcierge(const std::vector<std::string>& extra = {}) {
    m_log = Home() + "/concierge.log";
    std::vector<std::string> args = {m_log};
    args.insert(args.end(), extra.begin(), extra.end());
    m_server = std::make_unique<vxtest::PyServer>("concierge_server.py", args);
    if (!m_server->Running()) return false;
    ConfigManager::SetVariable("cloudXRConciergeAddress", m_server->Url(""));
    return true;
  }
  // Frames of dt seconds for that long; returns the longest frame's wall time.
  std::chrono::duration<double> Run(float seconds, float dt = 1.0f) {
    std::chrono::duration<double> longest{0.0};
    for (float t = 0.0f; t < seconds; t += dt) {
      const auto start = std::chrono::steady_clock::now();
      Selector().Update(QX::ScreenBufferSizes{}, glm::vec2(0.0f), dt);
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start));
    }
    return longest;
  }

  std::string m_log;
  std::unique_ptr<vxtest::PyServer> m_server;
};

// No headset: OpenVR is retried every 20 s and "Ready" goes out every 35 s;
// the runtime monitor is ended (of our own processes only) once. The
// machine's hardware address stays home: the user has not allowed it.
TEST_F(AutoBinding, RetriesOpenVRAndReportsReadyWithoutAHeadset) {
  ASSERT_TRUE(StartConcierge());
  ASSERT_FALSE(ConfigManager::GetVariable<bool>("reportHardwareAddress")) << "off unless the user sets it";
  vxtest::LogCapture log;
  Selector().SetAutoBindSteamVR(true);
  Run(100.0f);
  EXPECT_EQ(log.Count("setting error message - ") - log.Count("setting error message - task kill"), 5);
  EXPECT_EQ(log.Count("task kill vrmonitor.exe"), 2);  // the log line and the concierge's error message
  EXPECT_EQ(log.Count("setting error message - task kill vrmonitor.exe"), 1);
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::SelectDevice);
  // Two connections carry them: their order at the server is not fixed.
  WaitForLines(m_log, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a third line would be the address
  const std::vector<std::string> lines = WaitForLines(m_log, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Count(lines, "POST /serverApp/acceptServerStatus/Ready/"), 2);
}

// With the user's consent the address goes out, once, with the first status.
TEST_F(AutoBinding, TheHardwareAddressGoesOutOnlyWhenTheUserAllowsIt) {
  ASSERT_TRUE(StartConcierge());
  ConfigManager::SetVariable("reportHardwareAddress", true);
  Selector().SetAutoBindSteamVR(true);
  Run(100.0f);
  const std::vector<std::string> lines = WaitForLines(m_log, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Count(lines, "POST /serverApp/acceptMacAddress/"), 1);
  EXPECT_EQ(Count(lines, "POST /serverApp/acceptServerStatus/Ready/"), 2);
}

// No concierge set (the default), or an address that is not http or https:
// the concierge sends nothing at all.
TEST_F(AutoBinding, WithoutAConciergeAddressNothingIsSent) {
  ASSERT_TRUE(StartConcierge());
  ConfigManager::SetVariable("reportHardwareAddress", true);
  CloudXRConcierge& concierge = *Core().GetCloudXRConcierge();
  const std::string port = std::to_string(m_server->Port());
  for (const std::string& address :
       std::vector<std::string>{"", "ftp://127.0.0.1:" + port, "127.0.0.1:" + port, "http://127.0.0.1:" + port + "/?x"}) {
    SCOPED_TRACE(address);
    ConfigManager::SetVariable("cloudXRConciergeAddress", address);
    EXPECT_FALSE(concierge.SendMacAddress());
    concierge.SendServerStatus(CloudXRConcierge::Ready);
  }
  // The same calls reach a concierge that is set, so silence means none was sent.
  ConfigManager::SetVariable("cloudXRConciergeAddress", m_server->Url(""));
  EXPECT_TRUE(concierge.SendMacAddress());
  const std::vector<std::string> lines = WaitForLines(m_log, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(WaitForLines(m_log, 1).size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Count(lines, "POST /serverApp/acceptMacAddress/"), 1);
}

// With a headset the status is "Active", "Stale" after 1200 s without a
// standby period; leaving standby starts the time afresh and clears the
// access key, which never reaches the log.
TEST_F(AutoBinding, ReportsActiveStaleAndRestartsAfterStandby) {
  ASSERT_TRUE(StartConcierge());
  InstallOpenVR();
  vxtest::LogCapture log;
  CloudXRConcierge& concierge = *Core().GetCloudXRConcierge();
  concierge.SetKey("secret-key-abc");
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  Selector().SetAutoBindSteamVR(true);
  Run(1225.0f, 5.0f);  // 35 reports: 34 "Active", the last at 1225 s "Stale"
  std::vector<std::string> lines = WaitForLines(m_log, 35);
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(Count(lines, "POST /serverApp/acceptServerStatus/Active/"), 34);
  EXPECT_EQ(Count(lines, "POST /serverApp/acceptServerStatus/Stale/"), 1);
  const std::shared_ptr<QX::VR> vr = Selector().GetVR();
  m_openvr->activityLevel = 3;  // standby
  vr->Update(0.1f);
  Run(10.0f, 5.0f);
  m_openvr->activityLevel = 1;
  vr->Update(0.1f);
  Run(35.0f, 5.0f);  // the first frame out of standby, then "Active" again
  EXPECT_EQ(concierge.GetKey(), "");
  EXPECT_TRUE(log.Contains("reset key"));
  EXPECT_FALSE(log.Contains("secret-key-abc"));

  lines = WaitForLines(m_log, 36);
  ASSERT_EQ(lines.size(), 36u);
  EXPECT_EQ(lines[35], "POST /serverApp/acceptServerStatus/Active/");
}

// A concierge that fails or never answers costs a log line at most: later
// reports still go out and no frame waits for an answer.
TEST_F(AutoBinding, AFailingOrSilentConciergeHoldsNothingUp) {
  // The hardware address stays home (not allowed): only the two statuses.
  const std::vector<std::string> modes[] = {{"--status", "500"}, {"--hang"}};
  const size_t expected = 2;
  for (const std::vector<std::string>& mode : modes) {
    SCOPED_TRACE(mode.front());
    ASSERT_TRUE(StartConcierge(mode));
    vxtest::LogCapture log;
    Selector().SetAutoBindSteamVR(true);
    const auto longest = Run(70.0f);
    EXPECT_LT(longest.count(), 5.0);
    const std::vector<std::string> lines = WaitForLines(m_log, expected);
    EXPECT_EQ(lines.size(), expected);
    if (mode.front() == "--status") {
      // Both reports fail in the background; no third may follow them.
      for (int i = 0; i < 600 && log.Count("Concierge report failed (status 500)") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(log.Count("Concierge report failed (status 500)"), 2);
    }
    Selector().SetAutoBindSteamVR(false);
    m_server.reset();
    fs::remove(m_log);
  }
}

TEST(CloudXRConcierge, StatusWords) {
  const std::pair<int, const char*> words[] = {{0, "Launching"}, {1, "Ready"}, {2, "Active"}, {3, "Stale"}, {-1, "Stale"}};
  for (const auto& [status, word] : words) EXPECT_STREQ(CloudXRConcierge::StatusWord(status), word);
}

}  // namespace
