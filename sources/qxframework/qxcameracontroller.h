// Free-flight control of the monitor camera on the desktop. The controller
// listens to keyboard, mouse and joystick events, flies the user's world
// placement (VRWorldTransform) along the camera's axes, turns the camera with
// left-button drags and the joystick, and keeps the world placement's heading
// in step with the camera's. Movement is applied in full in the frame that
// computes it; there is no smoothing.
//
// The owner subscribes the four receivers to its EventManager, sets the camera
// before the first Update and calls Update once per frame. Camera and world
// transform are not owned and must outlive the controller's use of them.
//
// Threads: the thread that drives the application (events and Update).
#pragma once

#include <glm/vec3.hpp>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

namespace QX {

class Camera;
class VRWorldTransform;

class CameraFreeFlightController : public EventReceiver<BasicEvents::OnMouseButtonEvent>,
                                   public EventReceiver<BasicEvents::OnMouseMoveEvent>,
                                   public EventReceiver<BasicEvents::OnKeyEvent>,
                                   public EventReceiver<BasicEvents::OnJoystickMoveEvent> {
 public:
  explicit CameraFreeFlightController(VRWorldTransform* worldTransform);

  void SetCamera(Camera* camera) { m_camera = camera; }
  // World units per second per unit of input.
  void SetMovementSpeed(float speed) { m_movementSpeed = speed; }
  // While locked (headset in use) Update ignores keys and joystick but still
  // places the camera at the world pose.
  void SetMovementLocked(bool locked) { m_movementLocked = locked; }
  bool GetMovementLocked() const { return m_movementLocked; }
  // While blocked (menus or the virtual display take the input) keyboard and
  // mouse are ignored; blocking also releases every held key and button.
  void SetInputBlocked(bool blocked);
  bool GetInputBlocked() const { return m_inputBlocked; }

  // One frame of flying, dt in seconds.
  void Update(float dt, bool endMouseLook);
  // Turns the camera by yaw (about its up vector) and pitch (about its side
  // axis), in radians. A pitch that would tip the view over the up vector is
  // dropped; the yaw is kept.
  void Rotate(float yaw, float pitch);
  // Puts the camera at the world placement's pose.
  void ApplyPose();

  void EventReceiver_OnEvent(const BasicEvents::OnMouseButtonEvent& event) override;
  void EventReceiver_OnEvent(const BasicEvents::OnMouseMoveEvent& event) override;
  void EventReceiver_OnEvent(const BasicEvents::OnKeyEvent& event) override;
  void EventReceiver_OnEvent(const BasicEvents::OnJoystickMoveEvent& event) override;

 private:
  // Adds the camera's heading change since `before` to the world placement.
  void FollowHeading(bool hadHeading, float before);

  float m_movementSpeed = 1.0f;
  bool m_forward = false;
  bool m_back = false;
  bool m_left = false;
  bool m_right = false;
  bool m_rise = false;
  bool m_sink = false;
  bool m_mouseLook = false;
  bool m_rightButton = false;
  float m_joystickStrafe = 0.0f;
  float m_joystickForward = 0.0f;
  float m_joystickYaw = 0.0f;
  float m_joystickPitch = 0.0f;
  float m_rotationSpeed = 1.0f;
  float m_mouseSensitivity = 0.002f;
  float m_lastMouseX = 0.0f;
  float m_lastMouseY = 0.0f;
  Camera* m_camera = nullptr;
  bool m_movementLocked = false;
  VRWorldTransform* m_worldTransform;
  bool m_inputBlocked = false;
};

}  // namespace QX
