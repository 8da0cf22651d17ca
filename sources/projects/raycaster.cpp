#include "projects/raycaster.h"

#include <epoxy/gl.h>

void RayCaster::BindRayColorMap() const {
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, m_colorMapTexture);
  glActiveTexture(GL_TEXTURE0);
}
