// Input records that the window layer and the GUI send through the session's
// EventManager. Codes: action 1 press, 2 release, 4 repeat (keys only);
// button 0 left, 1 right, 2 middle, -1 any other.
#pragma once

#include <string>

namespace QX {
namespace BasicEvents {

struct OnKeyEvent {
  int key = 0;        // the program's own key code
  int systemKey = 0;  // the window layer's key number
  int action = 0;
  int reserved0 = 0;
  int reserved1 = 0;
  int reserved2 = 0;
};

struct OnCharEvent {
  unsigned int codePoint = 0;
};

struct OnMouseButtonEvent {
  int button = 0;
  int action = 0;
};

// Cursor position in window coordinates (origin top left) and the window size.
struct OnMouseMoveEvent {
  float x = 0.0f;
  float y = 0.0f;
  int width = 0;
  int height = 0;
};

struct OnScrollEvent {
  float delta = 0.0f;        // positive away from the user
  bool fromPointer = false;  // only the widget under that pointer takes it
  int pointer = 0;
};

struct OnJoystickMoveEvent {
  float axes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// A named action fired by a GUI widget.
struct GUIAction {
  std::string action;
  std::string argument;
  int value = 0;
  float x = 0.0f;
  float y = 0.0f;
  bool flag = false;
  int pointer = 0;
};

}  // namespace BasicEvents

// A pointer (mouse or hand) at (x, y) in GUI units of the root frame, y up.
// Widgets know pointers 0 and 1 and ignore the others.
struct GUIPointerMoveEvent {
  float x = 0.0f;
  float y = 0.0f;
  int pointer = 0;
};

// The button of a pointer went down (pressed) or up. The manager hands events
// out as const; consumed is the one field a receiver may still set, so that
// receivers after it know a widget has taken the press.
struct GUIPointerButtonEvent {
  bool pressed = false;
  mutable bool consumed = false;
  int pointer = 0;
};

}  // namespace QX
