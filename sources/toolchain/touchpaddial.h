// TouchpadDial: a finger circling a controller's touchpad (or stick) turns a
// dial with a fixed number of detents; each detent change ticks the
// controller's haptics. Plain state embedded by value in a tool component:
// the owner sets the count, wrap and inertia, marks touches and calls Update
// once per frame, then reads m_detent (and m_angle to draw it).
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <functional>

#include <glm/vec2.hpp>

#include "qxframework/qxvr/qxvr.h"

class TouchpadDial {
 public:
  // Touchpad touch: the finger's start direction from the first axis.
  void TouchStart(const QX::VR::IControllerPtr& controller);
  void TouchEnd() { m_touched = false; }
  // controller may be empty: the angle still moves, the detent does not.
  // A count below one is refused with a log line and the dial stays still.
  void Update(const QX::VR::IControllerPtr& controller, float dt);

  float m_angle = 0.0f;     // radians
  float m_velocity = 0.0f;  // radians per second
  int32_t m_detentCount = 0;
  int32_t m_detent = 0;
  bool m_inertia = false;
  bool m_wrap = false;
  bool m_moved = false;
  float m_delta = 0.0f;
  bool m_touched = false;
  glm::vec2 m_lastDirection{0.0f};
  std::function<void()> m_onDetentChanged;
  bool m_refusalLogged = false;  // a bad count is logged once, not every frame
};

// The steps every dial update shares, for one dial position (channel).
// The finger's direction at touch start: the first axis, normalised when its
// length is above 0.001.
glm::vec2 DialTouchDirection(const QX::VR::IControllerPtr& controller);
// Turns angle by the finger on controller's first axis (none: delta stays
// 0): beyond radius 0.3 by the signed angle from lastDirection, nearer the
// centre only re-anchoring lastDirection and damping velocity; a turn also
// smooths velocity. delta and moved come in cleared.
void TurnDialByFinger(const QX::VR::IControllerPtr& controller, float& angle, float& velocity,
                      glm::vec2& lastDirection, float& delta, bool& moved, float dt);
// Quantises angle to count detents (wrapping or stopping at the ends),
// drifts it toward its detent's centre while untouched, and on a new detent
// (only with a controller) stores it, ticks the haptics and calls onChanged.
// count >= 1.
void SettleDialChannel(float& angle, int32_t count, bool wrap, bool touched, float dt, int32_t& detent,
                       const QX::VR::IControllerPtr& controller, const std::function<void()>& onChanged);
