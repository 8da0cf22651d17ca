// Events that GUI buttons send to their owners through the session's
// EventManager, besides QX::BasicEvents::GUIAction: a pointer entering or
// leaving a button, and a press beginning on it.
#pragma once

#include <string>

namespace QX {

struct GUIHoverEvent {
  std::string argument;
  int pointer = 0;
  bool entered = false;
};

struct GUIPressEvent {
  std::string action;
  std::string argument;
  int pointer = 0;
};

}  // namespace QX
