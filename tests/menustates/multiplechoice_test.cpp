// The multiple-choice prompt: lettered entries, the relayout that sizes each
// entry to its text wrapped by the text engine (FreeType metrics), the
// picked answer's text, and the Control keys that leave it open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/multiplechoicemenustate.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/logcapture.h"
#include "support/menudriver.h"

namespace {

using Prompt = MultipleChoiceMenuState;

class MultipleChoiceTest : public vxtest::MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    if (IsSkipped()) return;
    // The fonts the data archive packs, for real text metrics.
    vxtest::UseSystemFonts(*m_core, Home());
    Menus().SetVRViewportSize(QX::ScreenBufferSizes{700, 1100, 700, 1100});
    Menus().PushState<IdleMenuState>();
  }

  Prompt* Push() { return Menus().PushState<Prompt>(); }
  static ScrollWindow* List(Prompt* prompt) {
    return dynamic_cast<ScrollWindow*>(prompt->GetRoot()->FindByName("ScrollList"));
  }
  static float Constraint(Widget* widget, int kind) {
    for (const LayoutConstraint& c : widget->GetLayoutConstraints())
      if (c.kind == kind) return c.value;
    return -1.0f;
  }
  static float WidthInPoints(Widget* widget) {
    return 2.0f * widget->GetHalfSize().x / widget->GetUnitsPerPixel().x * widget->GetPointsPerPixel().x;
  }
  static int Breaks(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("<n>"); at != std::string::npos; at = text.find("<n>", at + 3)) ++n;
    return n;
  }
  // Words added until the wrap at that width has exactly that many breaks.
  static std::string TextWithBreaks(int breaks, int width) {
    TextEngine& engine = TextEngine::GetInstance();
    engine.SetDPI(72, 72);
    const int style = engine.GetStyleIndex("Medium");
    std::string text = "Which";
    for (int i = 0; i < 400 && Breaks(engine.GetWordWrappedString(text, width, style)) < breaks; ++i)
      text += i % 2 ? " membrane" : " of";
    return text;
  }
  // Two Steps: the list gets its size, then the prompt lays it out.
  void LayOut() {
    vxtest::MenuDriver driver(*m_core);
    driver.Step(2);
  }
};

TEST_F(MultipleChoiceTest, AnswersAreLetteredAndPlaced85PointsApart) {
  Prompt* prompt = Push();
  EXPECT_EQ(prompt->GetId(), 0);
  EXPECT_TRUE(Menus().IsTopMenuOpen());
  prompt->SetQuestion({"Nucleus", "Ribosome", "Golgi body"}, "Where are proteins made?");
  ScrollWindow* list = List(prompt);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetChildren().size(), 4u);
  EXPECT_EQ(list->GetContentLength(), 340.0f);
  const std::vector<std::string> letters = {"<b>A</b>", "<b>B</b>", "<b>C</b>"};
  const std::vector<std::string> answers = {"Nucleus", "Ribosome", "Golgi body"};
  for (size_t k = 1; k < 4; ++k) {
    Widget* entry = list->GetChildren()[k];
    EXPECT_EQ(Constraint(entry, LayoutConstraint::TOP), 85.0f * static_cast<float>(k));
    auto* letter = dynamic_cast<Label*>(entry->FindByName("ThumbnailText"));
    auto* button = dynamic_cast<InputWidget*>(entry->FindByName("MultipleChoiceItem"));
    ASSERT_NE(letter, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(letter->GetText(), letters[k - 1]);
    EXPECT_EQ(button->GetArgument(), answers[k - 1]);
  }
}

TEST_F(MultipleChoiceTest, EntriesTakeTheHeightOfTheirWrappedText) {
  Prompt* prompt = Push();
  prompt->SetQuestion({"short"}, "x");
  LayOut();
  ScrollWindow* list = List(prompt);
  const float width = WidthInPoints(list->GetChildren()[0]->FindByName("Gray"));
  const float answerWidth = WidthInPoints(list->GetChildren()[1]->FindByName("Gray"));
  ASSERT_GT(width, 100.0f);

  // A question that wraps to two breaks; an answer whose wrap changes when
  // it is 50 points narrower.
  const std::string question = TextWithBreaks(2, static_cast<int>(width));
  TextEngine& engine = TextEngine::GetInstance();
  const int medium = engine.GetStyleIndex("Medium");
  const auto wrap = [&](const std::string& text, float points) {
    return engine.GetWordWrappedString(text, static_cast<int>(points), medium);
  };
  std::string answer = "The";
  for (int i = 0; i < 400 && wrap(answer, answerWidth - 50.0f) == wrap(answer, answerWidth); ++i) answer += " cell";
  ASSERT_NE(wrap(answer, answerWidth - 50.0f), wrap(answer, answerWidth));

  prompt->SetQuestion({answer, "B"}, question);
  LayOut();
  const std::vector<Widget*> entries = list->GetChildren();
  auto* questionLabel = dynamic_cast<Label*>(entries[0]->FindByName("QuestionLabel"));
  ASSERT_NE(questionLabel, nullptr);
  EXPECT_EQ(Breaks(questionLabel->GetText()), 2) << questionLabel->GetText();
  EXPECT_EQ(Constraint(entries[0]->FindByName("QuestionItem"), LayoutConstraint::HEIGHT), 125.0f);
  EXPECT_EQ(Constraint(entries[0]->FindByName("Gray"), LayoutConstraint::HEIGHT), 125.0f);
  EXPECT_EQ(Constraint(entries[0], LayoutConstraint::TOP), 10.0f);
  EXPECT_EQ(Constraint(entries[1], LayoutConstraint::TOP), 10.0f + 125.0f + 20.0f);

  auto* answerLabel = dynamic_cast<Label*>(entries[1]->FindByName("ButtonLabel"));
  ASSERT_NE(answerLabel, nullptr);
  const std::string wrapped = wrap(answer, answerWidth - 50.0f);
  EXPECT_EQ(answerLabel->GetText(), wrapped);
  const float answerHeight = 65.0f + 30.0f * static_cast<float>(Breaks(wrapped));
  for (const char* name : {"MultipleChoiceItem", "Gray", "ThumbnailContainer"})
    EXPECT_EQ(Constraint(entries[1]->FindByName(name), LayoutConstraint::HEIGHT), answerHeight) << name;
  // The last entry (one line) ends the content; snapping goes by its mean.
  const float end = 10.0f + 145.0f + answerHeight + 20.0f + 85.0f;
  EXPECT_EQ(list->GetContentLength(), end);
  EXPECT_FLOAT_EQ(list->GetSnapInterval(), end / 3.0f);
}

// The size of the last relayout belongs to one prompt: a second prompt of
// the same size, and a new question in the same prompt, are laid out too.
TEST_F(MultipleChoiceTest, EveryQuestionIsLaidOutEvenAtTheSameSize) {
  for (int round = 0; round < 2; ++round) {
    Prompt* prompt = Push();
    for (const char* question : {"First question", "Second question"}) {
      prompt->SetQuestion({"one", "two"}, question);
      LayOut();
      const std::vector<Widget*> entries = List(prompt)->GetChildren();
      EXPECT_EQ(Constraint(entries[0], LayoutConstraint::TOP), 10.0f) << round << question;
      EXPECT_EQ(Constraint(entries[1], LayoutConstraint::TOP), 95.0f) << round << question;
    }
    Menus().PopState();
  }
}

TEST_F(MultipleChoiceTest, PickPassesTheExactTextAndControlLeavesItOpen) {
  Prompt* prompt = Push();
  const std::string answer = "  <b>Mitochondria</b>, the cell's \"power plant\" ";
  vxtest::MenuDriver driver(*m_core);
  // Without a callback a pick is ignored.
  vxtest::SendGUIAction(*m_core->GetEventManager(), "multiple_choice_action", answer);

  std::vector<std::string> picked;
  prompt->SetAnswerCallback([&](std::string text) {
    picked.push_back(text);
    Menus().PopState();  // the exercise is done
  });
  prompt->SetQuestion({"Nucleus", answer}, "What makes the energy?");
  LayOut();
  driver.Tap(MenuStateMachine::kLeftControl);
  driver.Tap(MenuStateMachine::kRightControl);
  EXPECT_EQ(Menus().GetTopState(), prompt);

  ASSERT_TRUE(driver.Click(List(prompt)->GetChildren()[2], "MultipleChoiceItem"));
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], answer);
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  driver.Step();

  // Other actions are not the prompt's.
  Prompt* next = Push();
  vxtest::LogCapture log;
  vxtest::SendGUIAction(*m_core->GetEventManager(), "help_exit");
  EXPECT_EQ(log.Count("Unknown event: help_exit"), 1) << log.Text();
  EXPECT_EQ(Menus().GetTopState(), next);
}

}  // namespace
