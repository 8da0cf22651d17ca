/*
 * Forwards a tool's button presses and releases to the learning module state, which is looked up
 * afresh on each event. The result is that state's own answer, or false when the tool, core or
 * state is absent.
 */
#include "toolchain/controllerexercisecomponent.h"

#include "core/core.h"
#include "presentations/learningmodulestate.h"
#include "toolchain/tool.h"

namespace {

// Null at any step of the chain gives null, so callers need just one check.
LearningModuleState* State(const Tool* tool) {
  const Core* core = tool ? tool->GetCore() : nullptr;
  return core ? core->GetLearningModuleState() : nullptr;
}

}  // namespace

ControllerExerciseComponent::~ControllerExerciseComponent() = default;

std::size_t ControllerExerciseComponent::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

bool ControllerExerciseComponent::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                          int button) {
  LearningModuleState* state = State(GetTool());
  return state && state->OnPress(controller, other, button);
}

bool ControllerExerciseComponent::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                            int button) {
  LearningModuleState* state = State(GetTool());
  return state && state->OnUnpress(controller, other, button);
}
