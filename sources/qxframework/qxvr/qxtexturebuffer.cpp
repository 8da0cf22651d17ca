/*
 * Builds the GL side of a swap chain once, in the constructor, and afterwards only looks up which
 * image is current. A frame runs SetAndClearRenderSurface, the scene, then Commit, which gives the
 * finished image to the runtime; a depth texture wanted for that frame must be asked for before
 * Commit, since the current index moves on there. Both lookups go through CurrentIndex, so an
 * empty framebuffer list or an index out of range ends in no drawing and depth name 0.
 */
#include "qxframework/qxvr/qxtexturebuffer.h"

#include <epoxy/gl.h>

#include "qxframework/qxassert.h"

namespace QX {

namespace {
// More images than any runtime keeps in a chain.
constexpr int32_t kMaxChainLength = 16;
}  // namespace

TextureBuffer::TextureBuffer(Oculus::Session session, glm::ivec2 size, Oculus::Runtime& runtime)
    : m_runtime(runtime), m_session(session), m_size(size) {
  VXASSERT(m_session != nullptr, "m_session");
  if (!m_session) return;
  if (size.x <= 0 || size.y <= 0) {
    LOG_WITH_POSITION(LOG_WARNING, "The VR runtime gave an empty eye size %dx%d", size.x, size.y);
    return;
  }
  Oculus::TextureSwapChainDesc desc;
  desc.type = Oculus::TEXTURE_2D;
  desc.format = Oculus::FORMAT_R8G8B8A8_UNORM_SRGB;
  desc.arraySize = 1;
  desc.width = size.x;
  desc.height = size.y;
  // One level is enough because the images are sampled with GL_LINEAR below, which reads no
  // mipmaps.
  desc.mipLevels = 1;
  desc.sampleCount = 1;
  desc.staticImage = false;
  if (!Oculus::Succeeded(m_runtime.CreateTextureSwapChainGL(m_session, &desc, &m_swapChain)) || !m_swapChain) {
    m_swapChain = nullptr;
    return;
  }
  int32_t length = 0;
  m_runtime.GetTextureSwapChainLength(m_session, m_swapChain, &length);
  // Bounds the count before it sizes the vectors: 16 images pass, 0 or 17 leave both vectors
  // empty. The chain itself is kept, so the destructor still gives it back.
  if (length <= 0 || length > kMaxChainLength) {
    LOG_WITH_POSITION(LOG_WARNING, "The VR runtime gave a swap chain of %d images", length);
    return;
  }
  m_framebuffers.resize(static_cast<size_t>(length));
  m_depthTextures.resize(static_cast<size_t>(length));
  glGenFramebuffers(length, m_framebuffers.data());
  glGenTextures(length, m_depthTextures.data());
  for (int32_t i = 0; i < length; ++i) {
    uint32_t image = 0;
    m_runtime.GetTextureSwapChainBufferGL(m_session, m_swapChain, i, &image);
    glBindTexture(GL_TEXTURE_2D, image);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LogMessage(LOG_GL, "GL Error: %d\n", static_cast<int>(error));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);

    glBindTexture(GL_TEXTURE_2D, m_depthTextures[i]);
    // The default minifying filter needs mipmaps; with only level 0 allocated, the texture would
    // be incomplete when sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, size.x, size.y, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT,
                 nullptr);

    // Attachments are fixed here for the life of the buffer, so choosing an image per frame takes
    // a single framebuffer bind.
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffers[i]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, image, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, m_depthTextures[i], 0);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The session is borrowed, not closed here, and must outlive the buffer because destroying the
// chain still uses it.
TextureBuffer::~TextureBuffer() {
  if (m_swapChain) m_runtime.DestroyTextureSwapChain(m_session, m_swapChain);
  if (!m_framebuffers.empty()) {
    glDeleteFramebuffers(static_cast<GLsizei>(m_framebuffers.size()), m_framebuffers.data());
    // The depth textures were made here too: they go with the framebuffers.
    glDeleteTextures(static_cast<GLsizei>(m_depthTextures.size()), m_depthTextures.data());
  }
}

int TextureBuffer::CurrentIndex() {
  if (m_framebuffers.empty()) return -1;
  // Starts at -1 so that a call that writes nothing counts as no image; with three framebuffers,
  // an index of 3 is refused too.
  int32_t index = -1;
  m_runtime.GetTextureSwapChainCurrentIndex(m_session, m_swapChain, &index);
  if (index < 0 || index >= static_cast<int32_t>(m_framebuffers.size())) return -1;
  return index;
}

void TextureBuffer::SetAndClearRenderSurface() {
  const int index = CurrentIndex();
  if (index < 0) return;
  glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffers[index]);
  glViewport(0, 0, m_size.x, m_size.y);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

uint32_t TextureBuffer::GetCurrentDepthTexture() {
  const int index = CurrentIndex();
  return index < 0 ? 0 : m_depthTextures[index];
}

void TextureBuffer::Commit() {
  if (m_swapChain) m_runtime.CommitTextureSwapChain(m_session, m_swapChain);
}

}  // namespace QX
