#include "core/core.h"

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "interactiveobject/objectscene.h"

Core::Core() { m_objectScene = std::make_unique<ObjectScene>(); }

Core::~Core() = default;

int32_t Core::QueryFreeVideoMemoryKiB() const {
  if (m_vramSizeGLint != 0) {
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint kib = 0;
    glGetIntegerv(static_cast<GLenum>(m_vramSizeGLint), &kib);
    if (glGetError() == GL_NO_ERROR) return kib;
  }
  return ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
}
