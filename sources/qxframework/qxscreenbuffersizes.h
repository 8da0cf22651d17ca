// The sizes of one view: the framebuffer drawn into and the window (or eye
// image) it belongs to, in pixels.
#pragma once

namespace QX {

struct ScreenBufferSizes {
  int m_framebufferWidth = 0;
  int m_framebufferHeight = 0;
  int m_windowWidth = 0;
  int m_windowHeight = 0;
};

}  // namespace QX
