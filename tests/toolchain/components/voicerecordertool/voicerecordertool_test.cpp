// The voice recorder tool, held in both hands from the shipped tool list in
// a session with the real menus and a microphone played by the test: the
// meter at the controller, the radial record button, the panel's buttons and
// its list of voice notes (MP3 files checked with ffprobe), both hands'
// lists after a stop, and the refused stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "audio/audiodeviceselector.h"
#include "audio/audiorecorder.h"
#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "platform/audiocapture.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "toolchain/components/voicerecordertool/voicerecordertoollogic.h"
#include "toolchain/components/voicerecordertool/voicerecordertoolmenuhandler.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

namespace fs = std::filesystem;
using Logic = VoiceRecorderToolLogic;
using Menu = VoiceRecorderToolMenuHandler;

// The frame step for the updates; at this rate the 200-frame loop of the dot check covers about
// 3.3 seconds.
constexpr float kDt = 1.0f / 60.0f;

// Reads the whole file without translating line ends. A file that cannot be opened gives an empty
// string rather than an error.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A microphone that always has samples of the same loudness, alternating in
// sign: the mean absolute sample is the loudness.
class SteadyMicrophone : public Platform::AudioCapture {
 public:
  explicit SteadyMicrophone(int16_t level) : m_level(level) {}
  // Fills the whole buffer, so a reader never sees a short read. The sample counter carries on
  // between calls, so the signs keep alternating across buffers; the very first sample is
  // negative.
  long Read(int16_t* samples, size_t max) override {
    for (size_t i = 0; i < max; ++i) samples[i] = int16_t((m_next++ % 2) ? m_level : -m_level);
    return long(max);
  }

 private:
  int16_t m_level;
  size_t m_next = 0;
};

// Holds the tool in both hands of one session. The helpers take a flag that is true for the right
// hand, and both hands share the one recorder of the core, so what one hand starts the other hand
// sees.
class VoiceRecorderTool : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so this one has to return as
    // well before it touches the core.
    if (IsSkipped()) return;
    // Click steers the radial menu by moving the hand, so touchpad mode is switched off. The
    // setting is global and outlives the test, which is why TearDown resets it.
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    vxtest::UseSystemFonts(*m_core, Home());
    Start(FileText(VOXENTA_DATA_DIR "/Toolchain.xml"));
    for (bool right : {true, false}) {
      ToolFactory& factory = m_toolchain->GetToolFactory();
      const std::shared_ptr<Tool> tool =
          right ? factory.GetRightTool("VoiceRecorderTool") : factory.GetLeftTool("VoiceRecorderTool");
      // A fatal failure here keeps the test body from running, so the helpers below can
      // dereference the tool, its logic, its menu handler and its radial menu without checking
      // again.
      ASSERT_NE(tool, nullptr);
      right ? m_toolchain->SetRightTool(tool) : m_toolchain->SetLeftTool(tool);
      ASSERT_EQ(ToolOf(right), tool);
      ASSERT_NE(tool->GetComponent<Logic>(), nullptr);
      ASSERT_NE(dynamic_cast<Menu*>(tool->GetMenuHandler()), nullptr);
      ASSERT_NE(tool->GetRadialMenu(), nullptr);
    }
    World().SetTrackedPoint(glm::vec3(1.0f, 0.0f, 1.5f));
  }
  void TearDown() override {
    // The test owns the panels, and they go before the base class takes the session down.
    panels[0].reset();
    panels[1].reset();
    // TearDown also runs after a skip, when there may be no core; the null check comes first
    // because Recorder() dereferences it. A test that failed halfway can leave a recording
    // running, which is ended here.
    if (m_core && Recorder().GetIsRecording() == 1) Recorder().Stop();
    ConfigManager::ResetVariable("primaryRadialMenuTouchpadMode");
    HandSessionTest::TearDown();
  }

  Logic& LogicOf(bool right) { return *ToolOf(right)->GetComponent<Logic>(); }
  Menu& MenuOf(bool right) { return *dynamic_cast<Menu*>(ToolOf(right)->GetMenuHandler()); }
  RadialMenuComponent& Radial(bool right) { return *ToolOf(right)->GetRadialMenu(); }
  AudioRecorder& Recorder() { return *m_core->GetAudioRecorder(); }
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  // The audio scene takes one buffer from a microphone of that loudness.
  void Hear(int16_t level) {
    // The scene takes ownership of the microphone and keeps it, so later updates, such as those in
    // RecordNote, go on reading the same loudness. The samples are all +level or -level, so their
    // mean absolute value is exactly the level and can be compared without a tolerance.
    m_core->GetAudioScene()->SetCaptureSource(std::make_unique<SteadyMicrophone>(level));
    m_core->GetAudioScene()->Update(kDt);
    ASSERT_EQ(m_core->GetAudioScene()->GetCaptureAmplitude(), level);
  }
  void LoadPanels() {
    for (bool right : {true, false}) {
      // LoadMenu hands over a raw pointer, and the unique_ptr takes ownership of it. Index 0 is
      // the right hand and 1 the left.
      panels[right ? 0 : 1].reset(MenuOf(right).LoadMenu());
      ASSERT_NE(panels[right ? 0 : 1], nullptr);
    }
  }
  Widget& Panel(bool right) { return *panels[right ? 0 : 1]; }
  template <class T>
  static T& Get(Widget& panel, const std::string& name) {
    // The cast gives null both for a missing name and for a widget of another type, so one check
    // covers both.
    T* widget = dynamic_cast<T*>(panel.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  // Hands the action straight to the menu handler without pressing a widget. Tests can therefore
  // send a start while recording or a stop while idle, although the panel disables those buttons
  // in these states.
  void Act(bool right, const std::string& name) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    MenuOf(right).EventReceiver_OnEvent(action);
  }
  static glm::vec4 Named(const char* name) {
    // The colour goes through a render proxy and back, so it has the form in which a widget's
    // proxy returns its own colour.
    QX::RenderProxy proxy;
    proxy.SetColor(GUILoader::GetInstance().GetColorVariable(name));
    return proxy.GetColor();
  }
  const QX::Texture* Icon(int section) {
    // The icon is the first child of the section's widget in the right hand's radial panel. The
    // at() calls throw if the panel is built differently, instead of reading past the end.
    Widget* icon = Radial(true).GetPanel()->GetChildren().at(size_t(section))->GetChildren().at(0);
    return icon->GetProxy().GetMaterial()->GetTextures().at(0).get();
  }
  static const QX::Texture* Texture(const char* name) {
    // Icons are compared by address, which works because the manager returns the same texture
    // object for the same name.
    return QX::TextureManager::GetInstance().GetTexture(name, true).get();
  }
  // A click on a radial section: open at the centre, rest on it, let go.
  void Click(int section) {
    const glm::vec3 centre(0.0f, 0.0f, 1.0f);
    // Indexed by section: 0 is up, 1 down, 2 towards negative y and 3 towards positive y. The same
    // 0.07 is added to the centre and to each point, so only the difference steers: for section 0
    // the hand rises from 1.07 to 1.17, a move of 0.1. Section 4 has no point here.
    const glm::vec3 points[] = {{0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, 0.9f}, {0.0f, -0.1f, 1.0f}, {0.0f, 0.1f, 1.0f}};
    m_right->SetPosition(centre + glm::vec3(0.0f, 0.0f, 0.07f));
    ASSERT_FALSE(Radial(true).OnPress(m_right, m_left, Button::Touchpad));
    // One frame with the hand still at the centre comes before the move, so the menu is open there
    // first.
    Radial(true).Update(kDt);
    m_right->SetPosition(points[section] + glm::vec3(0.0f, 0.0f, 0.07f));
    // The section may need a few updates to follow the hand. The loop ends as soon as it is
    // reached and gives up after three, leaving the assertion below to report it.
    for (int frame = 0; frame < 3 && Radial(true).GetSection() != section; ++frame) Radial(true).Update(kDt);
    ASSERT_EQ(Radial(true).GetSection(), section);
    Radial(true).OnRelease(m_right, m_left, Button::Touchpad);
  }
  // A short voice note: start, a few buffers of the microphone, stop.
  void RecordNote() {
    Act(true, "recording_capture");
    ASSERT_EQ(Recorder().GetIsRecording(), 1);
    // Three updates of 0.12 add up to 0.36 seconds of capture. The microphone must have been set
    // with Hear before.
    for (int i = 0; i < 3; ++i) m_core->GetAudioScene()->Update(0.12f);
    Act(true, "recording_stop");
    ASSERT_EQ(Recorder().GetIsRecording(), 0);
  }

  std::unique_ptr<Widget> panels[2];
};

// Bars hang from the tip along the controller's third axis, 0.025 apart
// along its first; lengths from the loudness (0 counts as 1), the middle one
// capped; the dot only while recording.
TEST_F(VoiceRecorderTool, TheMeterFollowsTheMicrophoneAndTheDotShowsOnlyWhileRecording) {
  m_right->SetPosition(glm::vec3(0.1f, 0.3f, 1.1f));
  // A tilted direction makes the controller's axes differ from the world's, so a bar laid out
  // along a world axis would fail the position checks.
  m_right->PointAlong(glm::normalize(glm::vec3(0.2f, 1.0f, 0.3f)));
  const glm::mat4 pose = m_right->GetTransform();
  const glm::vec3 right(pose[0]), axis(pose[2]);
  const glm::vec3 tip = LogicOf(true).GetControllerTipPosition(m_right);
  // The heights fit 0.001 plus the loudness times a factor for each bar. For the middle bar the
  // factor is 0.00005: loudness 1 gives 0.00105, and 2000 would give 0.101, which is capped at
  // 0.1. The first bar has 0.000005, so 2000 gives 0.011.
  const struct {
    int16_t level;
    float heights[5];
  } cases[] = {{0, {0.001005f, 0.00103f, 0.00105f, 0.00104f, 0.00101f}},
               {2000, {0.011f, 0.061f, 0.1f, 0.081f, 0.021f}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Hear(c.level);
    // The renderer collects geometry until it is cleared; without this the second case would also
    // count the first case's lines.
    Renderer().Clear(false);
    LogicOf(true).Update(kDt);
    const auto& v = Renderer().GetVertices();
    const auto& lines = Renderer().GetGlowLines();
    // Five bars with two vertex indices each: the base at 2i and the end at 2i + 1.
    ASSERT_EQ(lines.size(), 10u);
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const auto& base = v[lines[2 * i]];
      const auto& end = v[lines[2 * i + 1]];
      // Subtracting 2 centres the row on the tip: bar 0 sits at -0.05, bar 2 at the tip itself and
      // bar 4 at +0.05.
      EXPECT_LT(glm::distance(base.position, tip + (float(i) - 2.0f) * 0.025f * right), 1e-6f);
      EXPECT_LT(glm::distance(end.position, base.position - c.heights[i] * axis), 1e-6f);
      // Copied into vectors of int so that all four channels are compared by value and a failure
      // prints numbers.
      EXPECT_EQ(std::vector<int>(base.color, base.color + 4), (std::vector<int>{255, 128, 0, 255}));
      EXPECT_EQ(std::vector<int>(end.color, end.color + 4), (std::vector<int>{100, 0, 200, 255}));
      EXPECT_EQ(base.size, 0.01f);
    }
    EXPECT_TRUE(Renderer().GetGlowPoints().empty());
  }
  ASSERT_TRUE(Recorder().Start());
  // Both start at the opposite end of the range, so the first frame replaces them.
  int lowest = 255, highest = 0;
  for (int frame = 0; frame < 200; ++frame) {
    Renderer().Clear(false);
    LogicOf(true).Update(kDt);
    ASSERT_EQ(Renderer().GetGlowPoints().size(), 1u);
    const auto& dot = Renderer().GetVertices()[Renderer().GetGlowPoints()[0]];
    // The dot lies 0.1 to the side, twice as far out as the outermost bar, so it does not overlap
    // the meter.
    EXPECT_LT(glm::distance(dot.position, tip - 0.1f * right - 0.005f * axis), 1e-6f);
    lowest = std::min(lowest, int(dot.color[0]));
    highest = std::max(highest, int(dot.color[0]));
  }
  // The dot's red channel pulses, and frames only sample it, so the extremes are checked with a
  // small margin instead of exact values.
  EXPECT_LE(lowest, 2);
  EXPECT_GE(highest, 252);
  EXPECT_LE(highest, 254);
  Recorder().Stop();
  Renderer().Clear(false);
  LogicOf(true).Update(kDt);
  EXPECT_TRUE(Renderer().GetGlowPoints().empty());
}

// Radial section 0 records and stops, with its icon and label following the
// recorder (started here or elsewhere).
TEST_F(VoiceRecorderTool, TheRadialButtonRecordsAndStops) {
  // Label and icon change in the tool's Update, not in the recorder, so an update comes before
  // each look at them.
  LogicOf(true).Update(kDt);
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Record");
  EXPECT_EQ(Radial(true).GetButtonLabel(4), "Cancel");
  EXPECT_EQ(Icon(0), Texture("captureIcon.pvr"));
  ASSERT_TRUE(Radial(true).HasButtonCallback(0, RadialMenuComponent::Select));
  // The menu's release on section 0 runs the callback.
  Click(0);
  EXPECT_EQ(Recorder().GetIsRecording(), 1);
  LogicOf(true).Update(kDt);
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Stop");
  EXPECT_EQ(Icon(0), Texture("stopIcon.pvr"));
  // Cleared after the start, so that the flags seen below can only come from the stop.
  Recorder().SetAreMenusDirty({false, false});
  Click(0);
  EXPECT_EQ(Recorder().GetIsRecording(), 0);
  EXPECT_EQ(Recorder().GetAreMenusDirty(), std::make_pair(true, true));
  LogicOf(true).Update(kDt);
  EXPECT_EQ(Radial(true).GetButtonLabel(0), "Record");
}

// Three notes: three rows 85 points apart and a content length of 225; a
// stop makes each hand's panel list the files again, once.
TEST_F(VoiceRecorderTool, TheListShowsTheNotesAndEachHandRebuildsOnceAfterAStop) {
  Hear(500);
  LoadPanels();
  // The first update builds the lists while there are no notes, so the rows found later come from
  // a rebuild.
  for (bool right : {true, false}) MenuOf(right).Update(kDt);
  EXPECT_TRUE(Get<ScrollWindow>(Panel(true), "recordings_scrollwindow").GetChildren().empty());
  for (int i = 0; i < 3; ++i) RecordNote();
  const std::vector<std::string> files = Recorder().GetRecordingFiles();
  // Notes made right after one another must still get names of their own; a reused name would
  // leave fewer than three files.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Recorder().GetAreMenusDirty(), std::make_pair(true, true));
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    MenuOf(right).Update(kDt);
    auto& list = Get<ScrollWindow>(Panel(right), "recordings_scrollwindow");
    ASSERT_EQ(list.GetChildren().size(), 3u);
    // The content length counts 75 for each row, 3 x 75 = 225, although the rows start at 0, 85
    // and 170.
    EXPECT_EQ(list.GetContentLength(), 225.0f);
    EXPECT_EQ(list.GetSnapInterval(), 75.0f);
    for (size_t i = 0; i < 3; ++i) {
      Widget* row = list.GetChildren()[i];
      EXPECT_EQ(row->FindByName("ButtonIconOpen"), nullptr);
      EXPECT_EQ(row->FindByName("ButtonIconClosed"), nullptr);
      EXPECT_EQ(dynamic_cast<Label&>(*row->FindByName("ButtonLabel")).GetText(), fs::path(files[i]).filename().string());
      // Starts as false, so a row without a top constraint in points fails too.
      bool placed = false;
      for (const LayoutConstraint& c : row->GetLayoutConstraints())
        if (c.kind == LayoutConstraint::TOP && c.unit == LayoutConstraint::PT) placed = c.value == 85.0f * float(i);
      EXPECT_TRUE(placed) << i;
      // The mask differs by hand, 8 for the right and 16 for the left, so each hand's rows carry
      // their own value.
      EXPECT_EQ(dynamic_cast<InputWidget&>(*row->FindByName("Button")).GetInputMask(), right ? 8 : 16);
    }
    // Once: the next frame keeps the same rows.
    const Widget* first = list.GetChildren()[0];
    // Compares row addresses: a second rebuild would have replaced the widgets.
    MenuOf(right).Update(kDt);
    EXPECT_EQ(list.GetChildren()[0], first);
  }
  // Checked only after both hands have updated, since each hand clears its own flag.
  EXPECT_EQ(Recorder().GetAreMenusDirty(), std::make_pair(false, false));
  // The notes are MP3 files with the recorded voice.
  const vxtest::ProcessResult probe = vxtest::RunPython(R"(
import json, subprocess, sys
for path in sys.argv[1:]:
    info = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-print_format', 'json', '-show_streams', path],
                                     check=True, capture_output=True).stdout)
    s = info['streams'][0]
    print(s['codec_name'], s['sample_rate'], s['channels'])
)",
                                                         {Recorder().GetOutputFolder() + "/" + files[0]});
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  // Only the first line of output counts: codec, sample rate and number of channels, so MP3 at
  // 12000 Hz in mono.
  EXPECT_EQ(probe.output.substr(0, probe.output.find('\n')), "mp3 12000 1");
}

TEST_F(VoiceRecorderTool, ButtonsAndStateFollowTheRecorder) {
  LoadPanels();
  const struct {
    bool recording;
    const char* label;
  } cases[] = {{false, "IDLE"}, {true, "RECORDING"}, {false, "IDLE"}};
  // The order matters: idle, recording and idle again covers the change in both directions on the
  // same panel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.recording) {
      ASSERT_TRUE(Recorder().Start());
    } else if (Recorder().GetIsRecording()) {
      Recorder().Stop();
    }
    MenuOf(false).Update(kDt);
    Widget& panel = Panel(false);
    auto& capture = Get<InputWidget>(panel, "recording_capture_button");
    auto& stop = Get<InputWidget>(panel, "recording_stop_button");
    EXPECT_EQ(capture.IsEnabled(), !c.recording);
    EXPECT_EQ(stop.IsEnabled(), c.recording);
    EXPECT_EQ(capture.GetProxy().GetColor(), Named(c.recording ? "InactiveLightGray" : "RedSolid"));
    EXPECT_EQ(stop.GetProxy().GetColor(), Named(c.recording ? "RedSolid" : "InactiveLightGray"));
    EXPECT_EQ(Get<Widget>(panel, "capture_background").GetProxy().GetColor(),
              Named(c.recording ? "TransparentGray" : "RedButton"));
    EXPECT_EQ(Get<Widget>(panel, "recording_stop_background").GetProxy().GetColor(),
              Named(c.recording ? "RedButton" : "TransparentGray"));
    EXPECT_EQ(Get<Label>(panel, "state_description").GetText(),
              std::string("<b><c#FFFFFF88>") + c.label + "</c></b>");
  }
  // A start while recording is ignored: still the one file.
  ASSERT_TRUE(Recorder().Start());
  // A second start would open a new file, so an unchanged name shows that the running recording
  // went on.
  const std::string file = Recorder().GetCurrentFile();
  Act(true, "recording_capture");
  EXPECT_EQ(Recorder().GetCurrentFile(), file);
  Recorder().Stop();
}

// A stop while idle reports the menu's assertion and changes nothing.
TEST_F(VoiceRecorderTool, StopWhileIdleIsAssertedAndChangesNothing) {
  LoadPanels();
  // The first update uses up the list's initial dirty state; otherwise the check after the refused
  // stop could not tell what caused it.
  MenuOf(true).Update(kDt);
  ASSERT_FALSE(MenuOf(true).IsListDirty());
  Recorder().SetAreMenusDirty({false, false});
  vxtest::LogCapture log;
  Act(true, "recording_stop");
  EXPECT_TRUE(log.Contains("Cannot stop recording in current state.")) << log.Text();
  EXPECT_TRUE(log.Contains("false")) << log.Text();
  EXPECT_EQ(Recorder().GetIsRecording(), 0);
  EXPECT_FALSE(MenuOf(true).IsListDirty());
  EXPECT_EQ(Recorder().GetAreMenusDirty(), std::make_pair(false, false));
  EXPECT_TRUE(Recorder().GetRecordingFiles().empty());
}

// A layout without the named widgets: each logged once, no crash.
TEST_F(VoiceRecorderTool, ALayoutMissingItsWidgetsIsSurvived) {
  const fs::path menus = fs::path(Home()) / "handfixture" / "Menus";
  fs::create_directories(menus);
  std::ofstream(menus / "VoiceRecorderToolMenu.xml")
      << "<layout><body name=\"Empty\" class=\"Static\"><position left.abs=\"0\" right.abs=\"0\" "
         "top.abs=\"0\" bottom.abs=\"0\"/></body></layout>";
  vxtest::LogCapture log;
  std::unique_ptr<Widget> panel(MenuOf(true).LoadMenu());
  ASSERT_NE(panel, nullptr);
  // Several frames, because a widget looked up again in every frame would be logged three times
  // instead of once.
  for (int frame = 0; frame < 3; ++frame) MenuOf(true).Update(kDt);
  for (const char* name : {"recording_capture_button", "recording_stop_button", "state_description",
                           "recordings_scrollwindow"})
    EXPECT_EQ(log.Count(std::string("\"") + name + "\""), 1) << name << log.Text();
}

}  // namespace
