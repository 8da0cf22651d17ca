// The narrator tool, held in both hands from the shipped tool list in a
// session with the real menus and a narration library in the test's home:
// the radial menu frame by frame through the player's states (read back
// from the radial menu), fast forward, the save-or-delete prompt, the meter
// and light, the panel's list (folders, presentations, the open-projects
// filter), the two-second delete, the volume (config.xml read with Python's
// xml.etree), the buttons by state, filming a narration (ffprobe), and the
// input that must be survived.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "audio/audioscene.h"
#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/volumelibrary.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "presentations/presentationfile.h"
#include "projects/baseproject.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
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
#include "interactiveobject/interactiveobject.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/presentationfiles.h"
#include "support/python.h"
#include "support/records.h"
#include "support/temphome.h"
#include "toolchain/components/narratortool/narrationtoollogic.h"
#include "toolchain/components/narratortool/narratortoolmenuhandler.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolscene.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/confirmationprompt.h"

namespace {

namespace fs = std::filesystem;
using Logic = NarrationToolLogic;
using Menu = NarratorToolMenuHandler;
using Player = NarrationPlayer;

constexpr float kDt = 1.0f / 60.0f;
// Distance from the controller's origin to its tip, along -z while the controller is not turned.
// MoveTipTo() adds it back on z to put the tip, not the origin, on a wanted point.
constexpr float kTip = 0.07f;
// The head stands on the +x side of kCentre at the same y, so a menu opened at kCentre and facing
// the head spreads over y and z. That is why the points in kSectionPoint leave x at 0.
const glm::vec3 kHead(1.0f, 0.0f, 1.5f);
const glm::vec3 kCentre(0.0f, 0.0f, 1.0f);
// Indexed by section number: 0 is above the centre, 1 below, 2 towards -y and 3 towards +y, each
// 0.1 away. The order has to match the sections in NarrationToolLogic, because OpenOn() uses one
// number both as index here and as the expected section.
const glm::vec3 kSectionPoint[] = {
    {0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, 0.9f}, {0.0f, -0.1f, 1.0f}, {0.0f, 0.1f, 1.0f}};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A chunk of a narration stream: [f64 time][u32 length][records].
std::string Chunk(double time, const std::string& records) {
  // The cast fixes the length field at four bytes; appending the size_t itself would write a wider
  // field on a 64-bit build. Chunk(30.0, "") is thus twelve bytes: eight for the time and four
  // zero bytes for the length.
  std::string out;
  vxtest::Append(out, time);
  vxtest::Append(out, static_cast<uint32_t>(records.size()));
  return out + records;
}

// A project that is no volume, named.
class NamedProject : public BaseProject {
 public:
  // The placement is handed over in the constructor body, not through the BaseProject initialiser,
  // because members are constructed after the base class. BaseProject gets the address of a member
  // here, so the placement lives exactly as long as this object.
  NamedProject(::Core* core, const std::string& name) : BaseProject(core, false) {
    SetTransformation(&m_placement);
    SetProjectName(name);
  }
  // Called here, while m_placement and this class's overrides still exist. Once this body ends,
  // m_placement is destroyed before BaseProject's own destructor runs.
  ~NamedProject() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}

 private:
  UserCoordinateFrameTransformation m_placement;
};

// Counts the calls made through the host callback interface. The test keeps it on its stack and
// the player is given its plain address, so TearDown() sets the player's callback to null before
// the session is taken down.
struct Counter : CSharpCallback {
  int calls = 0;
  void PerformVoidCallback() override { ++calls; }
};

// Fixture with the shipped tool in both hands. A test can run whole frames of the tool chain with
// Frame(), or update one hand's radial menu, logic or menu handler alone when it matters which of
// them has already run. The radial helpers drive the right hand; the left hand mostly serves to
// show that a change reaches it in its own update.
class NarratorTool : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    // A skip in the base class returns from the base SetUp() alone, so this function has to leave
    // by itself before it touches a session that was not started.
    if (IsSkipped()) return;
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    vxtest::UseSystemFonts(*m_core, Home());
    Start(FileText(VOXENTA_DATA_DIR "/Toolchain.xml"));
    for (bool right : {true, false}) {
      ToolFactory& factory = m_toolchain->GetToolFactory();
      const std::shared_ptr<Tool> tool =
          right ? factory.GetRightTool("NarratorTool") : factory.GetLeftTool("NarratorTool");
      ASSERT_NE(tool, nullptr);
      right ? m_toolchain->SetRightTool(tool) : m_toolchain->SetLeftTool(tool);
      // LogicOf(), MenuOf() and Radial() dereference their results without a check. These asserts
      // establish for both hands what the helpers rely on.
      ASSERT_EQ(ToolOf(right), tool);
      ASSERT_NE(tool->GetComponent<Logic>(), nullptr);
      ASSERT_NE(dynamic_cast<Menu*>(tool->GetMenuHandler()), nullptr);
      ASSERT_NE(tool->GetRadialMenu(), nullptr);
    }
    World().SetTrackedPoint(kHead);
    m_core->GetNarrationLibrary()->ReloadLibrary();
    m_core->GetPresentationLibrary()->ReloadLibrary();
  }
  void TearDown() override {
    // The panels belong to the test and are freed first, while the core and the menu handlers they
    // were loaded through still exist.
    panels[0].reset();
    panels[1].reset();
    // The core is missing when the test was skipped. Otherwise capture, receiver, callback and
    // session state are put back before the base class ends the session, whichever of them the
    // test had changed.
    if (m_core) {
      m_core->GetNarrationPlayer()->SetVolumeCallback(nullptr);
      m_core->GetKeyFrameManager()->SetIsCapturing(false);
      m_core->GetCaptureManager()->SetReciever(nullptr);
      m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
    }
    // ConfigManager is static and outlives the fixture, so a value left here would carry over into
    // the next test in the same process.
    for (const char* name : {"primaryRadialMenuTouchpadMode", "narratorVolume", "useHighDataQuality"})
      ConfigManager::ResetVariable(name);
    HandSessionTest::TearDown();
  }

  Logic& LogicOf(bool right) { return *ToolOf(right)->GetComponent<Logic>(); }
  Menu& MenuOf(bool right) { return *dynamic_cast<Menu*>(ToolOf(right)->GetMenuHandler()); }
  RadialMenuComponent& Radial(bool right) { return *ToolOf(right)->GetRadialMenu(); }
  Player& Narrations() { return *m_core->GetNarrationPlayer(); }
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  NarrationLibrary& Library() { return *m_core->GetNarrationLibrary(); }

  // A library narration; its name.
  std::string Store(const std::string& name, const std::string& stream = Chunk(0.0, ""), int duration = 0,
                     std::vector<std::string> projects = {}) {
    // The recording lives in memory. With an empty stream nothing is written, and the library is
    // given a recording of zero bytes; the default stream is one empty chunk at time 0.
    QX::FileHandle recording(new MemoryFileAppenable());
    if (!stream.empty()) recording.Write(stream.data(), stream.size());
    const std::string path = Library().CreateNarrationFile(1, name, recording, duration, std::move(projects), {},
                                                           QX::FileHandle(new MemoryFileAppenable()));
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns a string. The name returned next comes from the path the library
    // created, so callers should use it instead of the name they asked for.
    EXPECT_FALSE(path.empty()) << name;
    return fs::path(path).stem().string();
  }
  fs::path FileOf(const std::string& name) { return NarrationLibrary::Folder() / (name + ".vxn"); }

  // Holds for an unturned controller, whose tip points along -z. For kCentre the controller itself
  // is put at z 1.07, which brings the tip to 1.0.
  void MoveTipTo(const glm::vec3& tip) { m_right->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); }
  // One frame of the right hand. Clearing first leaves just this frame's geometry in the renderer.
  // The radial menu then runs on the labels and callbacks that the logic set in an earlier frame,
  // and the logic refreshes them for the next one.
  void RadialFrame() {
    Renderer().Clear(false);
    Radial(true).Update(kDt);
    LogicOf(true).Update(kDt);
  }
  // Opens the right hand's radial menu at kCentre and moves the tip until the wanted section is
  // highlighted. It leaves the touchpad held: the caller chooses the section by sending
  // OnRelease(), or keeps running frames to test the highlight. The logic must have been updated
  // beforehand, or the section still carries the callback of the previous state.
  void OpenOn(int section) {
    MoveTipTo(kCentre);
    // False means the radial menu does not claim the press, which stays open to the other
    // components.
    ASSERT_FALSE(Radial(true).OnPress(m_right, m_left, Button::Touchpad));
    RadialFrame();
    MoveTipTo(kSectionPoint[section]);
    // The highlight gets up to three frames to follow the tip, and the loop stops as soon as it
    // has; the assert below then tells a slow highlight from a wrong one.
    for (int frame = 0; frame < 3 && Radial(true).GetSection() != section; ++frame) RadialFrame();
    ASSERT_EQ(Radial(true).GetSection(), section);
  }
  // The section's panel child holds the icon as its first child, and the icon's first texture is
  // the picture. The raw pointer is meant for comparing with Texture(), not for keeping. The at()
  // calls throw on a missing widget or texture instead of reading past the end.
  const QX::Texture* Icon(bool right, int section) {
    Widget* icon = Radial(right).GetPanel()->GetChildren().at(size_t(section))->GetChildren().at(0);
    return icon->GetProxy().GetMaterial()->GetTextures().at(0).get();
  }
  // Comparing icons by pointer works because the texture manager hands out the same texture object
  // for a name that is already loaded.
  static const QX::Texture* Texture(const char* name) {
    return QX::TextureManager::GetInstance().GetTexture(name, true).get();
  }

  void LoadPanels() {
    for (bool right : {true, false}) {
      // LoadMenu() returns a plain pointer that the test takes over. On a repeated call the new
      // panel is loaded before reset() frees the old one.
      panels[right ? 0 : 1].reset(MenuOf(right).LoadMenu());
      ASSERT_NE(panels[right ? 0 : 1], nullptr);
      // As the menus do when a hand takes the tool.
      MenuOf(right).Subscribe(*m_core->GetEventManager(), right ? 8 : 16);
    }
  }
  Widget& Panel(bool right) { return *panels[right ? 0 : 1]; }
  // The cast gives null for a missing widget as well as for a widget of another type, so a failure
  // here can mean either.
  template <class T>
  static T& Get(Widget& panel, const std::string& name) {
    T* widget = dynamic_cast<T*>(panel.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  // Hands the action straight to one hand's handler, past the event manager and its hand masks.
  // The other hand therefore sees nothing of it, unless the handler passes something on itself, as
  // it does after a delete.
  void Act(bool right, const std::string& name, const std::string& argument = {}, float x = 0.0f,
           bool flag = false, int pointer = 0) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.x = x;
    action.flag = flag;
    action.pointer = pointer;
    MenuOf(right).EventReceiver_OnEvent(action);
  }
  // The rows of a panel's list: label text, action, argument, top.
  struct Row {
    std::string label, action, argument;
    // Stays at -1 for a row without a top constraint in points, which cannot be mistaken for the
    // first row's 0.
    float top = -1.0f;
    // Points into the list's widgets and is valid until the list is rebuilt. Read it before the
    // next menu update that may change the list; the strings are copies and last longer.
    Widget* button = nullptr;
  };
  // Reads the list as it stands, without updating the menu, so after an action the handler's
  // Update() has to run first. A row without a label or button keeps those strings empty.
  std::vector<Row> Rows(bool right) {
    std::vector<Row> rows;
    for (Widget* row : Get<ScrollWindow>(Panel(right), "recordings_scrollwindow").GetChildren()) {
      Row r;
      for (const LayoutConstraint& c : row->GetLayoutConstraints())
        if (c.kind == LayoutConstraint::TOP && c.unit == LayoutConstraint::PT) r.top = c.value;
      if (auto* label = dynamic_cast<Label*>(row->FindByName("ButtonLabel"))) r.label = label->GetText();
      if (auto* button = dynamic_cast<InputWidget*>(row->FindByName("Button"))) {
        r.action = button->GetAction();
        r.argument = button->GetArgument();
        r.button = button;
      }
      rows.push_back(r);
    }
    return rows;
  }
  std::vector<std::string> Labels(bool right) {
    std::vector<std::string> labels;
    for (const Row& r : Rows(right)) labels.push_back(r.label);
    return labels;
  }
  // Sends the colour through the setter and getter of a render proxy, so the expected value goes
  // through the same conversion as a widget's colour. The two can then be compared exactly,
  // without a tolerance.
  static glm::vec4 Linear(const glm::vec4& colour) {
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }
  static glm::vec4 Named(const char* name) { return Linear(GUILoader::GetInstance().GetColorVariable(name)); }
  std::string ConfigPath() {
    return QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  }
  // Another process parses the file on disk, so the result shows what was really saved and not
  // what ConfigManager holds in memory. Elements without a name are passed over.
  std::map<std::string, std::string> StoredSettings() {
    const vxtest::ProcessResult stored = vxtest::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "for e in ET.parse(sys.argv[1]).getroot():\n"
        "    if e.get('name') is not None: print(e.get('name') + '=' + e.get('value'))\n",
        {ConfigPath()});
    EXPECT_EQ(stored.exitCode, 0) << stored.output;
    std::map<std::string, std::string> values;
    std::istringstream lines(stored.output);
    for (std::string line; std::getline(lines, line);)
      if (const size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
  }

  // Index 0 is the right hand's panel and index 1 the left hand's. Both are null until
  // LoadPanels() has run.
  std::unique_ptr<Widget> panels[2];
};

// ---- Radial menu ----

TEST_F(NarratorTool, RadialSectionsFollowThePlayersStateFrameByFrame) {
  const std::string talk = Store("Talk");
  struct Expect {
    const char* label;
    const char* icon;  // null: the blank icon
    bool choose;       // a callback for the choice (kind 2)
    bool hold;         // a callback while highlighted (kind 3)
  };
  const Expect none{"", "blank.pvr", false, false};
  const Expect play{"Play", "playIcon.pvr", true, false};
  const Expect pause{"Pause", "pauseIcon.pvr", true, false};
  const Expect record{"Record", "captureIcon.pvr", true, false};
  const Expect stop{"Stop", "stopIcon.pvr", true, false};
  const Expect previous{"Previous Slide", "previous_icon.pvr", true, false};
  const Expect next{"Next Slide", "next_icon.pvr", true, false};
  // While playing, the choices of 2 and 3 stay (they do nothing then).
  const Expect cleared{"", "blank.pvr", true, false};
  const Expect fast{"Fast Forward", "next_icon.pvr", true, true};
  // The rows run in this order on one radial menu, and what a state leaves behind is part of the
  // expectation. Playing sets the hold callback on section 3 and the later states keep it, so
  // "Next Slide" has no hold callback in the first Idle row but has one in the last.
  const struct Frame {
    int state;
    bool selected;
    Expect sections[4];
  } frames[] = {
      {Player::Idle, false, {none, record, previous, next}},
      {Player::Idle, true, {play, record, previous, next}},
      {Player::Recording, true, {none, stop, previous, next}},
      {Player::Playing, true, {pause, stop, cleared, fast}},
      {Player::Paused, true, {play, stop, previous, {"Next Slide", "next_icon.pvr", true, true}}},
      {Player::Recorded, true, {play, record, previous, {"Next Slide", "next_icon.pvr", true, true}}},
      {Player::Idle, false, {none, record, previous, {"Next Slide", "next_icon.pvr", true, true}}},
  };
  EXPECT_EQ(Radial(true).GetButtonLabel(Logic::Cancel), "Cancel");
  for (const Frame& f : frames) {
    SCOPED_TRACE(testing::Message() << "state " << f.state << (f.selected ? " selected" : ""));
    if (f.selected) {
      Act(true, "selected_recording", talk);
    } else {
      MenuOf(true).ClearSelection();
    }
    // Forces the state without playing or recording anything. One logic update afterwards must be
    // enough to bring all four sections in line with the row.
    Narrations().SetState(f.state);
    LogicOf(true).Update(kDt);
    for (int s = 0; s < 4; ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(Radial(true).GetButtonLabel(s), f.sections[s].label);
      EXPECT_EQ(Icon(true, s), Texture(f.sections[s].icon));
      EXPECT_EQ(Radial(true).HasButtonCallback(s, RadialMenuComponent::Select), f.sections[s].choose);
      EXPECT_EQ(Radial(true).HasButtonCallback(s, RadialMenuComponent::Hold), f.sections[s].hold);
    }
  }
  Narrations().SetState(Player::Idle);

  // A state the player does not have is logged; play and record stay.
  vxtest::LogCapture log;
  // The last row of the table left section 0 blank, so the "Play" expected below has to come from
  // this very update with its unknown state.
  Narrations().SetState(7);
  LogicOf(true).Update(kDt);
  EXPECT_TRUE(log.Contains("Unhandled state in NarrationToolLogic::Update()")) << log.Text();
  EXPECT_TRUE(log.Contains("File:")) << log.Text();
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Play");
  EXPECT_EQ(Radial(true).GetButtonLabel(1), "Record");
  Narrations().SetState(Player::Idle);
}

// Choosing sections through the radial menu: play the selection, then a
// choice of "Stop"; record is refused while a session is connected.
TEST_F(NarratorTool, ChosenSectionsPlayStopAndRecordThroughThePlayer) {
  // Two empty chunks 30 s apart. The test runs a handful of 1/60 s frames, so the narration cannot
  // reach its end and turn Idle before "Stop" is chosen.
  const std::string talk = Store("Talk", Chunk(0.0, "") + Chunk(30.0, ""), 30);
  Act(true, "selected_recording", talk);
  LogicOf(true).Update(kDt);
  OpenOn(Logic::PlayPause);
  Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  EXPECT_EQ(Narrations().GetState(), Player::Playing);
  EXPECT_EQ(Narrations().GetPlayingName(), talk);
  // The radial menu still carries the callbacks for Idle. This update puts "Stop" in place of
  // "Record"; without it the next choice would run the old callback.
  LogicOf(true).Update(kDt);
  OpenOn(Logic::RecordStop);
  Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  EXPECT_EQ(Narrations().GetState(), Player::Idle);

  // Both session states must refuse the recording. The same steps are repeated below after
  // disconnecting, where the countdown does start, which shows that the session was the reason for
  // the refusal.
  for (const auto state : {MultiplayerClient::Connected, MultiplayerClient::Recording}) {
    m_core->GetMultiplayerClient()->SetState(state);
    LogicOf(true).Update(kDt);
    OpenOn(Logic::RecordStop);
    Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
    EXPECT_FALSE(Narrations().IsCountingDown()) << state;
  }
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
  LogicOf(true).Update(kDt);
  OpenOn(Logic::RecordStop);
  Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  // Recording begins with a countdown, so right after the choice the countdown is what can be
  // seen, not yet the Recording state.
  EXPECT_TRUE(Narrations().IsCountingDown());
}

TEST_F(NarratorTool, FastForwardHoldsOnlyWhileHighlightedAndNotInAFilm) {
  // The state is set directly and the player itself is never updated here, so a changed multiplier
  // or flag can come from nowhere but the radial menu and the logic.
  Narrations().SetState(Player::Playing);
  LogicOf(true).Update(kDt);
  OpenOn(Logic::Next);
  EXPECT_EQ(Narrations().GetNextTimeMultiplier(), 3.0f);
  EXPECT_TRUE(Narrations().GetFastForwardPressed());
  // Every frame on it sets them again (the player puts them back after each step).
  for (int frame = 0; frame < 3; ++frame) {
    Narrations().SetNextTimeMultiplier(1.0f);
    Narrations().SetFastForwardPressed(false);
    RadialFrame();
    EXPECT_EQ(Narrations().GetNextTimeMultiplier(), 3.0f);
    EXPECT_TRUE(Narrations().GetFastForwardPressed());
  }
  // Off the section: nothing.
  MoveTipTo(kSectionPoint[Logic::RecordStop]);
  // This frame moves the highlight away from fast forward. The values are reset after it, so the
  // next frame is judged with the highlight already on the other section.
  RadialFrame();
  Narrations().SetNextTimeMultiplier(1.0f);
  Narrations().SetFastForwardPressed(false);
  RadialFrame();
  EXPECT_EQ(Narrations().GetNextTimeMultiplier(), 1.0f);
  EXPECT_FALSE(Narrations().GetFastForwardPressed());
  // Back on it while a film is captured: nothing either.
  ConfigManager::SetVariable("useHighDataQuality", false);
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  MoveTipTo(kSectionPoint[Logic::Next]);
  for (int frame = 0; frame < 3; ++frame) RadialFrame();
  // Makes sure the section is highlighted again. Without this the unchanged multiplier could
  // simply mean that the highlight never came back.
  ASSERT_EQ(Radial(true).GetSection(), int(Logic::Next));
  EXPECT_EQ(Narrations().GetNextTimeMultiplier(), 1.0f);
  EXPECT_FALSE(Narrations().GetFastForwardPressed());
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  Narrations().SetState(Player::Idle);
}

// A stopped recording: "Save" and "Delete" on the prompt; either answer
// closes each hand's radial view once, in that hand's next frame.
TEST_F(NarratorTool, AStoppedRecordingAsksSaveOrDeleteAndClosesEachRadialViewOnce) {
  ConfirmationPrompt& prompt = *m_core->GetConfirmationPrompt();
  VirtualDisplay& display = *m_core->GetVirtualDisplay();
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "delete");
    // Any selection that is not empty will do, and this one need not exist in the library. It lets
    // the check further down tell whether deleting cleared the selection.
    Act(true, "selected_recording", "Earlier");
    // Starts each round with the prompt closed, so that finding it active later proves the logic
    // opened it in this round.
    prompt.SetActive(false);
    Narrations().RecordWithCountdown("Take");
    // Runs the countdown in steps of one second and stops at the step that starts the recording.
    // The limit of four keeps a countdown that never ends from hanging the test.
    for (int s = 0; s < 4 && Narrations().GetState() != Player::Recording; ++s) Narrations().Update(1.0f);
    ASSERT_EQ(Narrations().GetState(), Player::Recording);
    ASSERT_TRUE(Narrations().StopRecording());
    ASSERT_EQ(Narrations().GetState(), Player::Recorded);
    // Each hand's tool arms the prompt; the right hand's answers, armed last.
    LogicOf(false).Update(kDt);
    LogicOf(true).Update(kDt);
    ASSERT_TRUE(prompt.IsActive());
    EXPECT_EQ(prompt.GetAcceptText(), "Save");
    EXPECT_EQ(prompt.GetRejectText(), "Delete");
    // Counted while the take is stopped but not yet answered for. "Save" must add exactly one file
    // to this number and "Delete" none.
    const size_t before = Library().GetFiles().size();

    // View 4 is the left hand's radial view and view 5 the right hand's. Both are shown before the
    // answer so that their closing can be observed.
    display.SetViewVisible(4, true);
    display.SetViewVisible(5, true);
    auto& answer = save ? prompt.GetAcceptButton()->onRelease : prompt.GetRejectButton()->onRelease;
    // Calling an empty function object would throw, so its presence is checked first.
    ASSERT_TRUE(answer);
    answer();
    EXPECT_EQ(Narrations().GetState(), Player::Idle);
    EXPECT_EQ(Library().GetFiles().size(), before + (save ? 1 : 0));
    EXPECT_EQ(MenuOf(true).GetSelectedName().empty(), !save) << "delete clears the selection";

    LogicOf(true).Update(kDt);
    EXPECT_FALSE(display.IsViewVisible(5));
    EXPECT_TRUE(display.IsViewVisible(4)) << "the left hand's view closes in its own frame";
    LogicOf(false).Update(kDt);
    EXPECT_FALSE(display.IsViewVisible(4));
    // One flag for each hand. Both are used up at this point, which is why the views reopened
    // below stay open.
    EXPECT_EQ(Narrations().GetHidePrompt(), std::make_pair(false, false));
    // Once: views opened again stay open.
    display.SetViewVisible(4, true);
    display.SetViewVisible(5, true);
    LogicOf(true).Update(kDt);
    LogicOf(false).Update(kDt);
    EXPECT_TRUE(display.IsViewVisible(4));
    EXPECT_TRUE(display.IsViewVisible(5));
  }
}

// The meter's bars lie along the pointing direction with the gains' lengths
// (amplitude 0 counts as 1); muted, no bars; the light only while recording;
// nothing at all in a key-frame film.
TEST_F(NarratorTool, MeterAndLightBesideTheController) {
  // A direction off all the axes, so that bars drawn along a world axis instead of the
  // controller's own would fail.
  const glm::vec3 forward = glm::normalize(glm::vec3(0.3f, 1.0f, -0.2f));
  m_right->SetPosition(glm::vec3(0.2f, 0.4f, 1.2f));
  m_right->PointAlong(forward);
  const glm::mat4 pose = m_right->GetTransform();
  // Column 0 of the pose is the controller's x axis. It points along its -z, so forward is column
  // 2 negated.
  const glm::vec3 x(pose[0]), f(-glm::vec3(pose[2]));
  const glm::vec3 tip = LogicOf(true).GetControllerTipPosition(m_right);
  // The bars' lengths by index. The closest two differ by 0.000005, fifty times the tolerance used
  // below, so bars in the wrong order are noticed.
  const float lengths[5] = {0.001005f, 0.00103f, 0.00105f, 0.00104f, 0.00101f};

  // Clears the renderer and runs one logic update of the right hand, so the buffers hold the
  // drawing of a single hand in a single frame and can be counted exactly.
  auto draw = [&](int state) {
    Narrations().SetState(state);
    Renderer().Clear(false);
    LogicOf(true).Update(kDt);
  };
  draw(Player::Idle);
  const auto& v = Renderer().GetVertices();
  // The buffer holds vertex indices, two for each line: five bars make ten. The loop reads the
  // near end at 2i and the far end at 2i + 1.
  ASSERT_EQ(Renderer().GetGlowLines().size(), 10u);
  ASSERT_TRUE(Renderer().GetGlowPoints().empty());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& near = v[Renderer().GetGlowLines()[2 * i]];
    const auto& far = v[Renderer().GetGlowLines()[2 * i + 1]];
    // The bars stand 0.025 apart along the controller's x axis with the middle one at the tip: bar
    // 0 lies at -0.05, bar 2 at 0 and bar 4 at +0.05.
    EXPECT_LT(glm::distance(near.position, tip + 0.025f * (float(i) - 2.0f) * x), 1e-6f);
    EXPECT_NEAR(glm::distance(near.position, far.position), lengths[i], 1e-7f);
    EXPECT_GT(glm::dot(far.position - near.position, f), 0.0f);
    EXPECT_EQ(near.size, 0.01f);
    EXPECT_EQ(std::vector<int>(near.color, near.color + 4), (std::vector<int>{200, 0, 0, 255}));
    EXPECT_EQ(std::vector<int>(far.color, far.color + 4), (std::vector<int>{0, 200, 0, 255}));
  }
  draw(Player::Recording);
  ASSERT_EQ(Renderer().GetGlowPoints().size(), 1u);
  const auto& light = Renderer().GetVertices()[Renderer().GetGlowPoints()[0]];
  EXPECT_LT(glm::distance(light.position, tip - 0.1f * x + 0.005f * f), 1e-6f);
  // The red value follows the size of the sine of the blink time, cut to a whole number: a blink
  // time of 0.5 gives 0.479 * 255, so 122. Taking the absolute value keeps the colour from going
  // negative in the second half of the wave.
  EXPECT_EQ(int(light.color[0]), int(std::abs(std::sin(LogicOf(true).GetBlinkTime())) * 255.0f));

  m_core->GetMultiplayerClient()->SetIsMuted(true);
  draw(Player::Recording);
  EXPECT_TRUE(Renderer().GetGlowLines().empty());
  EXPECT_EQ(Renderer().GetGlowPoints().size(), 1u);
  m_core->GetMultiplayerClient()->SetIsMuted(false);
  ConfigManager::SetVariable("useHighDataQuality", false);
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  draw(Player::Recording);
  EXPECT_TRUE(Renderer().GetGlowLines().empty());
  EXPECT_TRUE(Renderer().GetGlowPoints().empty());
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  Narrations().SetState(Player::Idle);
}

TEST_F(NarratorTool, TheTimeLabelShowsMinutesAndSeconds) {
  // Minutes are not carried into hours, and seconds are padded to two digits: 3725 s is 62 * 60 +
  // 5 and shows as 62:05, 7322 s is 122 * 60 + 2 and shows as 122:02.
  const struct {
    unsigned elapsed, total;
    const char* text;
  } cases[] = {{5, 90, "<c#aaaaaaff>0:05</c> <b>/ 1:30</b>"},
               {0, 0, "<c#aaaaaaff>0:00</c> <b>/ 0:00</b>"},
               {59, 60, "<c#aaaaaaff>0:59</c> <b>/ 1:00</b>"},
               {3725, 7322, "<c#aaaaaaff>62:05</c> <b>/ 122:02</b>"}};
  for (const auto& c : cases) EXPECT_EQ(Logic::TimeText(c.elapsed, c.total), c.text);
}

// ---- Panel ----

TEST_F(NarratorTool, TheListShowsTheFolderItsNarrationsAndThePresentations) {
  const std::string alpha = Store("Alpha");
  const std::string beta = Store("Beta");
  ASSERT_TRUE(Library().CreateFolder(NarrationLibrary::Folder() / "Trips"));
  const std::string gamma = Store("Gamma");
  ASSERT_TRUE(Library().RenameFile("narration/Gamma.vxn", "narration/Trips/Gamma.vxn"));
  ASSERT_TRUE(Library().MoveFilePath("narration/Gamma.vxn", "narration/Trips/Gamma.vxn", 0));
  const std::string tour = m_core->GetPresentationLibrary()->CreatePresentationFile("Tour", "", "", 0, {}, {}, {}, {}, {});
  ASSERT_FALSE(tour.empty());
  LoadPanels();
  MenuOf(true).Update(kDt);

  std::vector<Row> rows = Rows(true);
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows.front().label, "Narrations");
  EXPECT_EQ(rows.front().action, "narration_rootfolder");
  EXPECT_EQ(rows.front().argument, "narration");
  // Looked up by label, so the test does not depend on the order of folders and narrations.
  // Indexing a label that is missing adds an empty row, which then fails the comparison; count()
  // is used for the narration that must be absent.
  std::map<std::string, Row> byLabel;
  for (const Row& r : rows) byLabel[r.label] = r;
  EXPECT_EQ(byLabel["Trips"].action, "narration_subfolder");
  EXPECT_EQ(byLabel["Trips"].argument, "narration/Trips");
  EXPECT_EQ(byLabel[alpha].action, "selected_recording");
  EXPECT_EQ(byLabel[alpha].argument, alpha);
  EXPECT_EQ(byLabel.count(gamma), 0u) << "a sub-folder's narration is not in the root";
  EXPECT_EQ(byLabel["Presentations"].action, "presentation_folder");
  EXPECT_EQ(byLabel["Tour.vxp"].action, "selected_presentation");
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].top, 85.0f * float(i)) << rows[i].label;
  auto& list = Get<ScrollWindow>(Panel(true), "recordings_scrollwindow");
  // Rows lie 85 points apart, and the content ends 30 points short of a full last step: six rows
  // give 510 - 30 = 480.
  EXPECT_EQ(list.GetContentLength(), 85.0f * float(rows.size()) - 30.0f);
  EXPECT_EQ(list.GetSnapInterval(), 75.0f);
  EXPECT_FALSE(Get<Widget>(Panel(true), "BackButton").IsVisible());
  // The selection starts at the last narration of the library, highlighted.
  const std::string last = Narrations().GetRecordingNames().back();
  EXPECT_EQ(MenuOf(true).GetSelectedName(), last);
  EXPECT_FALSE(MenuOf(true).IsPresentationSelected());
  // The factor applies to all four components, alpha included, before the conversion in Linear().
  const glm::vec4 highlight = Linear(GUILoader::GetInstance().GetColorVariable("Accent") * 0.9f);
  for (const Row& r : rows)
    if (r.action == "selected_recording") {
      // Checks both directions at once: the selected row has the highlight colour and no other
      // narration row has it.
      EXPECT_EQ(r.button->GetProxy().GetColor() == highlight, r.label == last) << r.label;
    }
  EXPECT_EQ(rows.front().button->GetInputMask(), 8);
  MenuOf(false).Update(kDt);
  EXPECT_EQ(Rows(false).front().button->GetInputMask(), 16);

  // Scrolls away from the top first, so that the 0 expected after entering the folder shows a
  // reset and not an untouched list.
  Get<ScrollWindow>(Panel(true), "recordings_scrollwindow").SetScrollPosition(40.0f);
  Act(true, "narration_subfolder", "narration/Trips");
  MenuOf(true).Update(kDt);
  // Inside a sub-folder the heading carries the folder's own name, while the presentations below
  // it stay the same.
  EXPECT_EQ(Labels(true), (std::vector<std::string>{"Trips", gamma, "Presentations", "Tour.vxp"}));
  EXPECT_TRUE(Get<Widget>(Panel(true), "BackButton").IsVisible());
  EXPECT_EQ(Get<ScrollWindow>(Panel(true), "recordings_scrollwindow").GetScrollPosition(), 0.0f);
  Act(true, "previous_dir");
  MenuOf(true).Update(kDt);
  EXPECT_EQ(Rows(true).front().label, "Narrations");
  EXPECT_FALSE(Get<Widget>(Panel(true), "BackButton").IsVisible());

  // Closing the headings folds their rows away.
  Act(true, "narration_rootfolder");
  Act(true, "presentation_folder");
  MenuOf(true).Update(kDt);
  EXPECT_EQ(Labels(true), (std::vector<std::string>{"Narrations", "Presentations"}));
}

// With the filter on, a narration that needs no open project and a
// presentation whose project the volume library does not know under an open
// project's name are left out.
TEST_F(NarratorTool, TheOpenProjectsFilterHidesANarrationAndAPresentation) {
  const std::string kept = Store("Kept", Chunk(0.0, ""), 0, {"Brain"});
  const std::string hidden = Store("Hidden", Chunk(0.0, ""), 0, {"Heart"});
  ASSERT_FALSE(m_core->GetPresentationLibrary()
                   ->CreatePresentationFile("Elsewhere", "", "", 0, {{"Heart", "feedbeef", ""}}, {}, {}, {}, {})
                   .empty());
  // The attached project's name is what the filter has to go by here: "Kept" lists "Brain", while
  // "Hidden" and the presentation list "Heart".
  m_core->SetAttachedProject(new NamedProject(m_core.get(), "Brain"));
  LoadPanels();
  MenuOf(true).Update(kDt);
  std::vector<std::string> all = Labels(true);
  EXPECT_NE(std::find(all.begin(), all.end(), hidden), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "Elsewhere.vxp"), all.end());

  // The action sent next carries no state of the box, so the box has to be ticked before it, as a
  // click would have done.
  Get<CheckBox>(Panel(true), "filter_opened_projects_checkbox").SetChecked(true);
  Act(true, "filter_opened_projects");
  // The selection is emptied by the action at once. A new one is picked when the next update
  // rebuilds the list.
  EXPECT_TRUE(MenuOf(true).GetSelectedName().empty());
  MenuOf(true).Update(kDt);
  EXPECT_EQ(Labels(true), (std::vector<std::string>{"Narrations", kept, "Presentations"}));
  EXPECT_EQ(MenuOf(true).GetSelectedName(), Narrations().GetRecordingNames().back())
      << "the first kept row takes the last name";
  m_core->SetAttachedProject(nullptr);
}

// Holding the trigger on delete for 2.1 s removes the listed .vxn, tells the
// other hand's panel and pulses for a second; 1.9 s and a release delete
// nothing and empty the bar.
TEST_F(NarratorTool, AHeldDeleteRemovesTheListedFileAfterTwoSeconds) {
  const std::string alpha = Store("Alpha");
  const std::string beta = Store("Beta");
  LoadPanels();
  Frame();
  Act(true, "selected_recording", beta);
  Frame();
  // Two headings and two narrations. The left hand's list has to be built before the delete, or
  // its later change would prove nothing.
  ASSERT_EQ(Labels(false).size(), 4u);

  // A hold needs two things: the press event on the button, which starts it, and the trigger
  // staying down, which each update reads from the controller. Old haptics are cleared so that
  // only pulses of this hold are counted.
  auto hold = [&](float seconds) {
    QX::GUIPressEvent press;
    press.action = "recording_delete_current";
    press.pointer = 0;
    MenuOf(true).EventReceiver_OnEvent(press);
    m_right->SetButton(Button::Trigger, kTouchedPressed);
    m_right->ClearHaptics();
    // Rounded to the nearest whole step, because the float division can land just below it: 1.9 s
    // must give 19 steps and not 18.
    const int frames = int(std::lround(seconds / 0.1f));
    for (int i = 0; i < frames; ++i) MenuOf(true).Update(0.1f);
  };
  hold(1.9f);
  EXPECT_TRUE(fs::exists(FileOf(beta)));
  EXPECT_TRUE(MenuOf(true).IsDeleteHeld());
  auto& progress = Get<Widget>(Panel(true), "delete_current_recording_progress");
  auto width = [&] {
    for (const LayoutConstraint& c : progress.GetLayoutConstraints())
      if (c.kind == LayoutConstraint::WIDTH) return c.value;
    return -1.0f;
  };
  // The bar's width is the elapsed share of two seconds in percent: 19 steps of 0.1 s give 1.9 / 2
  // = 95.
  EXPECT_NEAR(width(), 95.0f, 1e-3f);
  m_right->SetButton(Button::Trigger, 0);
  // The release is noticed by the next update and not when the button changes, so one more step is
  // needed before the bar is empty.
  MenuOf(true).Update(0.1f);
  EXPECT_FALSE(MenuOf(true).IsDeleteHeld());
  EXPECT_EQ(width(), 0.0f);
  EXPECT_TRUE(fs::exists(FileOf(beta)));
  EXPECT_TRUE(m_right->GetHaptics().empty());

  // Listens with the left hand's mask, so it records what the delete sends to the other hand.
  vxtest::ActionRecorder other(*m_core->GetEventManager(), 16);
  // Starts from zero again after the release: if the earlier 1.9 s still counted, the release
  // would not have cancelled the hold.
  hold(2.1f);
  EXPECT_FALSE(fs::exists(FileOf(beta)));
  EXPECT_TRUE(fs::exists(FileOf(alpha)));
  ASSERT_EQ(m_right->GetHaptics().size(), 1u);
  EXPECT_EQ(m_right->GetHaptics()[0].value, 1.0f);
  EXPECT_EQ(m_right->GetHaptics()[0].axis, 0);
  ASSERT_EQ(other.Named("recording_deleted").size(), 1u);
  EXPECT_TRUE(other.Named("recording_deleted")[0].flag);
  // The message alone marks the left hand's list as out of date. Its rows change in that hand's
  // own update, which follows.
  EXPECT_TRUE(MenuOf(false).IsListDirty());
  MenuOf(false).Update(kDt);
  EXPECT_EQ(Labels(false), (std::vector<std::string>{"Narrations", alpha, "Presentations"}));
  EXPECT_EQ(MenuOf(true).GetSelectedName(), alpha) << "the rebuilt list selects the last name again";
  m_right->SetButton(Button::Trigger, 0);
}

// A selection the library does not list is logged and changes nothing; a
// listed file deleted behind the library's back is logged and its entry goes.
TEST_F(NarratorTool, DeletesTheLibraryCannotDoAreLoggedAndKeepOtherFiles) {
  const std::string keep = Store("Keep");
  const std::string gone = Store("Gone");
  LoadPanels();
  Frame();
  const struct {
    std::string selected;
    const char* logged;
    bool listed;  // the entry is still listed afterwards
  } cases[] = {{"../Keep", "could not be deleted"}, {gone, "already gone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    // Removed directly on disk, so the library still lists an entry whose file no longer exists.
    if (c.selected == gone) fs::remove(FileOf(gone));
    Act(true, "selected_recording", c.selected);
    vxtest::LogCapture log;
    QX::GUIPressEvent press;
    press.action = "recording_delete_current";
    MenuOf(true).EventReceiver_OnEvent(press);
    m_right->SetButton(Button::Trigger, kTouchedPressed);
    // 2.2 s in steps of 0.1 s, clearly past the two-second limit, so the delete is really tried in
    // both cases.
    for (int i = 0; i < 22; ++i) MenuOf(true).Update(0.1f);
    m_right->SetButton(Button::Trigger, 0);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_TRUE(fs::exists(FileOf(keep)));
    EXPECT_TRUE(Library().HasFile("Keep.vxn"));
    if (c.selected != gone) {
      // A delete that was refused leaves the selection where it was, even though no such file is
      // listed.
      EXPECT_EQ(MenuOf(true).GetSelectedName(), c.selected);
    }
  }
  EXPECT_FALSE(Library().HasFile(gone + ".vxn"));
  EXPECT_EQ(Labels(true), (std::vector<std::string>{"Narrations", keep, "Presentations"}));
}

TEST_F(NarratorTool, ReleasingTheVolumeSliderSavesTheSettingAndCallsTheHostOnce) {
  Counter callback;
  Narrations().SetVolumeCallback(&callback);
  LoadPanels();
  EXPECT_EQ(Get<Label>(Panel(true), "volume_value").GetText(), "1.0x");
  const float steps[] = {1.2f, 1.5f};
  // The flag says that the slider is still being dragged. The gain, label and slider follow at
  // once, while the host is not called until the release below, sent with the flag off.
  for (const float v : steps) Act(true, "change_volume", "", v, true);
  EXPECT_EQ(callback.calls, 0) << "not while dragged";
  EXPECT_FLOAT_EQ(m_core->GetAudioScene()->GetUserGain(0), 1.5f);
  EXPECT_EQ(Get<Label>(Panel(true), "volume_value").GetText(), "1.5x");
  EXPECT_EQ(Get<Slider>(Panel(true), "volume_slider").GetValue(), 1.5f);
  Act(true, "change_volume", "", 1.5f, false);
  EXPECT_EQ(callback.calls, 1);
  EXPECT_EQ(StoredSettings()["narratorVolume"], "1.500000");

  // A gain changed elsewhere shows on each hand's panel in its own frame.
  m_core->GetAudioScene()->SetUserGain(0, 0.5f);
  // The pair holds one request for each hand, right first. Each menu clears its own, so after the
  // right hand's update the left hand's is still waiting.
  Narrations().SetShouldUpdateVolumeSlider({true, true});
  MenuOf(true).Update(kDt);
  EXPECT_EQ(Get<Label>(Panel(true), "volume_value").GetText(), "0.5x");
  EXPECT_EQ(Get<Label>(Panel(false), "volume_value").GetText(), "1.0x");
  EXPECT_EQ(Narrations().GetShouldUpdateVolumeSlider(), std::make_pair(false, true));
  MenuOf(false).Update(kDt);
  EXPECT_EQ(Get<Label>(Panel(false), "volume_value").GetText(), "0.5x");
  EXPECT_EQ(Narrations().GetShouldUpdateVolumeSlider(), std::make_pair(false, false));
}

// The command buttons by the player's state: enabled, and coloured.
TEST_F(NarratorTool, ButtonsAreEnabledAndColouredByTheState) {
  const std::string talk = Store("Talk");
  LoadPanels();
  Frame();
  // The entries of "on" line up by index with the arrays of button names and colours below, so a
  // new button has to be added at the same place in all of them.
  const struct {
    int state;
    bool presentation;
    int session;
    // capture, stop, trim, delete, pause_play, record_audio, restore, record_video
    bool on[8];
    const char* label;
  } cases[] = {
      {Player::Idle, false, MultiplayerClient::Disconnected, {1, 0, 0, 1, 1, 1, 1, 1}, "IDLE"},
      {Player::Idle, false, MultiplayerClient::Connected, {0, 0, 0, 1, 1, 1, 1, 1}, "IDLE"},
      {Player::Idle, true, MultiplayerClient::Disconnected, {1, 0, 0, 0, 1, 0, 0, 1}, "IDLE"},
      {Player::Recording, false, MultiplayerClient::Disconnected, {0, 1, 0, 0, 0, 0, 0, 0}, "RECORDING"},
      {Player::Playing, false, MultiplayerClient::Disconnected, {0, 1, 0, 0, 1, 0, 0, 0}, "PLAYING"},
      {Player::Paused, false, MultiplayerClient::Disconnected, {0, 1, 1, 0, 1, 1, 1, 1}, "PAUSED"},
      {Player::Recorded, false, MultiplayerClient::Disconnected, {0, 0, 0, 0, 0, 0, 0, 0}, "CONFIRM"},
  };
  const char* const buttons[8] = {"recording_capture_button", "recording_stop_button", "trim_remaining_button",
                                  "delete_current_recording_button", "recording_pause_play_checkbox",
                                  "record_audio_button", "restore_state_button", "record_video_button"};
  // Delete has its own pair of colours, "RedButton" and "TransparentGray". The other seven share
  // the inactive grey and differ only in the colour they have when enabled.
  const char* const onColours[8] = {"RedSolid", "RedSolid", "RedSolid", "RedButton",
                                    "AccentSolid", "RedSolid", "AccentSolid", "RedSolid"};
  const char* const offColours[8] = {"InactiveLightGray", "InactiveLightGray", "InactiveLightGray",
                                     "TransparentGray", "InactiveLightGray", "InactiveLightGray",
                                     "InactiveLightGray", "InactiveLightGray"};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << (c.presentation ? " presentation" : "")
                                    << " session " << c.session);
    // The presentation's name is not stored in the library in this test. The kind of selection is
    // enough to turn delete, redub and restore off.
    Act(true, c.presentation ? "selected_presentation" : "selected_recording", c.presentation ? "Tour.vxp" : talk);
    m_core->GetMultiplayerClient()->SetState(MultiplayerClient::State(c.session));
    Narrations().SetState(c.state);
    MenuOf(true).Update(kDt);
    // The forced state lasts for one menu update. Going back to Idle first means the next row's
    // selection is not made while a made-up state is in force.
    Narrations().SetState(Player::Idle);
    for (int b = 0; b < 8; ++b) {
      SCOPED_TRACE(buttons[b]);
      auto& widget = Get<InputWidget>(Panel(true), buttons[b]);
      EXPECT_EQ(widget.IsEnabled(), c.on[b]);
      EXPECT_EQ(widget.GetProxy().GetColor(), Named(c.on[b] ? onColours[b] : offColours[b]));
    }
    EXPECT_EQ(Get<Widget>(Panel(true), "capture_background").GetProxy().GetColor(),
              Named(c.on[0] ? "RedButton" : "TransparentGray"));
    EXPECT_EQ(Get<Label>(Panel(true), "state_description").GetText(),
              std::string("<b><c#FFFFFF88>") + c.label + "</c></b>");
  }
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
}

// A selected presentation plays through the presentation manager from the
// panel or the radial menu; trim leaves it alone; stop ends both.
TEST_F(NarratorTool, ASelectedPresentationPlaysAndStopsThroughThePresentationManager) {
  vxtest::WritePlayablePresentation(
      QX::FileSystem::GetAbsolutePath("presentation/Tour.vxp", QX::Location::ProgramData), 1, "tour", 30.0);
  // The file was written directly into the folder after SetUp() had read the library, so the
  // library has to be read again to list it.
  m_core->GetPresentationLibrary()->ReloadLibrary();
  PresentationManager& presentations = *m_core->GetPresentationManager();
  LoadPanels();
  MenuOf(true).Update(kDt);
  EXPECT_EQ(MenuOf(true).GetSelectedName(), "Tour.vxp") << "no narrations: the last presentation";
  EXPECT_TRUE(MenuOf(true).IsPresentationSelected());
  for (const bool radial : {false, true}) {
    SCOPED_TRACE(radial ? "radial" : "panel");
    if (radial) {
      // Puts the play callback on the radial menu for the current selection before the section is
      // opened.
      LogicOf(true).Update(kDt);
      OpenOn(Logic::PlayPause);
      Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
    } else {
      Act(true, "recording_pause_play");
    }
    ASSERT_EQ(presentations.GetState(), PresentationManager::Playing);
    EXPECT_EQ(Narrations().GetState(), Player::Playing);
    Act(true, "recording_pause_play");
    ASSERT_EQ(Narrations().GetState(), Player::Paused);
    MenuOf(true).Update(kDt);
    // Paused is the state in which a narration can be trimmed, so the disabled button here is due
    // to the presentation.
    EXPECT_FALSE(Get<InputWidget>(Panel(true), "trim_remaining_button").IsEnabled());
    // Sent although the button is disabled, because the handler has to refuse the action by itself
    // too.
    Act(true, "trim_remaining");
    EXPECT_EQ(Narrations().GetState(), Player::Paused);
    Act(true, "recording_stop");
    EXPECT_EQ(Narrations().GetState(), Player::Idle);
    EXPECT_EQ(presentations.GetState(), PresentationManager::Idle);
  }
}

// The two guarded panel actions report the menu's assertion and change nothing.
TEST_F(NarratorTool, StopWhileIdleAndRecordWhilePlayingAreAsserted) {
  const std::string talk = Store("Talk", Chunk(0.0, "") + Chunk(30.0, ""), 30);
  LoadPanels();
  {
    vxtest::LogCapture log;
    Act(true, "recording_stop");
    EXPECT_TRUE(log.Contains("Cannot stop recording while idle.")) << log.Text();
    EXPECT_EQ(Narrations().GetState(), Player::Idle);
  }
  // Started on the player directly, so the log of the next block is about the recording action
  // alone.
  ASSERT_TRUE(Narrations().Play(talk));
  {
    vxtest::LogCapture log;
    Act(true, "recording_capture");
    EXPECT_TRUE(log.Contains("Cannot start recording in current state.")) << log.Text();
    EXPECT_FALSE(Narrations().IsCountingDown());
    EXPECT_EQ(Narrations().GetState(), Player::Playing);
  }
  Act(true, "recording_stop");
  EXPECT_EQ(Narrations().GetState(), Player::Idle);
}

// Redub and film of a selection that does not play start nothing: the next
// narration played keeps its voice, and no film receiver waits for it.
TEST_F(NarratorTool, RedubOrFilmOfASelectionThatCannotPlayStartNothing) {
  LoadPanels();
  Act(true, "selected_recording", "Missing");
  Act(true, "redub_audio");
  Act(true, "record_video");
  EXPECT_EQ(Narrations().GetState(), Player::Idle);
  // The redub request must not outlive the failed start; a flag left on would apply to whichever
  // narration is played next.
  EXPECT_FALSE(Narrations().GetIsRedubbingAudio());
  EXPECT_EQ(m_core->GetCaptureManager()->GetCaptureReceiver(), nullptr);
  // An empty selection: play, redub, film and restore do nothing.
  MenuOf(true).ClearSelection();
  for (const char* action : {"recording_pause_play", "redub_audio", "record_video", "restore_state"}) {
    Act(true, action);
    EXPECT_EQ(Narrations().GetState(), Player::Idle) << action;
  }
}

// "record_video" plays the selection and films it: the frames the draw
// hands the film receiver become an MP4 once the panel's stop ends the film.
TEST_F(NarratorTool, RecordVideoFilmsTheSelectedNarration) {
  // The setting is the height of the film. At 16:9 a height of 90 gives the width of 160 that is
  // checked on the receiver.
  ConfigManager::SetVariable("videoCaptureResolution", 90);
  ConfigManager::SetVariable("captureFrameRate", 30);
  // Five seconds long, while the twelve frames pushed below advance the capture by 0.4 s. The
  // narration is therefore still playing when the panel's stop ends the film.
  const std::string talk = Store("Short", Chunk(0.0, "") + Chunk(5.0, ""), 5);
  LoadPanels();
  Act(true, "selected_recording", talk);
  Act(true, "record_video");
  ASSERT_EQ(Narrations().GetState(), Player::Playing);
  const std::string film = Narrations().GetVideoPath();
  ASSERT_FALSE(film.empty());
  CaptureManager& capture = *m_core->GetCaptureManager();
  std::shared_ptr<CaptureReciever> receiver = capture.GetCaptureReceiver();
  ASSERT_NE(receiver, nullptr);
  const glm::ivec2 size = receiver->GetSize();
  EXPECT_EQ(size, glm::ivec2(160, 90));
  // The frame draw's part: the capture starts, then each frame's picture.
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  m_core->GetKeyFrameManager()->SetShouldStartCapture(false);
  for (int n = 0; n < 12; ++n) {
    Raster frame = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(size, 1));
    for (int y = 0; y < size.y; ++y) {
      unsigned char* row = frame.GetScanLinePtr(y, 0);
      // A slanted gradient that moves by 8 with each frame, so no two frames are alike. The cast
      // wraps values above 255: the largest sum, 479 + 89 + 88 = 656, is stored as 144.
      for (int x = 0; x < size.x * 3; ++x) row[x] = static_cast<unsigned char>(x + y + 8 * n);
    }
    receiver->PushFrame(std::move(frame));
    capture.Update(1.0f / 30.0f);
  }
  ASSERT_EQ(Narrations().GetState(), Player::Playing);
  Act(true, "recording_stop");
  EXPECT_EQ(Narrations().GetState(), Player::Idle);
  // The capture manager lets go of the receiver in its own update after the stop, not within the
  // stop action.
  capture.Update(1.0f / 30.0f);
  EXPECT_EQ(capture.GetCaptureReceiver(), nullptr);
  EXPECT_FALSE(m_core->GetKeyFrameManager()->GetIsCapturing());
  receiver.reset();  // the last holder: the film is closed
  const vxtest::ProcessResult probe = vxtest::RunPython(R"(
import json, subprocess, sys
info = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-count_frames', '-print_format', 'json',
                                  '-show_streams', sys.argv[1]], check=True, capture_output=True).stdout)
for s in info['streams']:
    if s['codec_type'] == 'video':
        print('video=%s %sx%s %s' % (s['codec_name'], s['width'], s['height'], s['nb_read_frames']))
)",
                                                         {film});
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  // ffprobe decodes and counts the frames, so the 12 means that every pushed frame reached the
  // file and none was dropped at the end.
  EXPECT_EQ(vxtest::KeyValueLines(probe.output)["video"], "h264 160x90 12");
  ConfigManager::ResetVariable("videoCaptureResolution");
  ConfigManager::ResetVariable("captureFrameRate");
}

// ---- Input to survive ----

TEST_F(NarratorTool, OddNamesBadSettingsAndMissingWidgetsAreSurvived) {
  // Names are shown as they are, never as a format or mark-up to expand.
  const std::vector<std::string> odd = {"50%s off %n", "Über café 東京", "a  b"};
  std::vector<std::string> stored;
  // Keeps the names the library gave back, since a stored file name may differ from the one asked
  // for. The labels are compared with these.
  for (const std::string& name : odd) stored.push_back(Store(name));
  LoadPanels();
  MenuOf(true).Update(kDt);
  std::vector<std::string> labels = Labels(true);
  for (const std::string& name : stored)
    EXPECT_NE(std::find(labels.begin(), labels.end(), name), labels.end()) << name;

  // A "narratorVolume" that is no usable gain: logged, the slider and gain
  // stay. (Text that is no number at all reads as 0 in the settings store.)
  ConfigManager::SaveConfig();
  const std::string text = vxtest::ReadFile(ConfigPath());
  const std::string from = "name=\"narratorVolume\" value=\"1.000000\"";
  const size_t at = text.find(from);
  // The edits below replace text at this position, and replace() throws if it was not found.
  ASSERT_NE(at, std::string::npos) << text;
  for (const char* bad : {"nan", "-inf", "-3"}) {
    SCOPED_TRACE(bad);
    // Each round edits a fresh copy of the original text, because the position and length found
    // above fit only that text.
    std::string edited = text;
    edited.replace(at, from.size(), std::string("name=\"narratorVolume\" value=\"") + bad + "\"");
    vxtest::WriteFile(ConfigPath(), edited);
    ConfigManager::LoadConfig();
    // A value that none of the bad settings would give, so an unchanged 0.7 shows that the setting
    // was not applied.
    m_core->GetAudioScene()->SetUserGain(0, 0.7f);
    vxtest::LogCapture log;
    std::unique_ptr<Widget> panel(MenuOf(true).LoadMenu());
    EXPECT_TRUE(log.Contains("narratorVolume")) << log.Text();
    EXPECT_FLOAT_EQ(m_core->GetAudioScene()->GetUserGain(0), 0.7f);
    EXPECT_EQ(Get<Label>(*panel, "volume_value").GetText(), "");
    // Kept as the right hand's panel, so the widgets that LoadMenu() last gave to the handler stay
    // alive for the actions below.
    panels[0] = std::move(panel);
  }
  ConfigManager::ResetVariable("narratorVolume");
  for (const float bad : {std::nanf(""), -1.0f}) {
    vxtest::LogCapture log;
    Act(true, "change_volume", "", bad, false);
    EXPECT_TRUE(log.Contains("no usable gain")) << log.Text();
    EXPECT_FLOAT_EQ(m_core->GetAudioScene()->GetUserGain(0), 0.7f);
  }

  // A layout without some named widgets: each is logged once, nothing breaks.
  std::string layout = FileText(VOXENTA_DATA_DIR "/Menus/NarratorToolMenu.xml");
  for (const char* name : {"name=\"volume_slider\"", "name=\"state_description\"", "name=\"recordings_scrollwindow\""}) {
    const size_t p = layout.find(name);
    ASSERT_NE(p, std::string::npos) << name;
    layout.replace(p, std::string(name).size(), "name=\"renamed\"");
  }
  const fs::path menus = fs::path(Home()) / "handfixture" / "Menus";
  fs::create_directories(menus);
  // The temporary stream is closed at the end of this statement, so the whole layout is on disk
  // before LoadMenu() reads it.
  std::ofstream(menus / "NarratorToolMenu.xml") << layout;
  vxtest::LogCapture missing;
  panels[0].reset(MenuOf(true).LoadMenu());
  ASSERT_NE(panels[0], nullptr);
  // Several updates and one volume action all want the missing widgets, yet each name may appear
  // in the log just once. This tells one message per load from one per frame.
  for (int frame = 0; frame < 3; ++frame) MenuOf(true).Update(kDt);
  Act(true, "change_volume", "", 1.1f, false);
  for (const char* name : {"volume_slider", "state_description", "recordings_scrollwindow"})
    EXPECT_EQ(missing.Count(std::string("\"") + name + "\""), 1) << name << missing.Text();
}

// Both hands' tools come from the shipped list and work through the tool chain.
TEST_F(NarratorTool, TheShippedToolRunsInBothHandsThroughTheToolChain) {
  const std::string talk = Store("Talk");
  LoadPanels();
  for (bool right : {true, false}) {
    EXPECT_EQ(ToolOf(right)->GetName(), "NarratorTool");
    EXPECT_NE(ToolOf(right)->GetScene(), nullptr);
  }
  Frame();
  // The second frame lets the radial menu's logic see the selection that the panel makes when it
  // first builds its list, whichever of the two runs first within a frame.
  Frame();
  EXPECT_EQ(MenuOf(true).GetSelectedName(), talk);
  EXPECT_EQ(MenuOf(false).GetSelectedName(), talk);
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Play");
  EXPECT_EQ(Radial(false).GetButtonLabel(0), "Play");
}

}  // namespace
