/*
 * Lets a hand hover over, grab and move interactive objects, alone or together with the other
 * hand. Update runs UpdateHover first, which picks m_target while nothing is held and computes a
 * one-handed pose while something is; it then reports the hand to the podium and image arc,
 * replaces the pose if both hands hold the object, and writes it to the target. OnPress stores the
 * reference poses these movements are measured from, and OnRelease renews them for a hand that
 * still holds on. The two hands' movers write into each other's members through OtherMover.
 */
#include "toolchain/defaulttoolobjectmover.h"

#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolscene.h"
#include "tutorial/tutorial.h"
#include "vrscene/flipmenu.h"
#include "vrscene/imagearc.h"
#include "vrscene/podium.h"

namespace {

using Button = QX::VR::IController::Button;

glm::vec3 Point(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

void TutorialEvent() {
  Tutorial& tutorial = Tutorial::GetInstance();
  if (tutorial.IsRunning()) tutorial.OnEvent("MenuMoveStep");
}

}  // namespace

DefaultToolObjectMover::~DefaultToolObjectMover() = default;

std::size_t DefaultToolObjectMover::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

bool DefaultToolObjectMover::Suspended() { return Tutorial::GetInstance().GetStepVariable("NoObjectMover"); }

// The controller must not be null; callers check. Without a world transform the pose stays in the
// controller's own coordinates.
glm::mat4 DefaultToolObjectMover::HandMatrix(const QX::VR::IControllerPtr& controller) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  if (!world) return glm::translate(glm::mat4(1.0f), controller->m_position) * controller->m_orientation;
  return glm::translate(glm::mat4(1.0f), world->ToWorld(controller->m_position)) *
         world->RotateMatrix(controller->m_orientation);
}

void DefaultToolObjectMover::StoreHandMatrix(const QX::VR::IControllerPtr& controller) {
  if (controller) m_handAtGrab = HandMatrix(controller);
}

QX::VR::IControllerPtr DefaultToolObjectMover::OtherController() const {
  const Tool* tool = GetTool();
  const DefaultToolDevices* devices = tool ? tool->GetDevices() : nullptr;
  return devices && tool->GetController() ? devices->GetOtherController(tool->GetController()) : nullptr;
}

// Null when any link is missing: the tool, the other controller, the toolchain, its active tool or
// that tool's mover.
DefaultToolObjectMover* DefaultToolObjectMover::OtherMover(const QX::VR::IControllerPtr& other) const {
  const std::shared_ptr<Toolchain> chain = GetTool() && other ? GetTool()->GetToolchain() : nullptr;
  const std::shared_ptr<Tool> tool = chain ? chain->GetActiveTool(other) : nullptr;
  return tool ? tool->GetObjectMover() : nullptr;
}

// Without another controller both positions are the own tip, so their difference is zero.
std::pair<glm::vec3, glm::vec3> DefaultToolObjectMover::GetTipPositions() const {
  const glm::vec3 own = GetControllerTipPosition(GetTool() ? GetTool()->GetController() : nullptr);
  const QX::VR::IControllerPtr other = OtherController();
  return {own, other ? GetControllerTipPosition(other) : own};
}

void DefaultToolObjectMover::SetFlipMenuEnabled(bool enabled) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (FlipMenu* flip = core ? core->GetFlipMenu() : nullptr) flip->SetEnabled(enabled);
}

void DefaultToolObjectMover::UpdateHover(const QX::VR::IControllerPtr& controller, Core* core, ToolScene* scene) {
  if (Suspended()) return;
  if (!controller) {
    if (scene && scene->IsHighlighted()) scene->SetHighlighted(false);
    return;
  }
  const glm::vec3 tip = GetControllerTipPosition(controller);
  // The target is held weakly: an object destroyed while hovered or grabbed locks to null, and
  // each user of m_target has to test for that.
  const std::shared_ptr<InteractiveObject> current = m_target.lock();
  const bool right = controller->m_isRight;
  if (!m_grabbing) {
    if (scene) scene->SetHighlighted(false);
    ObjectScene* objects = core ? core->GetObjectScene() : nullptr;
    const std::shared_ptr<InteractiveObject> found = objects ? objects->FindClosestObject(tip, 0.0f) : nullptr;
    if (current && current != found) {
      // Each hand has its own flag, so begin and end callbacks run once per hand and change, not
      // every frame.
      bool& hovered = right ? current->hoveredFirst : current->hoveredSecond;
      if (hovered) {
        if (current->onHoverEnd) current->onHoverEnd(right);
        hovered = false;
      }
    }
    if (found && found->enabled) {
      if (scene) scene->SetHighlighted(true);
      // Comparing with the previous target gives one pulse on entry instead of one per frame.
      if (found != current && found->hapticOnHover) controller->TriggerHaptic(1.0f, 0);
      bool& hovered = right ? found->hoveredFirst : found->hoveredSecond;
      if (!hovered) {
        if (found->onHoverBegin) found->onHoverBegin(right);
        hovered = true;
      }
    }
    m_target = found;
  }
  if (current && current->enabled && m_grabbing) {
    if (scene) scene->SetHighlighted(true);
    // Applies the hand's movement since the grab to the object's pose at the grab. A hand going
    // from x = 1 to x = 1.5 without turning takes an object from x = 3 to x = 3.5; an unmoved hand
    // leaves it where it was.
    m_newTransform = HandMatrix(controller) * glm::inverse(m_handAtGrab) * m_objectAtGrab;
  }
}

bool DefaultToolObjectMover::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (button != Button::Trigger || !controller || Suspended()) return false;
  const std::shared_ptr<InteractiveObject> target = m_target.lock();
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const std::vector<int>& buttons = controller->GetButtons();
  const int touchedAndPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
  // Both bits must be set and no others. The arc gets its start point whether or not an object is
  // targeted.
  if (buttons.size() > Button::Trigger && buttons[Button::Trigger] == touchedAndPressed) {
    if (ImageArc* arc = core ? core->GetImageArc() : nullptr) {
      arc->SetGrabHand(controller->m_isRight ? 1 : 0);
      const QX::VRWorldTransform* world = core->GetVRWorldTransform();
      arc->SetGrabStart(world ? world->ToWorld(controller->m_position) : controller->m_position);
    }
  }
  if (!target || m_grabbing) {
    // A trigger held away from any object disables the flip menu for this hand; OnRelease makes
    // the same comparison to enable it again.
    if (controller->m_isRight != ConfigManager::GetVariable<bool>("isPrimaryWristHand")) SetFlipMenuEnabled(false);
    return false;
  }

  TutorialEvent();
  if (target->hapticOnHover) controller->TriggerHaptic(0.25f, 0);
  StoreHandMatrix(controller);
  const auto [ownTip, otherTip] = GetTipPositions();
  m_objectAtGrab = target->GetTransform();

  DefaultToolObjectMover* otherMover = OtherMover(other);
  // Sharing the target is what counts here; Update separately requires that both hands are
  // grabbing.
  if (otherMover && target->AllowsTwoHandedGrab() && otherMover->m_target.lock() == target) {
    // The right hand's mover keeps the start vector (right tip minus left
    // tip) and midpoint in the object's frame of this moment.
    const glm::mat4 inverse = glm::inverse(m_objectAtGrab);
    const glm::vec3 a = Point(inverse, ownTip);
    const glm::vec3 b = Point(inverse, otherTip);
    otherMover->StoreHandMatrix(other);
    // Whichever hand presses, the vector runs from left to right. With the object at the identity,
    // a right tip at (0.5, 0, 0) and a left tip at (-0.3, 0, 0) store (0.8, 0, 0) and midpoint
    // (0.1, 0, 0).
    if (controller->m_isRight) {
      m_twoHandStartVector = a - b;
      m_twoHandStartMidpoint = 0.5f * (a + b);
    } else {
      otherMover->m_twoHandStartVector = b - a;
      otherMover->m_twoHandStartMidpoint = 0.5f * (a + b);
      // The right mover computes the two-handed pose from its own m_objectAtGrab, so it needs the
      // pose these values were measured in.
      otherMover->m_objectAtGrab = m_objectAtGrab;
    }
  }

  m_grabbing = true;
  // A second hand finds grabbed already set, so onGrab runs for the first one only.
  if (target->onGrab && !target->grabbed) target->onGrab();
  target->grabbed = true;
  // Read again because onGrab may have moved the object.
  m_objectAtGrab = target->GetTransform();
  return true;
}

bool DefaultToolObjectMover::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other,
                                       int button) {
  if (button != Button::Trigger || !controller || Suspended()) return false;
  // Done before the grab test, so the menu comes back even when the trigger held nothing.
  if (controller->m_isRight != ConfigManager::GetVariable<bool>("isPrimaryWristHand")) SetFlipMenuEnabled(true);
  const std::shared_ptr<InteractiveObject> target = m_target.lock();
  const std::shared_ptr<InteractiveObject> last = m_lastReleased.lock();
  // Letting go of the trigger over another object, or over none, deselects the one released last.
  if (last && last != target && last->onDeselect) last->onDeselect();
  if (!m_grabbing || !target) return false;

  m_objectAtGrab = target->GetTransform();
  // The hand that still holds it goes on from the present pose.
  DefaultToolObjectMover* otherMover = OtherMover(other);
  // Without new references the remaining hand would apply its movement since its old grab again,
  // and the object would jump.
  if (otherMover && otherMover->m_target.lock() == target) {
    otherMover->StoreHandMatrix(other);
    otherMover->m_objectAtGrab = m_objectAtGrab;
  }
  TutorialEvent();
  // With two hands the first to let go runs onRelease; the second then finds grabbed cleared.
  if (target->onRelease && target->grabbed) target->onRelease();
  target->grabbed = false;
  m_objectAtGrab = glm::mat4(1.0f);
  m_lastReleased = target;
  m_grabbing = false;
  return true;
}

void DefaultToolObjectMover::Update(float) {
  Tool* tool = GetTool();
  if (!tool) return;
  Core* core = tool->GetCore();
  const QX::VR::IControllerPtr controller = tool->GetController();
  // Must come first: it sets this frame's target and one-handed pose, which the two-handed branch
  // below may overwrite.
  UpdateHover(controller, core, tool->GetScene());
  if (!controller) return;

  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  const glm::vec3 p = world ? world->ToWorld(controller->m_position) : controller->m_position;
  const glm::mat4 r = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  Podium* podium = core ? core->GetPodium() : nullptr;
  ImageArc* arc = core ? core->GetImageArc() : nullptr;
  if (controller->m_isRight) {
    if (podium) podium->SetPrimaryHandPosition(p);
    if (podium) podium->SetPrimaryHandRotation(r);
    if (arc) arc->SetRightHandPosition(p);
  } else {
    if (arc) arc->SetLeftHandPosition(p);
    if (podium) podium->SetSecondaryHandPosition(p);
    if (podium) podium->SetSecondaryHandRotation(r);
  }

  const std::shared_ptr<InteractiveObject> target = m_target.lock();
  if (!tool->GetToolchain() || !target || !m_grabbing) return;
  const QX::VR::IControllerPtr other = OtherController();
  DefaultToolObjectMover* otherMover = OtherMover(other);
  const bool twoHanded = other && otherMover && target->AllowsTwoHandedGrab() && otherMover->m_grabbing &&
                         otherMover->m_target.lock() == target;
  // Only the right hand's mover computes the shared pose, since the start vector and midpoint are
  // kept there.
  if (twoHanded && controller->m_isRight) {
    // The scale is the present hand distance over that at the grab: 0.6 over 0.4 enlarges the
    // object by 1.5.
    const float d0 = glm::distance(glm::vec3(m_handAtGrab[3]), glm::vec3(otherMover->m_handAtGrab[3]));
    const float d1 = glm::distance(controller->m_position, other->m_position);
    // Hands that joined at one point give no scale reference.
    const float s = d0 < kMinHandDistance ? 1.0f : d1 / d0;
    const auto [ownTip, otherTip] = GetTipPositions();
    // m_objectAtGrab stays fixed during the hold, so the tips are measured in the same frame as
    // the stored start values.
    const glm::mat4 inverse = glm::inverse(m_objectAtGrab);
    const glm::vec3 a = Point(inverse, ownTip);
    const glm::vec3 b = Point(inverse, otherTip);
    const glm::vec3 c = a - b;
    const glm::vec3 m1 = 0.5f * (a + b);
    const glm::vec3 axis = glm::cross(m_twoHandStartVector, c);
    // The axis is perpendicular to both vectors. From (1, 0, 0) to (0, 1, 0), q is (1, 0, 0, 1)
    // before normalising, a quarter turn about z.
    glm::quat q(1.0f + glm::dot(m_twoHandStartVector, c), axis.x, axis.y, axis.z);
    const float length = glm::length(q);
    // Opposite vectors can make all four components zero; the identity then avoids a division by
    // zero.
    q = length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Only half of q's angle is applied: a 90 degree q turns the object by 45.
    const glm::quat h = glm::slerp(glm::quat(1.0f, 0.0f, 0.0f, 0.0f), q, 0.5f);
    // Read from the right: the start midpoint moves to the origin, scale and turn act about it,
    // and it is then carried to the present midpoint. The spot first held between the tips
    // therefore stays between them.
    m_newTransform = m_objectAtGrab * glm::translate(glm::mat4(1.0f), m1) * glm::mat4_cast(h) *
                     glm::scale(glm::mat4(1.0f), glm::vec3(s)) * glm::translate(glm::mat4(1.0f), -m_twoHandStartMidpoint);
  }
  // In a two-handed hold the left mover must not write, or its one-handed pose would compete with
  // the shared one. An object that is not grabbable still gets its callbacks but is not moved.
  if (target->IsGrabbable() && (!twoHanded || controller->m_isRight)) target->SetTransform(m_newTransform);
}
