// Off-screen renders and screen grabs: the scene drawn into the capture
// framebuffer (multisampled when configured, then resolved) and read back.
#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "vxapplication/vxapplication.h"

namespace {

Raster EmptyImage(glm::ivec2 size, bool alpha) {
  return Raster::ConstructEmpty(alpha ? Raster::RGBA8 : Raster::RGB8, glm::ivec3(size.x, size.y, 1));
}

}  // namespace

Raster vxApplication::OffScreenRender(glm::ivec2 size, bool alpha, float fov) {
  if (size.x <= 0 || size.y <= 0) {
    LOG_WITH_POSITION(LOG_WARNING, "No off-screen picture of %d x %d pixels.", size.x, size.y);
    return Raster();
  }
  if (!m_core || !m_cameraController || !m_hasGL) {
    LOG_WITH_POSITION(LOG_ERROR, "An off-screen picture needs an initialised application with a GL context.");
    return Raster();
  }
  const bool msaa = ConfigManager::GetVariable<bool>("useMSAA");
  if (m_captureFBO.Resize(size.x, size.y) != 0 ||
      (msaa && m_captureFBOMultisample.ResizeMultisample(size.x, size.y) != 0)) {
    LOG_WITH_POSITION(LOG_ERROR, "No off-screen picture of %d x %d pixels can be made here.", size.x, size.y);
    QX::FBO::BindDefault();
    return Raster();
  }
  QX::FBO& target = msaa ? m_captureFBOMultisample : m_captureFBO;
  target.Bind();

  QX::Camera* camera = m_core->GetCamera();
  camera->SetPerspective(fov, static_cast<float>(size.x) / static_cast<float>(size.y));
  camera->SetPixelsPerRadian(static_cast<float>(size.y) * 0.95493f);
  m_vrSizes = QX::ScreenBufferSizes{size.x, size.y, size.x, size.y};

  NonGUIDraw(static_cast<int>(target.GetDepthTextureName()), msaa, false, true, IsCapturing(), fov);

  if (msaa) {
    // The resolve covers the capture, whatever the window's size (a
    // minimised window has none).
    m_captureFBO.BindForDrawing();
    m_captureFBOMultisample.BindForReading();
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  QX::FBO::BindDefault();
  m_captureFBO.BindColorTexture(0);
  return GrabScreen(size, alpha);
}

Raster vxApplication::GrabScreen(glm::ivec2 size, bool alpha) {
  if (size.x <= 0 || size.y <= 0) return Raster();
  // The whole texture is read: a smaller image would be written past its end.
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  if (width != size.x || height != size.y) {
    LOG_WITH_POSITION(LOG_ERROR, "The bound texture has %d x %d pixels, not the %d x %d asked for.", width, height,
                      size.x, size.y);
    return Raster();
  }
  Raster image = EmptyImage(size, alpha);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, alpha ? GL_RGBA : GL_RGB, GL_UNSIGNED_BYTE, image.GetScanLinePtr(0, 0));
  return image;
}
