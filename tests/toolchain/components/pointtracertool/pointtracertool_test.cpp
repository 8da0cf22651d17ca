// The point tracer on a five-frame project: trace points set, moved and
// erased with scripted controllers, the erase-mode button, the frame scrub
// on the touchpad with its pace and wrap, the readout and the stored traces.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pointtracemanager/pointtracemanager.h"
#include "geometryrenderer/usergeometrysync.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "support/jsontext.h"
#include "toolchain/components/pointtracertool/pointtracerlogic.h"
#include "toolchain/components/pointtracertool/pointtracertoolmenuhandler.h"
#include "toolchain/components/pointtracertool/pointtracertoolscene.h"
#include "toolchain/timeseriestool.h"

namespace {

// Ten of these steps make up the 100 ms between two loads of the scrub, so the loop counts below
// can be read as times.
constexpr float kDt = 0.01f;  // 10 ms a frame

// Works like a pair of hands over one project: clicks go through the logic into the trace manager,
// while the touchpad goes through the scene, which keeps a target frame and asks the project to
// load it later. Tests of the scrub call Settle where a load still running would hold up the next
// one.
class PointTracer
    : public vxtest::TimeSeriesToolTest<PointTracerToolScene, PointTracerLogic, PointTracerToolMenuHandler> {
 protected:
  PointTraceManager& Traces() { return *Project().GetPointTraceManager(); }
  // Each colour has one trace, and its map goes from frame id to position, so a colour has at most
  // one point in a frame.
  const PointTraceManager::Trace::PointMap& Points(int colour) {
    return Traces().GetTraces()[size_t(colour)].pointMap;
  }

  void Click(Hand& hand, const glm::vec3& at) {
    TipAt(hand, at);
    // The release does the work. It is taken even when no point results, as with a project that
    // has no frame loaded.
    EXPECT_TRUE(Press(hand, kTrigger));
    EXPECT_TRUE(Release(hand, kTrigger));
  }
  // Lets the project finish loading its frame (its blocks load in the background).
  void Settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Project().IsBusy() && std::chrono::steady_clock::now() < end) {
      // Zero time, so the wait finishes the loading without moving any playback on.
      Project().Update(0.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached after the ten-second limit as well, so a load that hangs fails here instead of
    // blocking the run.
    ASSERT_FALSE(Project().IsBusy());
  }
  // The finger on the touchpad at an angle (radians, counterclockwise).
  void FingerAt(Hand& hand, float angle) { hand.controller->SetAxis(0, {std::cos(angle), std::sin(angle)}); }
  std::vector<std::string> Readout(Hand& hand) {
    std::vector<std::string> lines;
    for (const auto& line : hand.scene->GetReadout().GetLines()) lines.push_back(line.first);
    return lines;
  }
  static int RedRecords(const std::string& text) {
    int n = 0;
    for (size_t at = text.find(",255,0,0,255;"); at != std::string::npos;
         at = text.find(",255,0,0,255;", at + 1))
      ++n;
    return n;
  }
};

TEST_F(PointTracer, AReleaseSetsTheTracePointOfTheFrameAndASecondMovesIt) {
  OpenSeries(5);
  Project().LoadFrame(1, false);
  right.scene->SetColour(2);
  const glm::vec3 a(1.0f, 2.0f, 3.0f), b(3.0f, 2.0f, 1.0f), c(5.0f, 5.0f, 5.0f);
  TipAt(right, a);
  EXPECT_TRUE(Press(right, kTrigger));
  EXPECT_TRUE(Points(2).empty()) << "only the release acts";
  EXPECT_TRUE(Release(right, kTrigger));
  ASSERT_EQ(Points(2).size(), 1u);
  EXPECT_LT(glm::distance(Points(2).at(1), a), 1e-4f);
  EXPECT_EQ(TakeHaptics(right), std::vector<float>{1.0f});

  Click(right, b);
  // Same colour and same frame, so the second click replaces the entry under key 1; the click in
  // frame 3 below adds one.
  ASSERT_EQ(Points(2).size(), 1u);
  EXPECT_LT(glm::distance(Points(2).at(1), b), 1e-4f);
  Project().LoadFrame(3, false);
  Click(right, c);
  ASSERT_EQ(Points(2).size(), 2u);
  EXPECT_LT(glm::distance(Points(2).at(3), c), 1e-4f);
  for (int other : {0, 1, 3, 4, 5, 6}) EXPECT_TRUE(Points(other).empty()) << other;

  // Reopened before any frame is loaded: the stored points, and a click sets nothing.
  OpenSeries(5, false);
  ASSERT_EQ(Points(2).size(), 2u);
  // With no frame there is no key to store under, so the click leaves both the count and the point
  // of frame 1 alone.
  Click(right, a);
  EXPECT_EQ(Points(2).size(), 2u);
  EXPECT_LT(glm::distance(Points(2).at(1), b), 1e-4f);
}

TEST_F(PointTracer, EraseModeTakesTheNearestPointWithinTheRadiusUnderTheRedCross) {
  OpenSeries(5);
  Placement().SetScale(0.04f);  // 0.01 world units: 0.25 here
  right.scene->SetColour(4);
  const glm::vec3 p(2.0f, 2.0f, 2.0f);
  Click(right, p);
  // The two points lie in different frames. Erasing is done from frame 2, yet takes the point set
  // before this load, so the reach of the eraser is not limited to the current frame.
  Project().LoadFrame(2, false);
  right.scene->SetColour(1);
  Click(right, p + glm::vec3(0.6f, 0.0f, 0.0f));
  ASSERT_EQ(right.radial->GetButtonLabel(1), "Erase Mode");

  right.logic->ToggleEraseMode();
  // The button names the mode it would switch to, not the one that is on.
  EXPECT_EQ(right.radial->GetButtonLabel(1), "Draw Mode");
  EXPECT_EQ(right.scene->GetColour(), PointTracerToolScene::kEraser);
  right.scene->Update(kDt);
  EXPECT_EQ(Readout(right).at(1), "<c#aa2222ff>ERASER MODE</c>");

  UserGeometrySync& sync = *m_core->GetUserGeometrySync();
  struct Case {
    float dx;
    int red;  // the red tip point, plus the cross's six when a point is in reach
    size_t fourLeft;
  } cases[] = {{0.3f, 1, 1}, {0.26f, 1, 1}, {0.2f, 7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    // The tip moves away on the side opposite the second point, whose distance is 0.6 + dx and so
    // always beyond the radius of 0.25. The first point is at dx: 0.3 and 0.26 miss it, 0.2
    // reaches it.
    TipAt(right, p + glm::vec3(-c.dx, 0.0f, 0.0f));
    // Sent before the update, which draws the marker, so the text holds that drawing alone: 1 red
    // vertex out of reach, 1 + 6 = 7 within it.
    sync.SendUserGeometry();
    right.logic->Update(kDt);
    EXPECT_EQ(RedRecords(sync.GetText()), c.red) << sync.GetText();
    TakeHaptics(right);
    EXPECT_TRUE(Release(right, kTrigger));
    EXPECT_EQ(Points(4).size(), c.fourLeft);
    EXPECT_EQ(Points(1).size(), 1u) << "only the nearest point";
    // Erasing is silent, unlike setting a point, which gives one pulse.
    EXPECT_TRUE(TakeHaptics(right).empty());
  }

  right.logic->ToggleEraseMode();
  EXPECT_EQ(right.radial->GetButtonLabel(1), "Erase Mode");
  EXPECT_EQ(right.scene->GetColour(), 1) << "the last drawing colour";
  right.scene->Update(kDt);
  EXPECT_EQ(Readout(right).at(1), "Color: <c#a0a010ff>Orange</c>");
}

TEST_F(PointTracer, ThePanelAndTheSceneShareTheColour) {
  OpenSeries(5);
  ASSERT_NE(right.menu->LoadMenu(), nullptr);
  auto* radio =
      dynamic_cast<RadioButton*>(right.menu->GetMenuRoot()->FindByName("tracer_color_radio_button"));
  ASSERT_NE(radio, nullptr);
  EXPECT_EQ(radio->GetCount(), 7);
  QX::BasicEvents::GUIAction event;
  event.action = "select_tracer_color";
  // The text has to be a whole number from 0 to 7: "3.5" is refused, not cut to 3, and "8" is one
  // past the eraser.
  for (const char* bad : {"", "x", "8", "-1", "3.5"}) {
    event.argument = bad;
    right.menu->EventReceiver_OnEvent(event);
    EXPECT_EQ(right.scene->GetColour(), 0) << bad;
  }
  event.argument = "5";
  right.menu->EventReceiver_OnEvent(event);
  EXPECT_EQ(right.scene->GetColour(), 5);
  EXPECT_EQ(radio->GetSelected(), 5);
  right.logic->ToggleEraseMode();
  // The seven items run from 0 to 6, so the eraser's 7 selects none of them.
  EXPECT_EQ(radio->GetSelected(), 7) << "no colour item checked";
  event.argument = "7";  // the eraser once more, from the panel
  right.menu->EventReceiver_OnEvent(event);
  // Choosing the eraser while already erasing must not replace the remembered colour; otherwise
  // this toggle would give back 7 and not 5.
  right.logic->ToggleEraseMode();
  EXPECT_EQ(right.scene->GetColour(), 5) << "the last drawing colour";
  EXPECT_EQ(radio->GetSelected(), 5);
}

TEST_F(PointTracer, AnEighthTurnScrubsByTheRateWrapsAndLoadsAtMostEvery100Ms) {
  OpenSeries(5);
  // A busy project holds back the load, which would upset the timing checked below.
  Settle();
  Project().SetFrameHzIndex(2, false);  // 3 frames a second: steps of 3
  FingerAt(right, 0.0f);
  // The touch fixes the angle from which the first turn is measured.
  EXPECT_TRUE(right.scene->OnTouch(right.controller, nullptr, kTouchpad));
  TakeHaptics(right);

  // Clockwise past an eighth: forward by 3.
  FingerAt(right, -0.8f);
  // An eighth of a turn is pi / 4, about 0.785, so 0.8 is just enough for one step.
  right.scene->Update(kDt);
  EXPECT_EQ(right.scene->GetTargetFrame(), 3);
  EXPECT_TRUE(right.scene->IsLoadPending());
  EXPECT_EQ(TakeHaptics(right), std::vector<float>{0.5f});
  EXPECT_EQ(Readout(right).at(0), "Frame: <c#a0a010ff>3</c>") << "the target, not the loaded frame";
  for (int i = 0; i < 9; ++i) right.scene->Update(kDt);
  EXPECT_EQ(Project().GetCurrentFrameId(), 0) << "100 ms have not passed";
  right.scene->Update(kDt);
  EXPECT_EQ(Project().GetCurrentFrameId(), 3);
  EXPECT_FALSE(right.scene->IsLoadPending());

  // Once more: past the last frame it comes round (6 mod 5); the load waits
  // while the project is busy with frame 3.
  FingerAt(right, -1.6f);
  right.scene->Update(kDt);
  EXPECT_EQ(right.scene->GetTargetFrame(), 1);
  // 200 ms, twice the pace, so it is the busy project and not the timer that holds back frame 1.
  for (int i = 0; i < 20; ++i) right.scene->Update(kDt);
  EXPECT_EQ(Project().GetCurrentFrameId(), 3) << "busy";
  Settle();
  for (int i = 0; i < 11; ++i) right.scene->Update(kDt);
  EXPECT_EQ(Project().GetCurrentFrameId(), 1);
  Settle();

  // Counterclockwise back, with a rate above the frame count: one frame.
  Project().SetFrameHzIndex(8, false);
  FingerAt(right, -0.7f);
  // From -1.6 to -0.7 is 0.9, past an eighth the other way. The rate no longer fits into five
  // frames, so the step falls to one and the target goes from 1 to 0.
  right.scene->Update(kDt);
  EXPECT_EQ(right.scene->GetTargetFrame(), 0);
  for (int i = 0; i < 11; ++i) right.scene->Update(kDt);
  EXPECT_EQ(Project().GetCurrentFrameId(), 0);
  Settle();

  // While playing the scrub gives way to the playback.
  FingerAt(right, -1.6f);
  right.scene->Update(kDt);
  EXPECT_EQ(right.scene->GetTargetFrame(), 1);
  Project().SetPlayState(true, false);
  for (int i = 0; i < 11; ++i) right.scene->Update(kDt);
  // Playback drops the waiting load, and the target follows the frame being shown.
  EXPECT_EQ(right.scene->GetTargetFrame(), Project().GetCurrentFrameId());
  EXPECT_FALSE(right.scene->IsLoadPending());
  Project().SetPlayState(false, false);

  // Frame times that are no time change nothing.
  const float angle = right.scene->GetDialAngle();
  FingerAt(right, 0.5f);
  for (float dt : {0.0f, -0.5f, NAN}) right.scene->Update(dt);
  EXPECT_EQ(right.scene->GetDialAngle(), angle);
}

TEST_F(PointTracer, AScrubWithoutFramesWrapsNothing) {
  // With a count of 0 the frame comes back unchanged, as there is nothing to take a remainder by.
  EXPECT_EQ(PointTracerToolScene::WrappedTarget(2, 3, true, 0), 2);
  // 0 - 3 is -3, and C++ keeps the sign in a remainder, so the count has to be added: -3 + 5 = 2.
  EXPECT_EQ(PointTracerToolScene::WrappedTarget(0, 3, false, 5), 2);
  EXPECT_EQ(PointTracerToolScene::WrappedTarget(4, 1, true, 5), 0);
  // A project whose store never opened has no frame.
  auto* empty = new VoxelProject(m_core.get());
  empty->Init();
  m_core->SetProject(empty);
  ASSERT_EQ(empty->GetFrameCount(), 0);
  EXPECT_FALSE(right.logic->IsUnavailable());
  FingerAt(right, 0.0f);
  right.scene->OnTouch(right.controller, nullptr, kTouchpad);
  FingerAt(right, -0.8f);
  // 120 ms, long enough for a waiting load to have been tried.
  for (int i = 0; i < 12; ++i) right.scene->Update(kDt);
  EXPECT_EQ(right.scene->GetTargetFrame(), 0);
  // -1 stands for no frame loaded.
  EXPECT_EQ(empty->GetCurrentFrameId(), -1);
}

TEST_F(PointTracer, TheStoredTracesReadBackWithTheOracle) {
  OpenSeries(5);
  right.scene->SetColour(0);
  Click(right, {1.0f, 2.0f, 3.0f});
  Project().LoadFrame(4, false);
  Click(right, {2.0f, 3.0f, 4.0f});
  right.scene->SetColour(6);
  Click(right, {7.0f, 6.0f, 5.0f});
  CloseProject();
  const std::string db = ClosedDatabase("closed");
  const vxtest::ProcessResult dump = vxtest::RunOracle("trace_records.py", {"dump", db, "default"});
  ASSERT_ORACLE_OK(dump);
  const Json::Value tracking = vxtest::ParseJson(dump.output)["tracking"];
  // Traces are stored under the colour's name: index 0 is Red and index 6 is Violet.
  ASSERT_TRUE(tracking.isMember("Red")) << dump.output;
  ASSERT_TRUE(tracking.isMember("Violet")) << dump.output;
  const Json::Value& red = tracking["Red"]["points"];
  const Json::Value& violet = tracking["Violet"]["points"];
  ASSERT_EQ(red.size(), 2u);
  ASSERT_EQ(violet.size(), 1u);
  // Each row is frame, x, y, z. The first red point was set before frame 4 was loaded, in frame 0,
  // and the stored points come in frame order.
  const float expected[3][4] = {{0, 1, 2, 3}, {4, 2, 3, 4}, {4, 7, 6, 5}};
  // These point into tracking, which has to outlive the loop.
  const Json::Value* rows[3] = {&red[0], &red[1], &violet[0]};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((*rows[i])[k].asFloat(), expected[i][k], 1e-4f) << i << " " << k;
}

TEST_F(PointTracer, ClicksNeedAVolumeAndAOneFrameVolumeIsUnavailable) {
  EXPECT_TRUE(Press(right, kTrigger));
  // Without a volume the press is still taken and the release refused, since it is the release
  // that would set a point.
  EXPECT_FALSE(Release(right, kTrigger));
  EXPECT_FALSE(right.logic->IsUnavailable());
  OpenSeries(1);
  EXPECT_TRUE(right.logic->IsUnavailable());
  OpenSeries(5);
  EXPECT_FALSE(right.logic->IsUnavailable());
}

}  // namespace
