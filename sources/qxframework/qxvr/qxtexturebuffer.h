// TextureBuffer: one eye's render target on the Oculus runtime: a texture
// swap chain of sRGB images, each with a framebuffer and a 24-bit depth
// texture of its own. A chain the runtime cannot make leaves the buffer
// empty (no framebuffers); drawing into it then does nothing.
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>

#include "platform/oculus/ovr.h"

namespace QX {

class TextureBuffer {
 public:
  TextureBuffer(Oculus::Session session, glm::ivec2 size, Oculus::Runtime& runtime = Oculus::GetRuntime());
  ~TextureBuffer();
  TextureBuffer(const TextureBuffer&) = delete;
  TextureBuffer& operator=(const TextureBuffer&) = delete;

  // Binds the current image's framebuffer, sets the viewport to it, clears it.
  void SetAndClearRenderSurface();
  // The depth texture of the current image; 0 when empty.
  uint32_t GetCurrentDepthTexture();
  void Commit();
  glm::ivec2 GetSize() const { return m_size; }
  Oculus::TextureSwapChain GetSwapChain() const { return m_swapChain; }
  bool IsEmpty() const { return m_framebuffers.empty(); }

 private:
  // The runtime's current image index; -1 when there is none to use.
  int CurrentIndex();

  Oculus::Runtime& m_runtime;
  Oculus::Session m_session;
  Oculus::TextureSwapChain m_swapChain = nullptr;
  std::vector<uint32_t> m_framebuffers;
  std::vector<uint32_t> m_depthTextures;
  glm::ivec2 m_size;
};

}  // namespace QX
