// Off-screen render target. OpenGL thread only; no bind sets the viewport.
#pragma once

namespace QX {

class FBO {
 public:
  // Binds the window's own framebuffer for drawing and reading.
  static void BindDefault();
};

}  // namespace QX
