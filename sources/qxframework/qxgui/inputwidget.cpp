/*
 * Links widgets to the event manager and filters what reaches them. Events pass the pointer check,
 * then go to the subclass's OnPointerMove or OnPointerButton; subclasses call ButtonReaches before
 * acting and answer through Send or SendAction.
 */
#include "qxframework/qxgui/inputwidget.h"

void InputWidget::RegisterInput(QX::EventManager* manager, uint8_t mask) {
  Widget::RegisterInput(manager, mask);
  // A null manager still goes to the base, but this widget keeps its earlier link, mask and
  // subscriptions.
  if (!manager) return;
  manager->Subscribe<QX::GUIPointerMoveEvent>(this, mask);
  manager->Subscribe<QX::GUIPointerButtonEvent>(this, mask);
  m_manager = manager;
  m_inputMask = mask;
}

void InputWidget::UnregisterInput() {
  Widget::UnregisterInput();
  if (!m_manager) return;
  m_manager->Unsubscribe<QX::GUIPointerMoveEvent>(this);
  m_manager->Unsubscribe<QX::GUIPointerButtonEvent>(this);
}

void InputWidget::SetEnabled(bool enabled) {
  Widget::SetEnabled(enabled);
  m_enabled = enabled;
}

void InputWidget::EventReceiver_OnEvent(const QX::GUIPointerMoveEvent& event) {
  // The hover and grab arrays hold two pointers; a third must not index them.
  if (IsTrackedPointer(event.pointer)) OnPointerMove(event);
}

void InputWidget::EventReceiver_OnEvent(const QX::GUIPointerButtonEvent& event) {
  if (IsTrackedPointer(event.pointer)) OnPointerButton(event);
}

void InputWidget::SendAction(const std::string& argument, int value, float x, float y, bool flag, int pointer) {
  QX::BasicEvents::GUIAction action;
  action.action = m_action;
  action.argument = argument;
  action.value = value;
  action.x = x;
  action.y = y;
  action.flag = flag;
  action.pointer = pointer;
  Send(action);
}

bool InputWidget::ButtonReaches(int pointer) {
  if (m_hovered[pointer] && m_enabled) return true;
  // A release away from the widget ends the press here, so a later release over it cannot complete
  // the click.
  m_pressed = false;
  return false;
}
