/*
 * Turns thumbstick or touchpad input from the hand holding the tool into teleport aiming, free
 * flight and snap turns. SwipeControlComponent::Update picks a scheme from the headset's
 * controller kind and runs it, and the event handlers forward to that same scheme, so events
 * return false until an update has chosen one. Both schemes drive the tool's TeleportComponent and
 * move the user by changing the shared VRWorldTransform. Buttons, stick and pad position are
 * polled in Update, while the handlers deal with what hangs on the moment of a press, touch or
 * lift.
 */
#include "toolchain/swipecontrolcomponent.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "toolchain/animateddashedline.h"
#include "toolchain/teleportcomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/vrselector.h"

namespace {

constexpr float kTurn = 0.7853982f;     // 45 degrees
constexpr float kFlick = 0.85f;         // a stick pushed this far counts
constexpr float kCentre = 0.2f;         // a stick within this is back at the centre
// Lies below kFlick, so a flick arms a turn at 0.85 and carries it out on the way back, once.
constexpr float kTurnReturn = 0.6f;     // a pending turn happens once the stick is back within this
constexpr float kSwipeLength = 0.4f;
// The cosine of 30 degrees, compared with one component of a unit vector.
constexpr float kSwipeAxis = 0.866f;    // within 30 degrees of an axis
constexpr float kPressDuration = 0.35f;  // a press is never a short touch
constexpr float kShortTouch = 0.05f;
constexpr float kUpDegrees = 20.0f;
constexpr int kRightRadialView = 5;
constexpr int kLeftRadialView = 4;

// Keeps a NaN or infinite result from being stored as the world position.
bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Entry 0 of the axes; (0, 0) for a controller without axes.
glm::vec2 Stick(const QX::VR::IControllerPtr& controller) {
  if (!controller) return glm::vec2(0.0f);
  const std::vector<glm::vec2>& axes = controller->GetAxes();
  if (axes.empty() || !std::isfinite(axes[0].x) || !std::isfinite(axes[0].y)) return glm::vec2(0.0f);
  return axes[0];
}

int ButtonState(const QX::VR::IControllerPtr& controller, int button) {
  if (!controller) return 0;
  const std::vector<int>& buttons = controller->GetButtons();
  // A button beyond the reported list reads as 0, neither touched nor pressed.
  return button < static_cast<int>(buttons.size()) ? buttons[static_cast<size_t>(button)] : 0;
}

bool Pressed(const QX::VR::IControllerPtr& controller, int button) {
  // Tests one bit, so a button that is touched and pressed at once still counts as pressed.
  return (ButtonState(controller, button) & QX::VR::IController::kPressed) != 0;
}

// The controller's forward axis in world axes (column 2 of its pointing
// transform, turned by the world heading).
glm::vec3 Forward(const QX::VRWorldTransform& transform, const QX::VR::IControllerPtr& controller) {
  // The pointing direction is the negative of this vector: PointsUp negates it, and flight and the
  // flight line subtract it. Keep the signs in step when changing any of them.
  return glm::vec3(transform.RotateMatrix(controller->GetTransform())[2]);
}

}  // namespace

// ---- SwipeScheme ----

Core* SwipeScheme::GetCore() const { return GetTool() ? GetTool()->GetCore() : nullptr; }

TeleportComponent* SwipeScheme::GetTeleport() const {
  return GetTool() ? GetTool()->GetComponent<TeleportComponent>() : nullptr;
}

// Joins prefix and name into the variable's key, so "Teleport" reads "primaryTeleport" for the
// right hand and "secondaryTeleport" for the left.
bool SwipeScheme::HandSetting(const char* name, bool right) {
  return ConfigManager::GetVariable<bool>((std::string(right ? "primary" : "secondary") + name).c_str());
}

bool SwipeScheme::InVirtualDisplay() const {
  const Core* core = GetCore();
  const VRSelector* selector = core ? core->GetVRSelector() : nullptr;
  return selector && selector->ShouldUseVirtualDisplay();
}

bool SwipeScheme::PointsUp(const QX::VR::IControllerPtr& controller) const {
  const Core* core = GetCore();
  const QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  if (!controller || !transform) return false;
  const glm::vec3 forward = -Forward(*transform, controller);
  const float length = glm::length(forward);
  // Written as a negated comparison so that a NaN length is rejected along with zero.
  if (!(length > 0.0f) || !std::isfinite(length)) return false;
  // World up is +z. The angle is under 20 degrees when the normalised z is above about 0.94. The
  // clamp keeps rounding just past 1 from making acos return NaN.
  return std::acos(std::clamp(forward.z / length, -1.0f, 1.0f)) * 57.29578f < kUpDegrees;
}

// Speed grows with the distance between head and controller and with the time flown. With the hand
// 0.6 from the head and a ramp of 1, a frame of 0.01 s moves the user 0.6 * 0.5 * 1 * 0.01 =
// 0.003. At the full ramp of 2 the speed equals the distance per second. The schemes' Update
// methods reset the ramp when flight ends.
void SwipeScheme::FlyForward(float dt) {
  Core* core = GetCore();
  QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  // A NaN dt has to be stopped before the ramp adds it, because the ramp would stay NaN on later
  // frames.
  if (!transform || !controller || !std::isfinite(dt)) return;
  if (m_flightRamp >= 2.0f) {
    m_flightRamp = 2.0f;
  } else {
    m_flightRamp += dt;
  }
  const glm::vec3 forward = Forward(*transform, controller);
  const float length = glm::length(forward);
  if (!(length > 0.0f) || !std::isfinite(length)) return;
  const glm::vec3 n = forward / length;
  const float r = glm::length(transform->GetWorldTrackedPoint() - transform->ToWorld(controller->m_position));
  const glm::vec3 position = transform->GetPosition() - n * dt * r * 0.5f * m_flightRamp;
  if (Finite(position)) transform->SetPosition(position);
}

void SwipeScheme::DrawFlightLine(float dt) {
  Core* core = GetCore();
  const QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!transform || !controller) return;
  const glm::vec3 forward = Forward(*transform, controller);
  const float length = glm::length(forward);
  if (!(length > 0.0f) || !std::isfinite(length)) return;
  const glm::vec3 tip = transform->ToWorld(controller->GetTipPosition());
  // Runs half a world unit from the controller's tip along the direction in which FlyForward
  // moves.
  DrawAnimatedDashedLine(core->GetGeometryRenderer(), tip, tip - 0.5f * forward / length, 0.005f,
                         glm::ivec4(0, 255, 0, 255), dt * 10.0f, true);
}

// Turns the heading by 45 degrees about the head rather than about the world transform's own
// origin. Does nothing if turning is off for this hand, in demo mode or in mirror mode.
void SwipeScheme::SnapTurn(bool right) {
  Core* core = GetCore();
  QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!transform || !controller) return;
  if (!HandSetting("SwipeToRotate", controller->m_isRight) || ConfigManager::GetVariable<bool>("demoMode")) return;
  const StateSync::WorldState* world = core->GetWorldState();
  if (world && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0) return;

  // Where the head would go under the new heading, so that the turn keeps it in place.
  const glm::vec3 h0 = transform->GetWorldTrackedPoint();
  const float a0 = transform->GetRotation();
  const float a1 = right ? a0 - kTurn : a0 + kTurn;
  // The new heading is set only to measure where the head would land, then the old one is put back
  // before the real turn starts. If the head went from (1, 0, 0) to (0.7, 0.7, 0), the position
  // target shifts by (0.3, -0.7, 0) to cancel that.
  transform->SetRotation(a1);
  const glm::vec3 h1 = transform->GetWorldTrackedPoint();
  transform->SetRotation(a0);
  transform->StartTurn(a1);
  transform->StartMove(transform->GetPosition() + h0 - h1);
}

// ---- SwipeJoystickScheme ----

int SwipeJoystickScheme::GetDirection() {
  if (!GetTool() || !GetTool()->GetController()) return 0;
  const glm::vec2 s = Stick(GetTool()->GetController());
  // Sideways is tested first, so a stick at (0.9, 0.9) reports right, not up.
  if (s.x > kFlick) return 4;
  if (s.x < -kFlick) return 3;
  if (s.y > kFlick) return 1;
  if (s.y < -kFlick) return 2;
  return 0;
}

void SwipeJoystickScheme::Suppress() {
  if (TeleportComponent* teleport = GetTeleport()) teleport->Cancel();
  // Update starts no new aim, flight or turn until both axes have come back within kCentre, so a
  // stick still held over cannot trigger one at once.
  m_waitForCentre = true;
  m_turnLeftPending = m_turnRightPending = false;
}

bool SwipeJoystickScheme::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) {
  TeleportComponent* teleport = GetTeleport();
  const bool grip = GetTool() && Pressed(GetTool()->GetController(), QX::VR::IController::Grip);
  // Without the grip, a press of whichever button ends a running aim or flight and is reported as
  // handled. Neither restarts by itself, since Update needs the grip or a running aim to begin
  // flight, and the grip to begin an aim.
  if (!grip && ((teleport && teleport->IsAiming()) || m_flying)) {
    if (teleport) teleport->Cancel();
    m_flying = false;
    return true;
  }
  return false;
}

void SwipeJoystickScheme::Update(float dt) {
  if (!InVirtualDisplay()) return;
  TeleportComponent* teleport = GetTeleport();
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!controller) {
    if (teleport) teleport->Cancel();
    return;
  }
  const glm::vec2 s = Stick(controller);
  const bool grip = Pressed(controller, QX::VR::IController::Grip);
  const bool aiming = teleport && teleport->IsAiming();

  // A pending turn blocks everything else until the stick eases back. With x at 0.9 the turn is
  // armed, at 0.7 nothing happens, and at 0.5 the user turns once; another turn needs a new push
  // past 0.85.
  if (m_turnLeftPending || m_turnRightPending) {
    if (glm::length(s) >= kTurnReturn) return;
    SnapTurn(m_turnRightPending);
    m_turnLeftPending = m_turnRightPending = false;
    return;
  }

  const bool up = PointsUp(controller);
  const bool teleportOn = HandSetting("Teleport", controller->m_isRight);
  const bool fly = HandSetting("FreeFly", controller->m_isRight);

  // Pointing up is what tells flight from teleport, as both use the stick pushed forward. It is
  // checked only at the start: once flying, the hand may point elsewhere, and flight lasts until y
  // drops below 0.2. Values between 0.2 and 0.85 leave the state as it is.
  if ((grip || aiming) && fly && s.y > kFlick && up && !m_waitForCentre) {
    if (teleport) teleport->Cancel();
    m_flying = true;
  } else if (s.y < kCentre) {
    m_flying = false;
    m_flightRamp = 0.0f;
  }
  if (m_flying) {
    DrawFlightLine(dt);
    FlyForward(dt);
    return;
  }
  // Returns even when teleport is off or blocked, so a stick pushed forward with the grip held
  // never goes on to arm a turn.
  if (grip && s.y > kFlick && !up) {
    if (teleportOn && !m_waitForCentre && teleport) teleport->Press();
    return;
  }
  // Letting the stick back releases the teleport through Unpress, whereas Cancel drops it. This
  // comes before the turn check: while aiming with teleport on, (0.9, 0.1) releases the teleport,
  // but (0.9, 0.3) cancels it and arms a right turn.
  if (s.y < kCentre && teleportOn && teleport && teleport->IsAiming()) {
    teleport->Unpress();
    return;
  }
  if (!m_waitForCentre) {
    if (s.x > kFlick) {
      m_turnRightPending = true;
      if (teleport) teleport->Cancel();
    } else if (s.x < -kFlick) {
      m_turnLeftPending = true;
      if (teleport) teleport->Cancel();
    }
    return;
  }
  // Reached only while waiting for the centre; input counts again from the next update.
  if (std::fabs(s.x) < kCentre && std::fabs(s.y) < kCentre) m_waitForCentre = false;
}

// ---- SwipeTouchpadScheme ----

int SwipeTouchpadScheme::GetDirection() {
  // Measures the finger's travel since the touch began, not its place on the pad. A travel of
  // (0.5, 0.1) has length 0.51 and an x share of 0.98, giving right; (0.4, 0.4) has 0.71 on each
  // axis and gives none.
  const glm::vec2 s = m_touchCurrent - m_touchStart;
  const float length = glm::length(s);
  if (!(length > kSwipeLength)) return 0;
  const glm::vec2 u = s / length;
  if (std::fabs(u.x) > kSwipeAxis) return u.x > 0.0f ? 4 : 3;
  if (std::fabs(u.y) > kSwipeAxis) return u.y > 0.0f ? 1 : 2;
  return 0;
}

bool SwipeTouchpadScheme::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  TeleportComponent* teleport = GetTeleport();
  if (!teleport || button != QX::VR::IController::Touchpad) return false;
  // GetTool() cannot be null here, because a teleport component was found through it.
  if (!HandSetting("Teleport", GetTool()->IsRight())) return false;
  if (!Pressed(GetTool()->GetController(), QX::VR::IController::Grip)) return false;
  teleport->Press();
  return true;
}

bool SwipeTouchpadScheme::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  m_flying = false;
  TeleportComponent* teleport = GetTeleport();
  // Has to run before Update sees the pad no longer pressed, since Update cancels an aim that has
  // lost its press.
  if (teleport && teleport->IsAiming() && button == QX::VR::IController::Touchpad) {
    teleport->Unpress();
    return true;
  }
  return false;
}

bool SwipeTouchpadScheme::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int) {
  // Start and current are set together so that a new touch begins with no travel, whatever the
  // last one left behind.
  m_touchStart = m_touchCurrent = Stick(controller);
  m_gestureCancelled = false;
  return false;
}

bool SwipeTouchpadScheme::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int) {
  const Core* core = GetCore();
  const VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  const bool right = GetTool() && GetTool()->IsRight();
  const bool menuOpen = display && display->IsViewVisible(right ? kRightRadialView : kLeftRadialView);
  // A swipe is judged only on lifting the finger, and only if no radial menu is showing for this
  // hand and Suppress was not called during the touch. A move from (-0.3, 0) to (0.3, 0.1) in 0.2
  // s has length 0.61 and an x share of 0.99, so it turns right.
  if (!menuOpen && !m_gestureCancelled && m_touchDuration > kShortTouch && m_touchDuration < kPressDuration) {
    m_flyHandRight = controller && controller->m_isRight;
    const glm::vec2 s = m_touchCurrent - m_touchStart;
    const float length = glm::length(s);
    if (length > kSwipeLength && std::fabs(s.x / length) > kSwipeAxis) SnapTurn(s.x > 0.0f);
  }
  m_touchDuration = 0.0f;
  m_touchStart = glm::vec2(0.0f);
  return false;
}

void SwipeTouchpadScheme::Update(float dt) {
  TeleportComponent* teleport = GetTeleport();
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  // Without a controller nothing can hold the aim: cancel it, as the
  // joystick scheme does.
  if (!controller) {
    if (teleport) teleport->Cancel();
    m_flying = false;
    return;
  }
  const int touchpad = ButtonState(controller, QX::VR::IController::Touchpad);
  const bool pressed = (touchpad & QX::VR::IController::kPressed) != 0;
  if (teleport && teleport->IsAiming() && !pressed) teleport->Cancel();
  // Flight lasts only as long as the pad stays pressed; it is never started here.
  m_flying = m_flying && pressed;

  if (!InVirtualDisplay()) {
    // Drops the touch time gathered so far, so that time from before leaving the headset is not
    // added to a later touch.
    m_touchDuration = 0.0f;
    m_touchStart = glm::vec2(0.0f);
    return;
  }
  // An exact comparison, unlike Pressed: time and position advance only while the pad is touched
  // without being pressed.
  if (touchpad == QX::VR::IController::kTouched) {
    if (std::isfinite(dt)) m_touchDuration += dt;
    m_touchCurrent = Stick(controller);
  } else if (pressed) {
    // Raises the touch time to the limit that OnUntouch requires it to stay under, so lifting the
    // finger after a click does not turn the user.
    m_touchDuration = kPressDuration;
  }

  const bool right = controller->m_isRight;
  // Flight takes over from an aim already running when the controller is raised to point up. The
  // aim is cancelled first, so releasing the pad later ends the flight without also teleporting.
  if (m_flyHandRight && right && teleport && teleport->IsAiming() && HandSetting("FreeFly", m_flyHandRight) &&
      PointsUp(controller) && !m_flying) {
    teleport->Cancel();
    m_flying = true;
    m_flyHandRight = right;
  }
  if (m_flying && m_flyHandRight == right) {
    FlyForward(dt);
    DrawFlightLine(dt);
  } else {
    // Each new flight therefore starts slowly again.
    m_flightRamp = 0.0f;
  }
}

// ---- SwipeControlComponent ----

SwipeControlComponent::SwipeControlComponent(Tool* tool)
    : ToolComponent(tool),
      m_joystickScheme(std::make_shared<SwipeJoystickScheme>(tool)),
      m_touchpadScheme(std::make_shared<SwipeTouchpadScheme>(tool)) {}

std::size_t SwipeControlComponent::GetFamilyId() {
  // Drawn once, on the first call, and shared by all instances of the component.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

bool SwipeControlComponent::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  return m_currentScheme && m_currentScheme->OnPress(controller, other, button);
}

bool SwipeControlComponent::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  return m_currentScheme && m_currentScheme->OnRelease(controller, other, button);
}

bool SwipeControlComponent::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  return m_currentScheme && m_currentScheme->OnTouch(controller, other, button);
}

bool SwipeControlComponent::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  return m_currentScheme && m_currentScheme->OnUntouch(controller, other, button);
}

void SwipeControlComponent::Update(float dt) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VRSelector* selector = core ? core->GetVRSelector() : nullptr;
  if (!selector || !selector->ShouldUseVirtualDisplay()) return;
  const std::shared_ptr<QX::VR> vr = selector->GetVR();
  const int32_t kind = vr ? static_cast<int32_t>(vr->GetHardwareType()) : kNoKind;
  // The choice is made again only when the kind changes. Both schemes live as long as the
  // component, so each keeps its own state across a switch.
  if (kind != m_controllerType) {
    m_controllerType = kind;
    if (kind == QX::VR::Oculus || kind == QX::VR::WindowsMRFaceButtons) {
      m_currentScheme = m_joystickScheme;
    } else {
      m_currentScheme = m_touchpadScheme;
    }
  }
  m_currentScheme->Update(dt);
}

bool SwipeControlComponent::IsJoystickMode() { return m_currentScheme && m_currentScheme->IsJoystick(); }

int SwipeControlComponent::GetDirection() { return m_currentScheme ? m_currentScheme->GetDirection() : 0; }

void SwipeControlComponent::SuppressCurrentMode() {
  // The effect depends on the scheme: the joystick one cancels the teleport and waits for the
  // centre, while the touchpad one only voids the swipe of the current touch, until the next
  // OnTouch.
  if (m_currentScheme) m_currentScheme->Suppress();
}
