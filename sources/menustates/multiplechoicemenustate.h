// MultipleChoiceMenuState: one question with lettered answers in a scrolling
// list; the answer the user picks goes to a callback. A learning module's
// exercise pushes it, gives it the callback and the question, and pops it
// when done: Close does nothing, so the Control keys leave it open.
//
// Layouts: "MultipleChoiceMenu.xml" with the scroll list "ScrollList";
// "MultipleChoiceQuestionItemTemplate.xml" ("QuestionItem", "QuestionLabel",
// "Gray") and "MultipleChoiceItemTemplate.xml" ("MultipleChoiceItem", a
// button with the action "multiple_choice_action", "ButtonLabel",
// "ThumbnailText", "ThumbnailContainer", "Gray").
//
// The list is laid out again (each entry as high as its wrapped text) at
// the first update after it has a size and whenever that size changes; the
// size of the last relayout belongs to this prompt and SetQuestion forgets
// it, so every question is laid out (once its entries have a size).
//
// Threads: the frame thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class MultipleChoiceMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // Points between two entries before the first relayout.
  static constexpr float kItemPitch = 85.0f;
  // Relayout: the first entry's top, the gap below each entry, an entry's
  // height without line breaks and per line break, in points.
  static constexpr float kFirstTop = 10.0f;
  static constexpr float kGap = 20.0f;
  static constexpr float kBaseHeight = 65.0f;
  static constexpr float kLineHeight = 30.0f;
  // Answers are wrapped this much narrower than their gray bar.
  static constexpr float kAnswerIndent = 50.0f;

  // Loads both item templates.
  explicit MultipleChoiceMenuState(MenuStateMachine* machine);
  ~MultipleChoiceMenuState() override;

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  bool IsMenuOpen() const override { return true; }

  // Receives the picked answer's text.
  void SetAnswerCallback(std::function<void(std::string)> callback) { m_answerCallback = std::move(callback); }
  // Fills the list: the question, then one lettered entry per answer.
  void SetQuestion(std::vector<std::string> answers, std::string question);

  const std::vector<std::string>& GetAnswers() const { return m_answers; }
  const std::string& GetQuestion() const { return m_question; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

 private:
  void Relayout();

  Widget* m_itemTemplate = nullptr;
  Widget* m_questionTemplate = nullptr;
  ActionHandlers m_handlers;
  std::vector<std::string> m_answers;
  std::string m_question;
  std::function<void(std::string)> m_answerCallback;
  // The list's half size at the last relayout; zero until one happened.
  glm::vec2 m_laidOutHalfSize{0.0f};
};
