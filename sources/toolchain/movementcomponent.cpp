/*
 * Lets a hand drag the user's world position while its trigger is held. A press records the hand
 * and world poses, and each Update recomputes the world position from those records and the hand's
 * present position. The drag state is shared by all instances, but the hand anchor belongs to the
 * component of the tool that the dragging hand holds, so that component's Update must do the
 * moving.
 */
#include "toolchain/movementcomponent.h"

#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using Button = QX::VR::IController::Button;

bool MirrorModeOn(const Core* core) {
  const StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  return world && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
}

int TriggerState(const QX::VR::IControllerPtr& controller) {
  // A controller that reports too few buttons counts as trigger not pressed.
  const std::vector<int>& buttons = controller->GetButtons();
  return buttons.size() > Button::Trigger ? buttons[Button::Trigger] : 0;
}

}  // namespace

MovementComponent::~MovementComponent() = default;

std::size_t MovementComponent::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void MovementComponent::ResetShared() {
  s_enabled = false;
  s_grabbing = false;
  s_grabbingHand = false;
  s_rotationAtGrab = 0.0f;
  s_worldPositionAtGrab = glm::vec3(0.0f);
}

void MovementComponent::StartGrab(const QX::VR::IControllerPtr& controller) {
  // The anchor goes to the tool the dragging hand holds: its update drags.
  if (const std::shared_ptr<Toolchain> chain = GetTool() ? GetTool()->GetToolchain() : nullptr) {
    const std::shared_ptr<Tool> active = chain->GetActiveTool(controller);
    if (MovementComponent* movement = active ? active->GetComponent<MovementComponent>() : nullptr)
      movement->m_anchor = controller->m_position;
  }
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr)
    s_worldPositionAtGrab = world->GetPosition();
}

bool MovementComponent::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (!s_enabled || button != Button::Trigger || !controller) return false;
  StartGrab(controller);
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  // The rotation is taken only on a press. StartGrab leaves it alone, so a hand-over in OnRelease
  // keeps the earlier value until the next press.
  s_rotationAtGrab = world ? world->GetRotation() : 0.0f;
  s_grabbingHand = controller->m_isRight;
  s_grabbing = true;
  return true;
}

bool MovementComponent::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (!s_enabled || !controller || (button != Button::Grip && button != Button::Trigger) ||
      controller->m_isRight != s_grabbingHand)
    return false;
  s_grabbing = false;
  // The other hand, trigger held, becomes the anchored hand; it drags only
  // after a new press of its own.
  if (other && (TriggerState(other) & QX::VR::IController::kPressed) != 0) {
    s_grabbingHand = other->m_isRight;
    StartGrab(other);
  }
  return true;
}

void MovementComponent::Update(float) {
  Tool* tool = GetTool();
  const QX::VR::IControllerPtr c = tool ? tool->GetController() : nullptr;
  if (!c) return;
  Core* core = tool->GetCore();
  const bool mirror = MirrorModeOn(core);
  // Refreshed on every update, so changing the setting or entering mirror mode stops a running
  // drag.
  s_enabled = ConfigManager::GetVariable<bool>("grabMove") && !mirror;
  const DefaultToolDevices* devices = tool->GetDevices();
  const QX::VR::IControllerPtr o = devices ? devices->GetOtherController(c) : nullptr;

  const int trigger = TriggerState(c);
  // A release that never reached the component still ends the drag.
  if (s_enabled && trigger < QX::VR::IController::kPressed) OnRelease(c, o, Button::Trigger);

  const VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  const bool radialOpen = display && display->IsViewVisible(c->m_isRight ? 5 : 4);
  QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  if (!s_enabled || (trigger & QX::VR::IController::kPressed) == 0 || radialOpen || c->m_isRight != s_grabbingHand ||
      !s_grabbing || mirror || !world)
    return;
  // The world moves against the hand. With the world at (1, 0, 0) and the hand 0.2 along x from
  // its anchor, the target is (0.8, 0, 0).
  m_targetPoint = m_anchor - c->m_position + s_worldPositionAtGrab;
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), s_rotationAtGrab, glm::vec3(0.0f, 0.0f, 1.0f));
  // The offset is in tracking space and is turned by the rotation at the grab; w is 0 because it
  // is a direction. With a quarter turn, the example above sets (1, -0.2, 0). Working from the
  // grab values instead of the last position keeps errors from adding up.
  world->SetPosition(s_worldPositionAtGrab + glm::vec3(turn * glm::vec4(m_targetPoint - s_worldPositionAtGrab, 0.0f)));
}
