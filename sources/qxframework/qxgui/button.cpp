/*
 * Turns pointer moves into hover changes and button events into a press followed by an action.
 * Moves have to come first: a button event counts only for a pointer that an earlier move marked
 * as hovering.
 */
#include "qxframework/qxgui/button.h"

#include "qxframework/qxgui/guievents.h"

void Button::OnPointerMove(const QX::GUIPointerMoveEvent& event) {
  const int p = event.pointer;
  const bool on = m_enabled && HitTest(m_centre, event.x, event.y);
  // Moves that change nothing stay silent, so receivers get one event per crossing.
  if (on == m_hovered[p]) return;
  m_hovered[p] = on;
  Send(QX::GUIHoverEvent{m_argument, p, on});
}

void Button::OnPointerButton(const QX::GUIPointerButtonEvent& event) {
  const int p = event.pointer;
  if (!ButtonReaches(p)) return;
  if (event.pressed) {
    m_pressed = true;
    Send(QX::GUIPressEvent{m_action, m_argument, p});
    return;
  }
  const bool fire = m_pressed;
  // Cleared before sending: a receiver may close the menu that holds this button.
  m_pressed = false;
  if (fire) SendAction(m_argument, 0, 0.0f, 0.0f, true, p);
}
