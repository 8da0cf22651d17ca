/*
 * Tests a radio button that is built as a grid of check boxes with labels. SetItems creates the
 * items from a layout template, so the fixture's loader has to find its directory. The choice is
 * kept in the radio button and the marks in the check boxes, and the helpers read the two
 * separately to show where they agree and where they may differ. The tests go through the grid
 * layout, real clicks sent by an event manager, and grids or templates that cannot be used.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "guiloaderfixture.h"
#include "guitestscreen.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/radiobutton.h"
#include "support/logcapture.h"

namespace {

using C = LayoutConstraint;

const std::vector<std::string> kSix = {"zero", "one", "two", "three", "four", "five"};

// The value of the last constraint of that kind (the grid's come last).
const LayoutConstraint* Last(const Widget& widget, int kind) {
  // Scans to the end so that a later constraint replaces an earlier one. The result is null if
  // there is none of that kind, and points into the widget's own list, so it must not be kept
  // while constraints change.
  const LayoutConstraint* found = nullptr;
  for (const LayoutConstraint& c : widget.GetLayoutConstraints()) {
    if (c.kind == kind) found = &c;
  }
  return found;
}

std::string LabelText(const RadioButton& radio, int item) {
  auto* label = dynamic_cast<Label*>(radio.GetChildren()[static_cast<size_t>(item)]->FindByName("CheckBoxLabel"));
  // A missing label gives a readable text in the failure message instead of a null dereference.
  return label ? label->GetText() : "<no label>";
}

std::vector<int> Checked(const RadioButton& radio) {
  std::vector<int> checked;
  for (int i = 0; i < static_cast<int>(radio.GetChildren().size()); ++i) {
    // Collects each mark that is set, so no mark or several at once show up as well.
    if (radio.GetItemCheckBox(i)->IsChecked()) checked.push_back(i);
  }
  return checked;
}

class Actions : public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  explicit Actions(QX::EventManager& manager) { manager.Subscribe<QX::BasicEvents::GUIAction>(this, 0x01); }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& e) override {
    // Gives lines such as "mode 4 1": action, item number, new state of the check box.
    seen.push_back(e.action + " " + e.argument + " " + std::to_string(e.value));
  }
  std::vector<std::string> seen;
};

class RadioButtonTest : public GuiLoaderTest {};

}  // namespace

TEST_F(RadioButtonTest, LaysItemsOutInColumnsOfRows) {
  RadioButton radio("mode", "Mode");
  // Three rows, two columns, item 1 selected.
  radio.SetItems({3, 2}, 1, kSix, glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  ASSERT_EQ(radio.GetChildren().size(), 6u);
  EXPECT_EQ(radio.GetCount(), 6);
  // Items fill a column before the next one starts: item i is in column i / 3 and row i % 3. Item
  // 5 is in column 1, row 2, so its left is 50 and its top 200 / 3 percent.
  const float lefts[6] = {0, 0, 0, 50, 50, 50};
  const float tops[6] = {0, 100.0f / 3, 200.0f / 3, 0, 100.0f / 3, 200.0f / 3};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Widget& item = *radio.GetChildren()[static_cast<size_t>(i)];
    ASSERT_NE(Last(item, C::LEFT), nullptr);
    EXPECT_EQ(Last(item, C::LEFT)->unit, C::REL);
    EXPECT_NEAR(Last(item, C::LEFT)->value, lefts[i], 1e-4f);
    EXPECT_NEAR(Last(item, C::TOP)->value, tops[i], 1e-4f);
    EXPECT_EQ(LabelText(radio, i), kSix[static_cast<size_t>(i)]);
    CheckBox* box = radio.GetItemCheckBox(i);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetAction(), "mode");
    // The argument carries the item's index as text, which tells a receiver which item was
    // clicked.
    EXPECT_EQ(box->GetArgument(), std::to_string(i));
    EXPECT_NEAR(box->GetProxy().GetColor().r, 1.0f, 1e-6f);
  }
  EXPECT_EQ(Checked(radio), std::vector<int>{1});

  // Laid out on a 4 x 2 screen: columns at x -2 and 0, rows 2/3 apart.
  radio.AddLayoutConstraint(C::LEFT, C::ABS, 0.0f);
  radio.AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
  radio.AddLayoutConstraint(C::WIDTH, C::REL, 100.0f);
  radio.AddLayoutConstraint(C::HEIGHT, C::REL, 100.0f);
  radio.Update(vxtest::GuiScreen(), 0.0f, true);
  const Widget& five = *radio.GetChildren()[5];
  EXPECT_NEAR(five.GetCentre().x - five.GetHalfSize().x, 0.0f, 1e-5f);
  // Two thirds of the screen height of 2 is 4/3, measured down from the top edge at 1.
  EXPECT_NEAR(five.GetCentre().y + five.GetHalfSize().y, 1.0f - 4.0f / 3.0f, 1e-5f);

  // The same count again only moves the check marks.
  const Widget* firstItem = radio.GetChildren()[0];
  radio.SetItems({3, 2}, 4, {"a", "b", "c", "d", "e", "f"}, glm::vec4(1.0f));
  // The same pointer shows that the items were kept, and so were the old labels: the new names are
  // not used.
  EXPECT_EQ(radio.GetChildren()[0], firstItem);
  EXPECT_EQ(LabelText(radio, 0), "zero");
  EXPECT_EQ(Checked(radio), std::vector<int>{4});

  // Selecting the current item does nothing, not even refresh its mark.
  radio.GetItemCheckBox(4)->SetChecked(false);
  radio.Select(4);
  EXPECT_EQ(Checked(radio), std::vector<int>{});
  radio.Select(2);
  EXPECT_EQ(Checked(radio), std::vector<int>{2});
  EXPECT_EQ(radio.GetSelected(), 2);

  // Hides items 4 and 5 and disables them as well, so they cannot be clicked unseen.
  radio.HideTrailingItems(2);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(radio.GetChildren()[static_cast<size_t>(i)]->IsVisible(), i < 4) << i;
    EXPECT_EQ(radio.GetItemCheckBox(i)->IsEnabled(), i < 4) << i;
  }

  // Another count rebuilds.
  radio.SetItems({1, 2}, 0, {"x", "y"}, glm::vec4(1.0f));
  ASSERT_EQ(radio.GetChildren().size(), 2u);
  EXPECT_EQ(LabelText(radio, 1), "y");
  // One row of two columns puts item 1 at 50 percent from the left, at the top.
  EXPECT_NEAR(Last(*radio.GetChildren()[1], C::LEFT)->value, 50.0f, 1e-5f);
  EXPECT_NEAR(Last(*radio.GetChildren()[1], C::TOP)->value, 0.0f, 1e-5f);

  const struct {
    int side;
    float x, y;
  } sides[] = {{RadioButton::kLabelLeft, -75, 0}, {RadioButton::kLabelTop, 0, -60},
               {RadioButton::kLabelBottom, 0, 60}, {C::RIGHT, 75, 0}, {0, 75, 0}};
  for (const auto& s : sides) {
    SCOPED_TRACE(s.side);
    radio.SetLabelSide(s.side);
    const Widget* label = radio.GetChildren()[1]->FindByName("CheckBoxLabel");
    // Only the left and top offsets depend on the side, so the other constraints are skipped.
    for (const LayoutConstraint& c : label->GetLayoutConstraints()) {
      if (c.kind != C::LEFT && c.kind != C::TOP) continue;
      EXPECT_EQ(c.value, c.kind == C::LEFT ? s.x : s.y);
      EXPECT_EQ(c.unit, C::PT);
    }
  }
}

TEST_F(RadioButtonTest, ClicksSelectThroughTheCheckBoxes) {
  QX::EventManager manager;  // outlives the widgets subscribed to it
  RadioButton radio("mode", "Mode");
  radio.AddLayoutConstraint(C::LEFT, C::ABS, 0.0f);
  radio.AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
  radio.AddLayoutConstraint(C::WIDTH, C::REL, 100.0f);
  radio.AddLayoutConstraint(C::HEIGHT, C::REL, 100.0f);
  radio.SetItems({3, 2}, 0, kSix, glm::vec4(1.0f));
  Actions actions(manager);
  radio.RegisterInput(&manager, 0x01);
  // The clicks aim at the centres of the check boxes, which are known only after this layout.
  radio.Update(vxtest::GuiScreen(), 0.0f, true);

  auto click = [&](int item) {
    const glm::vec2 at = radio.GetItemCheckBox(item)->GetCentre();
    vxtest::PointerMove(manager, at.x, at.y);
    vxtest::PointerButton(manager, true);
    vxtest::PointerButton(manager, false);
  };
  click(4);
  EXPECT_EQ(radio.GetSelected(), 4);
  EXPECT_EQ(Checked(radio), std::vector<int>{4});
  click(4);  // the selected item stays selected
  EXPECT_EQ(radio.GetSelected(), 4);
  EXPECT_EQ(Checked(radio), std::vector<int>{4});
  click(2);
  EXPECT_EQ(radio.GetSelected(), 2);
  EXPECT_EQ(Checked(radio), std::vector<int>{2});
  // The second click on item 4 switches its check box off, so receivers see the value 0, and the
  // radio button then sets the mark again. Moving to item 2 clears the mark of item 4 without an
  // action of its own.
  EXPECT_EQ(actions.seen, (std::vector<std::string>{"mode 4 1", "mode 4 0", "mode 2 1"}));

  // Disabled, clicks reach neither the items nor the choice.
  radio.SetEnabled(false);
  // The disabled state is passed on to the check boxes, which are what the pointer reaches.
  EXPECT_FALSE(radio.GetItemCheckBox(5)->IsEnabled());
  click(5);
  EXPECT_EQ(radio.GetSelected(), 2);
  EXPECT_EQ(Checked(radio), std::vector<int>{2});
  EXPECT_EQ(actions.seen.size(), 3u);
  radio.UnregisterInput();
}

TEST_F(RadioButtonTest, MalformedGridIsRefused) {
  RadioButton radio("mode", "Mode");
  radio.SetItems({2, 1}, 0, {"a", "b"}, glm::vec4(1.0f));
  // No rows, no columns, and both negative. The last has a product of 1, so testing rows times
  // columns alone would let it through.
  for (const std::pair<int, int>& grid : {std::pair{0, 2}, std::pair{3, 0}, std::pair{-1, -1}}) {
    // A new capture in each pass, so every refusal has to write its own message.
    vxtest::LogCapture log;
    radio.SetItems(grid, 1, kSix, glm::vec4(1.0f));
    EXPECT_TRUE(log.Contains("refused")) << log.Text();
    // A refused grid leaves the earlier items and dimensions untouched.
    EXPECT_EQ(radio.GetChildren().size(), 2u);
    EXPECT_EQ(radio.GetRows(), 2);
    EXPECT_EQ(radio.GetColumns(), 1);
  }
  // Without its template an item cannot be made; the radio button stays usable.
  GUILoader::GetInstance().SetDirectory("Nowhere/");
  radio.SetItems({3, 2}, 1, kSix, glm::vec4(1.0f));
  // The two old items are gone too: they are removed even though no new ones can be made.
  EXPECT_TRUE(radio.GetChildren().empty());
  // These three calls have to cope with an empty list of children.
  radio.Select(3);
  radio.HideTrailingItems(2);
  radio.SetLabelSide(1);
  // The choice is stored without a check against the number of items, so it can name one that does
  // not exist.
  EXPECT_EQ(radio.GetSelected(), 3);
  // The loader is a singleton, so a directory left changed would reach the tests that run later.
  GUILoader::GetInstance().SetDirectory("Menus/");
}
