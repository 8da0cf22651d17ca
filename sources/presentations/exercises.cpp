#include "presentations/exercises.h"

#include <utility>

IExercise::IExercise(void* context, std::string prompt, std::string explanation, int points)
    : m_context(context),
      m_prompt(std::move(prompt)),
      m_explanation(std::move(explanation)),
      m_points(points) {}

IExercise::~IExercise() = default;

bool IExercise::OnPress(const QX::VR::IControllerPtr&, const QX::VR::IControllerPtr&,
                        QX::VR::IController::Button) {
  return false;
}

bool IExercise::OnUnpress(const QX::VR::IControllerPtr&, const QX::VR::IControllerPtr&,
                          QX::VR::IController::Button) {
  return false;
}

void IExercise::Reset() {
  m_started = false;
  m_completed = false;
  m_stopped = false;
}

void IExercise::InitCommon(Core* core) {
  m_core = core;
  m_results.explanation = m_explanation.empty() ? m_prompt : m_explanation;
  m_results.possiblePoints = m_points;
}

MenuExercise::MenuExercise(void* context, std::string prompt, std::string explanation, int points,
                           std::vector<MenuEvent> events)
    : IExercise(context, std::move(prompt), std::move(explanation), points), m_events(std::move(events)) {}

void MenuExercise::Init(Core* core) {
  InitCommon(core);
  m_nextEvent = 0;
}

// The events are matched while the exercise runs in the scene; until then
// nothing subscribes it, and an action that still arrives changes nothing.
void MenuExercise::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction&) {}

MultipleChoiceExercise::MultipleChoiceExercise(void* context, std::string prompt, std::string explanation,
                                               int points, std::vector<std::string> options,
                                               std::string answer)
    : IExercise(context, std::move(prompt), std::move(explanation), points),
      m_options(std::move(options)),
      m_answer(std::move(answer)) {}

void MultipleChoiceExercise::Init(Core* core) {
  InitCommon(core);
}

ControllerExercise::ControllerExercise(void* context, std::string prompt, std::string explanation, int points,
                                       std::vector<ButtonStep> steps)
    : IExercise(context, std::move(prompt), std::move(explanation), points), m_steps(std::move(steps)) {}

void ControllerExercise::Init(Core* core) {
  InitCommon(core);
}

void PromptExercise::Init(Core* core) {
  InitCommon(core);
}

void MeshSelectionExercise::Init(Core* core) {
  InitCommon(core);
}
