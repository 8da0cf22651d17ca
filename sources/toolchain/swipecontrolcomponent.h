// SwipeControlComponent: moving about with the touchpad or thumbstick of the
// hand that holds the tool: aiming and releasing a teleport (through the
// tool's TeleportComponent), free flight in the pointing direction, and 45
// degree turns about the head. Thumbstick controllers use the joystick
// scheme, touchpad controllers the touchpad scheme; the component picks one
// from the headset back end's controller kind and forwards to it.
//
// Directions: 0 none, 1 up, 2 down, 3 left, 4 right.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/vec2.hpp>

#include "toolchain/toolcomponent.h"

class Core;
class TeleportComponent;

// What both schemes share: flight, the flight line and the snap turn.
class SwipeScheme : public ToolComponent {
 public:
  using ToolComponent::ToolComponent;
  void Initialise(const pugi::xml_node&) override {}
  bool IsHidden() override { return true; }
  bool IsUnavailable() override { return false; }

  // Stops the current gesture: the touchpad is wanted for something else.
  virtual void Suppress() = 0;
  virtual int GetDirection() = 0;
  virtual bool IsJoystick() = 0;

  void FlyForward(float dt);
  void DrawFlightLine(float dt);
  void SnapTurn(bool right);

 protected:
  Core* GetCore() const;
  TeleportComponent* GetTeleport() const;
  // The hand's setting: "primary<name>" for the right hand, else "secondary<name>".
  static bool HandSetting(const char* name, bool right);
  // The controller points within 20 degrees of world up.
  bool PointsUp(const QX::VR::IControllerPtr& controller) const;
  bool InVirtualDisplay() const;

  float m_flightRamp = 0.0f;
};

class SwipeJoystickScheme : public SwipeScheme {
 public:
  using SwipeScheme::SwipeScheme;
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;
  void Suppress() override;
  int GetDirection() override;
  bool IsJoystick() override { return true; }

 private:
  bool m_waitForCentre = false;
  bool m_flying = false;
  bool m_turnLeftPending = false;
  bool m_turnRightPending = false;
};

class SwipeTouchpadScheme : public SwipeScheme {
 public:
  using SwipeScheme::SwipeScheme;
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;
  void Suppress() override { m_gestureCancelled = true; }
  int GetDirection() override;
  bool IsJoystick() override { return false; }

 private:
  glm::vec2 m_touchStart{0.0f};
  glm::vec2 m_touchCurrent{0.0f};
  float m_touchDuration = 0.0f;
  bool m_gestureCancelled = false;
  bool m_flying = false;
  bool m_flyHandRight = false;
};

class SwipeControlComponent : public ToolComponent {
 public:
  // The back end's controller kind seen last; no kind at first.
  static constexpr int32_t kNoKind = 5;

  explicit SwipeControlComponent(Tool* tool);
  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node&) override {}
  void Update(float dt) override;
  bool IsHidden() override { return true; }
  bool IsUnavailable() override { return false; }

  virtual bool IsJoystickMode();
  // 0 before the first update in a headset.
  int GetDirection();
  void SuppressCurrentMode();

 private:
  int32_t m_controllerType = kNoKind;
  std::shared_ptr<SwipeScheme> m_currentScheme;
  std::shared_ptr<SwipeJoystickScheme> m_joystickScheme;
  std::shared_ptr<SwipeTouchpadScheme> m_touchpadScheme;
};
