// The tool chain's own share of a frame: Update and Draw with both hands
// holding tools, connected to a session, without the GL work of the tools'
// controller models (the tools here carry a component that only counts its
// updates, and no scene). The second case adds 31 other users whose two hands
// hold tools in the written world state: the remote-hand loop reads their
// poses, names and heads and poses the multiplayer controller for each hand.
// Goal at 90 Hz (an 11.1 ms frame): "frame_share_pct" under 3 with no other
// user, under 15 with 31. The second argument turns the controllers' button
// labels (texts of the shipped "ControllerConstants.xml") on; the goal
// holds with them. Counters: "us_per_frame" (microseconds of Update plus
// Draw), "frame_share_pct".
//
// BM_ShippedToolFrame: the same frame with the shipped tool list, both hands
// holding one tool: argument 0 the default tool ("transformTool", the
// yardstick), 1 the drone director with both triggers held (the stick drawn
// and the studio camera following it every frame). Goal: the drone
// director's "us_per_frame" within 1.5 times the default tool's of the same
// run ("ratio_to_default" on the second case). Argument 2: the key-frame
// tool while editing, in both hands, with key frames on the timeline and the
// dial turned one sector every frame (the time steps, the controllers'
// screens are drawn again and the panels refreshed). Goal: within 2 times the
// default tool's ("ratio_to_default" on the third case). Argument 3 is the
// narrator with a narration playing (the radial menu rewritten, the meter
// drawn and the panel set by the player's state every frame), 4 the voice
// recorder while it records (meter, blinking dot, record button, panel); the
// drone director's goal holds for them, with their panels shown in both hands.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxvr/qxvr.h"
#include "statesync/worldstate.h"
#include "audio/audiorecorder.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/dronedirectortool/dronedirectortoollogic.h"
#include "toolchain/components/keyframetool/keyframetoolscene.h"
#include "toolchain/toolmenuhandler.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolchainclassregistry.h"
#include "toolchain/toolcomponent.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

constexpr double kFrameMicroseconds = 1e6 / 90.0;

struct CountingComponent : ToolComponent {
  using ToolComponent::ToolComponent;
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
  void Update(float dt) override { benchmark::DoNotOptimize(++updates); }
  int updates = 0;
};

const char* const kTools[] = {"transformTool", "CutplaneTool", "CountingTool", "DrawingTool"};

void BM_UpdateAndDraw(benchmark::State& state) {
  const int others = static_cast<int>(state.range(0));
  const bool labels = state.range(1) != 0;
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  static const bool registered = [] {
    ToolchainClassRegistry::Register<CountingComponent>("CountingComponent");
    return true;
  }();
  (void)registered;
  std::string xml = "<tools>\n";
  for (const char* name : kTools)
    xml += std::string("<tool name='") + name + "' displayName='" + name +
           "'><component class='CountingComponent' inputmode='always'/></tool>\n";
  std::ofstream(std::filesystem::path(home) / "Toolchain.xml") << xml << "</tools>\n";
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(home);
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());

  ConfigManager::SetVariable("showButtonLabels", labels);
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  core->GetMenuStateMachine()->PushState<IdleMenuState>();
  auto toolchain = std::make_shared<Toolchain>(core.get());
  toolchain->Init();
  core->GetMenuStateMachine()->SetToolchain(toolchain);
  auto left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  auto right = std::make_shared<QX::VR::FakeController>("right", 1, true);
  QX::VR::DeviceList devices;
  toolchain->OnControllersChanged(devices, left, right);

  MultiplayerClient& client = *core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.SetUserId(0);
  StateSync::WorldState& world = *core->GetWorldState();
  std::vector<std::string> leftNames(StateSync::WorldState::kUserSlots), rightNames = leftNames;
  leftNames[0] = toolchain->GetLeftToolName();
  rightNames[0] = toolchain->GetRightToolName();
  uint32_t slots = 1;
  for (int i = 1; i <= others; ++i) {
    slots |= 1u << i;
    leftNames[size_t(i)] = kTools[i % 4];
    rightNames[size_t(i)] = kTools[(i + 1) % 4];
    for (const size_t hands : {StateSync::WorldState::LEFT_HAND_TRANSFORMS, StateSync::WorldState::RIGHT_HAND_TRANSFORMS})
      world.Write(hands + 64 * size_t(i), glm::translate(glm::mat4(1.0f), glm::vec3(float(i), 1.0f, 1.2f)));
    world.Write(StateSync::WorldState::HEAD_TRANSFORM + 64 * size_t(i),
                glm::translate(glm::mat4(1.0f), glm::vec3(float(i), 0.0f, 1.6f)));
  }
  world.GetLargeRecordStore().Write(StateSync::LargeRecordStore::LEFT_TOOL_NAMES, leftNames);
  world.GetLargeRecordStore().Write(StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, rightNames);
  client.SetClientSlots(slots);

  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    toolchain->Update(1.0f / 90.0f);
    toolchain->Draw(*core->GetCamera());
    total += vxbench::Milliseconds(start) * 1000.0;
    // The records the frame queued would leave with the frame's datagram.
    state.PauseTiming();
    client.ClearQueuedRecords();
    core->GetGeometryRenderer()->Clear(false);  // the application's end of frame
    state.ResumeTiming();
  }
  const double perFrame = total / double(state.iterations());
  state.counters["us_per_frame"] = perFrame;
  state.counters["frame_share_pct"] = 100.0 * perFrame / kFrameMicroseconds;
  client.SetState(MultiplayerClient::Disconnected);
  toolchain.reset();
  core->GetMenuStateMachine()->ClearStates();
  core.reset();
}
BENCHMARK(BM_UpdateAndDraw)->Args({0, 0})->Args({31, 0})->Args({0, 1})->Args({31, 1})->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Microseconds per frame of the last BM_ShippedToolFrame run of each case.
double g_shippedFrame[5] = {0.0, 0.0, 0.0, 0.0, 0.0};

void BM_ShippedToolFrame(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool drone = which == 1;
  const bool keyFrames = which == 2;
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  core->GetMenuStateMachine()->PushState<IdleMenuState>();
  auto toolchain = std::make_shared<Toolchain>(core.get());
  toolchain->Init();
  core->GetMenuStateMachine()->SetToolchain(toolchain);
  auto left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  auto right = std::make_shared<QX::VR::FakeController>("right", 1, true);
  left->m_isRight = false;
  right->m_isRight = true;
  left->SetPosition(glm::vec3(-0.2f, 0.3f, 1.1f));
  right->SetPosition(glm::vec3(0.2f, 0.3f, 1.1f));
  QX::VR::DeviceList devices;
  toolchain->OnControllersChanged(devices, left, right);
  const char* const names[] = {"transformTool", "DroneDirectorTool", "KeyFrameTool", "NarratorTool",
                               "VoiceRecorderTool"};
  const char* name = names[which];
  toolchain->SetLeftTool(toolchain->GetToolFactory().GetLeftTool(name));
  toolchain->SetRightTool(toolchain->GetToolFactory().GetRightTool(name));
  if (toolchain->GetLeftToolName() != name || toolchain->GetRightToolName() != name) {
    state.SkipWithError("the hands do not hold the tool");
    return;
  }
  if (drone) {
    toolchain->OnPress(left, right, QX::VR::IController::Trigger);
    toolchain->OnPress(right, left, QX::VR::IController::Trigger);
    for (const std::shared_ptr<Tool>& tool : {toolchain->GetLeftTool(), toolchain->GetRightTool()}) {
      if (!tool->GetComponent<DroneDirectorToolLogic>()->IsPlacing()) {
        state.SkipWithError("the trigger did not reach the drone director");
        return;
      }
    }
  }

  KeyFrameToolScene* scenes[2] = {nullptr, nullptr};
  if (keyFrames) {
    KeyFrameManager& manager = *core->GetKeyFrameManager();
    manager.SetAreKeyFramesActive(true);
    for (int t = 0; t < 8; ++t) manager.GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack)->AddKeyFrame(t * 1000, 0, true);
    scenes[0] = dynamic_cast<KeyFrameToolScene*>(toolchain->GetLeftTool()->GetScene());
    scenes[1] = dynamic_cast<KeyFrameToolScene*>(toolchain->GetRightTool()->GetScene());
    if (!scenes[0] || !scenes[1]) {
      state.SkipWithError("the key-frame tool has no scene");
      return;
    }
  }
  // The narrator and the voice recorder show their panels in both hands, as
  // the menus do (the yardstick's frame has none: the comparison is the
  // stricter for it).
  std::vector<std::unique_ptr<Widget>> panels;
  if (which >= 3)
    for (const std::shared_ptr<Tool>& tool : {toolchain->GetLeftTool(), toolchain->GetRightTool()})
      if (ToolMenuHandler* menu = tool->GetMenuHandler()) panels.emplace_back(menu->LoadMenu());
  if (which == 3) core->GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  if (which == 4 && !core->GetAudioRecorder()->Start()) {
    state.SkipWithError("the voice recorder did not start");
    return;
  }

  double total = 0.0;
  int frame = 0;
  for (auto _ : state) {
    if (keyFrames) {
      // One sector further each frame, back and forth over the timeline.
      state.PauseTiming();
      const int sector = (frame++ / 40) % 2 == 0 ? 11 - frame % 12 : frame % 12;
      for (KeyFrameToolScene* scene : scenes)
        scene->GetDial().m_angle = (float(sector) + 0.5f) * 6.28318530718f / float(KeyFrameToolScene::kSectors);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    toolchain->Update(1.0f / 90.0f);
    toolchain->Draw(*core->GetCamera());
    total += vxbench::Milliseconds(start) * 1000.0;
    state.PauseTiming();
    core->GetMultiplayerClient()->ClearQueuedRecords();
    core->GetGeometryRenderer()->Clear(false);
    state.ResumeTiming();
  }
  const double perFrame = total / double(state.iterations());
  g_shippedFrame[which] = perFrame;
  state.counters["us_per_frame"] = perFrame;
  state.counters["frame_share_pct"] = 100.0 * perFrame / kFrameMicroseconds;
  if (which != 0 && g_shippedFrame[0] > 0.0) state.counters["ratio_to_default"] = perFrame / g_shippedFrame[0];
  if (which == 3) core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  if (which == 4) core->GetAudioRecorder()->Stop();
  panels.clear();
  toolchain.reset();
  core->GetMenuStateMachine()->ClearStates();
  core.reset();
}
BENCHMARK(BM_ShippedToolFrame)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
