/*
 * Implements two ways of dragging: Draggable moves itself and fires once on release, while
 * DraggableWindow stays put and streams positions to its receivers. In both, moves update the
 * hover state that ButtonReaches tests, and a press starts the drag that later moves carry on.
 */
#include "qxframework/qxgui/draggable.h"

#include <cmath>
#include <string>

void Draggable::Update(const GUIScreenInfo& screen, float dt, bool) {
  Widget::Update(screen, dt, false);
  // Replaces the centre that the layout has just computed, so this must follow the base call.
  m_centre = m_position;
}

void Draggable::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  if (m_enabled) {
    m_lastPointer = {event.x, event.y};
    // Tests m_position rather than m_centre, so a move made since the last Update already counts.
    if (HitTest(m_position, event.x, event.y)) {
      m_hovered[p] = true;
      if (m_dragging) m_position = m_lastPointer;
      return;
    }
  }
  m_hovered[p] = false;
}

void Draggable::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!ButtonReaches(p)) return;
  // Another receiver has taken this event; dropping the press keeps a later release from firing.
  if (event.consumed) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    m_pressed = true;
    m_dragging = true;
    event.consumed = true;
    return;
  }
  const bool fire = m_pressed;
  m_pressed = false;
  m_dragging = false;
  // A draggable's action never carries an argument.
  if (fire) SendAction(std::string(), 0, 0.0f, 0.0f, true, p);
}

void DraggableWindow::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  if (!m_enabled) {
    m_hovered[p] = false;
    return;
  }
  const bool onRectangle =
      std::fabs(m_centre.x - event.x) < m_halfSize.x && std::fabs(m_centre.y - event.y) < m_halfSize.y;
  if (!onRectangle) {
    m_hovered[p] = false;
    if (m_grabbed[p]) {
      m_grabbed[p] = false;
      // Reports the last position inside, since the event's own position is already off the
      // rectangle.
      SendAction(m_argument, 0, m_lastX[p], m_lastY[p], false, p);
    }
    return;
  }
  // Over a clipped part the hover ends but the grab stays, so reports resume once the pointer is
  // back on the visible part.
  if (!InsideClip(event.x, event.y)) {
    m_hovered[p] = false;
    return;
  }
  m_lastX[p] = event.x;
  m_lastY[p] = event.y;
  m_hovered[p] = true;
  if (m_grabbed[p]) SendAction(m_argument, 0, event.x, event.y, true, p);
}

void DraggableWindow::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!ButtonReaches(p)) return;
  if (event.pressed) {
    m_pressed = true;
    m_grabbed[p] = true;
    event.consumed = true;
    return;
  }
  const bool fire = m_pressed;
  m_pressed = false;
  m_grabbed[p] = false;
  if (fire) SendAction(m_argument, 0, m_lastX[p], m_lastY[p], false, p);
}
