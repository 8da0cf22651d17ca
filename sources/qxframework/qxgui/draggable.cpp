#include "qxframework/qxgui/draggable.h"

#include <cmath>

void Draggable::Update(const GUIScreenInfo& screen, float dt, bool) {
  Widget::Update(screen, dt, false);
  m_centre = m_position;
}

void Draggable::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  if (m_enabled) {
    m_lastPointer = {event.x, event.y};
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
  if (!m_hovered[p] || !m_enabled || event.consumed) {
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
  if (fire) {
    QX::BasicEvents::GUIAction action;
    action.action = m_action;
    action.flag = true;
    action.pointer = p;
    Send(action);
  }
}

void DraggableWindow::SendPosition(int pointer, float x, float y, bool flag) {
  QX::BasicEvents::GUIAction action;
  action.action = m_action;
  action.argument = m_argument;
  action.x = x;
  action.y = y;
  action.flag = flag;
  action.pointer = pointer;
  Send(action);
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
      SendPosition(p, m_lastX[p], m_lastY[p], false);
    }
    return;
  }
  if (!InsideClip(event.x, event.y)) {
    m_hovered[p] = false;
    return;
  }
  m_lastX[p] = event.x;
  m_lastY[p] = event.y;
  m_hovered[p] = true;
  if (m_grabbed[p]) SendPosition(p, event.x, event.y, true);
}

void DraggableWindow::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!m_hovered[p] || !m_enabled) {
    m_pressed = false;
    return;
  }
  if (event.pressed) {
    m_pressed = true;
    m_grabbed[p] = true;
    event.consumed = true;
    return;
  }
  const bool fire = m_pressed;
  m_pressed = false;
  m_grabbed[p] = false;
  if (fire) SendPosition(p, m_lastX[p], m_lastY[p], false);
}
