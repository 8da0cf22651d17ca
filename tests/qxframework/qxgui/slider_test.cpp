#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "guitestscreen.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/slider.h"

namespace {

using C = LayoutConstraint;
using Lines = std::vector<std::string>;

// The track: 1 x 0.2 units centred on the origin of the 4 x 2 screen, so a
// pointer at x is at track position x + 0.5.
void PlaceTrack(Widget& track) {
  track.AddLayoutConstraint(C::WIDTH, C::ABS, 1.0f);
  track.AddLayoutConstraint(C::HEIGHT, C::ABS, 0.2f);
  track.AddLayoutConstraint(C::CLEFT, C::ABS, 2.0f);
  track.AddLayoutConstraint(C::CBOTTOM, C::ABS, 1.0f);
}

// A knob as tall as the track; its width is fixed, or follows the height
// through the aspect (the scrubbing sliders narrow it that way).
Widget* Knob(float width, bool byAspect = false) {
  auto* knob = new Widget();
  knob->AddLayoutConstraint(C::LEFT, C::ABS, 0.0f);
  knob->AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
  knob->AddLayoutConstraint(C::HEIGHT, C::ABS, 0.2f);
  if (byAspect) {
    knob->AddLayoutConstraint(C::CONST_ASPECT, C::ABS, width / 0.2f);
  } else {
    knob->AddLayoutConstraint(C::WIDTH, C::ABS, width);
  }
  return knob;
}

float KnobLeft(const Widget& slider, int index) {
  const Widget* knob = slider.GetChildren()[static_cast<size_t>(index)];
  return knob->GetCentre().x - knob->GetHalfSize().x;
}

// Writes every GUIAction as "action argument x y flag pointer".
class ActionLog : public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  explicit ActionLog(QX::EventManager& manager) { manager.Subscribe<QX::BasicEvents::GUIAction>(this, 0x01); }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& e) override {
    char text[160];
    std::snprintf(text, sizeof text, "%s %s %.4g %.4g %d %d", e.action.c_str(), e.argument.c_str(), e.x, e.y,
                  e.flag ? 1 : 0, e.pointer);
    lines.push_back(text);
    values.push_back(e.value);
  }
  Lines Take() { return std::exchange(lines, {}); }
  Lines lines;
  std::vector<int> values;
};

class SliderTest : public ::testing::Test {
 protected:
  void Move(float x, float y = 0.0f, int pointer = 0) { vxtest::PointerMove(manager, x, y, pointer); }
  void Press(int pointer = 0) { vxtest::PointerButton(manager, true, pointer); }
  void Release(int pointer = 0) { vxtest::PointerButton(manager, false, pointer); }
  void Scroll(float amount, bool tied = false, int pointer = 0) {
    manager.SendEvent(QX::BasicEvents::OnScrollEvent{amount, tied, pointer});
  }
  void Frame(Widget& widget) { widget.Update(vxtest::GuiScreen(), 0.016f, true); }
  // Lays the slider out, places its knobs and registers it.
  void Ready(InputWidget& slider) {
    PlaceTrack(slider);
    slider.SetAction("act");
    slider.SetArgument("arg");
    Frame(slider);
    slider.RegisterInput(&manager, 0x01);
  }

  QX::EventManager manager;
  ActionLog log{manager};
};

}  // namespace

TEST_F(SliderTest, KnobFollowsValueAndPointerWithinTheTrack) {
  Slider slider;
  slider.AddChild(Knob(0.1f));
  slider.SetRange(0.0f, 10.0f);
  slider.SetValue(5.0f);
  Ready(slider);
  EXPECT_NEAR(KnobLeft(slider, 0), -0.5f + 0.45f, 1e-6f);

  // Dragged past either end: the knob stops at the end, the value at min or max.
  Move(0.0f);
  Press();
  EXPECT_TRUE(slider.IsDragging());
  Move(1.5f, 0.7f);
  Frame(slider);
  EXPECT_FLOAT_EQ(slider.GetValue(), 10.0f);
  EXPECT_NEAR(KnobLeft(slider, 0), 0.4f, 1e-6f);
  Move(-3.0f);
  Frame(slider);
  EXPECT_FLOAT_EQ(slider.GetValue(), 0.0f);
  EXPECT_NEAR(KnobLeft(slider, 0), -0.5f, 1e-6f);
  Release();
  EXPECT_FALSE(slider.IsDragging());

  // A press and a release without a move take that pointer's last position,
  // not the other pointer's.
  Move(0.2f, 0.0f, 1);
  Move(-0.2f, 0.0f, 0);
  Press(1);
  Release(1);
  EXPECT_NEAR(slider.GetValue(), (0.7f - 0.05f) / 0.9f * 10.0f, 1e-5f);
}

TEST_F(SliderTest, ScrollStepsByOnePercentWithoutIncrementAndStopsAtTheEnds) {
  Slider slider;
  slider.AddChild(Knob(0.1f));
  slider.SetRange(0.0f, 200.0f);
  slider.SetValue(197.0f);
  Ready(slider);
  Scroll(1.0f);
  EXPECT_FLOAT_EQ(slider.GetValue(), 199.0f);
  Scroll(3.0f);
  EXPECT_FLOAT_EQ(slider.GetValue(), 200.0f);
  Scroll(-1.0f);
  EXPECT_FLOAT_EQ(slider.GetValue(), 198.0f);
  slider.SetIncrement(150.0f);
  Scroll(0.0f);  // 0 counts as a step down
  EXPECT_FLOAT_EQ(slider.GetValue(), 48.0f);
  Scroll(-1.0f);
  EXPECT_FLOAT_EQ(slider.GetValue(), 0.0f);
  // A step tied to a pointer that is not over the slider is not its step;
  // amounts that are not numbers are dropped.
  Move(1.5f, 0.0f, 1);
  Scroll(1.0f, true, 1);
  Scroll(std::nanf(""));
  Scroll(INFINITY);
  EXPECT_FLOAT_EQ(slider.GetValue(), 0.0f);
  Scroll(1e30f);
  EXPECT_FLOAT_EQ(slider.GetValue(), 150.0f);
}

TEST_F(SliderTest, DegenerateRangeOrKnobKeepsTheKnobAtTheStart) {
  struct Case {
    float knobWidth, min, max;
  };
  for (const Case c : {Case{0.1f, 3.0f, 3.0f}, Case{1.0f, 0.0f, 10.0f}, Case{1.4f, 0.0f, 10.0f}}) {
    SCOPED_TRACE(c.knobWidth);
    QX::EventManager events;
    Slider slider;
    slider.AddChild(Knob(c.knobWidth));
    slider.SetRange(c.min, c.max);
    slider.SetValue(5.0f);
    PlaceTrack(slider);
    Frame(slider);
    slider.RegisterInput(&events, 0x01);
    EXPECT_NEAR(KnobLeft(slider, 0), -0.5f, 1e-6f);
    vxtest::PointerMove(events, 0.1f, 0.0f);
    vxtest::PointerButton(events, true);
    vxtest::PointerMove(events, 0.3f, 0.0f);
    vxtest::PointerButton(events, false);
    Frame(slider);
    EXPECT_FLOAT_EQ(slider.GetValue(), c.min);
    EXPECT_NEAR(KnobLeft(slider, 0), -0.5f, 1e-6f);
  }
}

TEST_F(SliderTest, DoubleSliderPressTakesTheNearerKnobAndScrollsByPointerSide) {
  DoubleSlider slider;
  slider.AddChild(Knob(0.1f));
  slider.AddChild(Knob(0.1f));
  slider.SetRange(0.0f, 9.0f);
  slider.SetLowValue(2.0f);
  slider.SetHighValue(2.0f);
  Ready(slider);

  // Both knobs at the same place: the tie goes to the high knob.
  Move(-0.25f);
  Press();
  EXPECT_TRUE(slider.IsDraggingHigh());
  EXPECT_FALSE(slider.IsDraggingLow());
  Move(0.25f);
  Release();
  EXPECT_FLOAT_EQ(slider.GetLowValue(), 2.0f);
  EXPECT_NEAR(slider.GetHighValue(), 7.0f, 1e-5f);
  Frame(slider);

  // Nearer the low knob: the low knob moves, and may pass the high one. The
  // release near the high knob leaves the high knob alone.
  Move(-0.2f);
  Press();
  EXPECT_TRUE(slider.IsDraggingLow());
  Move(0.4f);
  Release();
  EXPECT_NEAR(slider.GetLowValue(), 8.5f, 1e-5f);
  EXPECT_NEAR(slider.GetHighValue(), 7.0f, 1e-5f);
  slider.SetLowValue(2.0f);
  Frame(slider);
  log.Take();

  // Scroll steps: the low value on the left, the high one on the right, none
  // in the middle 10 % of the track (but the event still goes out).
  slider.SetMinIncrement(0.5f);
  slider.SetMaxDecrement(1.5f);
  Move(-0.3f);
  Scroll(1.0f, true);
  EXPECT_FLOAT_EQ(slider.GetLowValue(), 2.5f);
  Move(0.3f);
  Scroll(-1.0f, true);
  EXPECT_FLOAT_EQ(slider.GetHighValue(), 5.5f);
  Scroll(1.0f, true);  // no high step up given: the low step up
  EXPECT_FLOAT_EQ(slider.GetHighValue(), 6.0f);
  Move(0.02f);
  Scroll(1.0f, true);
  Move(-0.02f);
  Scroll(-1.0f, true);
  EXPECT_FLOAT_EQ(slider.GetLowValue(), 2.5f);
  EXPECT_FLOAT_EQ(slider.GetHighValue(), 6.0f);
  EXPECT_EQ(log.Take().size(), 5u);
  // The high value stays within [low, max], the low one within [min, high].
  Move(0.4f);
  for (int i = 0; i < 10; ++i) Scroll(1.0f, true);
  EXPECT_FLOAT_EQ(slider.GetHighValue(), 9.0f);
  for (int i = 0; i < 20; ++i) Scroll(-1.0f, true);
  EXPECT_FLOAT_EQ(slider.GetHighValue(), 2.5f);
  Move(-0.4f);
  for (int i = 0; i < 10; ++i) Scroll(-1.0f, true);
  EXPECT_FLOAT_EQ(slider.GetLowValue(), 0.0f);
}

TEST_F(SliderTest, ScrubbingAwayFromTheTrackSlowsAndNarrowsTheKnob) {
  ScrubbingSlider slider;
  slider.AddChild(Knob(0.12f, true));  // k = 0.06: a value v puts the knob centre at 0.06 + 0.88 v
  slider.SetRange(0.0f, 1.0f);
  slider.SetValue(0.5f);
  Ready(slider);
  const Widget& knob = *slider.GetChildren()[0];
  Move(0.0f);
  Press();
  // The first move up there still counts as on the track; the height is
  // taken for the moves after it.
  Move(0.0f, 0.4f);
  Frame(slider);
  EXPECT_NEAR(slider.GetValue(), 0.5f, 1e-6f);
  // Two track heights above the centre: 1 - 1.5/16 of the pointer's speed.
  const float c = 1.0f - 1.5f / 16.0f;
  Move(0.1f, 0.4f);
  EXPECT_NEAR(slider.GetValue(), (0.44f + 0.1f * c) / 0.88f, 1e-5f);
  Frame(slider);
  EXPECT_NEAR(knob.GetHalfSize().x, 0.06f * c, 1e-6f);
  Move(0.2f, 0.4f);
  const float k = 0.06f * c;
  EXPECT_NEAR(slider.GetValue(), (0.5f + 0.2f * c - k) / (1.0f - 2.0f * k), 1e-5f);
  // Released: the value stays and the knob's width comes back.
  const float value = slider.GetValue();
  Release();
  Frame(slider);
  EXPECT_FLOAT_EQ(slider.GetValue(), value);
  EXPECT_NEAR(knob.GetHalfSize().x, 0.06f, 1e-6f);
  // Far away the knob moves at a tenth of the pointer's speed.
  Move(0.0f, 0.0f);
  Press();
  Move(0.0f, 100.0f);
  Move(0.1f, 100.0f);
  Release();
  EXPECT_NEAR(slider.GetValue(), (0.51f - 0.06f) / 0.88f, 1e-5f);
}

TEST_F(SliderTest, MultiSliderDragsTheNearestAnchor) {
  for (bool scrubbing : {false, true}) {
    SCOPED_TRACE(scrubbing);
    QX::EventManager events;
    std::unique_ptr<MultiSlider> slider(scrubbing ? new MultiScrubbingSlider() : new MultiSlider());
    slider->SetRange(0.0f, 0.9f);
    for (float value : {0.1f, 0.45f, 0.8f}) slider->AddAnchor(Knob(0.1f), value);
    PlaceTrack(*slider);
    Frame(*slider);
    slider->RegisterInput(&events, 0x01);
    // Centres at 0.15, 0.5, 0.85 on the track; the pointer at 0.6.
    vxtest::PointerMove(events, 0.1f, 0.0f);
    vxtest::PointerButton(events, true);
    EXPECT_FALSE(slider->IsAnchorDragging(0));
    EXPECT_TRUE(slider->IsAnchorDragging(1));
    EXPECT_FALSE(slider->IsAnchorDragging(2));
    vxtest::PointerMove(events, 0.15f, 0.0f);
    vxtest::PointerButton(events, false);
    Frame(*slider);
    EXPECT_FLOAT_EQ(slider->GetAnchorValue(0), 0.1f);
    EXPECT_NEAR(slider->GetAnchorValue(1), 0.6f, 1e-5f);
    EXPECT_FLOAT_EQ(slider->GetAnchorValue(2), 0.8f);
    EXPECT_NEAR(KnobLeft(*slider, 1), 0.1f, 1e-5f);

    // An anchor removed is no longer dragged; its knob stays with the caller.
    slider->RemoveAnchor(0);
    slider->RemoveAnchor(7);
    EXPECT_EQ(slider->GetAnchorCount(), 2);
  }
}

// Every event of the six classes for one script: on the track at 0.2, press,
// move to 0.3, release and a scroll step, all with pointer 1. Ranges of 0..9
// with knobs of 0.1 make a value of 10 x (track position - 0.05).
TEST_F(SliderTest, EventsCarryTheFieldsOfEachSlider) {
  struct Case {
    const char* name;
    std::function<InputWidget*()> make;
    Lines expected;
  };
  auto single = [](Slider* s) {
    s->AddChild(Knob(0.1f));
    s->SetRange(0.0f, 9.0f);
    s->SetIncrement(1.0f);
    return s;
  };
  auto dual = [](DoubleSlider* s) {
    s->AddChild(Knob(0.1f));
    s->AddChild(Knob(0.1f));
    s->SetRange(0.0f, 9.0f);
    s->SetLowValue(0.0f);
    s->SetHighValue(9.0f);
    return s;
  };
  auto multi = [](MultiSlider* s) {
    s->SetRange(0.0f, 9.0f);
    s->AddAnchor(Knob(0.1f), 0.0f);
    s->AddAnchor(Knob(0.1f), 9.0f);
    return s;
  };
  // The scrubbing knob runs one move ahead while on the track (3.5) and
  // comes to the pointer with the last step at the release (2.5).
  const Case cases[] = {
      {"Slider", [&] { return single(new Slider()); },
       {"act arg 2.5 0 1 0", "act arg 2.5 0 1 0", "act arg 2.5 0 0 1", "act arg 3.5 0 0 1"}},
      {"ScrubbingSlider", [&] { return single(new ScrubbingSlider()); },
       {"act arg 3.5 0 1 0", "act arg 2.5 0 1 0", "act arg 2.5 0 0 1", "act arg 3.5 0 0 1"}},
      {"DoubleSlider", [&] { return dual(new DoubleSlider()); },
       {"act arg 2.5 9 1 0", "act arg 2.5 9 1 0", "act arg 2.5 9 0 0", "act arg 2.59 9 0 1"}},
      {"DoubleScrubbingSlider", [&] { return dual(new DoubleScrubbingSlider()); },
       {"act arg 3.5 9 1 0", "act arg 2.5 9 1 0", "act arg 2.5 9 0 0", "act arg 2.59 9 0 1"}},
      {"MultiSlider", [&] { return multi(new MultiSlider()); },
       {"act arg 2.5 9 1 0", "act arg 2.5 9 1 0", "act arg 2.5 9 0 1"}},
      {"MultiScrubbingSlider", [&] { return multi(new MultiScrubbingSlider()); },
       {"act 0 3.5 0 1 0", "act 0 2.5 0 1 0", "act 0 2.5 0 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<InputWidget> slider(c.make());
    Ready(*slider);
    log.Take();
    Move(-0.3f, 0.0f, 1);
    Press(1);
    Move(-0.2f, 0.0f, 1);
    Release(1);
    Scroll(1.0f, true, 1);
    EXPECT_EQ(log.Take(), c.expected);
    for (int value : log.values) EXPECT_EQ(value, 0);
    log.values.clear();
    // A clone is the same class with the same settings.
    std::unique_ptr<Widget> clone(slider->DeepClone());
    EXPECT_EQ(typeid(*clone), typeid(*slider));
    slider->UnregisterInput();
  }
}
