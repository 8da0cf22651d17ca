// InputWidget: the base of the widgets that take pointer input (buttons,
// check boxes, draggables, sliders ...). Between RegisterInput and
// UnregisterInput it receives QX::GUIPointerMoveEvent and
// QX::GUIPointerButtonEvent from the manager and sends its own events there
// with the mask it was registered with, so only receivers with an
// overlapping mask get them.
//
// Widgets track pointers 0 and 1 only; events of other pointers are ignored
// before they reach the handlers.
//
// Main (GL) thread only; events arrive synchronously.
#pragma once

#include <cstdint>
#include <string>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/widget.h"

class InputWidget : public Widget,
                    public QX::EventReceiver<QX::GUIPointerMoveEvent>,
                    public QX::EventReceiver<QX::GUIPointerButtonEvent> {
 public:
  InputWidget() = default;
  // Unsubscribes both receivers from the manager they were registered with.
  ~InputWidget() override = default;

  // Children first, then both receivers subscribe with the mask (a receiver
  // already subscribed only gets the new mask).
  void RegisterInput(QX::EventManager* manager, uint8_t mask) override;
  // Children first, then both receivers leave the manager; the link stays.
  void UnregisterInput() override;
  // Children first, then the flag that lets input in.
  void SetEnabled(bool enabled) override;
  bool IsEnabled() const { return m_enabled; }
  QX::EventManager* GetManager() const { return m_manager; }

  // What the widget's GUIAction (and a button's press and hover events) carry;
  // set by the loader.
  void SetAction(const std::string& action) { m_action = action; }
  const std::string& GetAction() const { return m_action; }
  void SetArgument(const std::string& argument) { m_argument = argument; }
  const std::string& GetArgument() const { return m_argument; }

  static bool IsTrackedPointer(int pointer) { return pointer == 0 || pointer == 1; }

  void EventReceiver_OnEvent(const QX::GUIPointerMoveEvent& event) final;
  void EventReceiver_OnEvent(const QX::GUIPointerButtonEvent& event) final;

 protected:
  // A copy keeps the manager link and the paused flag but is subscribed
  // nowhere until its own RegisterInput.
  InputWidget(const InputWidget& other) = default;

  // Called with pointer 0 or 1 only.
  virtual void OnPointerMove(const QX::GUIPointerMoveEvent& event) = 0;
  virtual void OnPointerButton(const QX::GUIPointerButtonEvent& event) = 0;

  // Sends through the manager link with the registered mask; nothing before
  // the first RegisterInput.
  template <typename T>
  void Send(const T& event) {
    if (m_manager) m_manager->SendEvent(event, m_inputMask);
  }
  // Sends a GUIAction with the widget's action.
  void SendAction(const std::string& argument, int value, float x, float y, bool flag, int pointer);
  // Whether a button event of the pointer concerns this widget: it hovers the
  // widget and input is enabled. When not, a press under way is dropped.
  bool ButtonReaches(int pointer);

  bool m_enabled = true;
  std::string m_action;
  std::string m_argument;
  QX::EventManager* m_manager = nullptr;
};
