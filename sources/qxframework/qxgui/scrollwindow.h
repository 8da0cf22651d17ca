// ScrollWindow: a widget whose children lie on a strip longer than the
// window, scrolled along one axis (vertical by default) by dragging with a
// pointer or by scroll steps. Released content coasts and is pulled back by
// springs when scrolled past either end and, with a snap interval, towards
// the nearest multiple of it. Children are clipped to the window when drawn
// (scissor) and for pointer hit tests (their clip rectangle).
//
// The physics are explicit Euler steps per Update, with the time step capped
// at 0.1 s so that a long frame does not throw the content. Positions are GUI
// units; 0 shows the start of the strip.
//
// A drag shorter than the scroll factor times the window's half extent does
// not scroll, and the children keep taking presses; a longer one disables
// them until the first frame after the release.
//
// Main (GL) thread only; events arrive synchronously.
#pragma once

#include <cfloat>

#include "qxframework/qxgui/inputwidget.h"

class ScrollWindow : public ScrollInputWidget {
 public:
  ScrollWindow() = default;

  // Scrolls and lays the children out on the strip, then clips them to the window.
  void Update(const GUIScreenInfo& screen, float dt, bool recurse) override;
  // Draws the text queued so far unclipped, then this subtree and its text
  // inside the window's scissor box; the scissor test is off afterwards.
  void Draw(const glm::mat4& viewProjection, bool recurse) override;
  // Also lets go of the content and unlocks the window.
  void UnregisterInput() override;

  // The drag threshold as a fraction of the window's half extent.
  void SetScrollFactor(float factor) { m_scrollFactor = factor; }
  // The strip's length in points.
  void SetContentLength(float points) { m_contentLength = points; }
  float GetContentLength() const { return m_contentLength; }
  void SetScrollPosition(float position) { m_position = position; }
  float GetScrollPosition() const { return m_position; }
  float GetVelocity() const { return m_velocity; }
  // Points; -FLT_MAX (the default) does not snap.
  void SetSnapInterval(float points) { m_snapInterval = points; }
  float GetSnapInterval() const { return m_snapInterval; }
  // A locked window ignores pointer moves and still takes scroll steps.
  void SetLocked(bool locked) { m_locked = locked; }
  void SetHorizontal(bool horizontal) { m_horizontal = horizontal; }
  bool IsHorizontal() const { return m_horizontal; }
  bool IsHeld() const { return m_held; }
  bool AreChildrenDisabled() const { return m_childrenDisabled; }

 protected:
  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;
  void OnScroll(const QX::BasicEvents::OnScrollEvent& event) override;

 private:
  float Axis(const glm::vec2& v) const { return m_horizontal ? v.x : v.y; }
  // Points to GUI units along the axis.
  float UnitsPerPoint() const;

  float m_scrollFactor = 0.1f;
  float m_contentLength = 1.0f;
  float m_position = 0.0f;
  float m_current[2] = {0.0f, 0.0f};
  float m_previous[2] = {0.0f, 0.0f};
  float m_pressStart[2] = {0.0f, 0.0f};
  float m_velocity = 0.0f;
  float m_lastTime = 0.0f;
  float m_totalTime = 0.0f;
  bool m_held = false;
  int m_grabPointer = 0;
  bool m_inside[2] = {false, false};
  float m_snapInterval = -FLT_MAX;
  float m_holdTimer = 0.0f;
  bool m_locked = false;
  bool m_childrenDisabled = false;
  bool m_horizontal = false;
};
