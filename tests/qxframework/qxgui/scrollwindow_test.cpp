#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "guitestscreen.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/button.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using C = LayoutConstraint;

// A 1 x 1 window centred on the origin of the 4 x 2 screen of 400 x 200
// pixels: half extent 0.5, 0.01 GUI units per point.
void PlaceWindow(Widget& window) {
  window.AddLayoutConstraint(C::WIDTH, C::ABS, 1.0f);
  window.AddLayoutConstraint(C::HEIGHT, C::ABS, 1.0f);
  window.AddLayoutConstraint(C::CLEFT, C::ABS, 2.0f);
  window.AddLayoutConstraint(C::CBOTTOM, C::ABS, 1.0f);
}

struct Event {
  enum Kind { MOVE, BUTTON, SCROLL } kind;
  float a = 0.0f, b = 0.0f;  // x, y or the scroll amount
  bool flag = false;         // pressed, or tied to the pointer
  int pointer = 0;
};

Event MoveEvent(float x, float y, int pointer = 0) { return {Event::MOVE, x, y, false, pointer}; }
Event ButtonEvent(bool pressed, int pointer = 0) { return {Event::BUTTON, 0, 0, pressed, pointer}; }
Event ScrollEvent(float amount, bool tied = false, int pointer = 0) { return {Event::SCROLL, amount, 0, tied, pointer}; }

// A scripted run of the window: events handled before each frame's update.
struct ScrollRun {
  std::string name;
  float contentLength = 300.0f;  // points: 3 units
  float snap = -FLT_MAX;
  float start = 0.0f;
  float dt = 1.0f / 60.0f;
  bool locked = false;
  int frames = 300;
  std::map<int, std::vector<Event>> events;
  std::vector<float> positions;

  // A press at (0, y0) in frame f, one move per frame by step, the release after count moves.
  ScrollRun& Drag(int f, float y0, float step, int count) {
    events[f - 1].push_back(MoveEvent(0.0f, y0));
    events[f].push_back(ButtonEvent(true));
    for (int i = 1; i <= count; ++i) events[f + i].push_back(MoveEvent(0.0f, y0 + step * static_cast<float>(i)));
    events[f + count + 1].push_back(ButtonEvent(false));
    return *this;
  }

  void Play() {
    QX::EventManager manager;
    ScrollWindow window;
    PlaceWindow(window);
    const GUIScreenInfo screen = vxtest::GuiScreen();
    window.Update(screen, 0.0f, true);
    window.RegisterInput(&manager, 0x01);
    window.SetContentLength(contentLength);
    window.SetSnapInterval(snap);
    window.SetLocked(locked);
    window.SetScrollPosition(start);
    for (int frame = 0; frame < frames; ++frame) {
      for (const Event& e : events[frame]) {
        if (e.kind == Event::MOVE) vxtest::PointerMove(manager, e.a, e.b, e.pointer);
        if (e.kind == Event::BUTTON) vxtest::PointerButton(manager, e.flag, e.pointer);
        if (e.kind == Event::SCROLL) manager.SendEvent(QX::BasicEvents::OnScrollEvent{e.a, e.flag, e.pointer});
      }
      window.Update(screen, dt, true);
      positions.push_back(window.GetScrollPosition());
    }
  }

  float Last() const { return positions.back(); }
  float Min() const { return *std::min_element(positions.begin(), positions.end()); }
  float Max() const { return *std::max_element(positions.begin(), positions.end()); }
};

std::string Json(const std::vector<ScrollRun>& runs) {
  std::ostringstream json;
  json.precision(9);
  json << "{\"window\":{\"centre\":[0,0],\"half\":[0.5,0.5],\"u\":0.01,\"horizontal\":false},\"runs\":[";
  for (size_t r = 0; r < runs.size(); ++r) {
    const ScrollRun& run = runs[r];
    json << (r ? "," : "") << "{\"name\":\"" << run.name << "\",\"contentLength\":" << run.contentLength
         << ",\"snap\":" << run.snap << ",\"scrollFactor\":0.1,\"locked\":" << (run.locked ? "true" : "false")
         << ",\"start\":" << run.start << ",\"dt\":" << run.dt << ",\"events\":{";
    bool firstFrame = true;
    for (const auto& [frame, events] : run.events) {
      if (events.empty()) continue;
      json << (firstFrame ? "" : ",") << "\"" << frame << "\":[";
      firstFrame = false;
      for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        json << (i ? "," : "");
        if (e.kind == Event::MOVE) json << "[\"move\"," << e.a << "," << e.b << "," << e.pointer << "]";
        if (e.kind == Event::BUTTON) json << "[\"button\"," << (e.flag ? "true" : "false") << "," << e.pointer << "]";
        if (e.kind == Event::SCROLL)
          json << "[\"scroll\"," << e.a << "," << (e.flag ? "true" : "false") << "," << e.pointer << "]";
      }
      json << "]";
    }
    json << "},\"positions\":[";
    for (size_t i = 0; i < run.positions.size(); ++i) json << (i ? "," : "") << run.positions[i];
    json << "]}";
  }
  json << "]}";
  return json.str();
}

}  // namespace

// The physics of several scripted runs, frame by frame against the model of
// tests/oracles/scrollphysics.py, and where each run comes to rest.
TEST(ScrollWindow, PhysicsFollowTheModelAndSettle) {
  std::vector<ScrollRun> runs;
  ScrollRun shortStrip{"short strip"};
  shortStrip.contentLength = 50.0f;  // half the window
  runs.push_back(shortStrip.Drag(5, 0.3f, -0.05f, 10));
  ScrollRun beforeStart{"dragged before the start"};
  beforeStart.snap = 90.0f;
  runs.push_back(beforeStart.Drag(5, 0.3f, -0.02f, 20));
  ScrollRun flick{"flicked up"};
  runs.push_back(flick.Drag(5, -0.3f, 0.03f, 15));
  ScrollRun pastEnd{"past the end"}, pastEndFree{"past the end without snapping"};
  pastEnd.snap = 90.0f;
  pastEnd.contentLength = 270.0f;  // the end bound 2.7 is a multiple of the interval
  pastEnd.start = 3.1f;
  pastEndFree.start = 3.4f;
  runs.push_back(pastEndFree);
  runs.push_back(pastEnd);
  ScrollRun snapLow{"snap from 1.2"}, snapHigh{"snap from 1.5"};
  snapLow.snap = snapHigh.snap = 90.0f;
  snapLow.start = 1.2f;
  snapHigh.start = 1.5f;
  runs.push_back(snapLow);
  runs.push_back(snapHigh);
  ScrollRun scroll{"scroll steps"};
  scroll.events[10] = {ScrollEvent(10.0f)};
  scroll.events[11] = {ScrollEvent(1.0f)};                  // before the start already: ignored
  scroll.events[100] = {ScrollEvent(-1.0f), ScrollEvent(-1.0f)};  // two in one frame
  scroll.events[150] = {ScrollEvent(0.0f), ScrollEvent(0.0f)};
  runs.push_back(scroll);
  // A frame of 1 s runs the physics for 0.1 s.
  ScrollRun longFrames{"one-second frames"}, tenthFrames{"tenth-second frames"};
  longFrames.dt = 1.0f;
  tenthFrames.dt = 0.1f;
  longFrames.frames = tenthFrames.frames = 40;
  longFrames.snap = tenthFrames.snap = 90.0f;
  longFrames.start = tenthFrames.start = 1.3f;
  runs.push_back(longFrames);
  runs.push_back(tenthFrames);
  ScrollRun locked{"locked"};
  locked.locked = true;
  locked.Drag(5, 0.3f, 0.05f, 10);
  locked.events[40] = {ScrollEvent(-1.0f)};
  runs.push_back(locked);

  for (ScrollRun& run : runs) run.Play();
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("runs.json"), Json(runs));
  EXPECT_ORACLE_OK(vxtest::RunOracle("scrollphysics.py", {dir.File("runs.json")}));

  for (const ScrollRun& run : runs) {
    for (float p : run.positions) ASSERT_TRUE(std::isfinite(p)) << run.name;
  }
  auto run = [&](const std::string& name) -> const ScrollRun& {
    return *std::find_if(runs.begin(), runs.end(), [&](const ScrollRun& r) { return r.name == name; });
  };
  EXPECT_EQ(run("short strip").Min(), 0.0f);
  EXPECT_EQ(run("short strip").Max(), 0.0f);
  EXPECT_LT(run("dragged before the start").Min(), -0.2f);
  EXPECT_NEAR(run("dragged before the start").Last(), 0.0f, 1e-4f);
  EXPECT_GT(run("flicked up").Max(), 0.3f);
  EXPECT_NEAR(run("past the end").Last(), 2.7f, 1e-4f);
  // Without snapping the end bound is the strip's length; the spring
  // overshoots it and the content coasts to rest just inside.
  EXPECT_LT(run("past the end without snapping").Min(), 3.0f);
  EXPECT_GT(run("past the end without snapping").Last(), 2.8f);
  EXPECT_NEAR(run("snap from 1.2").Last(), 0.9f, 1e-4f);
  EXPECT_NEAR(run("snap from 1.5").Last(), 1.8f, 1e-4f);
  const ScrollRun& steps = run("scroll steps");
  EXPECT_NEAR(steps.positions[10], -0.2f, 1e-6f);
  EXPECT_EQ(steps.positions[11], steps.positions[10]);
  EXPECT_NEAR(steps.positions[100] - steps.positions[99], 0.3f, 0.01f);
  EXPECT_EQ(run("one-second frames").positions, run("tenth-second frames").positions);
  EXPECT_NE(run("one-second frames").positions[0], 1.3f);
  EXPECT_EQ(run("locked").positions[39], 0.0f);
  EXPECT_NEAR(run("locked").positions[40], 0.15f, 1e-6f);
}

TEST(ScrollWindow, ScrollStepsAndBadInput) {
  QX::EventManager manager;
  ScrollWindow window;
  PlaceWindow(window);
  const GUIScreenInfo screen = vxtest::GuiScreen();
  window.Update(screen, 0.0f, true);
  window.RegisterInput(&manager, 0x01);
  window.SetContentLength(300.0f);
  auto scroll = [&](float amount) { manager.SendEvent(QX::BasicEvents::OnScrollEvent{amount, false, 0}); };
  scroll(1.0f);
  EXPECT_NEAR(window.GetScrollPosition(), -0.15f, 1e-6f);
  window.SetScrollPosition(1.0f);
  scroll(-100.0f);
  EXPECT_NEAR(window.GetScrollPosition(), 1.2f, 1e-6f);
  // Several steps in one frame, amounts that are no numbers or huge, and
  // time steps of 0, below 0 or no number: nothing becomes NaN or infinite.
  for (float amount : {-1.0f, 0.0f, NAN, INFINITY, -INFINITY, 1e38f, -1e38f, 0.0f}) scroll(amount);
  for (float dt : {0.0f, -1.0f, NAN, INFINITY, 0.016f}) {
    window.Update(screen, dt, true);
    scroll(-2.0f);
    window.Update(screen, dt, true);
    EXPECT_TRUE(std::isfinite(window.GetScrollPosition())) << dt;
    EXPECT_TRUE(std::isfinite(window.GetVelocity())) << dt;
  }
  // A step tied to a pointer outside the window is not the window's.
  for (int i = 0; i < 10; ++i) window.Update(screen, 0.016f, true);
  const float before = window.GetScrollPosition();
  vxtest::PointerMove(manager, 1.5f, 0.0f, 1);
  manager.SendEvent(QX::BasicEvents::OnScrollEvent{-1.0f, true, 1});
  EXPECT_EQ(window.GetScrollPosition(), before);

  // With the smallest snap interval the end bound is len - 0.7 e.
  window.SetSnapInterval(FLT_MIN);
  window.SetScrollPosition(3.4f);
  float highest = 0.0f;
  for (int i = 0; i < 300; ++i) {
    window.Update(screen, 1.0f / 60.0f, true);
    if (i > 60) highest = std::max(highest, window.GetScrollPosition());
  }
  EXPECT_LE(highest, 3.0f - 0.35f + 1e-4f);
  EXPECT_GT(window.GetScrollPosition(), 2.5f);
  EXPECT_NEAR(window.GetVelocity(), 0.0f, 1e-3f);
}

// A drag shorter than the threshold leaves the children enabled, so a button
// under it is pressed; a longer one scrolls and the button does not fire.
TEST(ScrollWindow, ShortDragStillPressesTheButtonUnderIt) {
  // The manager outlives every receiver subscribed to it.
  QX::EventManager manager;
  struct Log : QX::EventReceiver<QX::BasicEvents::GUIAction> {
    void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction&) override { ++actions; }
    int actions = 0;
  } log;
  manager.Subscribe<QX::BasicEvents::GUIAction>(&log, 0x01);
  ScrollWindow window;
  PlaceWindow(window);
  auto* button = new Button();
  button->AddLayoutConstraint(C::LEFT, C::ABS, 0.0f);
  button->AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
  button->AddLayoutConstraint(C::WIDTH, C::REL, 100.0f);
  button->AddLayoutConstraint(C::HEIGHT, C::ABS, 0.8f);
  window.AddChild(button);
  window.SetContentLength(300.0f);
  const GUIScreenInfo screen = vxtest::GuiScreen();
  const float dt = 1.0f / 60.0f;
  window.Update(screen, dt, true);
  window.RegisterInput(&manager, 0x01);

  struct Case {
    float distance;
    bool scrolls;
  };
  for (const Case c : {Case{0.04f, false}, Case{0.2f, true}}) {
    SCOPED_TRACE(c.distance);
    window.SetScrollPosition(0.0f);
    window.Update(screen, dt, true);
    log.actions = 0;
    vxtest::PointerMove(manager, 0.0f, 0.2f);
    vxtest::PointerButton(manager, true);
    window.Update(screen, dt, true);
    for (int i = 1; i <= 4; ++i) {
      vxtest::PointerMove(manager, 0.0f, 0.2f - c.distance * static_cast<float>(i) / 4.0f);
      window.Update(screen, dt, true);
    }
    EXPECT_EQ(window.AreChildrenDisabled(), c.scrolls);
    EXPECT_EQ(button->IsEnabled(), !c.scrolls);
    vxtest::PointerButton(manager, false);
    EXPECT_EQ(log.actions, c.scrolls ? 0 : 1);
    if (c.scrolls) {
      EXPECT_LT(window.GetScrollPosition(), -0.1f);
    } else {
      EXPECT_EQ(window.GetScrollPosition(), 0.0f);
    }
    // The first frame after the release gives the children back.
    window.Update(screen, dt, true);
    EXPECT_TRUE(button->IsEnabled());
  }
  window.UnregisterInput();
}

// The strip runs along the chosen axis: down from the top edge, or right from
// the left edge; dragging down or right scrolls back towards the start.
TEST(ScrollWindow, ContentFollowsTheAxis) {
  for (bool horizontal : {false, true}) {
    SCOPED_TRACE(horizontal);
    QX::EventManager manager;
    ScrollWindow window;
    window.SetHorizontal(horizontal);
    PlaceWindow(window);
    auto* child = new Widget();
    child->AddLayoutConstraint(C::LEFT, C::ABS, 0.0f);
    child->AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
    child->AddLayoutConstraint(C::WIDTH, C::ABS, 0.2f);
    child->AddLayoutConstraint(C::HEIGHT, C::ABS, 0.2f);
    window.AddChild(child);
    window.SetContentLength(300.0f);
    window.SetSnapInterval(FLT_MIN);  // the content stops where it is left
    const GUIScreenInfo screen = vxtest::GuiScreen();
    const float dt = 1.0f / 60.0f;
    window.Update(screen, dt, true);
    window.SetScrollPosition(1.0f);
    window.Update(screen, dt, true);
    const glm::vec2 start = child->GetCentre();
    EXPECT_NEAR(horizontal ? start.x : start.y, horizontal ? -0.5f - 1.0f + 0.1f : 0.5f + 1.0f - 0.1f, 1e-5f);
    EXPECT_NEAR(horizontal ? start.y : start.x, horizontal ? 0.4f : -0.4f, 1e-5f);

    window.RegisterInput(&manager, 0x01);
    const glm::vec2 along = horizontal ? glm::vec2(1.0f, 0.0f) : glm::vec2(0.0f, -1.0f);
    vxtest::PointerMove(manager, 0.0f, 0.0f);
    vxtest::PointerButton(manager, true);
    for (int i = 1; i <= 4; ++i) {
      window.Update(screen, dt, true);
      const glm::vec2 at = along * (0.1f * static_cast<float>(i));
      vxtest::PointerMove(manager, at.x, at.y);
    }
    // Each move of 0.1 passes the threshold of 0.05 and scrolls back by it.
    EXPECT_NEAR(window.GetScrollPosition(), 1.0f - 0.4f, 1e-5f);
    vxtest::PointerButton(manager, false);
  }
}
