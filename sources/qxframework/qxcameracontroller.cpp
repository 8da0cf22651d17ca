/*
 * Turns input events into flight of the world placement and turns of the camera. The receivers
 * mostly record state, which Update applies once per frame, but a mouse drag calls Rotate at once.
 * Update moves the placement first and then puts the camera at the resulting pose, so position
 * flows from placement to camera, while heading flows back through FollowHeading. ApplyPose goes
 * one way only, taking the whole pose from the placement.
 */
#include "qxframework/qxcameracontroller.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtx/rotate_vector.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"

namespace QX {

namespace {

constexpr int kPressed = 1;
constexpr int kReleased = 2;
constexpr int kLeftButton = 0;
constexpr int kRightButton = 1;

// Heading of a direction in the horizontal plane; none for a vertical direction.
bool Heading(const glm::vec3& d, float& heading) {
  if (d.x == 0.0f && d.y == 0.0f) return false;
  heading = std::atan2(d.y, d.x);
  return true;
}

// Values outside the zone pass unscaled, so 0.15 stays 0.15 rather than starting again from zero.
float DeadZone(float axis) { return std::fabs(static_cast<double>(axis)) > 0.1 ? axis : 0.0f; }

}  // namespace

CameraFreeFlightController::CameraFreeFlightController(VRWorldTransform* worldTransform)
    : m_worldTransform(worldTransform) {}

void CameraFreeFlightController::SetInputBlocked(bool blocked) {
  m_inputBlocked = blocked;
  if (!blocked) return;
  // Release events are ignored while blocked, so a key held now would otherwise still count as
  // down after unblocking. Joystick values are left as they are.
  m_forward = m_back = m_left = m_right = m_rise = m_sink = false;
  m_mouseLook = m_rightButton = false;
}

void CameraFreeFlightController::FollowHeading(bool hadHeading, float before) {
  float now = 0.0f;
  // The difference can be off by a full turn where atan2 wraps: from 3.1 to -3.1 it is -6.2
  // instead of about 0.08, which is the same heading.
  if (hadHeading && Heading(m_camera->GetDirection(), now))
    m_worldTransform->SetRotation(m_worldTransform->GetRotation() + (now - before));
}

void CameraFreeFlightController::Rotate(float yaw, float pitch) {
  if (!m_camera) {
    VXASSERT(m_camera, "Rotate without a camera");
    // VXASSERT comes back after reporting, so the return is what keeps the null camera from being
    // used.
    return;
  }
  const glm::vec3 up = m_camera->GetUpVector();
  const glm::vec3 d0 = m_camera->GetDirection();
  float before = 0.0f;
  // Taken before SetDirection below, since the camera does not keep its old direction.
  const bool hadHeading = Heading(d0, before);

  // The minus sign makes a positive yaw turn right. A positive pitch, about the left-pointing axis
  // below, looks down.
  const glm::vec3 d1 = glm::rotate(d0, -yaw, up);
  const glm::vec3 pitchAxis = glm::cross(up, d1);
  const glm::vec3 d2 = glm::rotate(d1, pitch, glm::normalize(pitchAxis));
  // Past the up vector the side axis flips: keep the yaw, drop the pitch.
  const bool pitchKept = glm::dot(glm::cross(up, d2), pitchAxis) > 0.0f;
  // With the view 80 degrees above the horizon, a pitch 20 degrees further up would pass the
  // vertical, so d1 is taken. Looking straight along the up vector the pitch axis is zero, the
  // test cannot be true, and d1 is taken again.
  m_camera->SetDirection(pitchKept ? d2 : d1);

  FollowHeading(hadHeading, before);
}

void CameraFreeFlightController::Update(float dt, bool endMouseLook) {
  if (endMouseLook) m_mouseLook = false;
  if (!m_camera) {
    VXASSERT(m_camera, "camera controller updated without a camera");
    return;
  }

  if (!m_movementLocked) {
    const float s = dt * m_movementSpeed;
    const glm::vec3 d = m_camera->GetDirection();
    const glm::vec3 u = m_camera->GetUpVector();
    // The camera's left; none while it looks along its up vector, where
    // normalising would put NaN into the world placement for good.
    const glm::vec3 across = glm::cross(u, d);
    const float acrossLength = glm::length(across);
    const glm::vec3 side = acrossLength > 1e-6f ? across / acrossLength : glm::vec3(0.0f);

    const float forward = (m_forward ? 1.0f : 0.0f) - (m_back ? 1.0f : 0.0f) + m_joystickForward;
    // Positive means left, matching the side vector and the negated joystick axis.
    const float sideways = (m_left ? 1.0f : 0.0f) - (m_right ? 1.0f : 0.0f) + m_joystickStrafe;
    const float rise = (m_rise ? 1.0f : 0.0f) - (m_sink ? 1.0f : 0.0f);
    // Inputs add up without being normalised: at speed 1, forward and left together move about
    // 1.41 units per second.
    m_worldTransform->SetPosition(m_worldTransform->GetPosition() + s * (sideways * side + forward * d + rise * u));

    const float yaw = m_rotationSpeed * m_joystickYaw * dt;
    const float pitch = m_rotationSpeed * m_joystickPitch * dt;
    if (yaw != 0.0f || pitch != 0.0f) Rotate(yaw, pitch);
  }

  // Rotate has already carried its own turn over to the world placement, so
  // the heading is taken after it: only a turn made by placing the camera
  // (the target lock re-aims it) is still to follow.
  float before = 0.0f;
  const bool hadHeading = Heading(m_camera->GetDirection(), before);
  // Read after the movement and turn above, so the camera gets this frame's pose. Its matrices
  // stay as they are until the owner calls UpdateView.
  m_camera->SetPosition(m_worldTransform->GetWorldPosePosition());
  FollowHeading(hadHeading, before);
}

void CameraFreeFlightController::ApplyPose() {
  if (!m_camera) {
    VXASSERT(m_camera, "ApplyPose without a camera");
    return;
  }
  const glm::mat4 pose = m_worldTransform->GetWorldPoseMatrix();
  // The position goes first because SetDirection derives the target from it; the up vector must be
  // in place before UpdateView.
  m_camera->SetPosition(m_worldTransform->GetWorldPosePosition());
  m_camera->SetUpVector(glm::vec3(pose[1]));
  m_camera->SetDirection(-glm::vec3(pose[2]));
  m_camera->UpdateView();
}

void CameraFreeFlightController::EventReceiver_OnEvent(const BasicEvents::OnMouseButtonEvent& event) {
  if (m_inputBlocked) {
    m_mouseLook = false;
    return;
  }
  if (event.button == kLeftButton && event.action == kPressed) {
    // A left press starts a look only while the right button is up. A right press ends a look, and
    // releasing it does not resume one.
    m_mouseLook = !m_rightButton;
  } else if (event.button == kRightButton && event.action == kPressed) {
    m_mouseLook = false;
    m_rightButton = true;
  } else if (event.button == kLeftButton && event.action == kReleased) {
    m_mouseLook = false;
  } else if (event.button == kRightButton && event.action == kReleased) {
    m_rightButton = false;
  }
}

void CameraFreeFlightController::EventReceiver_OnEvent(const BasicEvents::OnMouseMoveEvent& event) {
  if (m_mouseLook && m_camera && !m_inputBlocked)
    Rotate((event.x - m_lastMouseX) * m_mouseSensitivity, (event.y - m_lastMouseY) * m_mouseSensitivity);
  // Recorded even when not looking or blocked, so the next drag starts from the current cursor and
  // does not jump. Ten units of travel turn the view by 0.02 radians.
  m_lastMouseX = event.x;
  m_lastMouseY = event.y;
}

void CameraFreeFlightController::EventReceiver_OnEvent(const BasicEvents::OnKeyEvent& event) {
  // Repeats can be dropped because the flag set by the press holds until the release.
  if (m_inputBlocked || (event.action != kPressed && event.action != kReleased)) return;
  const bool held = event.action == kPressed;
  switch (event.key) {
    case 3:   // W
    case 34:  // up arrow
      m_forward = held;
      break;
    case 5:   // S
    case 35:  // down arrow
      m_back = held;
      break;
    case 4:   // A
    case 32:  // left arrow
      m_left = held;
      break;
    case 6:   // D
    case 33:  // right arrow
      m_right = held;
      break;
    case 7:  // Q
    case 69:
      m_rise = held;
      break;
    case 8:  // E
    case 70:
      m_sink = held;
      break;
    default:
      break;
  }
}

void CameraFreeFlightController::EventReceiver_OnEvent(const BasicEvents::OnJoystickMoveEvent& event) {
  // These values stand until the next joystick event, and Update applies them each unlocked frame.
  // Axes 0 and 3 are negated because positive strafe means left and positive pitch looks down.
  m_joystickStrafe = -DeadZone(event.axes[0]);
  m_joystickForward = DeadZone(event.axes[1]);
  m_joystickYaw = DeadZone(event.axes[2]);
  m_joystickPitch = -DeadZone(event.axes[3]);
}

}  // namespace QX
