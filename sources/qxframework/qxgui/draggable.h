// Draggable: a handle the pointer picks up and carries. While dragged its
// centre is the last pointer position that hit it; it is drawn at its
// position, (0, 0) until first dragged, whatever its layout says. A press it
// takes is marked consumed, so later Draggable receivers leave it alone.
//
// DraggableWindow: stays where its layout puts it and reports a drag that
// begins on it: each pointer position on it as a GUIAction with flag true,
// then one with flag false and the last position seen on it when the button
// is released or the pointer leaves it.
//
// Main (GL) thread only.
#pragma once

#include <string>

#include <glm/vec2.hpp>

#include "qxframework/qxgui/inputwidget.h"

class Draggable : public InputWidget {
 public:
  Draggable() = default;

  Widget* Clone() const override { return new Draggable(*this); }
  // Lays out this widget only (not its children), then centres it at its position.
  void Update(const GUIScreenInfo& screen, float dt, bool recurse) override;

  glm::vec2 GetPosition() const { return m_position; }
  // Puts the handle somewhere (its owner's snapping); a drag goes on from there.
  void SetPosition(const glm::vec2& position) { m_position = position; }
  bool IsDragging() const { return m_dragging; }
  void StopDragging() { m_dragging = false; }

 protected:
  Draggable(const Draggable& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

  bool m_dragging = false;
  glm::vec2 m_position{0.0f, 0.0f};
  glm::vec2 m_lastPointer{0.0f, 0.0f};
};

class DraggableWindow : public InputWidget {
 public:
  DraggableWindow() = default;

  Widget* Clone() const override { return new DraggableWindow(*this); }

  bool IsGrabbed(int pointer) const { return IsTrackedPointer(pointer) && m_grabbed[pointer]; }

 protected:
  DraggableWindow(const DraggableWindow& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

 private:
  bool m_grabbed[2] = {false, false};
  float m_lastX[2] = {0.0f, 0.0f};
  float m_lastY[2] = {0.0f, 0.0f};
};
