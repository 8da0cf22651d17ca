// Button: the clickable widget. It tells the manager when a pointer enters or
// leaves it (QX::GUIHoverEvent), when a press begins on it
// (QX::GUIPressEvent), and fires its action as a QX::BasicEvents::GUIAction
// (flag true) when a press on it is released over it. The pressed state is
// shared by both pointers. The press event's consumed flag is neither read
// nor set.
//
// Main (GL) thread only.
#pragma once

#include "qxframework/qxgui/inputwidget.h"

class Button : public InputWidget {
 public:
  Button() = default;

  Widget* Clone() const override { return new Button(*this); }

 protected:
  Button(const Button& other) = default;

  void OnPointerMove(const QX::GUIPointerMoveEvent& event) override;
  void OnPointerButton(const QX::GUIPointerButtonEvent& event) override;
};
