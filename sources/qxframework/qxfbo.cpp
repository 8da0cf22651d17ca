#include "qxframework/qxfbo.h"

#include <epoxy/gl.h>

namespace QX {

void FBO::BindDefault() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace QX
