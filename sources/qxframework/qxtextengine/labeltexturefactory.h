// LabelTextureFactory: text drawn once into a texture for surfaces in the
// 3-D scene (annotation labels, captions on buttons and handles), and a small
// cache of the latest such textures keyed by the text. The session has one,
// owned by Core.
//
// The cache key is the text alone: asking again for a cached text with other
// colours, style, size or flag returns the texture made first. It holds at
// most kMaxCachedTextures; the oldest entry goes first (a hit does not make
// an entry younger), and an evicted texture lives on for its holders.
//
// Threads: the thread that owns the GL context; nothing is locked.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxfbo.h"

namespace QX {
class Texture;
}

class LabelTextureFactory {
 public:
  static constexpr size_t kMaxCachedTextures = 100;
  // The side of the framebuffer made by Init.
  static constexpr int kFramebufferSize = 128;

  LabelTextureFactory() = default;
  LabelTextureFactory(const LabelTextureFactory&) = delete;
  LabelTextureFactory& operator=(const LabelTextureFactory&) = delete;

  // Makes the framebuffer every rendering shares. Without a current GL
  // context it is left to the first rendering.
  void Init();

  // The cached texture of the text, or a new one from RenderText, which is
  // then cached (null ones are not).
  std::shared_ptr<QX::Texture> GetTexture(const std::string& text, const glm::vec4& textColor,
                                          const glm::vec4& backgroundColor, int styleIndex, const glm::ivec2& size,
                                          bool convert);

  // A scene label: the text white on transparent in the named style, measured
  // at 72 DPI (the text engine's own DPI is restored) into size; the texture
  // comes from GetTexture, null for an empty text or without a GL context.
  std::shared_ptr<QX::Texture> GetWhiteLabel(const std::string& text, const std::string& style, glm::ivec2& size);

  // A new RGBA texture of size pixels, cleared to backgroundColor (0-1) with
  // the text drawn centred on it in textColor (0-255, truncated) and the
  // text-engine style at 72 DPI; convert is the text engine's code-page flag.
  // It leaves blending on (source alpha over), the depth test off, the
  // viewport at the texture's size and the window framebuffer bound: the
  // caller restores what it needs. A size outside 1 .. QX::FBO::MaxTargetSize
  // per side, or no current GL context, is logged and gives null.
  std::shared_ptr<QX::Texture> RenderText(const std::string& text, const glm::vec4& textColor,
                                          const glm::vec4& backgroundColor, int styleIndex, const glm::ivec2& size,
                                          bool convert);

  size_t GetCachedCount() const { return m_cache.size(); }

 private:
  using Cache = std::map<std::string, std::shared_ptr<QX::Texture>>;

  Cache m_cache;
  std::deque<Cache::iterator> m_order;  // oldest first
  QX::FBO m_fbo;
};
