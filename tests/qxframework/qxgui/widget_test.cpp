/*
 * Checks the layout, tree editing, cloning, visibility and clipping of Widget. Layout tests add
 * constraints, call Update() with a screen and compare the resulting rectangle with hand-worked
 * values or with a Python model; nothing is placed before that first Update(). Coordinates are in
 * units with y pointing up, so a rectangle's top is larger than its bottom. Child widgets and
 * actors are created with new and handed to the tree, which owns them until a remove call gives a
 * child back to the caller.
 */
#include "qxframework/qxgui/widget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/button.h"
#include "guitestscreen.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using C = LayoutConstraint;

// 4 x 2 units on 400 x 200 pixels.
GUIScreenInfo Screen() { return vxtest::GuiScreen(); }

// Turns centre and half size back into edges, in the order left, top, right, bottom that the
// expected values use.
GUIRect RectOf(const Widget& w) {
  const glm::vec2 c = w.GetCentre();
  const glm::vec2 s = w.GetHalfSize();
  return {c.x - s.x, c.y + s.y, c.x + s.x, c.y - s.y};
}

void ExpectRect(const Widget& w, GUIRect expected, float tolerance = 1e-5f) {
  const GUIRect r = RectOf(w);
  EXPECT_NEAR(r.left, expected.left, tolerance);
  EXPECT_NEAR(r.top, expected.top, tolerance);
  EXPECT_NEAR(r.right, expected.right, tolerance);
  EXPECT_NEAR(r.bottom, expected.bottom, tolerance);
}

// Enlarges the widget by half its size while it is hovered, on the first
// update only.
class GrowOnce : public GUIActor {
 public:
  // m_done is set only by a hovered update, so updates before the first hover do not use up the
  // growth. The half size is changed in place through the pointer.
  void Update(float, QX::RenderProxy*, glm::vec2* halfSize, glm::vec2*, bool hovered, bool) override {
    if (hovered && !m_done) *halfSize *= 1.5f;
    if (hovered) m_done = true;
  }
  // The clone starts with m_done false, so it can grow once even if its source already has.
  GUIActor* Clone() const override { return new GrowOnce(); }

 private:
  bool m_done = false;
};

}  // namespace

// The parent is the root screen: -2..2 by -1..1.
TEST(WidgetLayout, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<LayoutConstraint> constraints;
    GUIRect expected;
  };
  // Edge distances count inwards from the parent's edge. In the points case 20 px are 0.2 units:
  // right = 2 - 0.2 = 1.8, left = 1.8 - 1 = 0.8, bottom = -1 + 0.2 = -0.8, and the height is 25 %
  // of 2, so top = -0.3. A width alone starts at the parent's left edge and a height alone at its
  // top, but a width derived from the aspect starts at x = 0.
  const Case cases[] = {
      {"no constraints: zero size at the origin", {}, {0, 0, 0, 0}},
      {"relative width 50 alone: parent's left edge to its middle",
       {{C::WIDTH, C::REL, 50}},
       {-2, 0, 0, 0}},
      {"left and right fixed: the width is ignored",
       {{C::LEFT, C::ABS, 0.1f}, {C::WIDTH, C::ABS, 3}, {C::RIGHT, C::ABS, 0.1f}},
       {-1.9f, 0, 1.9f, 0}},
      {"top, height, aspect 2: width twice the height from x = 0",
       {{C::TOP, C::ABS, 0.5f}, {C::HEIGHT, C::ABS, 0.4f}, {C::CONST_ASPECT, C::ABS, 2}},
       {0, 0.5f, 0.8f, 0.1f}},
      {"left, width, top, aspect 0.5: height = width / 0.5 down from the top",
       {{C::LEFT, C::ABS, 1}, {C::WIDTH, C::ABS, 0.3f}, {C::TOP, C::ABS, 0.2f}, {C::CONST_ASPECT, C::ABS, 0.5f}},
       {-1, 0.8f, -0.7f, 0.2f}},
      {"relative cleft 50 with a width: centred",
       {{C::WIDTH, C::ABS, 1}, {C::CLEFT, C::REL, 50}},
       {-0.5f, 0, 0.5f, 0}},
      {"a later edge of a kind overrides an earlier one",
       {{C::LEFT, C::ABS, 3}, {C::LEFT, C::ABS, 1}, {C::WIDTH, C::ABS, 1}},
       {-1, 0, 0, 0}},
      {"right and bottom in points: 20 px of 0.01 units",
       {{C::RIGHT, C::PT, 20}, {C::WIDTH, C::ABS, 1}, {C::BOTTOM, C::PT, 20}, {C::HEIGHT, C::REL, 25}},
       {0.8f, -0.3f, 1.8f, -0.8f}},
      {"ctop and cright keep the size",
       {{C::WIDTH, C::ABS, 1}, {C::HEIGHT, C::ABS, 0.5f}, {C::CTOP, C::ABS, 0.5f}, {C::CRIGHT, C::ABS, 1}},
       {0.5f, 0.75f, 1.5f, 0.25f}},
      {"an unknown kind is ignored", {{C::NONE, C::ABS, 5}, {C::HEIGHT, C::ABS, 1}}, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Widget w;
    // The list order is kept, since for two edges of the same kind the later one counts.
    for (const LayoutConstraint& k : c.constraints) w.AddLayoutConstraint(k.kind, k.unit, k.value);
    w.Update(Screen(), 0.0f, true);
    ExpectRect(w, c.expected);
  }
}

TEST(WidgetLayout, ChildrenAreMeasuredAgainstTheirParentAndInheritItsClip) {
  Widget root;
  root.AddLayoutConstraint(C::LEFT, C::ABS, 1);
  root.AddLayoutConstraint(C::RIGHT, C::ABS, 1);
  root.AddLayoutConstraint(C::TOP, C::ABS, 0.5f);
  root.AddLayoutConstraint(C::BOTTOM, C::ABS, 0.5f);
  auto* child = new Widget();
  child->AddLayoutConstraint(C::LEFT, C::REL, 25);
  child->AddLayoutConstraint(C::WIDTH, C::REL, 50);
  child->AddLayoutConstraint(C::BOTTOM, C::ABS, 0);
  child->AddLayoutConstraint(C::HEIGHT, C::REL, 50);
  root.AddChild(child);
  EXPECT_FALSE(child->IsRoot());
  root.Update(Screen(), 0.25f, true);
  ExpectRect(root, {-1, 0.5f, 1, -0.5f});
  // Percentages refer to the 2 x 1 root and not to the screen: left = -1 + 25 % of 2 = -0.5, width
  // = 50 % of 2 = 1, height = 50 % of 1 = 0.5 up from the root's bottom edge.
  ExpectRect(*child, {-0.5f, 0, 0.5f, -0.5f});
  // The clip is still the whole screen: a parent's own rectangle does not narrow what its children
  // inherit.
  EXPECT_EQ(child->GetClipRect().left, -2.0f);
  EXPECT_EQ(child->GetClipRect().top, 1.0f);
  // From the screen's left edge to the left edge, from its top edge to the bottom edge.
  EXPECT_NEAR(child->GetScreenOffset().x, 1.5f, 1e-6f);
  EXPECT_NEAR(child->GetScreenOffset().y, 1.5f, 1e-6f);
  EXPECT_NEAR(child->GetUnitsPerPixel().x, 0.01f, 1e-7f);
  EXPECT_EQ(child->GetTime(), 0.25f);
}

// 1,000 random constraint lists on random screens against the Python model.
TEST(WidgetLayout, RandomConstraintListsMatchTheModel) {
  // The fixed seed repeats the same cases on each run, so a reported case number can be looked up
  // again.
  std::mt19937 random(44);
  std::uniform_real_distribution<float> unit01(0.0f, 1.0f);
  std::vector<GUIScreenInfo> screens;
  std::vector<std::vector<LayoutConstraint>> lists;
  std::ostringstream json;
  // Nine significant digits are enough to write a float and read the same value back, so the model
  // works on the inputs the widget gets.
  json.precision(9);
  json << "[";
  for (int i = 0; i < 1000; ++i) {
    GUIScreenInfo s;
    s.halfHeight = 0.5f + 2.0f * unit01(random);
    s.aspect = 0.5f + 2.0f * unit01(random);
    s.widthPx = 100 + static_cast<int>(random() % 2000);
    s.heightPx = 100 + static_cast<int>(random() % 2000);
    s.pointsPerPixelX = 0.5f + 2.0f * unit01(random);
    s.pointsPerPixelY = 0.5f + 2.0f * unit01(random);
    // Zero to seven constraints; empty lists and repeated kinds are part of the test.
    std::vector<LayoutConstraint> list(random() % 8);
    for (LayoutConstraint& c : list) {
      c.kind = static_cast<int>(random() % 12);
      c.unit = static_cast<int>(random() % 3);
      // The aspect stays at 0.25 or more, so this comparison never divides by zero; that case has
      // its own test below. Absolute values run from -0.5 to 1.5 and so include negative
      // distances.
      c.value = c.kind == C::CONST_ASPECT   ? 0.25f + 4.0f * unit01(random)
                : c.unit == C::REL          ? 100.0f * unit01(random)
                : c.unit == C::PT           ? 200.0f * unit01(random)
                                            : 2.0f * unit01(random) - 0.5f;
    }
    json << (i ? "," : "") << "{\"screen\":[" << s.halfHeight << "," << s.aspect << "," << s.widthPx << ","
         << s.heightPx << "," << s.pointsPerPixelX << "," << s.pointsPerPixelY << "],\"constraints\":[";
    for (size_t k = 0; k < list.size(); ++k) {
      json << (k ? "," : "") << "[" << list[k].kind << "," << list[k].unit << "," << list[k].value << "]";
    }
    json << "]}";
    screens.push_back(s);
    lists.push_back(list);
  }
  json << "]";

  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("cases.json"), json.str());
  // The model must write four edges per case, in the order of the input, because the loop below
  // pairs them with lists and screens by position.
  ASSERT_ORACLE_OK(vxtest::RunOracle("guilayout.py", {"layout", dir.File("cases.json"), dir.File("out.txt")}));
  std::ifstream out(dir.File("out.txt"));
  for (size_t i = 0; i < lists.size(); ++i) {
    double l, t, r, b;
    // Output that is too short or not numeric stops the test here, before the unset numbers could
    // be compared.
    ASSERT_TRUE(out >> l >> t >> r >> b) << "case " << i;
    // A new widget for each case, as a widget can keep its last layout and would carry it into the
    // next case.
    Widget w;
    for (const LayoutConstraint& c : lists[i]) w.AddLayoutConstraint(c.kind, c.unit, c.value);
    w.Update(screens[i], 0.0f, false);
    const GUIRect got = RectOf(w);
    const double expected[4] = {l, t, r, b};
    const float actual[4] = {got.left, got.top, got.right, got.bottom};
    for (int k = 0; k < 4; ++k) {
      // The tolerance is absolute up to size 1 and relative beyond it, because float rounding
      // grows with the value: an edge at 30 may differ by 3e-4.
      ASSERT_NEAR(actual[k], expected[k], 1e-5 * std::max(1.0, std::fabs(expected[k])))
          << "case " << i << " edge " << k;
    }
  }
}

TEST(WidgetLayout, AMinimisedScreenKeepsTheLastLayout) {
  Widget root;
  root.AddLayoutConstraint(C::WIDTH, C::PT, 40);
  root.AddLayoutConstraint(C::HEIGHT, C::REL, 50);
  root.Update(Screen(), 0.0f, true);
  // The layout to be kept: 40 points of 0.01 units give a width of 0.4 from x = -2, and 50 % of 2
  // gives a height of 1 down from the top.
  ExpectRect(root, {-2, 1, -1.6f, 0});
  GUIScreenInfo noPixels = Screen();
  noPixels.widthPx = 0;
  noPixels.heightPx = 0;
  GUIScreenInfo noPoints = Screen();
  noPoints.pointsPerPixelX = 0.0f;
  GUIScreenInfo noHeight = Screen();
  noHeight.halfHeight = 0.0f;
  // Each screen has zeros in a different place, any of which could end up as a divisor when pixels
  // or points are turned into units.
  for (const GUIScreenInfo& screen : {noPixels, noPoints, noHeight}) {
    root.Update(screen, 0.1f, true);
    ExpectRect(root, {-2, 1, -1.6f, 0});
    EXPECT_TRUE(std::isfinite(root.GetUnitsPerPixel().x));
    EXPECT_TRUE(std::isfinite(root.GetScreenOffset().y));
    EXPECT_GT(root.GetUnitsPerPixel().y, 0.0f);
  }
  // A zero aspect ratio would divide the width by 0.
  Widget odd;
  odd.AddLayoutConstraint(C::TOP, C::ABS, 0);
  odd.AddLayoutConstraint(C::WIDTH, C::ABS, 1);
  odd.AddLayoutConstraint(C::CONST_ASPECT, C::ABS, 0);
  odd.Update(Screen(), 0.0f, true);
  // Only finiteness is required here; the test does not settle which height a zero aspect gives.
  EXPECT_TRUE(std::isfinite(odd.GetHalfSize().y));
  EXPECT_TRUE(std::isfinite(odd.GetCentre().y));
}

TEST(WidgetLayout, AnActorsEnlargementWidensTheChildrenForOneFrame) {
  // Declared before root, so it is destroyed after the widgets that are registered with it.
  QX::EventManager manager;
  auto* button = new Button();
  button->SetNameAndActor("grow", new GrowOnce());
  button->AddLayoutConstraint(C::WIDTH, C::ABS, 2);
  button->AddLayoutConstraint(C::HEIGHT, C::ABS, 1);
  button->AddLayoutConstraint(C::CLEFT, C::REL, 50);
  button->AddLayoutConstraint(C::CBOTTOM, C::REL, 50);
  auto* child = new Widget();
  child->AddLayoutConstraint(C::WIDTH, C::REL, 100);
  child->AddLayoutConstraint(C::HEIGHT, C::REL, 100);
  button->AddChild(child);
  Widget root;
  root.AddLayoutConstraint(C::WIDTH, C::REL, 100);
  root.AddLayoutConstraint(C::HEIGHT, C::REL, 100);
  root.AddChild(button);
  root.RegisterInput(&manager, 1);

  // This update gives the button its rectangle, which the pointer move is then tested against.
  // Nothing is hovered yet, so GrowOnce keeps its one growth.
  root.Update(Screen(), 0.0f, true);
  ExpectRect(*child, {-1, 0.5f, 1, -0.5f});
  vxtest::PointerMove(manager, 0.0f, 0.0f, 1);
  root.Update(Screen(), 0.0f, true);
  // The child takes 100 % of the enlarged button: half sizes 1 and 0.5 times 1.5 are 1.5 and 0.75.
  // The actor therefore has to run before the children are laid out.
  ExpectRect(*child, {-1.5f, 0.75f, 1.5f, -0.75f});
  root.Update(Screen(), 0.0f, true);
  // The size is worked out afresh from the constraints, so an enlargement lasts only for the
  // update in which the actor makes it.
  ExpectRect(*child, {-1, 0.5f, 1, -0.5f});
}

TEST(WidgetTree, FindRemoveAndConstraintEditing) {
  Widget root;
  root.SetName("a");
  auto* b = new Widget();
  b->SetName("b");
  auto* inner = new Widget();
  inner->SetName("a");
  auto* c = new Widget();
  c->SetName("c");
  b->AddChild(inner);
  root.AddChild(b);
  root.AddChild(c);

  // The search starts with the widget itself, so the root wins over the nested widget of the same
  // name.
  EXPECT_EQ(root.FindByName("a"), &root);
  EXPECT_EQ(root.GetChildByName("c"), c);
  EXPECT_EQ(root.FindByName("none"), nullptr);
  // Never the widget itself: the nested "a" is found and detached.
  Widget* removed = root.RemoveChildByName("a");
  ASSERT_EQ(removed, inner);
  EXPECT_TRUE(b->GetChildren().empty());
  // A removed child belongs to the caller, who has to delete it.
  delete removed;
  EXPECT_EQ(root.RemoveChildByName("a"), nullptr);
  EXPECT_EQ(root.RemoveChild(c), c);
  EXPECT_EQ(root.GetChildren(), std::vector<Widget*>{b});
  // Removing a widget that is no longer a child gives null. The check comes before the delete,
  // while the pointer is still valid.
  EXPECT_EQ(root.RemoveChild(c), nullptr);
  delete c;

  std::vector<Widget*> seen;
  root.ForEachChild([&](Widget* w) {
    seen.push_back(w);
    root.AddChild(new Widget());  // the copy of the list is walked
  });
  EXPECT_EQ(seen, std::vector<Widget*>{b});
  // The first child plus the one added during the walk, which was not itself visited; otherwise
  // each visit would add another and the walk would not end.
  EXPECT_EQ(root.GetChildren().size(), 2u);
  root.DeleteChildren();
  EXPECT_TRUE(root.GetChildren().empty());

  root.AddLayoutConstraint(C::WIDTH, C::ABS, 1);
  // Setting changes an existing constraint of that kind and adds none, so HEIGHT is dropped here
  // while WIDTH is overwritten below.
  root.SetLayoutConstraint(C::HEIGHT, C::ABS, 2);
  ASSERT_EQ(root.GetLayoutConstraints().size(), 1u);
  root.SetLayoutConstraint(C::WIDTH, C::REL, 10);
  EXPECT_EQ(root.GetLayoutConstraints()[0].unit, C::REL);
  EXPECT_EQ(root.GetLayoutConstraints()[0].value, 10.0f);
}

TEST(WidgetTree, DeepCloneOwnsItsActorsAndChildren) {
  Widget root;
  root.SetNameAndActor("root", nullptr);
  // A null actor is replaced by a default one, so the widget has an actor to clone.
  ASSERT_NE(root.GetActor(), nullptr);
  auto* button = new Button();
  button->SetNameAndActor("button", new GrowOnce());
  button->SetAction("go");
  button->AddLayoutConstraint(C::WIDTH, C::ABS, 1);
  root.AddChild(button);

  Widget* copy = root.DeepClone();
  ASSERT_EQ(copy->GetChildren().size(), 1u);
  // The cast shows that cloning through the base class keeps the derived class of each child.
  auto* copiedButton = dynamic_cast<Button*>(copy->GetChildren()[0]);
  ASSERT_NE(copiedButton, nullptr);
  EXPECT_NE(copiedButton, button);
  EXPECT_NE(copy->GetActor(), root.GetActor());
  EXPECT_NE(copiedButton->GetActor(), button->GetActor());
  EXPECT_NE(dynamic_cast<GrowOnce*>(copiedButton->GetActor()), nullptr);
  EXPECT_EQ(copiedButton->GetAction(), "go");
  EXPECT_EQ(copiedButton->GetLayoutConstraints().size(), 1u);
  // The copy is independent: changing and deleting it leaves the source whole.
  copiedButton->SetLayoutConstraint(C::WIDTH, C::ABS, 3);
  EXPECT_EQ(button->GetLayoutConstraints()[0].value, 1.0f);
  // Deleting the copy first and reading the source afterwards would expose a child that both trees
  // share.
  delete copy;
  EXPECT_EQ(root.GetChildren()[0], button);
  EXPECT_EQ(button->GetLayoutConstraints()[0].value, 1.0f);
}

TEST(WidgetTree, ShowOnlyChildAndClipRects) {
  Widget root;
  // The name "x" is there twice to show that each match stays visible. The grandchildren serve the
  // clip check at the end.
  for (const char* name : {"x", "y", "x"}) {
    auto* child = new Widget();
    child->SetName(name);
    child->AddChild(new Widget());
    root.AddChild(child);
  }
  root.ShowOnlyChild("x", true, glm::vec4(1.0f));
  EXPECT_TRUE(root.GetChildren()[0]->IsVisible());
  EXPECT_FALSE(root.GetChildren()[1]->IsVisible());
  EXPECT_TRUE(root.GetChildren()[2]->IsVisible());
  // With the flag true the colour passed in is not taken over: the root's colour reads as zeros,
  // not white.
  EXPECT_EQ(root.GetProxy().GetColor(), glm::vec4(0.0f));
  root.ShowOnlyChild("x", false, glm::vec4(1.0f, 0.5f, 0.0f, 1.0f));
  EXPECT_TRUE(root.GetChildren()[1]->IsVisible());
  // The colour is raised to the power 2.2 on its way to the proxy, so 0.5 becomes about 0.218.
  EXPECT_NEAR(root.GetProxy().GetColor().g, std::pow(0.5f, 2.2f), 1e-6f);

  root.SetClipRect({-1.0f, 0.5f}, {1.0f, -0.5f});
  // The clip reaches grandchildren at once, with no Update() in between.
  const GUIRect& deep = root.GetChildren()[1]->GetChildren()[0]->GetClipRect();
  EXPECT_EQ(deep.left, -1.0f);
  EXPECT_EQ(deep.bottom, -0.5f);
}
