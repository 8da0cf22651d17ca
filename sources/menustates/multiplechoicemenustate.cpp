/*
 * Shows a question and its answers as entries of a scrolling list and hands the text of the
 * clicked answer to a callback. SetQuestion places the entries at a provisional fixed pitch;
 * Update waits until the panel layout has given them a width, then Relayout wraps the texts and
 * sets the final heights and tops. Entry 0 is the question and entry k is answer k - 1, an order
 * that SetQuestion creates and Relayout relies on. Build has to come before SetQuestion, which
 * fills the layout that Build loads.
 */
#include "menustates/multiplechoicemenustate.h"

#include <string>
#include <vector>

#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

constexpr char kLayout[] = "MultipleChoiceMenu.xml";
constexpr char kItemTemplate[] = "MultipleChoiceItemTemplate.xml";
constexpr char kQuestionTemplate[] = "MultipleChoiceQuestionItemTemplate.xml";

// Sets the constraint of that kind, adding it when the widget has none.
void SetConstraint(Widget* widget, int kind, int unit, float value) {
  // Relayout passes its lookups straight in, so a template that lacks one of the widgets is simply
  // skipped.
  if (!widget) return;
  for (const LayoutConstraint& c : widget->GetLayoutConstraints()) {
    if (c.kind == kind) {
      widget->SetLayoutConstraint(kind, unit, value);
      return;
    }
  }
  widget->AddLayoutConstraint(kind, unit, value);
}

// Left 0, top (points), right 0; the entry's own height stays.
void PlaceEntry(Widget* entry, float top) {
  // Copied before the clear below, which would otherwise lose the template's height.
  std::vector<LayoutConstraint> heights;
  for (const LayoutConstraint& c : entry->GetLayoutConstraints())
    if (c.kind == LayoutConstraint::HEIGHT) heights.push_back(c);
  entry->ClearLayoutConstraints();
  entry->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
  entry->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, top);
  entry->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
  for (const LayoutConstraint& c : heights) entry->AddLayoutConstraint(c.kind, c.unit, c.value);
}

// "<n>" occurrences, counted without overlaps.
int CountLineBreaks(const std::string& text) {
  int count = 0;
  // The search goes on 3 characters further, the length of "<n>", so "a<n><n>b" counts 2.
  for (size_t at = text.find("<n>"); at != std::string::npos; at = text.find("<n>", at + 3)) ++count;
  return count;
}

// The laid-out width of a widget in points.
float WidthInPoints(const Widget& widget) {
  // Half the size in layout units is doubled and turned into pixels, then into points. With a half
  // width of 0.5, 0.002 units per pixel and 0.75 points per pixel that is 500 pixels or 375
  // points. A widget without a scale yet gives 0 instead of a division by zero.
  const glm::vec2 unitsPerPixel = widget.GetUnitsPerPixel();
  if (unitsPerPixel.x <= 0.0f) return 0.0f;
  return 2.0f * widget.GetHalfSize().x / unitsPerPixel.x * widget.GetPointsPerPixel().x;
}

}  // namespace

MultipleChoiceMenuState::MultipleChoiceMenuState(MenuStateMachine* machine) : MenuState(machine) {
  m_itemTemplate = GUILoader::GetInstance().LoadDOC(kItemTemplate);
  m_questionTemplate = GUILoader::GetInstance().LoadDOC(kQuestionTemplate);
}

MultipleChoiceMenuState::~MultipleChoiceMenuState() {
  // Only clones of the templates go into the list, so the templates themselves are still owned
  // here.
  delete m_itemTemplate;
  delete m_questionTemplate;
}

void MultipleChoiceMenuState::Build() {
  Core* core = GetCore();
  QX::EventManager* events = core ? core->GetEventManager() : nullptr;
  if (events) events->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  m_handlers["multiple_choice_action"] = [this](const QX::BasicEvents::GUIAction& action) {
    // A pick made before a callback was set is ignored.
    if (!m_answerCallback) return;
    // A copy: the callback may pop the prompt or give it another callback.
    const std::function<void(std::string)> callback = m_answerCallback;
    callback(action.argument);
  };
}

void MultipleChoiceMenuState::SetQuestion(std::vector<std::string> answers, std::string question) {
  m_answers = std::move(answers);
  m_question = std::move(question);
  // A list that has been given a size differs from zero, so the next Update sees a change and lays
  // the new question out even if the panel kept its size.
  m_laidOutHalfSize = glm::vec2(0.0f);
  auto* list = dynamic_cast<ScrollWindow*>(FindLayoutWidget(m_root, kLayout, "ScrollList"));
  // The texts are already stored at this point, so GetAnswers and GetQuestion return them even
  // when the list cannot be filled.
  if (!list || !m_itemTemplate || !m_questionTemplate) return;
  list->DeleteChildren();

  Widget* questionItem = m_questionTemplate->DeepClone();
  PlaceEntry(questionItem, 0.0f);
  list->AddChild(questionItem);
  for (size_t i = 0; i < m_answers.size(); ++i) {
    Widget* item = m_itemTemplate->DeepClone();
    // The question holds the first slot, so the first answer starts at 85 points and the second at
    // 170. Relayout replaces these tops.
    PlaceEntry(item, kItemPitch * static_cast<float>(i + 1));
    if (auto* button = dynamic_cast<InputWidget*>(FindLayoutWidget(item, kItemTemplate, "MultipleChoiceItem")))
      button->SetArgument(m_answers[i]);
    if (auto* letter = dynamic_cast<Label*>(FindLayoutWidget(item, kItemTemplate, "ThumbnailText"))) {
      // A to Z; a longer list goes on with numbers.
      const std::string name = i < 26 ? std::string(1, static_cast<char>('A' + i)) : std::to_string(i + 1);
      letter->SetText("<b>" + name + "</b>", false);
    }
    list->AddChild(item);
  }
  // One slot more than there are answers, for the question: 4 answers make 5 * 85 = 425 points.
  list->SetContentLength(kItemPitch * static_cast<float>(m_answers.size() + 1));
  list->SetSnapInterval(kItemPitch);
  Core* core = GetCore();
  if (core && core->GetEventManager()) m_root->RegisterInput(core->GetEventManager(), 1);
}

void MultipleChoiceMenuState::Update(float /*dt*/, QX::Camera* /*camera*/) {
  auto* list = dynamic_cast<ScrollWindow*>(m_root ? m_root->FindByName("ScrollList") : nullptr);
  if (!list || list->GetHalfSize() == m_laidOutHalfSize) return;
  // New entries are measured once the panel layout has given them a size.
  for (Widget* entry : list->GetChildren()) {
    // The negated comparison also makes a width that is not a number wait. Leaving here keeps the
    // stored size unchanged, so the next Update tries again.
    const Widget* gray = entry->FindByName("Gray");
    if (gray && !(gray->GetHalfSize().x > 0.0f)) return;
  }
  m_laidOutHalfSize = list->GetHalfSize();
  Relayout();
}

// Called from Update after it has found the list, which is why neither the root nor the list is
// tested again.
void MultipleChoiceMenuState::Relayout() {
  auto* list = dynamic_cast<ScrollWindow*>(m_root->FindByName("ScrollList"));
  TextEngine& engine = TextEngine::GetInstance();
  // At 72 dots per inch a point is as large as a pixel, so the wrap width worked out in points
  // below fits the text measurement.
  engine.SetDPI(72, 72);
  const int style = engine.GetStyleIndex("Medium");
  const std::vector<Widget*> children = list->GetChildren();
  const float count = static_cast<float>(children.size());
  float y = kFirstTop;
  for (size_t k = 0; k < children.size(); ++k) {
    Widget* child = children[k];
    const bool question = k == 0;
    // An entry past the answers (none in use) is laid out as an empty one.
    const std::string& text = question ? m_question : (k - 1 < m_answers.size() ? m_answers[k - 1] : std::string());
    Widget* gray = child->FindByName("Gray");
    Widget* box = child->FindByName(question ? "QuestionItem" : "MultipleChoiceItem");
    auto* label = dynamic_cast<Label*>(child->FindByName(question ? "QuestionLabel" : "ButtonLabel"));
    // A gray bar 400 points wide wraps the question at 400 and an answer at 350.
    const float width = (gray ? WidthInPoints(*gray) : 0.0f) - (question ? 0.0f : kAnswerIndent);
    const std::string wrapped = engine.GetWordWrappedString(text, static_cast<int>(width), style);
    if (label) label->SetTextAndStyle(wrapped, style, false);
    // Text wrapped with two breaks has three lines and gets 65 + 2 * 30 = 125 points.
    const float height = kBaseHeight + kLineHeight * static_cast<float>(CountLineBreaks(wrapped));
    SetConstraint(box, LayoutConstraint::HEIGHT, LayoutConstraint::PT, height);
    SetConstraint(gray, LayoutConstraint::HEIGHT, LayoutConstraint::PT, height);
    if (!question) SetConstraint(child->FindByName("ThumbnailContainer"), LayoutConstraint::HEIGHT, LayoutConstraint::PT, height);
    SetConstraint(child, LayoutConstraint::HEIGHT, LayoutConstraint::PT, height);
    SetConstraint(child, LayoutConstraint::TOP, LayoutConstraint::PT, y);
    // A one-line question starts at 10, so the first answer starts at 10 + 65 + 20 = 95; if that
    // answer is 125 high, the next one starts at 240.
    y += height + kGap;
    list->SetContentLength(y);
    // The snap interval is the average pitch, as the heights differ. Both values are overwritten
    // on each pass, and those of the last entry stay.
    list->SetSnapInterval(y / count);
  }
}

void MultipleChoiceMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Dispatch(m_handlers, action, __FILE__, __LINE__);
}
