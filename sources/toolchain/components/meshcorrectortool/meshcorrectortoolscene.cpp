/*
 * Feeds touchpad input into a two-channel dial and reads the brush radius from channel 1. Touch
 * and untouch events go to the engagement helper m_touch, Update steps that helper and then the
 * dial, and UpdateModel puts the dial's state on the model nodes before the base class updates the
 * model. Initialise sets the detent counts and the starting angle that the rest relies on.
 */
#include "toolchain/components/meshcorrectortool/meshcorrectortoolscene.h"

#include <utility>

#include "core/core.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"

namespace {

// The centre of channel 1's detent 25: (25 + 0.5) * 2 pi / 50.
constexpr float kStartAngle = 160.22124f / 50.0f;

}  // namespace

bool MeshCorrectorToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  m_touch.OnTouch(controller, button);
  return false;
}

bool MeshCorrectorToolScene::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  m_touch.OnUntouch(m_dial, button);
  return false;
}

void MeshCorrectorToolScene::Initialise(const pugi::xml_node& element) {
  ToolScene::Initialise(element);
  m_dial.m_detentCount[0] = 4;
  m_dial.m_detentCount[1] = kRadiusDetents;
  m_dial.m_angle[0] = 0.0f;
  m_dial.m_angle[1] = kStartAngle;
  m_dial.m_inertia[0] = true;
  m_dial.m_inertia[1] = false;
  m_dial.m_velocity[0] = m_dial.m_velocity[1] = 0.0f;
  m_dial.m_wrap = true;
  // The target is the channel that is not active, 0 to 1 or 1 to 0, which asks for the flip.
  m_dial.m_targetChannel = (m_dial.m_activeChannel + 1) % 2;
  // Turning the dial must not also move the user; the swipe control may be
  // built after the scene, so it is looked up at each detent.
  Tool* tool = GetTool();
  m_dial.m_onDetentChanged = [tool] {
    if (SwipeControlComponent* swipe = tool ? tool->GetSwipeControl() : nullptr) swipe->SuppressCurrentMode();
  };
}

float MeshCorrectorToolScene::GetBrushRadius() const {
  // The added 1 keeps the radius above zero: detent 0 gives 0.0008 and detent 49 gives 0.04.
  return static_cast<float>(m_dial.m_detent[1] + 1) * kRadiusStep;
}

void MeshCorrectorToolScene::Update(float dt) {
  Tool* tool = GetTool();
  const Core* core = tool ? tool->GetCore() : nullptr;
  if (!core || !core->GetCurrentProject()) return;
  // Stepped before the pressed check below, so touch handling goes on while a press holds the dial
  // still.
  m_touch.Step(m_dial, dt);
  const QX::VR::IControllerPtr& controller = tool->GetController();
  if (controller) {
    const std::vector<int>& buttons = controller->GetButtons();
    const size_t pad = QX::VR::IController::Touchpad;
    if (buttons.size() > pad && (buttons[pad] & QX::VR::IController::kPressed)) return;
  }
  m_dial.Update(controller, dt);
}

void MeshCorrectorToolScene::LoadControllerModel(bool isRight) {
  ToolScene::LoadControllerModel(isRight);
  m_dialNodes.Find(GetModelRoot().get());
}

void MeshCorrectorToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) {
  m_dialNodes.Apply(m_dial);
  ToolScene::UpdateModel(model, queue, std::move(controller));
}
