/*
 * Checks how a Timeline turns its width, zoom and duration into tick marks, and when it replaces
 * the old marks. MakeTimeline() builds a named ruler, Ticks() reads the marks back from the child
 * widgets by name, and the tests compare seconds and positions with expected lists. The rebuilt
 * flag is shared between widget and test: the timeline raises it on a rebuild, and a test lowers
 * it with SetRebuilt(false) before the calls it wants to watch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "guiloaderfixture.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/timeline.h"
#include "qxframework/qxmaterials/qxmaterial.h"

namespace {

using C = LayoutConstraint;

// A tick as read back from the widget tree: the whole second taken from its name and its left edge
// in percent of the parent's width.
struct Tick {
  int seconds;
  float leftPercent;
};

std::vector<Tick> Ticks(const Timeline& timeline) {
  std::vector<Tick> ticks;
  const std::string prefix = timeline.GetName() + "_tickMark_";
  for (const Widget* child : timeline.GetChildren()) {
    // A search with start 0 can match only at the front, so this is a starts-with test that passes
    // over other children, such as "Cursor".
    if (child->GetName().rfind(prefix, 0) != 0) continue;
    // Stays -1 when the tick has no relative LEFT constraint, which the percentage check in the
    // first test then rejects.
    float left = -1.0f;
    for (const LayoutConstraint& c : child->GetLayoutConstraints()) {
      if (c.kind == C::LEFT && c.unit == C::REL) left = c.value;
    }
    ticks.push_back({std::stoi(child->GetName().substr(prefix.size())), left});
  }
  return ticks;
}

// The name is set before the sizes and the duration, because tick names begin with it and Ticks()
// searches by it.
std::unique_ptr<Timeline> MakeTimeline(float width, float zoom, int ms) {
  auto timeline = std::make_unique<Timeline>();
  timeline->SetNameAndActor("Ruler", nullptr);
  timeline->SetZoom(zoom);
  timeline->SetWidth(width);
  timeline->SetDuration(ms);
  return timeline;
}

class TimelineTest : public GuiLoaderTest {};

}  // namespace

TEST_F(TimelineTest, TicksFollowDurationAndDensity) {
  // Ticks fall strictly inside the duration: 10 s in one-second steps gives 1 to 9, with none at 0
  // or 10. The product 3e38 * 3e38 is too large for a float and becomes infinity; that case still
  // expects plain one-second ticks.
  const struct {
    const char* name;
    int ms;
    float width, zoom;
    std::vector<int> seconds;
  } cases[] = {
      {"one minute", 60000, 1.0f, 1.0f, {30}},
      {"100 s", 100000, 1.0f, 1.0f, {17, 50, 83}},
      {"zoomed in", 10000, 1.0f, 1000.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"density 5", 100000, 500.0f, 1.0f, {25, 50, 75}},
      {"huge width", 5000, 3e38f, 3e38f, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Timeline> timeline = MakeTimeline(c.width, c.zoom, c.ms);
    const std::vector<Tick> ticks = Ticks(*timeline);
    std::vector<int> seconds;
    for (const Tick& t : ticks) {
      seconds.push_back(t.seconds);
      // The tick's time as a percentage of the duration.
      EXPECT_NEAR(t.leftPercent, 100.0f * static_cast<float>(t.seconds) * 1000.0f / static_cast<float>(c.ms), 1e-3f);
    }
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_TRUE(timeline->IsRebuilt());
  }

  // One tick in full: its mark, material and label.
  std::unique_ptr<Timeline> minute = MakeTimeline(1.0f, 1.0f, 60000);
  ASSERT_EQ(minute->GetChildren().size(), 1u);
  Widget* tick = minute->GetChildren()[0];
  EXPECT_EQ(tick->GetName(), "Ruler_tickMark_30");
  const std::vector<LayoutConstraint>& constraints = tick->GetLayoutConstraints();
  ASSERT_EQ(constraints.size(), 4u);
  EXPECT_EQ(constraints[0].kind, C::WIDTH);
  EXPECT_EQ(constraints[1].kind, C::HEIGHT);
  EXPECT_EQ(constraints[2].kind, C::TOP);
  EXPECT_EQ(constraints[2].value, -35.0f);
  EXPECT_EQ(constraints[3].kind, C::LEFT);
  EXPECT_FLOAT_EQ(constraints[3].value, 50.0f);
  ASSERT_TRUE(tick->GetProxy().GetMaterial());
  EXPECT_EQ(tick->GetProxy().GetMaterial()->GetName(), "Ruler_tickMark_30_material");
  EXPECT_TRUE(tick->GetProxy().GetMaterial()->GetShader()->IsLinked());
  ASSERT_EQ(tick->GetChildren().size(), 1u);
  auto* label = dynamic_cast<Label*>(tick->GetChildren()[0]);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->GetName(), "Ruler_tickMark_30_label");
  EXPECT_EQ(label->GetText(), " 30 ");
  EXPECT_EQ(label->GetStyleIndex(), 4);
  EXPECT_EQ(label->GetAlignment(), 2);
}

TEST_F(TimelineTest, RebuildsOnlyWhenTheStepOrDurationChanges) {
  std::unique_ptr<Timeline> timeline = MakeTimeline(1.0f, 1.0f, 100000);
  auto* own = new Widget();
  own->SetNameAndActor("Cursor", nullptr);
  timeline->AddChild(own);
  // The ticks were there before own, so index 0 is a tick. An unchanged address alone would not
  // prove that nothing was rebuilt, as a new tick could reuse freed memory, so the flag is checked
  // as well.
  const Widget* firstTick = timeline->GetChildren()[0];
  timeline->SetRebuilt(false);

  timeline->SetWidth(1.5f);  // still density 0
  timeline->SetWidth(1.5f);
  EXPECT_FALSE(timeline->IsRebuilt());
  EXPECT_EQ(timeline->GetChildren()[0], firstTick);

  // Same step (33 s), new duration: rebuilt all the same.
  timeline->SetDuration(100500);
  // The positions depend on the duration even when the step does not: the tick at 17 s moves from
  // 17 % to 17000 / 100500, about 16.9 %.
  EXPECT_TRUE(timeline->IsRebuilt());
  EXPECT_EQ(timeline->GetTickStep(), 33);
  EXPECT_EQ(timeline->FindByName("Cursor"), own);
  // Three and not six: the new ticks replace the old ones, while the child that is no tick
  // survives.
  EXPECT_EQ(Ticks(*timeline).size(), 3u);

  // Zoom changes the width constraint and, at density 37, the step.
  timeline->AddLayoutConstraint(C::WIDTH, C::PT, 300.0f);
  timeline->SetRebuilt(false);
  timeline->SetZoom(2500.0f);
  EXPECT_TRUE(timeline->IsRebuilt());
  EXPECT_EQ(timeline->GetTickStep(), 5);
  EXPECT_EQ(timeline->GetLayoutConstraints().back().unit, C::PT);
  // The width given to SetWidth times the zoom, 1.5 * 2500, replaces the 300 set above; the unit
  // stays in points.
  EXPECT_FLOAT_EQ(timeline->GetLayoutConstraints().back().value, 3750.0f);
  EXPECT_EQ(timeline->FindByName("Cursor"), own);
  EXPECT_EQ(Ticks(*timeline).size(), 19u);  // 5, 10, ... 95

  // A clone copies the fields and, deep, the ticks.
  std::unique_ptr<Widget> copy(timeline->DeepClone());
  auto* copied = dynamic_cast<Timeline*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->GetDuration(), 100500);
  EXPECT_EQ(copied->GetZoom(), 2500.0f);
  EXPECT_EQ(Ticks(*copied).size(), 19u);
}

// Durations without a whole second (or below zero) give no ticks and never
// divide by zero; the old ticks go when the duration changes.
TEST_F(TimelineTest, MalformedDurationsGiveNoTicks) {
  // 999 ms is the largest duration that still holds no whole second.
  for (const int ms : {0, 999, -5000}) {
    SCOPED_TRACE(ms);
    std::unique_ptr<Timeline> timeline = MakeTimeline(1.0f, 1.0f, 60000);
    // Starts from one existing tick, so that the empty list below shows a removal and not just
    // that nothing was built.
    ASSERT_EQ(Ticks(*timeline).size(), 1u);
    timeline->SetDuration(ms);
    EXPECT_EQ(timeline->GetDuration(), ms);
    EXPECT_TRUE(Ticks(*timeline).empty());
    std::unique_ptr<Timeline> fresh = MakeTimeline(5.0f, 1e6f, ms);
    EXPECT_TRUE(Ticks(*fresh).empty());
  }
  // One minute gives a tick at width 1, so here it is the negative width alone that leaves the
  // ruler empty.
  std::unique_ptr<Timeline> negative = MakeTimeline(-1.0f, 1.0f, 60000);
  EXPECT_TRUE(Ticks(*negative).empty());
}
