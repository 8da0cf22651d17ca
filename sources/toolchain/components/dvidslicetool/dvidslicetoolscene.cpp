/*
 * Runs the touchpad dial on the controller model and turns its detent changes into single steps of
 * the locked slice.
 */
#include "toolchain/components/dvidslicetool/dvidslicetoolscene.h"

#include "foundation/voxels/dvidgrabber.h"
#include "projects/baseproject.h"
#include "toolchain/components/dvidslicetool/dvidslicetoollogic.h"
#include "toolchain/tool.h"

DVIDSliceToolScene::DVIDSliceToolScene(Tool* tool) : ToolScene(tool) {
  m_dial.m_inertia = true;
  m_dial.m_wrap = true;
}

bool DVIDSliceToolScene::Touch(const QX::VR::IControllerPtr& controller, int button) {
  if (button == QX::VR::IController::Touchpad) m_dial.TouchStart(controller);
  return true;
}

bool DVIDSliceToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  return Touch(controller, button);
}

bool DVIDSliceToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  return Touch(controller, button);
}

void DVIDSliceToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  // Follows the base scene's set-up and replaces the inertia chosen in the constructor; wrapping
  // stays on.
  m_dial.m_detentCount = kDetents;
  m_dial.m_inertia = false;
  m_dial.m_velocity = 0.0f;
}

void DVIDSliceToolScene::Update(float dt) {
  Tool* tool = GetTool();
  m_dial.Update(tool ? tool->GetController() : nullptr, dt);
  BaseProject* project = DVIDSliceToolLogic::MainProject(tool);
  DVIDGrabber* grabber = project ? project->GetDVIDGrabber() : nullptr;
  // Leaves before the detent is stored, though the dial itself has already been updated.
  if (!grabber || !grabber->IsActive()) return;
  const int32_t detent = m_dial.m_detent;
  // From detent 5, (5 + 1) % 6 gives 0. Backwards, adding kDetents first keeps the sum from going
  // negative: from 0 it gives 5. A jump of two to four detents steps nothing.
  if (detent == (m_previousDetent + 1) % kDetents) {
    grabber->StepSlice(1);
  } else if (detent == (m_previousDetent + kDetents - 1) % kDetents) {
    grabber->StepSlice(-1);
  }
  m_previousDetent = detent;
}
