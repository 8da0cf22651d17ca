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
