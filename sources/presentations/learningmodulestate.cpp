/*
 * Steps through the exercises of a module, one after the other. RunLearningModule fills m_running
 * with the entries that hold an exercise, and m_position marks the current one; Update, Stop and
 * the presses find it through GetCurrentExercise, which derives it from these two. An empty
 * m_running means that no run is active, and the position is then 0.
 */
#include "presentations/learningmodulestate.h"

#include <algorithm>
#include <string>

#include "core/core.h"
#include "presentations/exercises.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

LearningModuleState::LearningModuleState(Core* core) : m_core(core) {}

LearningModuleState::~LearningModuleState() = default;

void LearningModuleState::RunLearningModule(const LearningModule& module) {
  if (&module != &m_module) m_module = module;
  m_running = m_module.GetExercises();
  // A record without an exercise (a damaged or empty one) has nothing to run.
  std::erase_if(m_running, [](const LearningModule::ExerciseInfo& info) { return !info.exercise; });
  // Every exercise is ready before the first starts: a menu exercise
  // follows the menus from now on.
  for (const LearningModule::ExerciseInfo& info : m_running) {
    info.exercise->Reset();
    info.exercise->Init(m_core);
  }
  m_position = 0;
  if (!m_running.empty()) m_running.front().exercise->Start();
}

IExercise* LearningModuleState::GetCurrentExercise() const {
  return m_position < m_running.size() ? m_running[m_position].exercise.get() : nullptr;
}

void LearningModuleState::Update(float dt) {
  if (m_running.empty()) return;
  // Completion is noticed here on the next frame, ahead of the VR check, so an exercise completed
  // from elsewhere is passed on the desktop too. One call moves on by one exercise at most, and
  // the new one can start further down in the same call.
  if (GetCurrentExercise()->GetIsCompleted()) {
    ++m_position;
    if (m_position >= m_running.size()) {
      m_running.clear();
      m_position = 0;
      return;
    }
  }
  IExercise* exercise = GetCurrentExercise();
  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  // Without a core or a selector the display counts as not virtual, so such an exercise waits.
  if (exercise->RequiresVR() && !(selector && selector->ShouldUseVirtualDisplay())) {
    if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->ShowFadingMessage(kEnterVRMessage, 500, 0.0003f);
    return;
  }
  if (!exercise->GetIsStarted()) exercise->Start();
  exercise->Update(dt);
  exercise->ElapseTime(dt);
}

void LearningModuleState::Stop() {
  // Stopped first, as clearing the list leaves no current exercise to find.
  if (IExercise* exercise = GetCurrentExercise()) exercise->Stop();
  m_running.clear();
  m_position = 0;
  if (HUD* hud = m_core ? m_core->GetHUD() : nullptr) hud->ShowFadingMessage(std::string(), 0, 0.0003f);
}

bool LearningModuleState::IsRunning() const {
  // The last exercise can be complete while m_running still holds it, until the next Update clears
  // the list; asking for its completion covers that gap.
  return !m_running.empty() && !m_running.back().exercise->GetIsCompleted();
}

bool LearningModuleState::OnPress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other,
                                  int button) {
  IExercise* exercise = GetCurrentExercise();
  return exercise && exercise->OnPress(controller, other, static_cast<QX::VR::IController::Button>(button));
}

bool LearningModuleState::OnUnpress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other,
                                    int button) {
  IExercise* exercise = GetCurrentExercise();
  return exercise && exercise->OnUnpress(controller, other, static_cast<QX::VR::IController::Button>(button));
}

MultipleChoiceExercise* LearningModuleState::GetCurrentExerciseAsMultipleChoiceExercise() const {
  // Once the last exercise is completed none is current any more.
  if (!IsRunning()) return nullptr;
  return dynamic_cast<MultipleChoiceExercise*>(GetCurrentExercise());
}
