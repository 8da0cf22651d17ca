// The drone director tool, held in both hands from the shipped tool list in
// a session with the real menus: the selfie stick driven through the real
// radial menu (length, pulses, ends), placing the studio camera and the
// teleprompter (positions from numpy, the one record the session hears),
// focus and power from the radial menu, the panel (config.xml read with
// Python's xml.etree, the teleprompter, the script list), the two hands'
// panels in step, what stops the stick, and hand-edited settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glm/geometric.hpp>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/teleprompter.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "statesync/istateprocessor.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/records.h"
#include "toolchain/components/dronedirectortool/dronedirectortoollogic.h"
#include "toolchain/components/dronedirectortool/dronedirectortoolmenuhandler.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolscene.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/dronecamera.h"

namespace {

using Logic = DroneDirectorToolLogic;
using Menu = DroneDirectorToolMenuHandler;

// One frame at 60 frames a second. The frame counts and bounds below are worked out from it: a
// step of the stick is 0.5 / 60, about 0.0083 units.
constexpr float kDt = 1.0f / 60.0f;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller
// The user stands on the +x side of the menu and looks towards -x, so +z is up and +y is to the
// right. The order of the section points depends on this view: 0 lies above the centre, 1 below, 2
// to the left and 3 to the right.
const glm::vec3 kHead(1.0f, 0.0f, 1.5f);
const glm::vec3 kCentre(0.0f, 0.0f, 1.0f);
// The radial menu's section points around kCentre, seen from kHead.
const glm::vec3 kSectionPoint[] = {
    {0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, 0.9f}, {0.0f, -0.1f, 1.0f}, {0.0f, 0.1f, 1.0f}};

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string and no error here.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Both hands hold the tool. The radial helpers drive the right hand only, while the panel helpers
// take the hand as an argument. The tests mostly call the logic, radial menu and panel handler
// directly and run frames themselves; only the last test goes through the whole tool chain.
class DroneDirectorTool : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the rest
    // would run on a session that was not set up.
    if (IsSkipped()) return;
    // The helpers choose a section by moving the controller's tip. The setting is fixed before
    // Start is given the tool list, and TearDown resets it.
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    vxtest::UseSystemFonts(*m_core, Home());
    Start(FileText(VOXENTA_DATA_DIR "/Toolchain.xml"));
    for (bool right : {true, false}) {
      ToolFactory& factory = m_toolchain->GetToolFactory();
      const std::shared_ptr<Tool> tool =
          right ? factory.GetRightTool("DroneDirectorTool") : factory.GetLeftTool("DroneDirectorTool");
      // LogicOf, MenuOf and Radial dereference these pointers without a check, so this is where a
      // missing part must be caught. A fatal failure in SetUp keeps googletest from running the
      // test body.
      ASSERT_NE(tool, nullptr);
      right ? m_toolchain->SetRightTool(tool) : m_toolchain->SetLeftTool(tool);
      ASSERT_EQ(ToolOf(right), tool);
      ASSERT_NE(tool->GetComponent<Logic>(), nullptr);
      ASSERT_NE(tool->GetMenuHandler<Menu>(), nullptr);
      ASSERT_NE(tool->GetRadialMenu(), nullptr);
    }
    World().SetTrackedPoint(kHead);
  }
  void TearDown() override {
    // The panels are members of this class and would otherwise live until the fixture's
    // destructor, which runs after the base TearDown. They are released first, while the session
    // still exists.
    panels[0].reset();
    panels[1].reset();
    // The core is null when the base SetUp skipped the test. The placing test leaves the client
    // connected, so it is put back here.
    if (m_core) m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
    // Settings are static and would carry over to the next test in the same process. A test that
    // changes another setting has to add it here or reset it itself, as the filming test does.
    for (const char* name : {"primaryRadialMenuTouchpadMode", "scrollSpeed", "mirrorSize",
                             "teleprompterFontSize", "SingleScript"})
      ConfigManager::ResetVariable(name);
    HandSessionTest::TearDown();
  }

  Logic& LogicOf(bool right) { return *ToolOf(right)->GetComponent<Logic>(); }
  Menu& MenuOf(bool right) { return *ToolOf(right)->GetMenuHandler<Menu>(); }
  RadialMenuComponent& Radial(bool right) { return *ToolOf(right)->GetRadialMenu(); }
  DroneCamera& Camera() { return *m_core->GetDroneCamera(); }
  Teleprompter& Prompter() { return *m_core->GetTeleprompter(); }
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }

  // Only right while the controller is unturned, because the offset is along z and the rotation is
  // left alone. Once PointAlong has turned the hand, the tests use SetTip instead.
  void MoveTipTo(const glm::vec3& tip) { m_right->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); }
  // One frame of the right hand's radial menu and logic.
  void RadialFrame() {
    // Clearing first means that the renderer afterwards holds this frame's geometry only, so an
    // empty cylinder list proves that the stick was not drawn.
    Renderer().Clear(false);
    // The menu runs before the logic, so a section reached in this frame already moves the stick
    // in the same frame. The frame count in the growth test relies on that.
    Radial(true).Update(kDt);
    LogicOf(true).Update(kDt);
  }
  // Opens the right hand's radial menu at kCentre and rests on a section;
  // the frame that reaches it is the first on it.
  void OpenOn(int section) {
    MoveTipTo(kCentre);
    // The press opens the menu and still returns false, so the return value says nothing about
    // success; the visible view does.
    ASSERT_FALSE(Radial(true).OnPress(m_right, m_left, Button::Touchpad));
    ASSERT_TRUE(m_core->GetVirtualDisplay()->IsViewVisible(5));
    RadialFrame();  // the centre first
    MoveTipTo(kSectionPoint[section]);
    // Stops at the very frame that reaches the section, so exactly one frame has been spent on it.
    // The limit of three keeps a menu that never gets there from hanging the test.
    for (int frame = 0; frame < 3 && Radial(true).GetSection() != section; ++frame) RadialFrame();
    // A failed assertion leaves this helper only: Click would still release the touchpad and the
    // calling test would go on.
    ASSERT_EQ(Radial(true).GetSection(), section);
  }
  // A click on a section: open, rest on it, let the touchpad go.
  void Click(int section) {
    OpenOn(section);
    Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  }
  // The 2 ms pulses since the last call (the radial menu's own are longer).
  int TakePulses() {
    int pulses = 0;
    for (const auto& h : m_right->GetHaptics()) {
      if (h.value == Logic::kPulseMilliseconds) {
        EXPECT_EQ(h.axis, 0);
        ++pulses;
      }
    }
    // Everything is cleared, the menu's own haptics included, so each call counts from the one
    // before. Some callers drop the result just to start from zero.
    m_right->ClearHaptics();
    return pulses;
  }
  // The panel's children are in section order and the first child of each carries the icon. The
  // bounds-checked access turns a changed layout into an exception instead of a wild read.
  const QX::Texture* Icon(int section) {
    Widget* icon = Radial(true).GetPanel()->GetChildren().at(size_t(section))->GetChildren().at(0);
    return icon->GetProxy().GetMaterial()->GetTextures().at(0).get();
  }
  // Icons are compared by address, which relies on the texture manager giving the same object for
  // the same name.
  static const QX::Texture* Texture(const char* name) {
    return QX::TextureManager::GetInstance().GetTexture(name, true).get();
  }
  // The records of that type the client queued, payloads only.
  std::vector<std::string> Queued(uint32_t type) { return vxtest::QueuedPayloads(Client(), type); }
  // The last cylinder the renderer holds: its two vertices.
  std::vector<GeometryRenderer::Vertex> LastCylinder() {
    // The indices come in pairs, one pair for each cylinder, and point into the shared vertex
    // list. With 6 indices the loop reads entries 4 and 5. With fewer than two the result is
    // empty, which also keeps the unsigned subtraction from wrapping; callers check the size
    // before they read.
    const std::vector<uint32_t>& indices = Renderer().GetGlowCylinders();
    std::vector<GeometryRenderer::Vertex> ends;
    if (indices.size() >= 2)
      for (size_t i = indices.size() - 2; i < indices.size(); ++i)
        ends.push_back(Renderer().GetVertices()[indices[i]]);
    return ends;
  }

  void LoadPanels() {
    for (bool right : {true, false}) {
      // The fixture takes ownership of the widget LoadMenu returns. Calling this again destroys
      // the previous panels, so references taken from Panel or Get before that must not be used
      // afterwards.
      panels[right ? 0 : 1].reset(MenuOf(right).LoadMenu());
      ASSERT_NE(panels[right ? 0 : 1], nullptr);
    }
  }
  Widget& Panel(bool right) { return *panels[right ? 0 : 1]; }
  template <class T>
  static T& Get(Widget& panel, const std::string& name) {
    T* widget = dynamic_cast<T*>(panel.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  static std::string Text(Widget& panel, const std::string& name) {
    return Get<Label>(panel, name).GetText();
  }
  void Act(bool right, const std::string& name, const std::string& argument = {}, int value = 0,
           float x = 0.0f) {
    // Hands the event straight to the menu handler, with no pointing or hit test. Check boxes send
    // their state in value, sliders their position in x, and script rows their name in argument.
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.value = value;
    action.x = x;
    MenuOf(right).EventReceiver_OnEvent(action);
  }
  std::string ConfigPath() {
    return QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  }
  // config.xml as Python's XML parser reads it: name -> value text.
  std::map<std::string, std::string> StoredSettings() {
    // A second, independent parser reads the file, so a mistake shared by the program's own writer
    // and reader can't hide. An entry with a name but no value makes the script fail, which shows
    // in the exit code.
    const vxtest::ProcessResult stored = vxtest::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "for e in ET.parse(sys.argv[1]).getroot():\n"
        "    if e.get('name') is not None: print(e.get('name') + '=' + e.get('value'))\n",
        {ConfigPath()});
    EXPECT_EQ(stored.exitCode, 0) << stored.output;
    std::map<std::string, std::string> values;
    std::istringstream lines(stored.output);
    // Splits at the first equals sign, so a value may contain more of them: "a=b=c" gives "a" and
    // "b=c". Lines without one are passed over.
    for (std::string line; std::getline(lines, line);)
      if (const size_t eq = line.find('='); eq != std::string::npos)
        values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
  }
  // Sends the expected colour through a render proxy, so that whatever SetColor does to it is also
  // done to the value compared. The script rows are compared with ==, which needs the same
  // arithmetic on both sides.
  static glm::vec4 Linear(const glm::vec4& colour) {
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }
  void AddScripts(const std::vector<std::string>& names) {
    for (const std::string& name : names)
      ASSERT_TRUE(m_core->GetTeleprompterScriptLibrary()->CreateScript(name, "Words of " + name));
  }

  // Index 0 is the right hand, 1 the left. Both are empty until LoadPanels is called.
  std::unique_ptr<Widget> panels[2];
};

TEST_F(DroneDirectorTool, TheStickGrowsAndShrinksAtHalfAUnitASecondWithPulsesAndStopsAtItsEnds) {
  ASSERT_EQ(LogicOf(true).GetStickLength(), 1.0f);
  OpenOn(Logic::Extend);
  m_right->ClearHaptics();
  // OpenOn has already spent one frame on the section, so 119 more make 120. That is 120 * 0.5 /
  // 60 = 1.0, which takes the stick from 1.0 to 2.0.
  for (int frame = 1; frame < 120; ++frame) RadialFrame();
  EXPECT_NEAR(LogicOf(true).GetStickLength(), 2.0f, 1e-4f);
  // 0.125 s is 7.5 frames, so a pulse falls on the 8th frame and the wait then starts again from
  // zero: 120 / 8 = 15. If the half frame left over were carried on, two seconds would give 16.
  EXPECT_EQ(TakePulses(), 15) << "a pulse every 8 frames of 1/60 s (the first past 0.125 s)";

  // Past 10 the stick stops and every frame pulses.
  for (int frame = 0; frame < 2000 && LogicOf(true).GetStickLength() <= 10.0f; ++frame) RadialFrame();
  // From 2.0 to 10.0 takes about 960 frames, so the limit of 2000 only ends the loop if the stick
  // fails to grow.
  const float longest = LogicOf(true).GetStickLength();
  EXPECT_GT(longest, 10.0f);
  // The limit is tested before a step is added, so the last step may pass 10 by up to one step,
  // 0.0083. The extra 1e-4 allows for rounding summed over many frames.
  EXPECT_LT(longest, 10.0f + 0.5f * kDt + 1e-4f);
  TakePulses();
  for (int frame = 0; frame < 5; ++frame) RadialFrame();
  EXPECT_EQ(LogicOf(true).GetStickLength(), longest);
  EXPECT_EQ(TakePulses(), 5);

  // Leaving the section stops the growth; "Shorten" stops just below 0.1.
  MoveTipTo(kSectionPoint[Logic::Shorten]);
  // The way back from 10 to 0.1 is 9.9 units, about 1188 frames, well within the limit.
  for (int frame = 0; frame < 2500 && LogicOf(true).GetStickLength() >= 0.1f; ++frame) RadialFrame();
  const float shortest = LogicOf(true).GetStickLength();
  EXPECT_LT(shortest, 0.1f);
  EXPECT_GT(shortest, 0.1f - 0.5f * kDt - 1e-4f);
  TakePulses();
  for (int frame = 0; frame < 5; ++frame) RadialFrame();
  EXPECT_EQ(LogicOf(true).GetStickLength(), shortest);
  EXPECT_EQ(TakePulses(), 5);

  // A click on the section ends the change too: the length stays.
  Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  EXPECT_FALSE(LogicOf(true).IsShortening());
  for (int frame = 0; frame < 5; ++frame) RadialFrame();
  EXPECT_EQ(LogicOf(true).GetStickLength(), shortest);
  // The length is still past its end, yet nothing pulses: the end pulses belong to resting on the
  // section, not to the length itself.
  EXPECT_EQ(TakePulses(), 0);
}

// Camera and teleprompter land 0.05 above the stick's end, computed by numpy
// from the scripted pose and the turned, moved world.
TEST_F(DroneDirectorTool, TheTriggerPlacesTheCameraOrWithTheGripTheTeleprompter) {
  // A moved and turned world makes room and world coordinates differ, so a missing or doubled
  // conversion shows. The same offset and angle are written out in the Python script and must be
  // changed together with these.
  World().SetPosition(glm::vec3(0.3f, -0.2f, 0.1f));
  World().SetRotation(0.6f);
  // Traced for the second pose: the end in the room is (-0.4, 0.5 + 1.07, 1.3). Turned by 0.6 and
  // moved it is about (-0.917, 0.870, 1.4), and the target lies 0.05 higher, at z = 1.45.
  const struct Pose {
    glm::vec3 tip, forward;
  } poses[] = {{{0.1f, 0.2f, 1.1f}, {1.0f, 2.0f, -0.5f}},
               {{-0.4f, 0.5f, 1.3f}, {0.0f, 1.0f, 0.0f}},
               {{0.2f, -0.3f, 0.9f}, {-1.0f, 0.5f, 0.3f}}};
  std::vector<std::string> args;
  // Six numbers a pose, tip then unit direction, in the order the script's reshape expects. Text
  // with six decimals is off by at most 5e-7 a number, far below the tolerance of 1e-5.
  for (const Pose& p : poses)
    for (const glm::vec3& v : {p.tip, glm::normalize(p.forward)})
      for (int i = 0; i < 3; ++i) args.push_back(std::to_string(double(v[i])));
  // The stick's end: tip + (length + 0.07) * forward, then the world's turn
  // about z and its offset; printed: tip, then target, per pose.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys
import numpy as np
v = np.array([float(a) for a in sys.argv[1:]]).reshape(-1, 2, 3)
a = 0.6
rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
offset = np.array([0.3, -0.2, 0.1])
for tip, forward in v:
    world_tip = rz @ tip + offset
    end = rz @ (tip + (1.0 + 0.07) * forward) + offset
    print(*world_tip, *(end + [0, 0, 0.05]))
)",
                                                         args);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  std::istringstream in(oracle.output);
  std::vector<glm::vec3> tips(3), targets(3);
  for (int i = 0; i < 3; ++i)
    in >> tips[i].x >> tips[i].y >> tips[i].z >> targets[i].x >> targets[i].y >> targets[i].z;
  // The stream is still good only if all 18 numbers were read, so short or garbled output stops
  // the test here and not in a confusing comparison later.
  ASSERT_TRUE(in) << oracle.output;

  Client().SetState(MultiplayerClient::Connected);
  // Cleared after connecting, so that whatever connecting may have queued is not counted as the
  // tool's.
  Client().ClearQueuedRecords();
  const uint32_t kRecord = IStateProcessor::DroneCameraTransform;
  Logic& logic = LogicOf(true);
  auto pose = [this](const Pose& p) {
    m_right->SetTip(p.tip);
    m_right->PointAlong(glm::normalize(p.forward));
  };
  pose(poses[0]);
  // The events are called directly here, so the controller's button state has to be set by hand
  // beside them.
  m_right->SetButton(Button::Trigger, kTouchedPressed);
  EXPECT_TRUE(logic.OnPress(m_right, m_left, Button::Trigger));
  EXPECT_TRUE(logic.IsPlacing());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    pose(poses[i]);
    Renderer().Clear(false);
    logic.Update(kDt);
    // The camera follows in each frame while the trigger is held, not only on release.
    EXPECT_LT(glm::distance(Camera().GetDronePosition(), targets[size_t(i)]), 1e-5f);
    const std::vector<GeometryRenderer::Vertex> stick = LastCylinder();
    ASSERT_EQ(stick.size(), 2u);
    EXPECT_LT(glm::distance(stick[0].position, tips[size_t(i)]), 1e-5f);
    EXPECT_LT(glm::distance(stick[1].position + glm::vec3(0, 0, Logic::kAboveEnd), targets[size_t(i)]),
              1e-5f);
    EXPECT_EQ(stick[1].size, Logic::kStickRadius);
    // Widened to int so that a failure prints the components as numbers.
    EXPECT_EQ(std::vector<int>(stick[1].color, stick[1].color + 4), (std::vector<int>{5, 5, 5, 255}));
    EXPECT_TRUE(Queued(kRecord).empty()) << "the session hears only of the release";
  }
  m_right->SetButton(Button::Trigger, 0);
  EXPECT_TRUE(logic.OnRelease(m_right, m_left, Button::Trigger));
  EXPECT_FALSE(logic.IsPlacing());
  EXPECT_LT(glm::distance(Camera().GetDronePosition(), targets[2]), 1e-5f);
  const std::vector<std::string> records = Queued(kRecord);
  ASSERT_EQ(records.size(), 1u);
  const glm::mat4 transform = Camera().GetTransform();
  // The payload is the raw matrix, 16 floats or 64 bytes, so it has to match the camera's
  // transform bit for bit, without a tolerance.
  EXPECT_EQ(records[0], std::string(reinterpret_cast<const char*>(&transform), sizeof transform));
  // The pair holds one flag for each hand's panel, the right hand's first. Placing the camera
  // marks both as out of date.
  EXPECT_EQ(Camera().GetAreMenusDirty(), std::make_pair(true, true));
  // Without the trigger the stick is neither drawn nor moves anything.
  Renderer().Clear(false);
  pose(poses[0]);
  logic.Update(kDt);
  EXPECT_TRUE(Renderer().GetGlowCylinders().empty());
  EXPECT_LT(glm::distance(Camera().GetDronePosition(), targets[2]), 1e-5f);

  // With the grip: the teleprompter shows and follows; the camera stays.
  Client().ClearQueuedRecords();
  // Hidden beforehand, so that being visible straight after the press, before any update, can only
  // come from the press.
  Prompter().SetIsVisible(false);
  m_right->SetButton(Button::Grip, kTouchedPressed);
  m_right->SetButton(Button::Trigger, kTouchedPressed);
  EXPECT_TRUE(logic.OnPress(m_right, m_left, Button::Trigger));
  EXPECT_TRUE(Prompter().GetIsVisible());
  pose(poses[1]);
  logic.Update(kDt);
  EXPECT_LT(glm::distance(Prompter().GetPosition(), targets[1]), 1e-5f);
  // The hand moves after the last update, so only the release can bring the teleprompter to this
  // pose. Without a placement of its own on release it would stay at the second target.
  pose(poses[0]);
  m_right->SetButton(Button::Trigger, 0);
  EXPECT_TRUE(logic.OnRelease(m_right, m_left, Button::Trigger));
  EXPECT_LT(glm::distance(Prompter().GetPosition(), targets[0]), 1e-5f);
  EXPECT_LT(glm::distance(Camera().GetDronePosition(), targets[2]), 1e-5f);
  EXPECT_TRUE(Queued(kRecord).empty());

  // Other buttons are not taken and start nothing.
  for (int button : {Button::Menu, Button::Face, Button::Grip, Button::Touchpad}) {
    EXPECT_FALSE(logic.OnPress(m_right, m_left, button)) << button;
    EXPECT_FALSE(logic.OnRelease(m_right, m_left, button)) << button;
    EXPECT_FALSE(logic.IsPlacing()) << button;
  }
}

TEST_F(DroneDirectorTool, RadialButtonsSwitchFocusAndPowerWithTheirIconsAndLabels) {
  const char* const labels[] = {"Extend Selfie Stick", "Shorten Selfie Stick", "Focus On Data",
                                "Turn Studio Camera Off", "Cancel"};
  const char* const icons[] = {"Drone_SelfieStickUP.pvr", "Drone_SelfieStickDOWN.pvr", "Drone_FocusDATA.pvr",
                               "Drone_CameraOFF.pvr"};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(Radial(true).GetButtonLabel(s), labels[s]) << s;
  for (int s = 0; s < 4; ++s) EXPECT_EQ(Icon(s), Texture(icons[s])) << s;

  // The label names the next click's action, "Off" to start with: on a
  // camera that is off, the click turns it on and the label stays.
  ASSERT_FALSE(Camera().GetIsDroneEnabled());
  const struct {
    bool enabled;
    const char* label;
    const char* icon;
  } power[] = {{true, "Turn Studio Camera Off", "Drone_CameraOFF.pvr"},
               {false, "Turn Studio Camera On", "Drone_CameraON.pvr"},
               {true, "Turn Studio Camera Off", "Drone_CameraOFF.pvr"}};
  for (const auto& c : power) {
    Click(Logic::Power);
    EXPECT_EQ(Camera().GetIsDroneEnabled(), c.enabled);
    EXPECT_EQ(Radial(true).GetButtonLabel(Logic::Power), c.label);
    EXPECT_EQ(Icon(Logic::Power), Texture(c.icon));
  }

  const struct {
    int mode;
    const char* label;
    const char* icon;
  } focus[] = {{1, "Focus On User", "Drone_FocusUSER.pvr"}, {0, "Focus On Data", "Drone_FocusDATA.pvr"}};
  for (const auto& c : focus) {
    // Cleared before each click; otherwise the second pass would find the flags the first one left
    // and prove nothing.
    Camera().SetAreMenusDirty({false, false});
    Click(Logic::Focus);
    // The label offers the other mode. Mode 1 is the one the panel calls "Data", so the button
    // then reads "Focus On User", and back at 0 it offers data again.
    EXPECT_EQ(Camera().GetFocusMode(), c.mode);
    EXPECT_EQ(Radial(true).GetButtonLabel(Logic::Focus), c.label);
    EXPECT_EQ(Icon(Logic::Focus), Texture(c.icon));
    EXPECT_EQ(Camera().GetAreMenusDirty(), std::make_pair(true, true));
  }
  // A trigger release puts the "off" icon back on the power button.
  Click(Logic::Power);
  ASSERT_EQ(Icon(Logic::Power), Texture("Drone_CameraON.pvr"));
  EXPECT_TRUE(LogicOf(true).OnPress(m_right, m_left, Button::Trigger));
  EXPECT_TRUE(LogicOf(true).OnRelease(m_right, m_left, Button::Trigger));
  EXPECT_EQ(Icon(Logic::Power), Texture("Drone_CameraOFF.pvr"));
}

TEST_F(DroneDirectorTool, FilmingOrPointingAtAnOpenMenuFreezesTheStick) {
  // The menu rests on "Extend" while the trigger is held, so growing and placing run at once and
  // each freeze below is checked against both.
  OpenOn(Logic::Extend);
  m_right->SetButton(Button::Trigger, kTouchedPressed);
  ASSERT_TRUE(LogicOf(true).OnPress(m_right, m_left, Button::Trigger));
  // One free frame first shows that the stick is drawn and grows. Without it the checks for
  // "nothing happens" would also pass on a tool that never worked.
  RadialFrame();
  ASSERT_FALSE(Renderer().GetGlowCylinders().empty()) << "the stick shows while placing";
  ASSERT_GT(LogicOf(true).GetStickLength(), 1.0f);

  VirtualDisplay& display = *m_core->GetVirtualDisplay();
  // Moves the hand a little, then expects nothing to follow.
  auto frozen = [&](const char* why, const std::function<void()>& move) {
    SCOPED_TRACE(why);
    // Length and camera are noted before the hand moves, so a camera that followed the move would
    // be seen.
    const float length = LogicOf(true).GetStickLength();
    const glm::vec3 camera = Camera().GetDronePosition();
    move();
    m_right->ClearHaptics();
    for (int frame = 0; frame < 3; ++frame) RadialFrame();
    EXPECT_EQ(LogicOf(true).GetStickLength(), length);
    EXPECT_EQ(Camera().GetDronePosition(), camera);
    EXPECT_TRUE(Renderer().GetGlowCylinders().empty());
    EXPECT_EQ(TakePulses(), 0);
  };
  // Filming at the user's quality keeps the headset view for the menu part.
  ConfigManager::SetVariable("useHighDataQuality", false);
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  // The shift of 0.01 moves the tip but keeps it near the "Extend" point, so a stick that was not
  // frozen would grow and take the camera along.
  frozen("filming", [this] { MoveTipTo(kSectionPoint[Logic::Extend] + glm::vec3(0.0f, 0.01f, 0.0f)); });
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  ConfigManager::ResetVariable("useHighDataQuality");

  // The controller points at the display's panel while a menu is open.
  Menus().PushState<IdleMenuState>();
  Menus().PushState<HelpMenuState>();
  ASSERT_TRUE(Menus().IsTopMenuOpen());
  const glm::mat4& panel = display.GetPanelTransform();
  // The matrix's last column is the panel's centre. The tip is put there and pointed along the
  // panel's own -z; a distance above zero counts as a hit.
  m_right->SetTip(glm::vec3(panel[3]));
  m_right->PointAlong(glm::normalize(glm::vec3(panel * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f))));
  RadialFrame();
  frozen("menu", [&] {
    // A slide along the panel's own y axis, normalized because a column of the matrix may carry a
    // scale. The check below makes sure that the hand still points at the panel after the move.
    m_right->SetTip(glm::vec3(panel[3]) + 0.01f * glm::normalize(glm::vec3(panel[1])));
    ASSERT_GT(display.GetIntersection(m_right).distance, 0.0f);
  });
  // Pointing away, the camera follows again.
  m_right->PointAlong(glm::normalize(glm::vec3(panel * glm::vec4(0.0f, 0.0f, 1.0f, 0.0f))));
  ASSERT_LE(display.GetIntersection(m_right).distance, 0.0f);
  // The trigger was held all along, so one frame is enough for placing to resume without a new
  // press.
  RadialFrame();
  EXPECT_FALSE(Renderer().GetGlowCylinders().empty());
  EXPECT_LT(glm::distance(Camera().GetDronePosition(),
                          LogicOf(true).StickEnd(m_right) + glm::vec3(0.0f, 0.0f, Logic::kAboveEnd)),
            1e-5f);
}

TEST_F(DroneDirectorTool, PanelActionsReachTheSettingsFileAndTheTeleprompter) {
  AddScripts({"Opening", "Middle", "Closing"});
  Prompter().SetScript("Opening");
  // The sizes run from 0, "Large", to 5, "Smallest", with "Medium" at 1. A smaller font therefore
  // means a higher index. Set before the panels are loaded, because loading fills in the labels.
  ConfigManager::SetVariable("teleprompterFontSize", 1);
  LoadPanels();
  Widget& panel = Panel(true);
  EXPECT_EQ(Text(panel, "scrollSpeedValue"), "20%") << "no decimals on loading";
  EXPECT_EQ(Text(panel, "mirrorSizeValue"), "2.00");
  EXPECT_EQ(Text(panel, "label_font_name"), "Medium");
  EXPECT_EQ(Text(panel, "label_focus_name"), "User");

  // The rows run in order and build on each other: font_smaller takes the size from 1 to 2 and
  // font_bigger takes it back to 1. Floats are stored with six decimals, flags as "True" and
  // "False".
  const struct {
    const char* action;
    int value;
    float x;
    const char* key;
    const char* stored;
  } cases[] = {{"scrollSpeed", 0, 0.35f, "scrollSpeed", "0.350000"},
               {"mirrorsize", 0, 1.25f, "mirrorSize", "1.250000"},
               {"font_smaller", 0, 0.0f, "teleprompterFontSize", "2"},
               {"font_bigger", 0, 0.0f, "teleprompterFontSize", "1"},
               {"singleScript", 1, 0.0f, "SingleScript", "True"},
               {"singleScript", 0, 0.0f, "SingleScript", "False"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const uint64_t layouts = Prompter().GetLayoutCount();
    Act(true, c.action, "", c.value, c.x);
    // Read again after each action, so a setting kept only in memory fails. A missing key gives an
    // empty string, which matches no expected value.
    EXPECT_EQ(StoredSettings()[c.key], c.stored);
    if (std::strncmp(c.action, "font_", 5) == 0) {
      // Exactly one new layout for each size change: none would leave the old text size, more
      // would be wasted work.
      EXPECT_EQ(Prompter().GetLayoutCount(), layouts + 1);
    }
    if (std::strcmp(c.action, "singleScript") == 0) {
      EXPECT_EQ(Prompter().GetSingleScript(), c.value != 0);
    }
  }
  EXPECT_EQ(Prompter().GetScrollSpeed(), 0.35f);
  EXPECT_EQ(Text(panel, "scrollSpeedValue"), "35.00%") << "two decimals after a change";
  EXPECT_EQ(Get<Slider>(panel, "scrollSpeedSlider").GetValue(), 0.35f);
  EXPECT_EQ(Text(panel, "mirrorSizeValue"), "1.25");
  EXPECT_EQ(Get<Slider>(panel, "mirrorSizeSlider").GetValue(), 1.25f);
  EXPECT_EQ(Text(panel, "label_font_name"), "Medium");

  // At either end of the sizes the index stays but the setting is saved and
  // the text laid out again.
  const struct {
    int start;
    const char* action;
    const char* name;
  } ends[] = {{0, "font_bigger", "Large"}, {5, "font_smaller", "Smallest"}};
  for (const auto& c : ends) {
    SCOPED_TRACE(c.action);
    ConfigManager::SetVariable("teleprompterFontSize", c.start);
    // The value does not change at an end, so an old file would already hold the right text. With
    // the file gone, finding the setting proves that the action saved it.
    std::filesystem::remove(ConfigPath());
    const uint64_t layouts = Prompter().GetLayoutCount();
    Act(true, c.action);
    EXPECT_EQ(StoredSettings()["teleprompterFontSize"], std::to_string(c.start));
    EXPECT_EQ(Text(panel, "label_font_name"), c.name);
    EXPECT_EQ(Prompter().GetLayoutCount(), layouts + 1);
  }

  // This action carries the wanted state in value, whereas "droneToggle" below carries none and
  // flips the current one.
  Act(true, "toggleTeleprompter", "", 0);
  EXPECT_FALSE(Prompter().GetIsVisible());
  EXPECT_FALSE(Get<CheckBox>(panel, "check_enable_teleprompter").IsChecked());
  Act(true, "toggleTeleprompter", "", 1);
  EXPECT_TRUE(Prompter().GetIsVisible());
  Act(true, "droneToggle");
  EXPECT_TRUE(Camera().GetIsDroneEnabled());
  // The camera's check box is read after a frame of the menu, while the teleprompter's above is
  // read straight after its action.
  MenuOf(true).Update(kDt);
  EXPECT_TRUE(Get<CheckBox>(panel, "toggle_drone_camera").IsChecked());
  Act(true, "droneToggle");
  EXPECT_FALSE(Camera().GetIsDroneEnabled());
}

TEST_F(DroneDirectorTool, TheScriptListSelectsTheLastNameAndHighlightsTheSelectedRow) {
  AddScripts({"Opening", "Middle", "Closing"});
  LoadPanels();
  // The factor scales all four components, alpha included, before the colour goes through the same
  // proxy step as the button's.
  const glm::vec4 highlight = Linear(GUILoader::GetInstance().GetColorVariable("Accent") * 0.9f);
  auto check = [&](bool right, const std::string& selected) {
    MenuOf(right).Update(kDt);
    auto& list = Get<ScrollWindow>(Panel(right), "scripts_scrollwindow");
    // 75 for each of the three scripts, the same length as the snap interval.
    EXPECT_EQ(list.GetContentLength(), 225.0f);
    EXPECT_EQ(list.GetSnapInterval(), 75.0f);
    ASSERT_EQ(list.GetChildren().size(), 3u);
    EXPECT_EQ(MenuOf(right).GetSelectedScript(), selected);
    const char* const names[] = {"Opening", "Middle", "Closing"};
    for (size_t i = 0; i < 3; ++i) {
      Widget* row = list.GetChildren()[i];
      // Stays false if the row has no top constraint at all, so a missing one fails just like a
      // wrong one.
      bool placed = false;
      for (const LayoutConstraint& c : row->GetLayoutConstraints()) {
        if (c.kind == LayoutConstraint::TOP)
          placed = c.unit == LayoutConstraint::PT && c.value == 85.0f * float(i);
      }
      EXPECT_TRUE(placed) << i;
      auto* button = dynamic_cast<InputWidget*>(row->FindByName("Button"));
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->GetAction(), "selected_script");
      EXPECT_EQ(button->GetArgument(), names[i]);
      EXPECT_EQ(dynamic_cast<Label&>(*row->FindByName("ButtonLabel")).GetText(), names[i]);
      // Checks both directions: the selected row must have the highlight and the others must not.
      EXPECT_EQ(button->GetProxy().GetColor() == highlight, names[i] == selected) << names[i];
      EXPECT_EQ(button->GetInputMask(), right ? 8 : 16);
    }
  };
  check(true, "Closing");
  check(false, "Closing");
  Act(true, "selected_script", "Middle");
  EXPECT_EQ(Prompter().GetCurrentScriptName(), "Middle");
  check(true, "Middle");

  // A focus change on one hand's panel shows on the other's in its next frame.
  Act(true, "swap_focus_mode");
  EXPECT_EQ(Camera().GetFocusMode(), 1);
  EXPECT_EQ(Text(Panel(true), "label_focus_name"), "Data");
  // The hand that acted refreshes its own label at once. The other one still shows the old text
  // until its own frame finds its flag set.
  EXPECT_EQ(Text(Panel(false), "label_focus_name"), "User");
  MenuOf(true).Update(kDt);
  EXPECT_EQ(Camera().GetAreMenusDirty().second, true) << "the right hand's frame leaves the left's flag";
  // The left hand's frame rereads the focus mode and clears its own flag, the last one set.
  MenuOf(false).Update(kDt);
  EXPECT_EQ(Text(Panel(false), "label_focus_name"), "Data");
  EXPECT_EQ(Camera().GetAreMenusDirty(), std::make_pair(false, false));
}

TEST_F(DroneDirectorTool, HandEditedSettingsAndAnEmptiedLibraryAreSurvived) {
  AddScripts({"Only"});
  // Runs a frame of the menu before this test has loaded a panel, so the handler must cope without
  // one.
  MenuOf(true).Update(kDt);
  // Sizes outside 0 to 5 show the nearest end: -3 as 0, 12 as 5. Speeds and mirror sizes that are
  // no finite float show the default; 1e60 is a valid number but far beyond a float's largest
  // value of about 3.4e38.
  const struct {
    const char* key;
    const char* type;
    const char* value;
    const char* label;
    const char* shown;
  } cases[] = {{"teleprompterFontSize", "int", "-3", "label_font_name", "Large"},
               {"teleprompterFontSize", "int", "12", "label_font_name", "Smallest"},
               {"scrollSpeed", "float", "nan", "scrollSpeedValue", "20%"},
               {"scrollSpeed", "float", "1e60", "scrollSpeedValue", "20%"},
               {"mirrorSize", "float", "-inf", "mirrorSizeValue", "2.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Writes the current settings first, so the file has an entry to edit by hand.
    ConfigManager::SaveConfig();
    const std::string text = vxtest::ReadFile(ConfigPath());
    const std::regex entry(std::string("<") + c.type + " name=\"" + c.key + "\" value=\"[^\"]*\"");
    // Without a match the replacement would change nothing, and the case would test the unedited
    // file.
    ASSERT_TRUE(std::regex_search(text, entry)) << text;
    vxtest::WriteFile(ConfigPath(), std::regex_replace(text, entry,
                                                       std::string("<") + c.type + " name=\"" + c.key +
                                                           "\" value=\"" + c.value + "\""));
    ConfigManager::LoadConfig();
    // Capture starts after the file is read, so the message naming the key has to come from
    // loading the panels.
    vxtest::LogCapture log;
    LoadPanels();
    EXPECT_EQ(Text(Panel(true), c.label), c.shown);
    EXPECT_TRUE(log.Contains(c.key)) << log.Text();
    ConfigManager::ResetVariable(c.key);
  }
  // A size stored outside the list steps from its nearest end.
  ConfigManager::SetVariable("teleprompterFontSize", 12);
  // 12 counts as 5, and one step smaller stays at 5. In the same way -3 counts as 0 below, and one
  // step bigger stays at 0.
  Act(true, "font_smaller");
  EXPECT_EQ(ConfigManager::GetVariable<int>("teleprompterFontSize"), 5);
  ConfigManager::SetVariable("teleprompterFontSize", -3);
  Act(true, "font_bigger");
  EXPECT_EQ(ConfigManager::GetVariable<int>("teleprompterFontSize"), 0);
  // Values that are no number are refused.
  Act(true, "scrollSpeed", "", 0, std::nanf(""));
  Act(true, "mirrorsize", "", 0, INFINITY);
  // The loop reset both settings, so these are the defaults, unchanged by the two refused actions.
  EXPECT_EQ(ConfigManager::GetVariable<float>("scrollSpeed"), 0.2f);
  EXPECT_EQ(ConfigManager::GetVariable<float>("mirrorSize"), 2.0f);

  // The library emptied while the panel shows: an empty list, logged.
  LoadPanels();
  MenuOf(true).Update(kDt);
  // The reference is used again after the script is removed: the rows go, but the scroll window
  // itself stays.
  auto& list = Get<ScrollWindow>(Panel(true), "scripts_scrollwindow");
  ASSERT_EQ(list.GetChildren().size(), 1u);
  ASSERT_TRUE(m_core->GetTeleprompterScriptLibrary()->RemoveScript("Only"));
  vxtest::LogCapture log;
  // Selects a name that has just been removed, as a click on a row that is still showing would.
  // The next frame then rebuilds the list.
  Act(true, "selected_script", "Only");
  MenuOf(true).Update(kDt);
  EXPECT_TRUE(list.GetChildren().empty());
  EXPECT_EQ(list.GetContentLength(), 0.0f);
  EXPECT_TRUE(log.Contains("no scripts")) << log.Text();
}

// The shipped list gives both hands the tool, and the trigger reaches its
// logic through the tool chain past the components that come first.
TEST_F(DroneDirectorTool, TheShippedToolPlacesTheCameraThroughTheToolChainForBothHands) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    EXPECT_EQ(ToolOf(right)->GetName(), "DroneDirectorTool");
    EXPECT_NE(ToolOf(right)->GetScene(), nullptr);
    // The camera is shared by both hands, so the left hand aims at another x; otherwise its pass
    // could succeed on the position the right hand left.
    Hand(right)->SetTip(glm::vec3(right ? 0.5f : -0.5f, 0.3f, 1.2f));
    Hand(right)->PointAlong(glm::vec3(0.0f, 1.0f, 0.0f));
    // Press, Frame and Release go through the session and not to the logic directly, so a
    // component that took the trigger first would show here.
    Press(right);
    EXPECT_TRUE(LogicOf(right).IsPlacing());
    Frame();
    Release(right);
    EXPECT_FALSE(LogicOf(right).IsPlacing());
    // The world is not moved in this test. Pointing along +y adds the length of 1.0 and the tip's
    // 0.07 to y, giving 1.37, and the camera sits 0.05 above the hand's height of 1.2.
    const glm::vec3 expected(right ? 0.5f : -0.5f, 0.3f + 1.07f, 1.25f);
    EXPECT_LT(glm::distance(Camera().GetDronePosition(), expected), 1e-5f);
  }
}

}  // namespace
