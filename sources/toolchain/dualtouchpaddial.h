// DualTouchpadDial: a touchpad dial (TouchpadDial) with two channels, two
// dial positions that share one finger gesture. Only the active channel
// turns; the owner asks for a channel through m_targetChannel and the dial
// flips to it over 16 updates (m_flipAngle 0 shows the even channel, pi the
// odd one), switching the active channel half way.
//
// DialTouchEngagement connects such a dial to the touchpad of a scene that
// embeds one: the dial takes the finger only after the touchpad has been
// touched for more than 0.3 s, so short touches stay with the radial menu
// and the swipe control.
//
// Plain state embedded by value; the owner sets every field before the
// first update. Threads: the frame thread.
#pragma once

#include <cstdint>
#include <functional>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "qxframework/qxvr/qxvr.h"

namespace QX {
class SceneNode;
}

class DualTouchpadDial {
 public:
  // controller may be empty: angles still move, detents do not. A channel
  // whose count is below one is left alone (logged once).
  void Update(const QX::VR::IControllerPtr& controller, float dt);

  float m_angle[2] = {0.0f, 0.0f};     // radians
  float m_velocity[2] = {0.0f, 0.0f};  // radians per second
  int32_t m_detentCount[2] = {0, 0};
  int32_t m_detent[2] = {0, 0};
  bool m_inertia[2] = {false, false};
  bool m_wrap = false;
  bool m_moved = false;
  float m_delta = 0.0f;
  bool m_touched = false;
  glm::vec2 m_lastDirection{0.0f};
  int32_t m_activeChannel = 0;
  int32_t m_targetChannel = 0;
  float m_flipAngle = 0.0f;  // 0 ... pi
  std::function<void()> m_onDetentChanged;
  bool m_refusalLogged = false;
};

struct DialTouchEngagement {
  // Touchpad (button 3) touch and untouch of the owning scene.
  void OnTouch(const QX::VR::IControllerPtr& controller, int button);
  void OnUntouch(DualTouchpadDial& dial, int button);
  // Every frame, right before the dial's update.
  void Step(DualTouchpadDial& dial, float dt);

  float m_touchTime = 0.0f;  // seconds touched without the dial engaged
  QX::VR::IControllerPtr m_touchController;
  bool m_dialEngaged = false;
};

// The "trackpad" and "arrow" nodes of a controller model that shows such a
// dial: the trackpad turns with the active channel (the odd channel the
// other way) and both flip about x with the channel change, on top of where
// the model placed them.
struct DialModelNodes {
  // From a freshly loaded model (root may be null).
  void Find(QX::SceneNode* root);
  // Every frame, before the model is placed.
  void Apply(const DualTouchpadDial& dial);

  QX::SceneNode* trackpad = nullptr;  // owned by the model
  QX::SceneNode* arrow = nullptr;
  glm::mat4 trackpadRest{1.0f};
  glm::mat4 arrowRest{1.0f};
};
