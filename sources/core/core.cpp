#include "core/core.h"

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"

int32_t Core::QueryFreeVideoMemoryKiB(bool* fromSetting) const {
  if (fromSetting) *fromSetting = false;
  if (m_vramSizeGLint != 0) {
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint kib = 0;
    glGetIntegerv(static_cast<GLenum>(m_vramSizeGLint), &kib);
    if (glGetError() == GL_NO_ERROR) return kib;
  }
  if (fromSetting) *fromSetting = true;
  return ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
}
