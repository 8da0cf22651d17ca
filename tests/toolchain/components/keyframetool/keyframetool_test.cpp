// The key-frame tool on a converted volume, one tool per hand held by
// scripted controllers: key frames recorded with the trigger and read back
// from the closed project with plyvel, copies, the dial, the controller's
// screen (PIL), the panel's timeline, hold, spin options and zoom (config.xml
// with xml.etree), the two-second delete-all and the film (ffprobe).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glm/gtc/matrix_transform.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "keyframemanager/keyframemanager.h"
#include "keyframemanager/worldstatetrack.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/timeline.h"
#include "qxframework/qxgui/widget.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "toolchain/components/keyframetool/keyframetoollogic.h"
#include "toolchain/components/keyframetool/keyframetoolmenuhandler.h"
#include "toolchain/components/keyframetool/keyframetoolscene.h"
#include "toolchain/timeseriestool.h"

namespace {

namespace fs = std::filesystem;
using StateSync::WorldState;

// One frame at 60 Hz. Tests that measure elapsed time, such as the two-second press, pass their
// own larger steps instead.
constexpr float kDt = 1.0f / 60.0f;
constexpr float kTwoPi = 6.28318530718f;

// A project that is no volume.
class PlainProject : public BaseProject {
 public:
  // The base gets a pointer to a member of this class, so the placement lives only as long as the
  // derived part and is already gone when the base destructor runs.
  explicit PlainProject(::Core* core) : BaseProject(core, false) { SetTransformation(&m_placement); }
  // Has to run here and not be left to the base destructor: m_placement and the overrides of this
  // class no longer exist by then, and a background task could still reach for them.
  ~PlainProject() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}

 private:
  UserCoordinateFrameTransformation m_placement;
};

// Fixture on top of the one that supplies a scene, a logic, a menu handler and a scripted
// controller per hand. The tests act in two ways: Trigger places the time cursor and presses a
// button, while Send hands a GUI event straight to the menu handler. Results are read from the
// track, the panel's widgets, the settings or the stored files.
class KeyFrameTool
    : public vxtest::TimeSeriesToolTest<KeyFrameToolScene, KeyFrameToolLogic, KeyFrameToolMenuHandler> {
 protected:
  void SetUp() override {
    TimeSeriesToolTest::SetUp();
    // A skip in the base only returns from the base's SetUp, so it has to be checked here before
    // the rest of the setup goes on.
    if (IsSkipped()) return;
    // Filming at full quality would switch the session to the desktop.
    ConfigManager::SetVariable("useHighDataQuality", false);
  }
  void TearDown() override {
    // The core may be missing when the setup was skipped. Otherwise the receiver and the filming
    // flag are cleared, so that a test that stopped in the middle of a film leaves neither behind.
    if (m_core) {
      m_core->GetCaptureManager()->SetReciever(nullptr);
      m_core->GetKeyFrameManager()->SetIsCapturing(false);
    }
    // The panels were loaded by the hands' menu handlers, so they are released before the base
    // takes its part down.
    panels[0].reset();
    panels[1].reset();
    // The settings are static and outlive the fixture; without the reset the next test would start
    // with the zooms and film settings of this one.
    for (const char* name : {"useHighDataQuality", "timelineZoomR", "timelineZoomL", "videoCaptureResolution",
                             "videoCaptureMode", "captureFrameRate"})
      ConfigManager::ResetVariable(name);
    TimeSeriesToolTest::TearDown();
  }

  KeyFrameManager& Manager() { return *m_core->GetKeyFrameManager(); }
  // Looked up on each call and not kept, because tests close and reopen the project between calls.
  // The cast gives null for a track of another type, and the callers use the result unchecked.
  std::shared_ptr<WorldStateTrack> Track() {
    return std::dynamic_pointer_cast<WorldStateTrack>(
        Manager().GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack));
  }
  // Maps the start of each key frame to its hold, both in milliseconds: {3000, 2000} is a key
  // frame at 3 s held until 5 s.
  std::map<int, int> Keys() { return Track()->GetKeyFrames(); }
  // The cursor has to be set before the press, since the trigger records at the manager's current
  // time. The result is false when the press was refused, for instance without a project or while
  // filming.
  bool Trigger(Hand& hand, int at) {
    Manager().SetTime(at, false);
    return Press(hand, kTrigger);
  }
  // Goes past the widget: the handler sees the event, but no check box or slider changes as it
  // would with a real click. A test that needs the clicked state sets it on the widget itself.
  void Send(Hand& hand, const std::string& action, int value, float x = 0.0f,
            const std::string& argument = {}, int pointer = 0) {
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.value = value;
    event.x = x;
    event.argument = argument;
    event.pointer = pointer;
    hand.menu->EventReceiver_OnEvent(event);
  }
  // Loads the hand's panel on first use and owns it from then on. Slot 0 belongs to the right hand
  // and slot 1 to the left; resetting a slot makes the next call load the panel afresh.
  Widget& Panel(Hand& hand) {
    std::unique_ptr<Widget>& panel = panels[&hand == &right ? 0 : 1];
    if (!panel) panel.reset(hand.menu->LoadMenu());
    EXPECT_NE(panel, nullptr);
    return *panel;
  }
  // Fails the test when the name is missing or the widget has another type. To check that a widget
  // is absent, call FindByName on the panel instead.
  template <class T = Widget>
  T* Get(Hand& hand, const std::string& name) {
    T* widget = dynamic_cast<T*>(Panel(hand).FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // Gives the first constraint of the kind, or null when the widget has none.
  static const LayoutConstraint* Constraint(Widget& widget, int kind) {
    for (const LayoutConstraint& c : widget.GetLayoutConstraints())
      if (c.kind == kind) return &c;
    return nullptr;
  }
  // Sends the theme colour through a render proxy, so that the expected value takes the same
  // conversion as the widget's own colour and the two can be compared exactly. The alpha is forced
  // to 1 first.
  static glm::vec4 Linear(const char* variable) {
    glm::vec4 colour = GUILoader::GetInstance().GetColorVariable(variable);
    colour.a = 1.0f;
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }
  // The starts of the key frames the closed project stores, "absent" when
  // it stores none.
  std::string StoredStarts(const std::string& folder) {
    // LevelDB lets one process at a time hold a database, so the project must be closed before
    // Python opens it. A caller that wants to go on has to open the series again.
    CloseProject();
    const std::string db = ClosedDatabase(folder);
    // Prints start and hold of each stored key frame, such as "0/0,3000/2000". The assertion on
    // the length makes the script fail when bytes are left over after the last key frame.
    const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys
sys.path.insert(0, sys.argv[1])
import plyvel
import worldstate
db = plyvel.DB(sys.argv[2])
data = db.get(b"default::worldStateTrack")
if data is None:
    print("absent")
else:
    frames, at = worldstate.unpack_keyframes(data)
    assert at == len(data), (at, len(data))
    print(",".join("%d/%d" % (k, hold) for k, v, store, hold in frames))
)",
                                                           {VOXENTA_ORACLES_DIR, db});
    EXPECT_ORACLE_OK(result);
    // The line end that print adds, one or two characters depending on the platform, is cut so
    // that callers can compare the plain text.
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Turns the hand's dial to the middle of a sector and runs one scene frame.
  void DialTo(Hand& hand, int sector) {
    // The half sector keeps the angle away from both borders, so float rounding cannot tip it into
    // a neighbour: sector 3 is set at 3.5 sector widths.
    hand.scene->GetDial().m_angle = (float(sector) + 0.5f) * kTwoPi / float(KeyFrameToolScene::kSectors);
    hand.scene->Update(kDt);
  }

  std::unique_ptr<Widget> panels[2];
};

// Runs two sessions on the same series: the second starts from what the first one stored, so the
// order of the blocks matters.
TEST_F(KeyFrameTool, TheTriggerRecordsAtTheCursorReplacesInsideAHoldAndTheStoreGrows) {
  EXPECT_FALSE(Trigger(right, 0)) << "no project";
  EXPECT_TRUE(Keys().empty());

  OpenSeries(2);
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  // Gives the client a spin first; without it the checks further down that count and direction are
  // zero would pass even if the recording cleared nothing.
  client.UpdateRotationCount(3);
  client.UpdateRotationDirection(glm::vec3(0.0f, 1.0f, 0.0f));
  // Switched off so that the check after the press shows that recording itself turns the key
  // frames on.
  Manager().SetAreKeyFramesActive(false);
  // Buttons other than the trigger are not taken by the tool and leave the track as it was.
  for (const int button : {0, 2, 3}) EXPECT_FALSE(Press(right, button)) << button;
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(Trigger(right, 0));
  EXPECT_EQ(Keys(), (std::map<int, int>{{0, 0}}));
  EXPECT_TRUE(Manager().GetAreKeyFramesActive());
  EXPECT_EQ(Manager().GetAreMenusDirty(), std::make_pair(true, true));
  // The spin of the world state is cleared before it is recorded.
  const WorldState& world = *m_core->GetWorldState();
  EXPECT_EQ(world.Read<int32_t>(WorldState::ROTATION_COUNT), 0);
  EXPECT_EQ(world.Read<glm::vec3>(WorldState::ROTATION_DIRECTION), glm::vec3(0.0f));
  EXPECT_FALSE(Track()->HasRotationAt(0));
  EXPECT_EQ(StoredStarts("closed1"), "0/0");

  OpenSeries(2);
  ASSERT_EQ(Keys(), (std::map<int, int>{{0, 0}})) << "loaded again";
  EXPECT_TRUE(Trigger(left, 3000));
  // Old and new start are the same, so only the hold changes. The key frame now covers 3000 up to
  // but not including 5000: a press at 4000 replaces it and keeps start and hold, a press at 5000
  // adds a third one.
  ASSERT_TRUE(Track()->MoveKeyFrame(3000, 3000, 2000));
  EXPECT_TRUE(Trigger(right, 4000)) << "inside the hold: replaces";
  EXPECT_EQ(Keys(), (std::map<int, int>{{0, 0}, {3000, 2000}}));
  EXPECT_TRUE(Trigger(right, 5000)) << "the end of a hold is outside it";
  EXPECT_EQ(Keys().size(), 3u);

  Manager().SetIsCapturing(true);
  EXPECT_FALSE(Trigger(right, 7000)) << "while filming";
  Manager().SetIsCapturing(false);
  EXPECT_EQ(Keys().size(), 3u);
  // The store matches the track in memory, and the press refused at 7000 while filming left
  // nothing in it.
  EXPECT_EQ(StoredStarts("closed2"), "0/0,3000/2000,5000/0");
}

// The recording needs a volume to share the settings of: a project that is
// none is refused, and a copy needs a key frame before it.
TEST_F(KeyFrameTool, AProjectThatIsNoVolumeRecordsNothingAndACopyNeedsAKeyFrameBefore) {
  {
    vxtest::LogCapture log;
    m_core->SetProject(new PlainProject(m_core.get()));
    EXPECT_FALSE(Trigger(right, 0));
    right.logic->CopyPreviousKeyFrame();
    EXPECT_TRUE(Keys().empty());
    EXPECT_FALSE(Manager().GetAreKeyFramesActive());
    EXPECT_TRUE(log.Contains("no volume"));
  }
  OpenSeries(1);
  Manager().SetTime(2000, false);
  right.logic->CopyPreviousKeyFrame();
  EXPECT_TRUE(Keys().empty()) << "nothing to copy";
  // If the flag stayed set after a copy that found nothing, the next press of the trigger would
  // record with an old camera.
  EXPECT_FALSE(Manager().GetUsePrevCamera());

  WorldState& world = *m_core->GetWorldState();
  // The two head positions of this test differ only in x, 0 here and 2 later, so the x of a
  // recorded camera tells which of them it came from.
  world.Write(WorldState::HEAD_TRANSFORM, glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.6f, 0.0f)));
  ASSERT_TRUE(Trigger(right, 0));
  // The viewer moves on; the copy keeps the camera of the key frame before.
  world.Write(WorldState::HEAD_TRANSFORM, glm::translate(glm::mat4(1.0f), glm::vec3(2.0f, 1.6f, 0.0f)));
  Manager().SetTime(2000, false);
  right.logic->CopyPreviousKeyFrame();
  EXPECT_EQ(Keys(), (std::map<int, int>{{0, 0}, {2000, 0}}));
  EXPECT_FALSE(Manager().GetUsePrevCamera()) << "used up";
  EXPECT_EQ(WorldStateTrack::KeyFrameCamera(Track()->Evaluate(2000)).position, glm::vec3(0.0f, 1.6f, 0.0f));
  // Also shows that the copy's request for the earlier camera does not carry over to the next
  // recording.
  EXPECT_TRUE(Trigger(right, 4000));
  EXPECT_EQ(WorldStateTrack::KeyFrameCamera(Track()->Evaluate(4000)).position, glm::vec3(2.0f, 1.6f, 0.0f))
      << "the trigger takes the live camera";

  Manager().SetIsCapturing(true);
  Manager().SetTime(6000, false);
  right.logic->CopyPreviousKeyFrame();
  Manager().SetIsCapturing(false);
  EXPECT_EQ(Keys().size(), 3u) << "not while filming";
}

// One step of 100 ms per frame, forward against the sector order; in move
// mode the key frame under the cursor (and the later ones) go with it.
TEST_F(KeyFrameTool, TheDialScrubsOneStepPerFrameAndDragsKeyFramesInMoveMode) {
  const struct {
    int from, to, delta;
  } cases[] = {{5, 4, 100}, {0, 11, 100}, {11, 0, -100}, {4, 5, -100}, {7, 2, 100}, {2, 9, -100}, {6, 6, 0}};
  // The lower sector number steps forward and the higher one back, also for jumps over several
  // sectors such as 7 to 2 or 2 to 9. Only 0 and 11 are turned round, as they are neighbours
  // across the seam. However far the dial jumps, the step stays 100 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    // Turning to the start sector may itself scrub, so the time is set after it; only the second
    // turn is measured. No project is open yet, and the cursor moves all the same.
    DialTo(right, c.from);
    Manager().SetTime(1000, false);
    DialTo(right, c.to);
    EXPECT_EQ(Manager().GetTime(), 1000 + c.delta);
  }

  OpenSeries(1);
  ASSERT_TRUE(Trigger(right, 1000));
  ASSERT_TRUE(Trigger(right, 3000));
  // The dial takes its start position before the cursor is placed and before move mode is on, so
  // that this turn drags no key frame.
  DialTo(right, 3);
  Manager().SetTime(1000, false);
  right.logic->SetMoveMode(true);
  // From sector 3 to 2 is one step forward: the cursor goes from 1000 to 1100, and both key frames
  // shift by the same 100 ms. The turn back restores them exactly.
  DialTo(right, 2);
  EXPECT_EQ(Manager().GetTime(), 1100);
  EXPECT_EQ(Keys(), (std::map<int, int>{{1100, 0}, {3100, 0}}));
  DialTo(right, 3);
  EXPECT_EQ(Keys(), (std::map<int, int>{{1000, 0}, {3000, 0}}));
  // Off a key frame nothing moves, not even the cursor.
  Manager().SetTime(2000, false);
  DialTo(right, 2);
  EXPECT_EQ(Manager().GetTime(), 2000);
  EXPECT_EQ(Keys(), (std::map<int, int>{{1000, 0}, {3000, 0}}));
}

// The screen reads the time and the key frame's number, drawn: two lines of
// lit text, the green label above the blue one.
TEST_F(KeyFrameTool, TheScreenShowsTheTimeAndTheNumberOfTheKeyFrame) {
  UseTextEngine();
  OpenSeries(1);
  ASSERT_TRUE(Trigger(right, 0));
  ASSERT_TRUE(Trigger(right, 2000));
  const struct {
    int time;
    const char* label;
  } cases[] = {{2000, " #2 "}, {0, " #1 "}, {1500, "None"}};
  // The number is the key frame's place in time order, counted from 1. With no holds set, 1500
  // lies on neither key frame and reads "None".
  for (const auto& c : cases) {
    Manager().SetTime(c.time, false);
    EXPECT_EQ(right.scene->GetFrameLabel(), c.label) << c.time;
  }
  Manager().SetTime(2000, false);
  right.scene->Update(kDt);
  // The readout holds one entry with both text lines in it, parted by a line break. The time is
  // shown in seconds with one decimal, so 2000 ms reads 2.0.
  ASSERT_EQ(right.scene->GetReadout().GetLines().size(), 1u);
  EXPECT_EQ(right.scene->GetReadout().GetLines()[0].first,
            "<b><c#60c060ff>Time (s):  </c></b>2.0\n<b><c#6060c0ff>Frame:  </c></b> #2 ");
  int width = 0, height = 0;
  // The rows come top first, so a smaller row number means higher on the screen; the comparison of
  // green and blue below relies on this.
  std::vector<glm::u8vec4> pixels =
      vxtest::ReadFramebufferTopDown(right.scene->GetReadout().GetFramebuffer(), width, height);
  ASSERT_EQ(width, 150);
  ASSERT_EQ(height, 75);
  const std::string path = vxtest::TestPicturePath("keyframe_screen_2s");
  ASSERT_TRUE(vxtest::WritePng(path, width, height, &pixels[0].x));
  // Makes the fixture's own target current again after the pixels were read from the readout's
  // framebuffer.
  m_target.Bind();
  // A row is lit when any pixel in it has a channel above 80, and a band starts at each lit row
  // with no lit row above it, so two lines of text give 2. Green and blue are the mean rows of
  // pixels in which that channel leads the other by more than 40.
  const vxtest::ProcessResult ink = vxtest::RunPython(
      "import sys, json\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert('RGB')\n"
      "w, h = im.size\n"
      "px = im.load()\n"
      "lit = [any(max(px[x, y]) > 80 for x in range(w)) for y in range(h)]\n"
      "bands = sum(1 for y in range(h) if lit[y] and (y == 0 or not lit[y - 1]))\n"
      "green = [y for y in range(h) for x in range(w) if px[x, y][1] > 80 and px[x, y][1] > px[x, y][2] + "
      "40]\n"
      "blue = [y for y in range(h) for x in range(w) if px[x, y][2] > 80 and px[x, y][2] > px[x, y][1] + "
      "40]\n"
      "white = sum(1 for y in range(h) for x in range(w) if min(px[x, y]) > 150)\n"
      "print(json.dumps({'bands': bands, 'green': sum(green) / max(1, len(green)),\n"
      "                  'blue': sum(blue) / max(1, len(blue)), 'ng': len(green), 'nb': len(blue),\n"
      "                  'white': white}))\n",
      {path});
  ASSERT_ORACLE_OK(ink);
  const Json::Value got = vxtest::ParseJson(ink.output);
  EXPECT_EQ(got["bands"].asInt(), 2) << got;
  // The mean of an empty list comes out as 0, so without a minimum count a missing green label
  // would pass as lying above the blue one.
  EXPECT_GT(got["ng"].asInt(), 10) << got;
  EXPECT_GT(got["nb"].asInt(), 10) << got;
  EXPECT_LT(got["green"].asDouble() + 8.0, got["blue"].asDouble()) << "the time above the frame: " << got;
  EXPECT_GT(got["white"].asInt(), 10) << "the values in white: " << got;
}

// Events as wide as their holds (5 points without), numbered and coloured in
// turn; the hold slider in whole tenths; the options of the key frame under
// the cursor; a spinning transition as a bar and its option checked.
TEST_F(KeyFrameTool, ThePanelShowsKeyFramesHoldsAndSpinOptions) {
  OpenSeries(1);
  ASSERT_TRUE(Trigger(right, 0));
  ASSERT_TRUE(Trigger(right, 3000));
  // Called for its side effect: the panel is loaded here, and the menu has to be ready before its
  // first update fills in the key frames.
  Panel(right);
  ASSERT_TRUE(right.menu->IsMenuReady());
  right.menu->Update(kDt);
  Timeline& timeline = *Get<Timeline>(right, "keyframe_timeline");
  // The timeline spans 10 s although the last key frame is at 3 s. The relative widths below are
  // percentages of these 10000 ms.
  EXPECT_EQ(timeline.GetDuration(), 10000);
  for (const auto& [name, number] :
       {std::pair<const char*, const char*>{"keyframe_event_0", " 1 "}, {"keyframe_event_3000", " 2 "}}) {
    Widget* event = Get(right, name);
    ASSERT_NE(event, nullptr);
    const LayoutConstraint* w = Constraint(*event, LayoutConstraint::WIDTH);
    ASSERT_NE(w, nullptr);
    // A key frame without a hold gets a fixed width in points, since a width relative to its
    // duration would be zero and nothing would show.
    EXPECT_EQ(w->unit, LayoutConstraint::PT);
    EXPECT_EQ(w->value, 5.0f);
    EXPECT_EQ(Get<Label>(right, std::string(name) + "_label")->GetText(), number);
  }
  EXPECT_EQ(Get(right, "keyframe_event_0")->GetProxy().GetColor(), Linear("AccentSolid"));
  EXPECT_EQ(Get(right, "keyframe_event_3000")->GetProxy().GetColor(), Linear("AccentBrightSolid"));

  // Holds: seconds from the slider in whole tenths, rounded down.
  const struct {
    float seconds;
    int hold;
  } holds[] = {{1.27f, 1200}, {0.05f, 0}, {2.0f, 2000}};
  // 1.27 s is cut to 12 tenths, 1200 ms, and 0.05 s to none. The 2.0 comes last because the rest
  // of the test builds on a hold of 2000.
  for (const auto& h : holds) {
    Manager().SetTime(3000, false);
    Send(right, "keyframe_hold", 0, h.seconds);
    EXPECT_EQ(Keys().at(3000), h.hold) << h.seconds;
  }
  {
    vxtest::LogCapture log;
    // Values that are not finite have no defined conversion to an integer, and a negative hold
    // would end before its start. All three must leave the earlier hold untouched.
    for (const float bad : {NAN, -1.0f, INFINITY}) Send(right, "keyframe_hold", 0, bad);
    EXPECT_EQ(Keys().at(3000), 2000);
    EXPECT_TRUE(log.Contains("refused"));
  }
  right.menu->Update(kDt);
  // With a hold the width changes its unit from points to a share of the timeline.
  const LayoutConstraint* w = Constraint(*Get(right, "keyframe_event_3000"), LayoutConstraint::WIDTH);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->unit, LayoutConstraint::REL);
  EXPECT_FLOAT_EQ(w->value, 20.0f) << "2000 of 10000 ms";
  EXPECT_EQ(Get<Label>(right, "keyframe_hold_slider_value")->GetText(), "2.0");

  // What shows where the cursor stands.
  const struct {
    int time;
    bool options, spins;
  } places[] = {{3000, true, true}, {4500, true, true}, {0, true, false}, {1500, false, false}};
  // 4500 lies inside the hold from 3000 to 5000 and counts as on the key frame. The first key
  // frame has options but no spin, as no transition leads to it, and 1500 lies on no key frame.
  for (const auto& p : places) {
    Manager().SetTime(p.time, false);
    right.menu->Update(kDt);
    EXPECT_EQ(Get(right, "key_event_options")->IsVisible(), p.options) << p.time;
    EXPECT_EQ(Get(right, "360_buttons_root")->IsVisible(), p.spins) << p.time;
    EXPECT_EQ(Manager().GetShowRotationHandle(), p.spins) << p.time;
  }

  // A spin about -y on the second key frame: a bar over the transition to it.
  Manager().SetTime(3000, false);
  Send(right, "360", 1, 0.0f, "y_neg");
  EXPECT_TRUE(Track()->HasRotationAt(3000));
  EXPECT_EQ(Keys(), (std::map<int, int>{{0, 0}, {3000, 2000}})) << "recorded again, hold kept";
  right.menu->Update(kDt);
  // The spin is stored with the key frame at 3000, but its bar is named after the key frame where
  // the transition starts, at 0. It covers 3000 of 10000 ms, hence 30 percent.
  Widget* bar = Get(right, "keyframe_rotation_0");
  ASSERT_NE(bar, nullptr);
  EXPECT_FLOAT_EQ(Constraint(*bar, LayoutConstraint::WIDTH)->value, 30.0f);
  EXPECT_EQ(bar->GetProxy().GetColor(), Linear("ContrastAccent"));
  for (const char* item : {"x_pos", "x_neg", "y_pos", "y_neg", "z_pos", "z_neg", "custom"}) {
    CheckBox* box = Get<CheckBox>(right, item);
    EXPECT_EQ(box->IsChecked(), std::string(item) == "y_neg") << item;
    EXPECT_EQ(box->GetProxy().GetColor(),
              Linear(std::string(item) == "y_neg" ? "AccentDarker" : "AccentDark"))
        << item;
  }
  // Checking "custom" while a direction is set must not replace it. Sending the set direction with
  // value 0 is what removes the spin again.
  Send(right, "360", 1, 0.0f, "custom");
  right.menu->Update(kDt);
  EXPECT_TRUE(Get<CheckBox>(right, "y_neg")->IsChecked()) << "custom keeps the direction";
  Send(right, "360", 0, 0.0f, "y_neg");
  EXPECT_FALSE(Track()->HasRotationAt(3000));
  right.menu->Update(kDt);
  // Searched directly, because Get would fail the test for a widget that is rightly gone.
  EXPECT_EQ(Panel(right).FindByName("keyframe_rotation_0"), nullptr);
  for (const char* item : {"y_neg", "custom"}) EXPECT_FALSE(Get<CheckBox>(right, item)->IsChecked());
}

// Each hand keeps its own zoom in the settings file; a zoom outside the
// slider's range is clamped with a log line.
TEST_F(KeyFrameTool, TheZoomIsKeptPerHandInTheSettingsFileAndClamped) {
  Panel(right);
  Panel(left);
  vxtest::LogCapture log;
  const struct {
    float asked, kept;
  } zooms[] = {{2.5f, 2.5f}, {50.0f, 10.0f}, {0.0f, 1.0f}, {NAN, 1.0f}, {4.0f, 4.0f}};
  // The range is 1 to 10, so 50 becomes 10 and 0 becomes 1. NaN needs care of its own, since its
  // comparisons are all false and a plain clamp could let it through; it ends at 1. The final 4.0
  // is the value that the label and the file are checked against below.
  for (const auto& z : zooms) {
    Send(right, "keyframe_timeline_zoom", 0, z.asked);
    EXPECT_EQ(ConfigManager::GetVariable<float>("timelineZoomR"), z.kept) << z.asked;
    EXPECT_EQ(Get<Timeline>(right, "keyframe_timeline")->GetZoom(), z.kept);
    // The scrolled content grows with the zoom: at 2.5 it is two and a half timeline widths long.
    EXPECT_FLOAT_EQ(Get<ScrollWindow>(right, "keyframe_timeline_scrollwindow")->GetContentLength(),
                    z.kept * Get<Timeline>(right, "keyframe_timeline")->GetWidth());
  }
  EXPECT_TRUE(log.Contains("timeline zoom"));
  Send(left, "keyframe_timeline_zoom", 0, 3.0f);
  EXPECT_EQ(Get<Label>(right, "keyframe_timeline_zoom_value")->GetText(), "4.0");
  EXPECT_EQ(Get<Label>(left, "keyframe_timeline_zoom_value")->GetText(), "3.0");
  const std::string config =
      QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // The file is read while the session is still open and without a call to save, so a changed zoom
  // has to reach it on its own.
  const vxtest::ProcessResult stored = vxtest::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "v = {e.get('name'): e.get('value') for e in ET.parse(sys.argv[1]).getroot()}\n"
      "print('%g %g' % (float(v['timelineZoomR']), float(v['timelineZoomL'])))\n",
      {config});
  ASSERT_ORACLE_OK(stored);
  EXPECT_EQ(stored.output.substr(0, stored.output.find('\n')), "4 3");
  // A hand-edited setting out of range is clamped when the panel loads.
  ConfigManager::SetVariable("timelineZoomL", -7.0f);
  // Dropping the left panel makes the next call load it again, and only loading reads the setting
  // anew. The corrected value must also be written back.
  panels[1].reset();
  Panel(left);
  EXPECT_EQ(ConfigManager::GetVariable<float>("timelineZoomL"), 1.0f);
}

// Only a press held two seconds from the pointer that started it deletes;
// the stored record goes with the key frames.
TEST_F(KeyFrameTool, DeleteAllNeedsATwoSecondPressAndRemovesTheStoredRecord) {
  const QX::GUIPressEvent press{"delete_all_keyframes", "", 0};
  right.menu->EventReceiver_OnEvent(press);
  EXPECT_FALSE(right.menu->IsDeleteAllActive()) << "no project";
  OpenSeries(1);
  ASSERT_TRUE(Trigger(right, 0));
  ASSERT_TRUE(Trigger(right, 2000));
  Widget& bar = *Get(right, "delete_all_keyframes_progress");
  // The handler asks the controller on each update whether the trigger is still down, so the
  // scripted button has to be held as well as the press event sent.
  right.controller->SetButton(kTrigger, QX::VR::IController::kPressed);

  // Let go after 1.9 s: nothing is deleted and the bar empties.
  right.menu->EventReceiver_OnEvent(press);
  ASSERT_TRUE(right.menu->IsDeleteAllActive());
  // Ten steps of 0.1 s make one of the two seconds, so the bar stands at 50 percent.
  for (int i = 0; i < 10; ++i) right.menu->Update(0.1f);
  EXPECT_NEAR(Constraint(bar, LayoutConstraint::WIDTH)->value, 50.0f, 0.01f);
  Send(right, "delete_all_keyframes", 0, 0.0f, "", 1);
  EXPECT_TRUE(right.menu->IsDeleteAllActive()) << "another pointer's click";
  for (int i = 0; i < 9; ++i) right.menu->Update(0.1f);
  // The press has lasted 1.9 s, and the next step would complete the two seconds. The release has
  // to be noticed before the time counts, or the key frames would be deleted after letting go.
  right.controller->SetButton(kTrigger, 0);
  right.menu->Update(0.1f);
  EXPECT_FALSE(right.menu->IsDeleteAllActive());
  EXPECT_EQ(Constraint(bar, LayoutConstraint::WIDTH)->value, 0.0f);
  EXPECT_EQ(Keys().size(), 2u);

  // The pointer's own click cancels.
  right.controller->SetButton(kTrigger, QX::VR::IController::kPressed);
  right.menu->EventReceiver_OnEvent(press);
  right.menu->Update(0.5f);
  Send(right, "delete_all_keyframes", 0, 0.0f, "", 0);
  EXPECT_FALSE(right.menu->IsDeleteAllActive());

  // Held 2.1 s: deleted, a one-second pulse, the bar empty.
  right.menu->EventReceiver_OnEvent(press);
  // Cleared after the press, so that the single pulse counted below can only come from the
  // deletion.
  right.controller->ClearHaptics();
  // One step more than the twenty that make two seconds, as sums of 0.1f may fall just short of 2.
  for (int i = 0; i < 21; ++i) right.menu->Update(0.1f);
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(Manager().GetTime(), 0);
  EXPECT_FALSE(right.menu->IsDeleteAllActive());
  EXPECT_EQ(Constraint(bar, LayoutConstraint::WIDTH)->value, 0.0f);
  ASSERT_EQ(right.controller->GetHaptics().size(), 1u);
  EXPECT_EQ(right.controller->GetHaptics()[0].value, 1000.0f);
  EXPECT_EQ(Panel(right).FindByName("keyframe_event_0"), nullptr);
  right.controller->SetButton(kTrigger, 0);
  // The record itself is gone; an empty list of key frames in the store would print an empty line
  // instead.
  EXPECT_EQ(StoredStarts("closed"), "absent");
}

// Layouts without the named elements: the panel loads, refreshes and takes
// every action without them, logging each missing name once.
TEST_F(KeyFrameTool, LayoutsWithoutTheirElementsLeaveTheControlsWithoutEffect) {
  OpenSeries(1);
  ASSERT_TRUE(Trigger(right, 0));
  ASSERT_TRUE(Trigger(right, 3000));
  // Both layouts are valid and load, but hold none of the elements that the handler looks up by
  // name.
  const fs::path bare = fs::path(Home()) / "bare";
  fs::create_directories(bare / "Menus");
  std::ofstream(bare / "Menus" / "KeyFrameToolMenu.xml")
      << "<layout><body name='KeyFrameToolMenu' class='Static'><position left.abs='0' right.abs='0'/>"
         "</body></layout>";
  std::ofstream(bare / "Menus" / "RotationKeyframeTemplate.xml")
      << "<layout><body name='RotationKeyframeTemplate' class='Static'/></layout>";
  QX::FileSystem::ResetResources();
  // The bare folder is added first so that its two layouts are found before the shipped ones,
  // while the shipped folder still supplies everything else.
  QX::FileSystem::AddResourcesSearchPath(bare);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  vxtest::LogCapture log;
  {
    // A handler of its own, made after the folders were switched, because the template is already
    // looked up in the constructor. The events below go to it and not to the hand's menu.
    KeyFrameToolMenuHandler menu(right.tool.get());
    EXPECT_TRUE(log.Contains("has no \"keyframe_rotation\""));
    std::unique_ptr<Widget> panel(menu.LoadMenu());
    ASSERT_NE(panel, nullptr);
    Manager().SetTime(3000, false);
    const struct {
      const char* action;
      int value;
      float x;
      const char* argument;
    } actions[] = {{"keyframe_timeline_zoom", 0, 3.0f, ""},
                   {"keyframe_hold", 0, 1.0f, ""},
                   {"360", 1, 0.0f, "z_pos"},
                   {"move_keyframe", 1, 0.0f, ""},
                   {"keyframe_pause_play", 1, 0.0f, ""},
                   {"keyframe_pause_play", 0, 0.0f, ""},
                   {"jump_previous", 0, 0.0f, ""},
                   {"no_such_action", 1, 0.0f, ""}};
    for (const auto& a : actions) {
      QX::BasicEvents::GUIAction event;
      event.action = a.action;
      event.value = a.value;
      event.x = a.x;
      event.argument = a.argument;
      menu.EventReceiver_OnEvent(event);
      // An update after each action makes the refresh run into the missing widgets again and
      // again, which is what the counts of one log line per name rest on.
      menu.Update(kDt);
    }
    // Only the display is missing: the hold of 1 s and the spin sent above still reach the key
    // frame under the cursor.
    EXPECT_EQ(Keys(), (std::map<int, int>{{0, 0}, {3000, 1000}}));
    EXPECT_TRUE(Track()->HasRotationAt(3000));
    EXPECT_EQ(log.Count("no usable widget \"keyframe_timeline\""), 1);
    EXPECT_EQ(log.Count("no usable widget \"360_buttons_root\""), 1);
  }
  // The search folders are static as well, so the shipped ones are put back for the tests that
  // follow.
  vxtest::UseShippedDataFolder();
}

TEST_F(KeyFrameTool, FilmSizesAreEvenAndFilmPathsStayOneFolderInTheVideos) {
  vxtest::LogCapture log;
  const struct {
    int resolution;
    const char* mode;
    glm::ivec2 size;
  } sizes[] = {{1080, "Normal", {1920, 1080}},
               {1080, "Stereo for PC", {1080, 1080}},
               {1080, "Stereo for Phone", {1080, 1080}},
               {480, "Normal", {852, 480}},
               {721, "Normal", {1280, 720}},
               {99999, "Normal", {9102, 5120}},
               {-5, "Stereo for PC", {16, 16}}};
  // Normal films are 16:9 and stereo ones square, both rounded down to even numbers: 480 gives a
  // width of 853.3, kept as 852, and 721 becomes 720. Heights are held between 16 and 5120, so
  // 99999 ends at 5120 with a width of 9102.
  for (const auto& s : sizes)
    EXPECT_EQ(KeyFrameToolMenuHandler::FilmSize(s.resolution, s.mode), s.size)
        << s.resolution << " " << s.mode;
  EXPECT_TRUE(log.Contains("film height of 99999"));
  const struct {
    const char* project;
    const char* path;
  } paths[] = {{"Series1", "Series1/d"},   {"a/b", "a_b/d"}, {"..", "d"},
               {"../../etc", "_.._etc/d"}, {"", "d"},        {"x\\..\\y", "x_.._y/d"}};
  // Both kinds of slash become underscores, then leading dots are dropped: "../../etc" turns into
  // ".._.._etc" and then "_.._etc". Dots further in may stay, as no separator is left to make them
  // a folder. A name with nothing left, such as "..", adds no folder at all.
  for (const auto& p : paths)
    EXPECT_EQ(KeyFrameToolMenuHandler::FilmPath(p.project, "d"), p.path) << p.project;
}

// The capture switch films from time 0 to the end of the last key frame into
// the Videos folder, at the size of the video settings; play and capture
// need key frames.
TEST_F(KeyFrameTool, TheCaptureSwitchFilmsTheAnimationIntoTheVideosFolder) {
  OpenSeries(1);
  Panel(right);
  CaptureManager& capture = *m_core->GetCaptureManager();
  const char* const switches[][2] = {{"keyframe_capture", "keyframe_capture_button"},
                                     {"keyframe_pause_play", "keyframe_pause_play_button"}};
  for (const auto& sw : switches) {
    CheckBox* box = Get<CheckBox>(right, sw[1]);
    // The handler has to take the check mark back when there is nothing to play or film, or the
    // box would show a state that never began.
    box->SetChecked(true);  // as the click that sent the action left it
    Send(right, sw[0], 1);
    EXPECT_FALSE(box->IsChecked()) << sw[0];
  }
  EXPECT_EQ(capture.GetCaptureReceiver(), nullptr);
  EXPECT_FALSE(Manager().GetPlayKeyFrameSequence());
  EXPECT_FALSE(Manager().GetShouldStartCapture());

  ASSERT_TRUE(Trigger(right, 0));
  ASSERT_TRUE(Trigger(right, 1000));
  // Adds a hold of 500 ms, so the animation ends at 1500 and not at the start of its last key
  // frame.
  ASSERT_TRUE(Track()->MoveKeyFrame(1000, 1000, 500));

  // The picture size of the settings; switched off, nothing is filmed.
  ConfigManager::SetVariable("videoCaptureResolution", 1080);
  const struct {
    const char* mode;
    glm::ivec2 size;
  } modes[] = {{"Normal", {1920, 1080}}, {"Stereo for PC", {1080, 1080}}, {"Stereo for Phone", {1080, 1080}}};
  for (const auto& m : modes) {
    ConfigManager::SetVariable("videoCaptureMode", m.mode);
    // The cursor starts away from 0, so that the check below proves that the switch rewinds it.
    Manager().SetTime(700, false);
    Send(right, "keyframe_capture", 1);
    auto film = std::dynamic_pointer_cast<KeyFrameCaptureReceiver>(capture.GetCaptureReceiver());
    ASSERT_NE(film, nullptr) << m.mode;
    EXPECT_EQ(film->GetSize(), m.size) << m.mode;
    EXPECT_EQ(Manager().GetTime(), 0);
    EXPECT_TRUE(Manager().GetShouldStartCapture());
    // Lets go of the test's own reference first, so that switching off is not done with the
    // receiver still held here.
    film.reset();
    Send(right, "keyframe_capture", 0);
    EXPECT_EQ(capture.GetCaptureReceiver(), nullptr);
    EXPECT_FALSE(Manager().GetIsCapturing());
    // The start request is normally taken up by the draw, which does not run here, so it is
    // cleared by hand before the next round.
    Manager().SetShouldStartCapture(false);
  }

  // A film from a project whose name tries to leave the folder.
  m_core->GetProject()->SetProjectName("../escape");
  ConfigManager::SetVariable("videoCaptureMode", "Normal");
  // A small picture at 10 frames a second keeps the film cheap: 1.5 s need about 15 pictures of
  // 160 by 90.
  ConfigManager::SetVariable("videoCaptureResolution", 90);
  ConfigManager::SetVariable("captureFrameRate", 10);
  Send(right, "keyframe_capture", 1);
  std::string file;
  {
    auto film = std::dynamic_pointer_cast<KeyFrameCaptureReceiver>(capture.GetCaptureReceiver());
    ASSERT_NE(film, nullptr);
    // The path is kept because the receiver is gone by the time the finished file is examined.
    file = film->GetFilePath();
    EXPECT_EQ(film->GetSize(), glm::ivec2(160, 90));
  }
  // The draw's part: the capture starts, then each frame wanted gets a picture.
  Manager().SetIsCapturing(true);
  Manager().SetShouldStartCapture(false);
  int frames = 0;
  // Each step of 0.1 s is one frame at this rate. The loop ends when the manager drops the
  // receiver at the end of the film; the limit of 200 keeps a film that never ends from hanging
  // the test.
  for (int i = 0; i < 200 && capture.GetCaptureReceiver(); ++i) {
    capture.Update(0.1f);
    // Fetched again after the update, which may have dropped it. Holding the reference keeps the
    // receiver alive until the picture has been pushed.
    const std::shared_ptr<CaptureReciever> receiver = capture.GetCaptureReceiver();
    if (!receiver || !receiver->IsFrameNeeded() || receiver->IsDone()) continue;
    const glm::ivec2 size = receiver->GetSize();
    Raster picture = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(size, 1));
    // Plain grey from 40 to 110 in steps of 10, starting over after eight frames, so that
    // neighbouring pictures differ.
    std::memset(picture.GetScanLinePtr(0, 0), 40 + 10 * (frames % 8), picture.GetDataSize());
    receiver->PushFrame(std::move(picture));
    ++frames;
  }
  EXPECT_EQ(capture.GetCaptureReceiver(), nullptr);
  EXPECT_FALSE(Manager().GetIsCapturing());
  const fs::path videos = QX::FileSystem::GetAbsolutePath(QX::FileSystem::Path(), QX::Location::UserVideos);
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  EXPECT_EQ(fs::path(file).parent_path(), videos / "_escape");
  // The script takes the duration of the video stream, or that of the container when the stream
  // has none. The number of decoded frames is not checked but appears in the message when the
  // duration is off.
  const vxtest::ProcessResult probe = vxtest::RunPython(
      "import json, subprocess, sys\n"
      "info = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-count_frames', '-print_format', "
      "'json',\n"
      "    '-show_streams', '-show_format', sys.argv[1]], check=True, capture_output=True).stdout)\n"
      "v = [s for s in info['streams'] if s['codec_type'] == 'video'][0]\n"
      "print(json.dumps({'w': v['width'], 'h': v['height'], 'n': int(v['nb_read_frames']),\n"
      "                  'duration': float(v.get('duration', info['format']['duration']))}))\n",
      {file});
  ASSERT_ORACLE_OK(probe);
  const Json::Value got = vxtest::ParseJson(probe.output);
  EXPECT_EQ(got["w"].asInt(), 160);
  EXPECT_EQ(got["h"].asInt(), 90);
  // One frame at 10 per second may be gained or lost at the end, with a little slack for rounding.
  EXPECT_NEAR(got["duration"].asDouble(), Manager().GetEndTime() / 1000.0, 0.1 + 1e-6) << got;
}

}  // namespace
