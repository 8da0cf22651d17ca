#include "presentations/learningmodulestate.h"

bool LearningModuleState::OnPress(const QX::VR::IControllerPtr&, const QX::VR::IControllerPtr&, int) {
  return false;
}

bool LearningModuleState::OnUnpress(const QX::VR::IControllerPtr&, const QX::VR::IControllerPtr&, int) {
  return false;
}
