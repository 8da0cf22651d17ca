// The tool chain in a session with the real menus: each hand's tool, quick
// switching, what goes to a shared session and the usage log, other users'
// tools drawn from a written world state, a headset's events reaching a tool,
// the tool panels' event channels, the colour palette and the wrist pose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/oculusvr/fakeoculus.h"
#include "qxframework/qxvr/recordinglistener.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolchainclassregistry.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolfactory/toollisttest.h"
#include "toolchain/toolmenuhandler.h"
#include "toolchain/toolscene.h"
#include "usagereporter/usagereporter.h"
#include "vrscene/flipmenu.h"
#include "vrscene/vrselector.h"
#include "vrscene/wristwatch.h"

namespace {

using Button = QX::VR::IController::Button;

// What the probe components saw, across all tools.
struct HandLog {
  std::vector<std::string> events;  // "<event> <tool> <button>"
  // Filled in step with drawnAt by SceneProbe::Render(), so entry n of one belongs to entry n of
  // the other; clear both together.
  std::vector<std::string> drawn;   // "<tool> R|L"
  std::vector<glm::vec3> drawnAt;   // the posing controller's position
  struct Action {
    std::string tool;
    bool right;
    std::string action;
  };
  std::vector<Action> actions;
  std::vector<Action> presses;
  // One log per process: the probes are made from class names in the tool list, so no test can
  // pass them a log of its own. SetUp() and the plain TEST below assign a fresh HandLog to empty
  // it.
  static HandLog& Get() {
    static HandLog log;
    return log;
  }
};

std::string Hand(const Tool* tool) { return tool && tool->IsRight() ? "R" : "L"; }

// Records the controller events of its tool.
class EventProbe : public ToolComponent {
 public:
  using ToolComponent::ToolComponent;
  static std::size_t GetFamilyId() {
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
  bool OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) override {
    HandLog::Get().events.push_back("press " + GetTool()->GetName() + " " + std::to_string(button));
    // Called after the event is recorded, since the callback may give the hand another tool or
    // controller.
    if (onPress) onPress();
    return false;
  }
  bool OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) override {
    HandLog::Get().events.push_back("release " + GetTool()->GetName() + " " + std::to_string(button));
    return false;
  }
  // Runs inside a press: a component that switches tools itself.
  static inline std::function<void()> onPress;
};

// A controller scene that records what it draws instead of loading a model.
class SceneProbe : public ToolScene {
 public:
  using ToolScene::ToolScene;
  void Initialise(const pugi::xml_node&) override {}
  void LoadControllerModel(bool) override {}
  void Render(QX::RenderQueue&, const QX::Camera&) override {
    HandLog::Get().drawn.push_back(GetTool()->GetName() + " " + Hand(GetTool()));
    const QX::VR::IControllerPtr& controller = GetTool()->GetController();
    // A tool without a controller logs -99, which cannot be mistaken for a hand placed at x =
    // slot, with slot 0 or higher.
    HandLog::Get().drawnAt.push_back(controller ? controller->m_position : glm::vec3(-99.0f));
  }
};

// A tool panel that records its actions and presses; "CountingTool" also
// hears the wrist menu and "KeyFrameTool" the application.
class PanelProbe : public ToolMenuHandler {
 public:
  using ToolMenuHandler::ToolMenuHandler;
  Widget* LoadMenu() override {
    m_menuRoot = new Widget();
    m_menuRoot->SetName("PanelProbe");
    return m_menuRoot;
  }
  bool WantsWristMenuActions() const override { return GetTool() && GetTool()->GetName() == "CountingTool"; }
  bool WantsApplicationActions() const override { return GetTool() && GetTool()->GetName() == "KeyFrameTool"; }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override {
    HandLog::Get().actions.push_back({GetTool()->GetName(), GetTool()->IsRight(), action.action});
  }
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override {
    HandLog::Get().presses.push_back({GetTool()->GetName(), GetTool()->IsRight(), press.action});
  }
};

// The first two tools become each hand's held and previous tool, so the tests start from
// transformTool with CutplaneTool to switch back to. What a tool can record depends on its
// components: CountingTool has no EventProbe, so its presses leave no event, and KeyFrameTool has
// no SceneProbe, so it leaves no entry in the drawing log.
constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' displayName='Transform' order='0'>
    <component class='SceneProbe' inputmode='always'/><component class='EventProbe' inputmode='always'/>
  </tool>
  <tool name='CutplaneTool' icon='toolIcon.pvr' displayName='Cut plane' order='1'>
    <component class='SceneProbe' inputmode='always'/><component class='EventProbe' inputmode='always'/>
  </tool>
  <tool name='KeyFrameTool' icon='toolIcon.pvr' displayName='KeyFrame Tool' order='2'>
    <component class='EventProbe' inputmode='always'/><component class='PanelProbe' inputmode='always'/>
  </tool>
  <tool name='CountingTool' icon='toolIcon.pvr' displayName='Counting' order='3'>
    <component class='SceneProbe' inputmode='always'/><component class='PanelProbe' inputmode='always'/>
  </tool>
</tools>
)";

class ToolchainHands : public vxtest::MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    // A skip in the base class only returns from its own SetUp(), so this one has to stop by
    // itself before it uses a session that was not set up.
    if (IsSkipped()) return;
    // The registry lasts for the whole process, so the static lets the first test register the
    // probes for all. It has to happen before the tool chain makes tools from kToolList, whose
    // component classes are looked up by these names.
    static const bool registered = [] {
      ToolchainClassRegistry::Register<EventProbe>("EventProbe");
      ToolchainClassRegistry::Register<SceneProbe>("SceneProbe");
      ToolchainClassRegistry::Register<PanelProbe>("PanelProbe");
      return true;
    }();
    (void)registered;
    HandLog::Get() = HandLog();
    EventProbe::onPress = nullptr;
    const std::filesystem::path fixture = std::filesystem::path(Home()) / "toolfixture";
    std::filesystem::create_directories(fixture);
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before Init() reads it.
    std::ofstream(fixture / "Toolchain.xml") << kToolList;
    QX::FileSystem::ResetResources();
    // The fixture directory comes ahead of the data directory so that kToolList is the tool list
    // in use; the data directory supplies other resources.
    QX::FileSystem::AddResourcesSearchPath(fixture);
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);

    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    m_toolchain->Init();
    // Menus and screen saver get the same tool chain, which is how label updates and exhibit mode
    // in the tests below reach the hands.
    Menus().SetToolchain(m_toolchain);
    m_core->GetScreenSaver()->SetToolchain(m_toolchain);
  }
  void TearDown() override {
    EventProbe::onPress = nullptr;
    // Leaves the headset state while the fake runtime still exists; the fake itself goes last,
    // after the session. m_core is checked because a skipped set-up may have made none.
    if (m_headset && m_core) m_core->GetVRSelector()->TrySetState(VRSelector::Desktop);
    m_toolchain.reset();
    MenuSessionTest::TearDown();
    m_headset.reset();
  }

  void Connect() { m_toolchain->OnControllersChanged(m_devices, m_left, m_right); }
  // A press held for that long (one frame), then its release.
  void Press(const std::shared_ptr<vxtest::ScriptedController>& hand, int button, float seconds) {
    // Any hand other than m_right gets m_right as its partner, so a controller made inside a test
    // is treated as a left one.
    const QX::VR::IControllerPtr other = hand == m_right ? m_left : m_right;
    m_toolchain->OnPress(hand, other, button);
    // The single frame carries the whole hold time: the tool chain judges a quick press by the
    // time Update() adds up between press and release, not by a clock.
    m_toolchain->Update(seconds);
    m_toolchain->OnRelease(hand, other, button);
  }
  std::string Previous(bool right) {
    const std::shared_ptr<Tool> tool = m_toolchain->GetPreviousTool(right);
    return tool ? tool->GetName() : "";
  }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  StateSync::WorldState& World() { return *m_core->GetWorldState(); }
  std::vector<uint32_t> QueuedTypes() {
    std::vector<uint32_t> types;
    for (const std::string& record : Client().GetQueuedRecords()) {
      uint32_t type = 0;
      std::memcpy(&type, record.data(), 4);
      types.push_back(type);
    }
    return types;
  }

  std::shared_ptr<Toolchain> m_toolchain;
  QX::VR::DeviceList m_devices;
  std::shared_ptr<vxtest::ScriptedController> m_left = std::make_shared<vxtest::ScriptedController>("left", 1, false);
  std::shared_ptr<vxtest::ScriptedController> m_right = std::make_shared<vxtest::ScriptedController>("right", 2, true);
  std::unique_ptr<vxtest::FakeOpenVR> m_headset;
};

TEST_F(ToolchainHands, ToolchainHandsSwitchBackOnAQuickPress) {
  Connect();
  for (const bool right : {true, false}) {
    EXPECT_EQ(right ? m_toolchain->GetRightToolName() : m_toolchain->GetLeftToolName(), "transformTool");
    EXPECT_EQ(Previous(right), "CutplaneTool");
  }
  EXPECT_TRUE(m_right->m_isRight);
  EXPECT_FALSE(m_left->m_isRight);
  EXPECT_EQ(m_toolchain->GetRightTool()->GetController(), m_right);

  struct Case {
    bool right;
    int button;
    float seconds;
    bool demo;
    const char* holds;  // afterwards
    bool pulse;
  };
  // The rows build on each other, since a hand keeps its tool from one row to the next. The right
  // hand goes transformTool, CutplaneTool, transformTool and stays there: 0.25 s still counts as
  // quick, 0.3 s does not, and demo mode blocks even 0.1 s. On the left, grip switches to
  // CutplaneTool, which trigger and menu leave in place.
  const Case cases[] = {
      {true, Button::Face, 0.25f, false, "CutplaneTool", true},
      {true, Button::Face, 0.25f, false, "transformTool", true},
      {true, Button::Face, 0.3f, false, "transformTool", false},
      {true, Button::Face, 0.1f, true, "transformTool", false},
      {false, Button::Grip, 0.1f, false, "CutplaneTool", true},
      {false, Button::Trigger, 0.1f, false, "CutplaneTool", false},
      {false, Button::Menu, 0.1f, false, "CutplaneTool", false},
  };
  for (const Case& c : cases) {
    const auto& hand = c.right ? m_right : m_left;
    // Pulses of earlier rows must go, as the check below expects exactly one for a switch and none
    // otherwise.
    hand->ClearHaptics();
    ConfigManager::SetVariable("demoMode", c.demo);
    Press(hand, c.button, c.seconds);
    ConfigManager::SetVariable("demoMode", false);
    EXPECT_EQ(c.right ? m_toolchain->GetRightToolName() : m_toolchain->GetLeftToolName(), c.holds)
        << c.button << " for " << c.seconds;
    if (c.pulse) {
      ASSERT_EQ(hand->GetHaptics().size(), 1u) << c.button;
      EXPECT_FLOAT_EQ(hand->GetHaptics()[0].value, 0.2f);
      EXPECT_EQ(hand->GetHaptics()[0].axis, 0);
    } else {
      EXPECT_TRUE(hand->GetHaptics().empty()) << c.button;
    }
  }
  // Every press and release reached the held tool's components.
  EXPECT_EQ(HandLog::Get().events.front(), "press transformTool 1");
  EXPECT_EQ(HandLog::Get().events.back(), "release CutplaneTool 0");
}

TEST_F(ToolchainHands, TheGripSwitchesBackExceptOnOculusAndOnFaceButtonControllers) {
  VRSelector& selector = *m_core->GetVRSelector();
  selector.Init(m_core->GetEventManager(), &Menus(), m_toolchain);
  struct Case {
    const char* name;
    int state;
    const char* model;
    bool switches;
  };
  const Case cases[] = {
      {"wands", VRSelector::Vive, "Wand", true},
      {"face-button controllers", VRSelector::Vive, "WindowsMR: 0x045E/0x066A/0/2", false},
      {"Oculus", VRSelector::Oculus, "", false},
  };
  Connect();
  for (const Case& c : cases) {
    m_headset = std::make_unique<vxtest::FakeOpenVR>();
    std::unique_ptr<vxtest::FakeOculus> oculus;
    if (c.state == VRSelector::Oculus) oculus = std::make_unique<vxtest::FakeOculus>();
    vxtest::FakeOpenVR& runtime = *m_headset;
    runtime.manufacturer = c.switches ? "HTC" : "WindowsMR";
    runtime.devices[0] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_HEADSET, "headset_model"};
    runtime.devices[1] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "a", c.model};
    runtime.devices[2] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "b", c.model};
    runtime.leftRole = 1;
    runtime.rightRole = 2;
    ASSERT_TRUE(selector.TrySetState(c.state)) << c.name;
    if (c.state == VRSelector::Vive) {
      // The back end learns its controllers; the hands stay the scripted ones.
      vxtest::RecordingListener recorder;
      selector.GetVR()->Update(0.0f);
      runtime.Push(OpenVR::EVENT_DEVICE_UPDATED, 0);
      selector.GetVR()->ProcessEvents(recorder);
    }
    // The press comes from a scripted hand, so the outcome depends on which hardware the selector
    // reports, not on the controller object that is pressed.
    Press(m_left, Button::Grip, 0.1f);
    EXPECT_EQ(m_toolchain->GetLeftToolName(), c.switches ? "CutplaneTool" : "transformTool") << c.name;
    // A second quick press switches back, so each row starts with transformTool in the left hand.
    if (c.switches) Press(m_left, Button::Grip, 0.1f);
    // The selector has to leave the fake's back end before the fake is destroyed.
    ASSERT_TRUE(selector.TrySetState(VRSelector::Desktop));
    m_headset.reset();
  }
}

TEST_F(ToolchainHands, SwitchesArePublishedOnceAndLeavingKeyFramesStopsTheIntro) {
  Client().SetState(MultiplayerClient::Connected);
  Client().SetUserId(3);
  Connect();
  Client().ClearQueuedRecords();

  // The held tool again: nothing changes, nothing is sent.
  Menus().UpdateToolLabels(true, "transformTool");
  EXPECT_TRUE(Client().GetQueuedRecords().empty());
  EXPECT_EQ(Previous(true), "CutplaneTool");

  Menus().UpdateToolLabels(false, "CutplaneTool");
  // A switch sends both names and the hardware type; the angle offset follows because the new tool
  // is CutplaneTool, and is missing after the switch to CountingTool further down.
  ASSERT_EQ(QueuedTypes(), (std::vector<uint32_t>{IStateProcessor::ToolNames,
                                                  IStateProcessor::HardwareType,
                                                  IStateProcessor::CutplaneAngleOffset}));
  const std::vector<std::string>& records = Client().GetQueuedRecords();
  // Slot, then the left and the right name.
  EXPECT_EQ(records[0].substr(4, 4), std::string("\x03\0\0\0", 4));
  EXPECT_LT(records[0].find("CutplaneTool"), records[0].find("transformTool"));
  // Four bytes of type, four of slot and one of hardware type make nine, so the value sits at
  // index 8.
  ASSERT_EQ(records[1].size(), 9u);
  EXPECT_EQ(static_cast<int>(records[1][8]), m_core->GetVRSelector()->GetVR()->GetHardwareType());

  Client().ClearQueuedRecords();
  Menus().UpdateToolLabels(false, "CountingTool");
  EXPECT_EQ(QueuedTypes(), (std::vector<uint32_t>{IStateProcessor::ToolNames,
                                                  IStateProcessor::HardwareType}));

  KeyFrameManager& keyFrames = *m_core->GetKeyFrameManager();
  Menus().UpdateToolLabels(true, "KeyFrameTool");
  // Switched on after the tool is taken up, so that what turns it off can only be the change to
  // CountingTool on the next line.
  keyFrames.SetPlayIntroSequence(true);
  Menus().UpdateToolLabels(true, "CountingTool");
  EXPECT_FALSE(keyFrames.GetPlayIntroSequence());
}

TEST_F(ToolchainHands, UsageIsLoggedPerPairOfToolsAndExhibitModeResetsBothHands) {
  UsageReporter usage("local", "");
  m_toolchain->SetUsageReporter(&usage);
  m_toolchain->Update(0.5f);
  Connect();
  Menus().UpdateToolLabels(false, "CutplaneTool");
  m_toolchain->Update(0.25f);
  // Comparing floats exactly works here because 0.5 and 0.25 have exact binary forms and each key
  // receives a single value.
  EXPECT_EQ(usage.GetLogTimes(),
            (std::map<std::string, float>{{"NoToolR_NoToolL", 0.5f}, {"transformToolR_CutplaneToolL", 0.25f}}));

  // After these two switches neither hand holds transformTool, and the right hand's previous tool
  // is transformTool rather than CutplaneTool, so the reset has both to restore.
  Menus().UpdateToolLabels(true, "KeyFrameTool");
  Menus().UpdateToolLabels(false, "CountingTool");
  m_core->GetScreenSaver()->SetIsExhibitMode(true);
  for (const bool right : {true, false}) {
    EXPECT_EQ(right ? m_toolchain->GetRightToolName() : m_toolchain->GetLeftToolName(), "transformTool");
    EXPECT_EQ(Previous(right), "CutplaneTool");
  }
  m_core->GetScreenSaver()->SetIsExhibitMode(false);
}

// Switches from inside a press, controllers replaced mid-switch and hands
// that go away: the maps stay consistent (run under AddressSanitizer too).
TEST_F(ToolchainHands, NestedSwitchesAndChangingControllersHardening) {
  Connect();
  auto newLeft = std::make_shared<vxtest::ScriptedController>("new left", 3, false);
  EventProbe::onPress = [&] {
    EventProbe::onPress = nullptr;
    // In one press the left hand gets a tool from the menu, then another controller, then a tool
    // set directly; the last step has to win, on the new controller.
    Menus().UpdateToolLabels(false, "KeyFrameTool");
    m_toolchain->OnControllersChanged(m_devices, newLeft, m_right);
    m_toolchain->SetLeftTool(m_toolchain->GetToolFactory().GetLeftTool("CountingTool"));
  };
  // Press() still sends the release with the old left controller, which by then is connected to no
  // tool.
  Press(m_left, Button::Trigger, 0.1f);
  EXPECT_EQ(m_toolchain->GetLeftController(), newLeft);
  EXPECT_EQ(m_toolchain->GetLeftToolName(), "CountingTool");
  EXPECT_EQ(m_toolchain->GetLeftTool()->GetController(), newLeft);
  EXPECT_EQ(m_toolchain->GetActiveTool(m_left), nullptr);
  EXPECT_EQ(m_toolchain->GetRightToolName(), "transformTool");

  // The hands swap controllers, then the right one goes.
  m_toolchain->OnControllersChanged(m_devices, m_right, newLeft);
  EXPECT_EQ(m_toolchain->GetLeftToolName(), "transformTool");
  EXPECT_EQ(m_toolchain->GetRightToolName(), "CountingTool");
  EXPECT_FALSE(m_right->m_isRight);
  m_toolchain->OnControllersChanged(m_devices, m_right, nullptr);
  EXPECT_EQ(m_toolchain->GetRightToolName(), "");
  EXPECT_EQ(m_toolchain->GetPreviousTool(true), nullptr);
  // Although the variable is called m_right, this controller is now the left hand, so the quick
  // press switches the left tool back to CutplaneTool.
  Press(m_right, Button::Face, 0.1f);
  EXPECT_EQ(m_toolchain->GetLeftToolName(), "CutplaneTool");
  // Events of controllers without a tool, or of none, go nowhere.
  const size_t seen = HandLog::Get().events.size();
  EXPECT_TRUE(m_toolchain->OnPress(newLeft, nullptr, Button::Trigger));
  EXPECT_FALSE(m_toolchain->OnTouch(nullptr, nullptr, Button::Touchpad));
  EXPECT_TRUE(m_toolchain->OnRelease(nullptr, nullptr, Button::Face));
  EXPECT_EQ(HandLog::Get().events.size(), seen);
}

// Other users' hands as a session or a played narration shows them.
class RemoteHandsTest : public ToolchainHands {
 protected:
  void SetUp() override {
    ToolchainHands::SetUp();
    if (IsSkipped()) return;
    Client().SetState(MultiplayerClient::Connected);
    // Slot 0 is the local user, so the tests place their peers from slot 1 up.
    Client().SetUserId(0);
    // With the world transform at zero, tracked positions and world positions are the same, which
    // lets the tests give both in one set of numbers.
    m_core->GetVRWorldTransform()->SetPosition(glm::vec3(0.0f));
    m_core->GetVRWorldTransform()->SetRotation(0.0f);
    m_left->SetPose(glm::vec3(0.0f), glm::mat4(1.0f));
    m_names[0].assign(StateSync::WorldState::kUserSlots, "");
    m_names[1].assign(StateSync::WorldState::kUserSlots, "");
  }
  // A user's hand at x = slot (and y = 1 for the right hand), with its tool.
  void Place(int slot, bool right, const std::string& tool) {
    glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(float(slot), right ? 1.0f : 0.0f, 0.0f));
    // A matrix takes 16 floats of 4 bytes, so slot n starts 64 * n bytes into its section;
    // Place(2, ...) writes at offset 128.
    World().Write((right ? StateSync::WorldState::RIGHT_HAND_TRANSFORMS : StateSync::WorldState::LEFT_HAND_TRANSFORMS) +
                      64 * size_t(slot),
                  m);
    m_names[right ? 1 : 0][size_t(slot)] = tool;
    // One bit per user: starting from 1 for slot 0, Place(2, ...) gives 5.
    m_slots |= 1u << slot;
  }
  std::vector<std::string> Draw() {
    StateSync::LargeRecordStore& store = World().GetLargeRecordStore();
    store.Write(StateSync::LargeRecordStore::LEFT_TOOL_NAMES, m_names[0]);
    store.Write(StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, m_names[1]);
    Client().SetClientSlots(m_slots);
    HandLog::Get().drawn.clear();
    HandLog::Get().drawnAt.clear();
    m_toolchain->Draw(*m_core->GetCamera());
    std::vector<std::string> drawn;
    // Place() put the hand at x = slot, so rounding the logged x gives the slot back: 2.0 + 0.5
    // truncates to 2. An entry reads "1 CountingTool R".
    for (size_t n = 0; n < HandLog::Get().drawn.size(); ++n)
      drawn.push_back(std::to_string(int(HandLog::Get().drawnAt[n].x + 0.5f)) + " " + HandLog::Get().drawn[n]);
    return drawn;
  }

  std::vector<std::string> m_names[2];
  uint32_t m_slots = 1;
};

TEST_F(RemoteHandsTest, OthersToolsAreDrawnAtTheirHands) {
  Place(1, true, "CountingTool");
  Place(1, false, "CutplaneTool");
  Place(2, true, "transformTool");
  m_names[0][2] = "CountingTool";  // its left hand is at the identity: not drawn
  World().Write(StateSync::WorldState::LEFT_HAND_TRANSFORMS + 64 * 2, glm::mat4(1.0f));
  Place(0, true, "transformTool");  // the local user's own slot
  EXPECT_EQ(Draw(), (std::vector<std::string>{"1 CutplaneTool L", "1 CountingTool R", "2 transformTool R"}));
  // The remote copies, not the hands' own tools.
  EXPECT_EQ(m_toolchain->GetToolFactory().GetRemoteTool("CountingTool", true)->GetController(),
            m_toolchain->GetMultiplayerController());

  // Outside a session nothing is drawn; a played narration draws slot 0.
  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetUserId(-1);
  EXPECT_TRUE(Draw().empty());
  // In playback no slot is left out as the local user's own, so slot 0, skipped above, is drawn
  // first.
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  EXPECT_EQ(Draw(), (std::vector<std::string>{"0 transformTool R", "1 CutplaneTool L", "1 CountingTool R",
                                              "2 transformTool R"}));
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
}

TEST_F(RemoteHandsTest, MirrorModeSeatsOnlyTheFirstElevenSlots) {
  // Slots count from 0, so the eleventh is slot 10: of these four, 1 and 10 stay in mirror mode
  // while 11 and 12 drop out.
  for (const int slot : {1, 10, 11, 12}) Place(slot, true, "transformTool");
  EXPECT_EQ(Draw().size(), 4u);
  // The type is spelled out because a plain 1 would be written as a four-byte int over
  // neighbouring bytes.
  World().Write<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED, 1);
  EXPECT_EQ(Draw().size(), 2u);
  World().Write<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED, 0);
}

TEST_F(RemoteHandsTest, AHandInFrontOfTheLocalHeadIsNotDrawn) {
  Place(1, true, "transformTool");
  // User 1's head at (0, 1, 0) looking along its z axis (identity rotation).
  World().Write(StateSync::WorldState::HEAD_TRANSFORM + 64, glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0)));
  QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
  struct Case {
    glm::vec3 head;
    size_t drawn;
  };
  // With the local head 0.2 ahead of user 1's head the hand is left out; 0.2 behind or 0.5 ahead
  // it is drawn, so both direction and distance count. The hand itself stays at (1, 1, 0)
  // throughout.
  const Case cases[] = {{{0.0f, 1.0f, 0.2f}, 0}, {{0.0f, 1.0f, -0.2f}, 1}, {{0.0f, 1.0f, 0.5f}, 1}};
  for (const Case& c : cases) {
    world.SetTrackedPoint(c.head);
    EXPECT_EQ(Draw().size(), c.drawn) << c.head.z;
  }
}

// Hostile peer states: nothing drawn for the bad hand, no crash.
TEST_F(RemoteHandsTest, DamagedPeerStatesHardening) {
  Place(1, true, "NoSuchTool");
  Place(2, true, "");
  Place(3, true, std::string(100000, 'x'));
  // The 18 bytes are the 13 of "transformTool", a zero byte and "junk". The explicit length keeps
  // them all, so the name must not be taken for the valid tool it begins with.
  Place(4, true, std::string("transformTool\0junk", 18));
  Place(5, true, "transformTool");
  // Overwrites the matrix that Place() has just written, so the call order matters; the
  // constructor puts the NaN on the diagonal.
  World().Write(StateSync::WorldState::RIGHT_HAND_TRANSFORMS + 64 * 5,
                glm::mat4(std::numeric_limits<float>::quiet_NaN()));
  Place(6, true, "transformTool");
  World().Write<uint8_t>(StateSync::WorldState::HARDWARE_TYPE + 6, 200);
  Place(7, true, "transformTool");
  // Slot 7 is sound and comes last, which shows that the bad slots before it do not keep later
  // users from being drawn.
  EXPECT_EQ(Draw(), (std::vector<std::string>{"7 transformTool R"}));
  // Fewer names than users, then a section that holds no list at all.
  m_names[1].resize(3);
  EXPECT_TRUE(Draw().empty());
  World().GetLargeRecordStore().Write(StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, std::string("\xff\xff\xff\x7f"));
  HandLog::Get().drawn.clear();
  // Calls the tool chain directly because the Draw() helper would write a proper list over the
  // section first.
  m_toolchain->Draw(*m_core->GetCamera());
  m_toolchain->Update(0.01f);
  EXPECT_TRUE(HandLog::Get().drawn.empty());
}

TEST_F(RemoteHandsTest, OwnToolNamesAreSentEachFrameUntilTheStateHoldsThem) {
  Client().SetUserId(2);
  Connect();
  // Runs one frame with an empty queue and counts the name records it sends; the queue is left as
  // the frame filled it, which the last check of the test uses.
  const auto namesSent = [&] {
    Client().ClearQueuedRecords();
    m_toolchain->Update(0.01f);
    const std::vector<uint32_t> types = QueuedTypes();
    return std::count(types.begin(), types.end(), uint32_t(IStateProcessor::ToolNames));
  };
  EXPECT_EQ(namesSent(), 1);
  EXPECT_EQ(namesSent(), 1);
  m_names[0][2] = "transformTool";
  World().GetLargeRecordStore().Write(StateSync::LargeRecordStore::LEFT_TOOL_NAMES, m_names[0]);
  // The left name alone is not enough: the record is sent until both names in slot 2 match the
  // hands.
  EXPECT_EQ(namesSent(), 1);
  m_names[1][2] = "transformTool";
  World().GetLargeRecordStore().Write(StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, m_names[1]);
  EXPECT_EQ(namesSent(), 0);
  // The hands go out each frame too.
  EXPECT_EQ(QueuedTypes(), std::vector<uint32_t>{IStateProcessor::HandleTransforms});
}

TEST_F(ToolchainHands, AHeadsetTriggerReachesTheHeldToolThroughTheBackEnd) {
  m_headset = std::make_unique<vxtest::FakeOpenVR>();
  vxtest::FakeOpenVR& runtime = *m_headset;
  runtime.devices[0] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_HEADSET, "headset_model"};
  runtime.devices[1] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "wand_a", "Wand"};
  runtime.devices[2] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "wand_b", "Wand"};
  runtime.leftRole = 1;
  runtime.rightRole = 2;
  VRSelector& selector = *m_core->GetVRSelector();
  selector.Init(m_core->GetEventManager(), &Menus(), m_toolchain);
  ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
  const std::shared_ptr<QX::VR> vr = selector.GetVR();
  vr->Update(0.0f);
  runtime.Push(OpenVR::EVENT_DEVICE_UPDATED, 0);
  // Here the tool chain itself listens to the back end, so the controllers come from the fake's
  // roles and Connect() is not called.
  vr->ProcessEvents(*m_toolchain);
  ASSERT_NE(m_toolchain->GetRightController(), nullptr);
  EXPECT_EQ(m_toolchain->GetRightToolName(), "transformTool");

  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 2, OpenVR::BUTTON_AXIS1);
  vr->ProcessEvents(*m_toolchain);
  // Device 2 has the right role, so the press of axis 1 arrives at the right hand as button 4.
  // Comparing the whole log shows that the left tool, which also has an EventProbe, heard nothing.
  EXPECT_EQ(HandLog::Get().events, std::vector<std::string>{"press transformTool 4"});
}

TEST_F(ToolchainHands, ToolPanelsHearTheirHandsChannels) {
  Connect();
  Menus().UpdateToolLabels(true, "CountingTool");  // wrist actions too
  Menus().UpdateToolLabels(false, "KeyFrameTool");  // application actions too
  QX::EventManager& events = *m_core->GetEventManager();
  struct Case {
    uint8_t mask;
    std::vector<std::string> heard;  // "<tool> R|L"
  };
  // Bits 8 and 16 are the right and left hand's panels. 0x20 reaches CountingTool because its
  // panel asks for wrist menu actions, 0x01 reaches KeyFrameTool because its panel asks for
  // application actions, and 2 belongs to neither.
  const Case cases[] = {
      {8, {"CountingTool R"}}, {16, {"KeyFrameTool L"}}, {0x20, {"CountingTool R"}},
      {0x01, {"KeyFrameTool L"}}, {2, {}},
  };
  const auto heard = [](const std::vector<HandLog::Action>& log) {
    std::vector<std::string> names;
    for (const HandLog::Action& a : log) names.push_back(a.tool + (a.right ? " R" : " L"));
    return names;
  };
  for (const Case& c : cases) {
    HandLog::Get().actions.clear();
    vxtest::SendGUIAction(events, "probe", {}, 0.0f, 0.0f, false, 0, c.mask);
    EXPECT_EQ(heard(HandLog::Get().actions), c.heard) << int(c.mask);
  }

  // Shown twice: one press part in the channel.
  Menus().UpdateToolLabels(true, "CountingTool");
  events.SendEvent(QX::GUIPressEvent{"down", "", 0}, 8);
  EXPECT_EQ(heard(HandLog::Get().presses), std::vector<std::string>{"CountingTool R"});

  // Paused with its hand's next tool: it hears nothing, presses neither.
  Menus().UpdateToolLabels(true, "CutplaneTool");
  HandLog::Get().actions.clear();
  HandLog::Get().presses.clear();
  // 0x20 | 8 addresses both channels CountingTool listened to, so a subscription left behind on
  // either would show.
  vxtest::SendGUIAction(events, "probe", {}, 0.0f, 0.0f, false, 0, 0x20 | 8);
  events.SendEvent(QX::GUIPressEvent{"down", "", 0}, 8);
  EXPECT_TRUE(HandLog::Get().actions.empty());
  EXPECT_TRUE(HandLog::Get().presses.empty());
}

using NoToolListTest = vxtest::ToolListTest;

// Without "Toolchain.xml" (and without a session) hands hold nothing and
// every frame step only skips.
TEST_F(NoToolListTest, HandsWithoutToolsOnlySkip) {
  // No session is passed in, so the steps below must cope with a null core as well as with empty
  // hands.
  auto chain = std::make_shared<Toolchain>(nullptr);
  chain->Init();
  auto left = std::make_shared<vxtest::ScriptedController>("left", 1, false);
  QX::VR::DeviceList devices;
  chain->OnControllersChanged(devices, left, nullptr);
  EXPECT_TRUE(chain->OnPress(left, nullptr, Button::Face));
  chain->Update(0.1f);
  EXPECT_TRUE(chain->OnRelease(left, nullptr, Button::Face));
  chain->UpdateWristwatch();
  chain->Draw(QX::Camera());
  chain->ResetToDefaultTools();
  EXPECT_EQ(chain->GetLeftToolName(), "");
  EXPECT_TRUE(left->GetHaptics().empty());
}

// A handler alone, as the factory makes it: never shown.
TEST(ToolMenuHandlerTest, CopiesOfMenuAndPaletteAreTheCallersOwn) {
  QX::EventManager events;
  Tool tool(nullptr, "CountingTool");
  PanelProbe* handler = tool.AddComponent<PanelProbe>();
  {
    Tool other(nullptr, "KeyFrameTool");
    other.AddComponent<PanelProbe>();
  }
  // Destroyed without ever being shown: no channel was touched.
  HandLog::Get() = HandLog();
  handler->Subscribe(events, 8);
  handler->Subscribe(events, 8);
  events.SendEvent(QX::GUIPressEvent{"down", "", 0}, 8);
  EXPECT_EQ(HandLog::Get().presses.size(), 1u);

  std::unique_ptr<Widget> root(handler->LoadMenu());
  std::unique_ptr<Widget> copy(handler->CreateMenuCopy());
  EXPECT_NE(copy.get(), root.get());
  // PanelProbe::LoadMenu() overwrites m_menuRoot each time it runs, so a copy made by loading
  // again has to put the first root back.
  EXPECT_EQ(handler->GetMenuRoot(), root.get());

  const std::vector<std::string> names = {"Red", "Orange", "Yellow", "Green", "Cyan", "Blue", "Violet"};
  const glm::vec4 bytes[] = {{200, 10, 10, 255}, {215, 120, 60, 255}, {200, 200, 10, 255}, {40, 160, 40, 255},
                             {0, 150, 200, 255}, {30, 30, 150, 255}, {140, 80, 215, 255}};
  std::vector<std::string> myNames = handler->GetColorNames();
  std::vector<glm::vec4> myColors = handler->GetColors();
  EXPECT_EQ(myNames, names);
  ASSERT_EQ(myColors.size(), 7u);
  // The colours are held in the range 0 to 1: a byte of 200 becomes 200 / 255, about 0.784. The
  // comparison is exact, so the values have to be the results of that very division.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(myColors[i], bytes[i] / 255.0f) << names[i];
  myNames.push_back("Eraser");
  myColors.push_back(glm::vec4(0.0f));
  Tool second(nullptr, "DrawingTool");
  // Changing the copies above must affect neither the palette of a new handler nor that of the
  // first one.
  EXPECT_EQ(second.AddComponent<PanelProbe>()->GetColorNames(), names);
  EXPECT_EQ(handler->GetColors().size(), 7u);
}

TEST_F(ToolchainHands, TheWatchSitsOnTheChosenWristAsNumpyPlacesIt) {
  Connect();
  QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
  world.SetPosition(glm::vec3(1.0f, 2.0f, 0.5f));
  world.SetRotation(0.5f);
  // Position, heading and this rotation are written again as numbers in the script below; change
  // both together.
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 3.0f)));
  m_right->SetPose(glm::vec3(0.1f, 0.2f, 0.3f), turn);
  m_left->SetPose(glm::vec3(-0.3f, 0.4f, 1.1f), turn);
  Wristwatch& watch = *m_core->GetWristwatch();
  ASSERT_NE(watch.GetModel(), nullptr);

  // Works the pose out independently: world position and heading, hand rotation, then the wrist's
  // fixed turns, -90 degrees about x and 20 about y for the left, 240 about y, -70 about x and -60
  // about z for the right. The offset is added last, in the turned frame. Printing the transpose
  // row by row gives the columns in turn, the order in which glm stores them.
  constexpr char kPlace[] = R"(
import sys
import numpy as np
def rot(axis, a):
    x, y, z = np.array(axis, float) / np.linalg.norm(axis)
    c, s = np.cos(a), np.sin(a)
    r = np.eye(4)
    r[:3, :3] = [[c + x*x*(1-c), x*y*(1-c) - z*s, x*z*(1-c) + y*s],
                 [y*x*(1-c) + z*s, c + y*y*(1-c), y*z*(1-c) - x*s],
                 [z*x*(1-c) - y*s, z*y*(1-c) + x*s, c + z*z*(1-c)]]
    return r
left = sys.argv[1] == '1'
p = np.array([float(v) for v in sys.argv[2:5]])
o = np.array([float(v) for v in sys.argv[5:8]])
heading = rot([0, 0, 1], 0.5)
w = np.eye(4)
w[:3, 3] = heading[:3, :3] @ p + [1.0, 2.0, 0.5]
w = w @ heading @ rot([1, 2, 3], 0.7)
if left:
    w = w @ rot([1, 0, 0], -1.5707964) @ rot([0, 1, 0], 0.34906584)
else:
    w = w @ rot([0, 1, 0], 4.1887903) @ rot([1, 0, 0], -1.2217305) @ rot([0, 0, 1], -1.0471976)
w[:3, 3] = w[:3, :3] @ o + w[:3, 3]
print(' '.join('%.7f' % v for v in w.T.flatten()))
)";
  for (const bool left : {false, true}) {
    ConfigManager::SetVariable("isPrimaryWristHand", left);
    m_toolchain->UpdateWristwatch();
    const glm::vec3 p = (left ? m_left : m_right)->m_position;
    const glm::vec3 o = Wristwatch::Offset(watch.GetHardwareType(), left);
    std::vector<std::string> args = {left ? "1" : "0"};
    // to_string keeps six decimals, an error of at most about 5e-7 per value, well within the
    // tolerance of 1e-5 used below.
    for (const float v : {p.x, p.y, p.z, o.x, o.y, o.z}) args.push_back(std::to_string(v));
    const vxtest::ProcessResult oracle = vxtest::RunPython(kPlace, args);
    ASSERT_ORACLE_OK(oracle);
    std::istringstream expected(oracle.output);
    const glm::mat4 placed = watch.GetTransform();
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) {
        float value = 0.0f;
        expected >> value;
        EXPECT_NEAR(placed[c][r], value, 1e-5f) << (left ? "left " : "right ") << c << r;
      }
    EXPECT_EQ(m_core->GetFlipMenu()->GetWristTransform(), placed);
  }
  ConfigManager::SetVariable("isPrimaryWristHand", false);
}

}  // namespace
