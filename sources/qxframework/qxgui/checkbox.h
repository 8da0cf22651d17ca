// CheckBox: toggles its checked state on each completed click and reports the
// new state as a QX::BasicEvents::GUIAction (value 1 checked, 0 not; flag
// false). It shows its state through the float parameters u_checked and
// u_enabled of its material instance. SetEnabled only stops input;
// SetEnabledState also changes the look.
//
// Main (GL) thread only.
#pragma once

#include <string>

#include "qxframework/qxgui/inputwidget.h"

class CheckBox : public InputWidget {
 public:
  CheckBox() = default;

  Widget* Clone() const override { return new CheckBox(*this); }
  // As every input widget, then refreshes the look.
  void RegisterInput(QX::EventManager* manager, uint8_t mask) override;

  void SetChecked(bool checked);
  bool IsChecked() const { return m_checked; }
  // Input and look together.
  void SetEnabledState(bool enabled);
  bool IsLookEnabled() const { return m_lookEnabled; }
  // u_checked and u_enabled (1 or 0) into the material instance; parameters
  // the material lacks are skipped.
  void UpdateLook();

 protected:
  CheckBox(const CheckBox& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;

  bool m_lookEnabled = true;
  bool m_checked = false;
};
