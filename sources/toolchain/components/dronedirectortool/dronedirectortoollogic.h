// DroneDirectorToolLogic: the drone director's controller behaviour. A
// selfie stick grows out of the controller; the trigger places the studio
// camera (DroneCamera) at its end, or with the grip held the teleprompter,
// the camera following the stick while the trigger is down and the session
// hearing of the placement on release. The radial menu lengthens and
// shortens the stick, switches the camera's focus between the data and the
// user, and turns the studio camera on and off.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <glm/vec3.hpp>
#include <memory>

#include "toolchain/toolcomponent.h"

namespace QX {
class Texture;
}

class DroneDirectorToolLogic : public ToolComponent {
 public:
  // Radial menu sections.
  enum Section : int { Extend = 0, Shorten = 1, Focus = 2, Power = 3, Cancel = 4 };

  static constexpr float kStartLength = 1.0f;
  // The stick grows and shrinks at this rate (units per second) and stops
  // just outside these ends.
  static constexpr float kGrowthRate = 0.5f;
  static constexpr float kMinLength = 0.1f;
  static constexpr float kMaxLength = 10.0f;
  // While the length changes the hand feels a pulse this often.
  static constexpr float kPulseInterval = 0.125f;
  static constexpr float kPulseMilliseconds = 2.0f;
  // The stick starts this far beyond the controller's tip.
  static constexpr float kTipOffset = 0.07f;
  // Camera and teleprompter go this far above the stick's end.
  static constexpr float kAboveEnd = 0.05f;
  static constexpr float kStickRadius = 0.005f;

  explicit DroneDirectorToolLogic(Tool* tool) : ToolComponent(tool) {}
  ~DroneDirectorToolLogic() override;

  static std::size_t GetFamilyId();

  // Only the trigger is taken.
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the six icons and fills the radial menu.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }

  // The stick's end for that controller, in world coordinates.
  glm::vec3 StickEnd(const QX::VR::IControllerPtr& controller) const;

  float GetStickLength() const { return m_stickLength; }
  bool IsPlacing() const { return m_placing; }
  bool IsExtending() const { return m_extending; }
  bool IsShortening() const { return m_shortening; }

 private:
  void StopChanging();
  void ToggleFocus();
  void TogglePower();
  void ChangeLength(float dt, const QX::VR::IControllerPtr& controller);
  // The radial view of the controller's hand is on show.
  bool RadialViewVisible(const QX::VR::IControllerPtr& controller) const;

  float m_stickLength = kStartLength;
  float m_hapticTimer = 0.0f;
  bool m_placing = false;
  bool m_extending = false;
  bool m_shortening = false;
  std::shared_ptr<QX::Texture> m_cameraOn;
  std::shared_ptr<QX::Texture> m_cameraOff;
  std::shared_ptr<QX::Texture> m_focusData;
  std::shared_ptr<QX::Texture> m_focusUser;
  std::shared_ptr<QX::Texture> m_stickUp;
  std::shared_ptr<QX::Texture> m_stickDown;
};
