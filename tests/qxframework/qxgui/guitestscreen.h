// The screen the GUI tests lay out on, and scripted pointer events.
#pragma once

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/widget.h"

namespace vxtest {

// 4 x 2 GUI units (half height 1, aspect 2) on that many pixels, one point per pixel.
inline GUIScreenInfo GuiScreen(int widthPx = 400, int heightPx = 200) {
  GUIScreenInfo screen;
  screen.halfHeight = 1.0f;
  screen.aspect = 2.0f;
  screen.widthPx = widthPx;
  screen.heightPx = heightPx;
  return screen;
}

inline void PointerMove(QX::EventManager& manager, float x, float y, int pointer = 0) {
  manager.SendEvent(QX::GUIPointerMoveEvent{x, y, pointer});
}

inline void PointerButton(QX::EventManager& manager, bool pressed, int pointer = 0) {
  QX::GUIPointerButtonEvent event;
  event.pressed = pressed;
  event.pointer = pointer;
  manager.SendEvent(event);
}

}  // namespace vxtest
