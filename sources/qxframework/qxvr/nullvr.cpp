#include "qxframework/qxvr/nullvr.h"

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"

namespace QX {

namespace {

bool MultisampleSetting() { return ConfigManager::GetVariable<bool>("MSAA"); }

}  // namespace

NullVR::NullVR() {
  LogMessage(LOG_INFO, "Creating NullVR");
  m_fbo.SetSRGB(true);
}

NullVR::~NullVR() {
  LogMessage(LOG_INFO, "Exiting NullVR");
  m_devices.clear();
}

bool NullVR::Init(int width, int height) {
  m_renderWidth = m_windowWidth = width;
  m_renderHeight = m_windowHeight = height;
  m_eventsSent = false;
  m_multisampled = MultisampleSetting();
  return true;
}

void NullVR::CreateRenderTargets() {
  m_multisampled = MultisampleSetting();
  if (m_multisampled) {
    m_fbo.InitMultisample(m_renderWidth, m_renderHeight, true, true, true, true);
  } else {
    m_fbo.Init(m_renderWidth, m_renderHeight, true, true, true, true);
  }
  m_created = true;
}

void NullVR::BeginEye(int /*eye*/, EyeInfo& info) {
  info.width = m_renderWidth;
  info.height = m_renderHeight;
  info.eyePose = glm::mat4(1.0f);
  info.eyePosition = glm::vec3(0.0f);
  info.tanUp = info.tanDown = kTanHalfHeight;
  // A zero height (no size yet) keeps the frustum square rather than infinite.
  const float aspect =
      m_renderHeight > 0 ? static_cast<float>(m_renderWidth) / static_cast<float>(m_renderHeight) : 1.0f;
  info.tanLeft = info.tanRight = kTanHalfHeight * aspect;
  m_fbo.Bind();
}

void NullVR::BindRenderTarget() { m_fbo.Bind(); }

void NullVR::CopyToWindow(int width, int height) {
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void NullVR::EndEye(int /*eye*/) { CopyToWindow(m_renderWidth, m_renderHeight); }

void NullVR::EndEyeScaled(int /*eye*/, int factor) { CopyToWindow(factor * m_renderWidth, factor * m_renderHeight); }

uint32_t NullVR::GetEyeDepthTexture(int /*eye*/) {
  if (m_fbo.GetDepthTextureName() == 0) {
    // Making the target binds it; a getter keeps the caller's framebuffers,
    // or the caller's next draws land in the eye target.
    GLint drawFramebuffer = 0, readFramebuffer = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    CreateRenderTargets();
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
  }
  return m_fbo.GetDepthTextureName();
}

void NullVR::SetWindowSize(const ScreenBufferSizes& sizes) {
  m_renderWidth = sizes.m_framebufferWidth;
  m_renderHeight = sizes.m_framebufferHeight;
  m_windowWidth = sizes.m_windowWidth;
  m_windowHeight = sizes.m_windowHeight;
  // A target never made has no flags to resize with: make it at this size.
  if (!m_created) {
    CreateRenderTargets();
  } else if (m_multisampled) {
    m_fbo.ResizeMultisample(m_renderWidth, m_renderHeight);
  } else {
    m_fbo.Resize(m_renderWidth, m_renderHeight);
  }
}

void NullVR::RefreshSettings() {
  const bool multisampled = MultisampleSetting();
  if (multisampled == m_multisampled) return;
  if (m_created) m_fbo.Recreate(multisampled);
  m_multisampled = multisampled;
}

bool NullVR::IsMultisampled() { return MultisampleSetting(); }

void NullVR::ProcessEvents(IControllerListener& listener) {
  // The tool chain learns of the (empty) controller set once.
  if (m_eventsSent) return;
  m_eventsSent = true;
  listener.OnControllersChanged(m_devices, nullptr, nullptr);
}

}  // namespace QX
