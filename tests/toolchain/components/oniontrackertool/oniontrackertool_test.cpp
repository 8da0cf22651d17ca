// The onion tracker on a five-frame project: series started, dragged, sent,
// recoloured and erased with scripted controllers, the eraser on the grip,
// the frame dial, the readout, the panel's values and the stored records.
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "geometryrenderer/usergeometrysync.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/widget.h"
#include "support/glcontext.h"
#include "support/jsontext.h"
#include "toolchain/components/oniontrackertool/oniontrackertoollogic.h"
#include "toolchain/components/oniontrackertool/oniontrackertoolmenuhandler.h"
#include "toolchain/components/oniontrackertool/oniontrackertoolscene.h"
#include "toolchain/timeseriestool.h"
#include "toolchain/toolchain.h"

namespace {

// The step for an ordinary frame, about 16.7 ms; the dial test also hands Update times of 0, -1
// and NAN.
constexpr float kDt = 1.0f / 60.0f;
constexpr float kTwoPi = 6.28318530718f;

// The base fixture supplies the two hands, each with its scene, logic, menu handler and scripted
// controller. A test opens a project with OpenSeries, puts the tip somewhere, works the buttons or
// sends a panel event, and then reads the outcome from the manager, the scene or the pulses the
// controller was given.
class OnionTracker : public vxtest::TimeSeriesToolTest<OnionTrackerToolScene, OnionTrackerToolLogic,
                                                       OnionTrackerToolMenuHandler> {
 protected:
  // Looked up at each call rather than held, so it follows whatever project the core has at that
  // moment.
  OnionTrackingManager& Onion() { return *Project().GetOnionTrackingManager(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }

  // Starts a series at the point in the current frame and lets it go.
  void Place(Hand& hand, const glm::vec3& at) {
    TipAt(hand, at);
    hand.logic->Update(kDt);
    // A failed ASSERT leaves this helper but not the test that called it, so callers check the
    // series themselves.
    ASSERT_TRUE(Press(hand, kTrigger));
    ASSERT_TRUE(Release(hand, kTrigger));
    // Drops the pulses of the press and the release, so the caller's next TakeHaptics starts from
    // nothing.
    TakeHaptics(hand);
  }
  // Turns the dial to the middle of a detent and runs one scene update.
  void DialTo(Hand& hand, int detent) {
    // The added half keeps the angle away from the border between two detents, where rounding
    // could choose either. With eight detents, detent 3 becomes 3.5 * 2 pi / 8, about 2.75
    // radians.
    hand.scene->GetDial().m_angle = (float(detent) + 0.5f) * kTwoPi / float(OnionTrackerToolScene::kDetents);
    hand.scene->Update(kDt);
  }
  void Send(Hand& hand, const std::string& action, int value, float x, const std::string& argument) {
    // The event goes straight to the panel's receiver, with no pointer or widget involved. A
    // colour travels as text in the argument, a frame skip in x and a checkbox state in value.
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.value = value;
    event.x = x;
    event.argument = argument;
    hand.menu->EventReceiver_OnEvent(event);
  }
  // The records of red (255, 0, 0, 255) vertices the session was sent.
  static int RedRecords(const std::string& text) {
    int n = 0;
    // The comma in front and the semicolon behind make the match a whole colour: a field such as
    // 1255 does not count, nor does a colour with a different alpha.
    for (size_t at = text.find(",255,0,0,255;"); at != std::string::npos;
         at = text.find(",255,0,0,255;", at + 1))
      ++n;
    return n;
  }
};

TEST_F(OnionTracker, APressStartsADraggedSeriesAndTheReleaseSendsItWithOnePulse) {
  OpenSeries(5);
  Project().LoadFrame(2, false);
  const glm::vec3 a(2.0f, 3.0f, 4.0f);
  TipAt(right, a);
  right.scene->SetColour(3);
  EXPECT_TRUE(Press(right, kTrigger));
  ASSERT_EQ(Onion().GetSeries().size(), 1u);
  // Kept as a reference and read again after the release, so the series has to stay where it is in
  // the container throughout the drag.
  const OnionTrackingManager::OnionPointSeries& series = Onion().GetSeries().begin()->second;
  ASSERT_EQ(series.m_framePositions.count(2), 1u);
  EXPECT_LT(glm::distance(series.m_framePositions.at(2), a), 1e-4f);
  EXPECT_EQ(series.m_color, GetOnionColorValue(3));
  EXPECT_TRUE(right.logic->IsDragging());
  // Logic and series share one handle object: the pointer highlighted here is the one the series
  // holds, which is why the grabbed flag can be read from either side.
  EXPECT_EQ(right.logic->GetHighlightedPoint(), series.m_grabHandle);
  EXPECT_TRUE(series.m_grabHandle->grabbed);
  EXPECT_EQ(TakeHaptics(right), std::vector<float>{1.0f});

  // The drag carries the point; the manager keeps it for the frame.
  const glm::vec3 b = a + glm::vec3(0.5f, 0.0f, 0.0f);
  TipAt(right, b);
  right.logic->Update(kDt);
  // This has to follow the logic's update. The logic moves the handle to the tip first; run the
  // other way round, the manager would still find the handle at a.
  Onion().Update(&Project(), nullptr, nullptr);
  EXPECT_LT(glm::distance(Onion().GetSeries().begin()->second.m_framePositions.at(2), b), 1e-4f);
  // The half unit of drag may have given pulses of its own; they are dropped so that the release
  // can be checked for exactly one.
  TakeHaptics(right);

  // Connected this late, and with the queue emptied, so the two records counted below come from
  // the release and not from the press or the drag.
  Client().SetState(MultiplayerClient::Connected);
  Client().ClearQueuedRecords();
  EXPECT_TRUE(Release(right, kTrigger));
  EXPECT_FALSE(right.logic->IsDragging());
  EXPECT_FALSE(series.m_grabHandle->grabbed);
  EXPECT_EQ(TakeHaptics(right), std::vector<float>{1.0f});
  EXPECT_EQ(Client().GetQueuedRecords().size(), 2u) << "the digest and the series";
  Client().SetState(MultiplayerClient::Disconnected);
}

TEST_F(OnionTracker, EveryTickOfDragGivesOneHalfPulse) {
  OpenSeries(5);
  Placement().SetScale(2.0f);  // a tick is 0.025 world units: 0.0125 here
  const glm::vec3 a(1.0f, 1.0f, 1.0f);
  TipAt(right, a);
  ASSERT_TRUE(Press(right, kTrigger));
  // The press gives a pulse of 1.0, which would fail the check for 0.5 in the loop.
  TakeHaptics(right);
  int pulses = 0;
  for (int i = 1; i <= 40; ++i) {
    TipAt(right, a + glm::vec3(0.001f * float(i), 0.0f, 0.0f));
    right.logic->Update(kDt);
    for (float h : TakeHaptics(right)) {
      EXPECT_EQ(h, 0.5f);
      ++pulses;
    }
  }
  // 0.04 moved in steps of 0.001: a pulse past each 0.0125 since the last.
  EXPECT_EQ(pulses, 3);
  EXPECT_LT(glm::distance(right.logic->GetHighlightedPoint()->position, a + glm::vec3(0.04f, 0.0f, 0.0f)),
            1e-4f);
}

TEST_F(OnionTracker, ColourSeriesModeRecoloursWithoutDragOrPulseAndTheEraserRemovesThePoint) {
  OpenSeries(5);
  const glm::vec3 at(4.0f, 4.0f, 4.0f);
  Place(right, at);
  // The tip still rests on the new point, so this update highlights it; the recolouring press and
  // the eraser both act on the highlighted point.
  right.logic->Update(kDt);
  ASSERT_NE(right.logic->GetHighlightedPoint(), nullptr);
  TakeHaptics(right);

  Send(right, "onion_color_series", 1, 0.0f, "");
  ASSERT_TRUE(right.logic->GetColourSeriesMode());
  Send(right, "select_onion_color", 0, 0.0f, "5");
  // In this mode the press gives the highlighted series the scene's colour, 5, and leaves its
  // handle alone, so there is no drag for the release to end and nothing to pulse.
  EXPECT_TRUE(Press(right, kTrigger));
  EXPECT_EQ(Onion().GetSeries().begin()->second.m_color, GetOnionColorValue(5));
  EXPECT_FALSE(right.logic->IsDragging());
  EXPECT_TRUE(Release(right, kTrigger));
  EXPECT_TRUE(TakeHaptics(right).empty());

  // The grip's eraser takes the point, and with its only point the series.
  EXPECT_FALSE(Press(right, kGrip));
  // Colour series mode is still on here, so this also shows that the eraser goes before
  // recolouring. The grip's own press returned false although it switched the colour, whereas the
  // trigger's is taken.
  EXPECT_TRUE(Press(right, kTrigger));
  EXPECT_TRUE(Onion().GetSeries().empty());
  EXPECT_EQ(TakeHaptics(right), std::vector<float>{1.0f});
}

TEST_F(OnionTracker, TheGripHoldsTheRedCrossAndGivesBackTheLastDrawingColour) {
  OpenSeries(5);
  UserGeometrySync& sync = *m_core->GetUserGeometrySync();
  struct Case {
    const char* name;
    bool eraserFromMenu;  // the eraser was chosen on the panel before the grip
    bool releaseSeen;     // the tool sees the grip's release (else only the update)
  } cases[] = {
      {"grip alone", false, true}, {"menu eraser first", true, true}, {"release unseen", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    right.scene->SetColour(3);
    // Colour 7 is the eraser, so in this case the tool already erases when the grip closes. The
    // remembered colour must stay 3 all the same; were it overwritten with 7, the release would
    // give back the eraser.
    if (c.eraserFromMenu) Send(right, "select_onion_color", 0, 0.0f, "7");
    EXPECT_FALSE(Press(right, kGrip));
    EXPECT_EQ(right.scene->GetColour(), OnionTrackerToolScene::kEraser);
    EXPECT_EQ(right.scene->GetPreviousColour(), 3);
    // The eraser chosen again on the panel while the grip is held.
    Send(right, "select_onion_color", 0, 0.0f, "7");
    EXPECT_EQ(right.scene->GetPreviousColour(), 3);
    // Sends off what earlier drawing left behind, so the text read below holds the marker's
    // vertices alone. The same call before the second count keeps the six red ones out of it.
    sync.SendUserGeometry();
    right.scene->DrawTipMarker();
    EXPECT_EQ(RedRecords(sync.GetText()), 6) << sync.GetText();
    if (c.releaseSeen) {
      EXPECT_FALSE(Release(right, kGrip));
    } else {
      // The button goes up on the controller without a release event reaching the tool, so the
      // update has to notice by itself that the grip is no longer held.
      right.controller->SetButton(kGrip, 0);
      right.logic->Update(kDt);
    }
    EXPECT_EQ(right.scene->GetColour(), 3);
    sync.SendUserGeometry();
    right.scene->DrawTipMarker();
    EXPECT_EQ(RedRecords(sync.GetText()), 0) << sync.GetText();
  }
}

TEST_F(OnionTracker, TheDialStepsByTheFrameSkipAndWrapsItsDetentsNeverTheFrames) {
  OpenSeries(5);
  struct Case {
    int start, skip, from, to, expected;
  } cases[] = {
      {1, 1, 1, 0, 2},            // a detent down advances
      {1, 1, 0, 7, 2},            // 0 to 7 is down too
      {2, 1, 7, 0, 1},            // 7 to 0 is up: back
      {3, 1, 4, 5, 2},            // up goes back
      {0, 2, 3, 2, 2},            // by the frame skip
      {3, 2, 4, 3, 3},            // past the last frame: nothing
      {1, 2, 5, 6, 1},            // before the first: nothing
      {2, INT_MAX, 2, 1, 2},      // a huge skip does not wrap into the project
      {2, INT_MIN + 1, 6, 7, 2},  // nor backwards
      {4, 1, 3, 3, 4},            // the same detent: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " skip " + std::to_string(c.skip) + " " + std::to_string(c.from) +
                 "->" + std::to_string(c.to));
    // Turning to the starting detent can itself step the project, so the frame and the skip of the
    // case are set after it. For the case 0, 2, 3, 2 the dial then goes one detent down from 3 to
    // 2, and 0 + 2 gives frame 2.
    DialTo(right, c.from);
    Project().LoadFrame(c.start, false);
    // The two extreme skips would overflow an int in a plain sum: 2 + INT_MAX going forward, and 2
    // - (INT_MIN + 1), which is the same sum, going back. The frame must stay at 2 in both.
    right.scene->SetFrameSkip(c.skip);
    DialTo(right, c.to);
    EXPECT_EQ(Project().GetCurrentFrameId(), c.expected);
  }
  // Frame times that are no time move nothing.
  Project().LoadFrame(1, false);
  right.scene->SetFrameSkip(1);
  DialTo(right, 1);
  // Loaded again because the turn to detent 1 may have moved the frame.
  Project().LoadFrame(1, false);
  // Set directly, since DialTo would run an update with a valid time. The angle is the middle of
  // detent 0, one down from 1, so an update that accepted its time would load frame 2.
  right.scene->GetDial().m_angle = 0.5f * kTwoPi / 8.0f;
  // NAN needs a case of its own because a test such as dt <= 0 is false for it.
  for (float dt : {0.0f, -1.0f, NAN}) right.scene->Update(dt);
  EXPECT_EQ(Project().GetCurrentFrameId(), 1);
}

TEST_F(OnionTracker, TheReadoutCountsFramesFromOneInTwoRows) {
  UseTextEngine();
  OpenSeries(5);
  Project().LoadFrame(2, false);
  right.scene->SetFrameSkip(4);
  right.scene->Update(kDt);
  ASSERT_EQ(right.scene->GetReadout().GetLines().size(), 1u);
  // Frame ids start at 0, so the loaded frame 2 reads as 3, while the skip is shown as it is. The
  // <n> breaks the row inside one entry, hence one line here but two bands in the picture.
  EXPECT_EQ(right.scene->GetReadout().GetLines()[0].first,
            "Frame: <c#a0a010ff>3</c><n>Frame Skip: <c#a0a010ff>4</c>");
  int width = 0, height = 0;
  std::vector<glm::u8vec4> pixels =
      vxtest::ReadFramebufferTopDown(right.scene->GetReadout().GetFramebuffer(), width, height);
  // The size is checked before the address of the first pixel is taken below.
  ASSERT_EQ(width, 150);
  ASSERT_EQ(height, 75);
  const std::string path = vxtest::TestPicturePath("onion_readout_frame3");
  ASSERT_TRUE(vxtest::WritePng(path, width, height, &pixels[0].x));
  m_target.Bind();
  // Two bands of lit rows (the two lines) with the yellow numbers in both.
  const vxtest::ProcessResult bands = vxtest::RunPython(
      "import sys, json\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert('RGB')\n"
      "w, h = im.size\n"
      "px = im.load()\n"
      "lit = [any(max(px[x, y]) > 80 for x in range(w)) for y in range(h)]\n"
      "bands = sum(1 for y in range(h) if lit[y] and (y == 0 or not lit[y - 1]))\n"
      "yellow = [y for y in range(h) for x in range(w) if px[x, y][0] > 80 and px[x, y][2] < px[x, y][0] / "
      "2]\n"
      "print(json.dumps({'bands': bands, 'top': min(yellow), 'bottom': max(yellow)}))\n",
      {path});
  // Without a yellow pixel min() raises in the script, and its failure ends the test here.
  ASSERT_ORACLE_OK(bands);
  const Json::Value rows = vxtest::ParseJson(bands.output);
  EXPECT_EQ(rows["bands"].asInt(), 2) << rows;
  // The numbers' colour a0a010 has red 160 and blue 16, which meets the script's rule for yellow:
  // red above 80 and blue below half of red.
  EXPECT_GT(rows["bottom"].asInt() - rows["top"].asInt(), 15) << "yellow numbers on both lines: " << rows;
}

TEST_F(OnionTracker, ThePanelShowsTheToolAndRefusesValuesItCannotUse) {
  OpenSeries(5);
  ASSERT_NE(right.menu->LoadMenu(), nullptr);
  ASSERT_NE(left.menu->LoadMenu(), nullptr);
  // Both lambdas find the widget by name at each call, so they read what the panel shows now.
  const auto label = [](Hand& hand) {
    return dynamic_cast<Label*>(hand.menu->GetMenuRoot()->FindByName("frame_skip_value"))->GetText();
  };
  const auto box = [](Hand& hand, const char* name) {
    return dynamic_cast<CheckBox*>(hand.menu->GetMenuRoot()->FindByName(name))->IsChecked();
  };
  EXPECT_EQ(label(right), " 1 ");
  // The skip arrives as a float and is cut, not rounded: 3.7 becomes 3.
  Send(right, "onion_frame_skip", 0, 3.7f, "");
  EXPECT_EQ(right.scene->GetFrameSkip(), 3);
  EXPECT_EQ(label(right), " 3 ");

  // The skips are no number, too large for an int, and below the least step of 1. The colours are
  // no number, one past the eraser's 7, below 0, and too long for a 32-bit int. Each must leave
  // skip, label and colour as they were.
  struct Bad {
    const char* action;
    float x;
    const char* argument;
  } bad[] = {{"onion_frame_skip", NAN, ""},
             {"onion_frame_skip", 1e12f, ""},
             {"onion_frame_skip", 0.0f, ""},
             {"select_onion_color", 0, "two"},
             {"select_onion_color", 0, "8"},
             {"select_onion_color", 0, "-1"},
             {"select_onion_color", 0, "9999999999999"}};
  right.scene->SetColour(2);
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.action) + " " + b.argument);
    Send(right, b.action, 0, b.x, b.argument);
    EXPECT_EQ(right.scene->GetFrameSkip(), 3);
    EXPECT_EQ(label(right), " 3 ");
    EXPECT_EQ(right.scene->GetColour(), 2);
  }

  // The shared boxes: the right hand's change reaches the left panel.
  const bool trails = ConfigManager::GetVariable<bool>("showOnionTrails");
  Send(right, "onion_trails", trails ? 0 : 1, 0.0f, "");
  EXPECT_EQ(ConfigManager::GetVariable<bool>("showOnionTrails"), !trails);
  // The flag set is the one for the left panel; the hand that made the change is not marked. The
  // left menu's update then refreshes its box and clears the flag.
  EXPECT_EQ(Onion().GetAreMenusDirty(), (std::pair<bool, bool>{false, true}));
  right.menu->Update(kDt);
  left.menu->Update(kDt);
  EXPECT_EQ(box(left, "onion_trails_checkbox"), !trails);
  EXPECT_EQ(Onion().GetAreMenusDirty(), (std::pair<bool, bool>{false, false}));
}

TEST_F(OnionTracker, TheStoredSeriesReadBackWithTheOracle) {
  OpenSeries(5);
  Project().LoadFrame(1, false);
  right.scene->SetColour(1);
  // The colour is set before the press because a new series takes the scene's colour when it
  // starts.
  Place(right, {1.0f, 2.0f, 3.0f});
  Project().LoadFrame(3, false);
  right.scene->SetColour(6);
  // Well away from the first point, so the press starts a second series and does not take hold of
  // the first.
  Place(right, {5.0f, 6.0f, 7.0f});
  // The oracle reads the database file, so the project is closed before the dump.
  CloseProject();
  const std::string db = ClosedDatabase("closed");
  const vxtest::ProcessResult dump = vxtest::RunOracle("onion_records.py", {"dump", db, "default"});
  ASSERT_ORACLE_OK(dump);
  const Json::Value records = vxtest::ParseJson(dump.output)["multiTracking"];
  ASSERT_EQ(records.size(), 2u) << dump.output;
  const Json::Value& first = records["1"];
  const Json::Value& second = records["2"];
  EXPECT_EQ(first["color"][0].asInt(), GetOnionColorValue(1).r) << dump.output;
  EXPECT_EQ(second["color"][2].asInt(), GetOnionColorValue(6).b) << dump.output;
  ASSERT_EQ(first["points"].size(), 1u);
  // A stored point is the frame id followed by x, y and z. The coordinates therefore start at
  // index 1, and the loop expects 1, 2, 3 for the first series and 5, 6, 7 for the second.
  EXPECT_EQ(first["points"][0][0].asInt(), 1);
  EXPECT_EQ(second["points"][0][0].asInt(), 3);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(first["points"][0][a + 1].asFloat(), float(a + 1), 1e-4f);
    EXPECT_NEAR(second["points"][0][a + 1].asFloat(), float(a + 5), 1e-4f);
  }
}

TEST_F(OnionTracker, PressesNeedAVolumeAndAOneFrameVolumeIsUnavailable) {
  EXPECT_FALSE(Press(right, kTrigger));
  EXPECT_TRUE(Release(right, kTrigger)) << "a release is always taken";
  EXPECT_FALSE(right.logic->IsUnavailable());
  OpenSeries(1);
  EXPECT_TRUE(right.logic->IsUnavailable());
  // The false leaves the project open with no frame loaded. The press is then taken but starts
  // nothing, as there is no frame to file a position under.
  OpenSeries(5, false);
  EXPECT_FALSE(right.logic->IsUnavailable());
  EXPECT_TRUE(Press(right, kTrigger)) << "before any frame is loaded";
  EXPECT_TRUE(Onion().GetSeries().empty());
  EXPECT_FALSE(right.logic->IsDragging());
}

// Both time-series tools of the shipped list are greyed in the tool list for
// a volume of one frame only.
TEST_F(OnionTracker, AOneFrameVolumeGreysBothTimeSeriesToolsInTheShippedList) {
  const auto chain = std::make_shared<Toolchain>(m_core.get());
  chain->Init();
  const std::vector<std::string> both{"Onion Tracker Tool", "Point Tracer Tool"};
  // Keeps just the two time-series tools, since others may be unavailable for reasons of their
  // own. The order of the list is preserved, so the comparison checks that too.
  const auto greyed = [&] {
    // Rebuilt at each call so that the answer belongs to the volume just opened.
    chain->RebuildUnavailableToolList();
    std::vector<std::string> names;
    for (const std::string& name : chain->GetUnavailableToolNames())
      if (name == both[0] || name == both[1]) names.push_back(name);
    return names;
  };
  OpenSeries(1);
  EXPECT_EQ(greyed(), both);
  OpenSeries(5);
  EXPECT_TRUE(greyed().empty());
}

}  // namespace
