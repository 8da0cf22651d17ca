/*
 * Draws a text through the shared TextEngine into a texture of its own and keeps the result for
 * the next request. GetWhiteLabel measures the text and passes the size to GetTexture, which calls
 * RenderText only on a cache miss. The engine singleton and m_fbo are shared by all renderings, so
 * the order matters: foreign quads are drawn out first, then the target is switched, and the
 * label's own quads are drawn before the window framebuffer returns.
 */
#include "qxframework/qxtextengine/labeltexturefactory.h"

#include <epoxy/gl.h>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"

void LabelTextureFactory::Init() {
  if (!Platform::HasCurrentGLContext()) return;
  m_fbo.Init(kFramebufferSize, kFramebufferSize, false, false, true, false);
}

std::shared_ptr<QX::Texture> LabelTextureFactory::GetWhiteLabel(const std::string& text, const std::string& style,
                                                                glm::ivec2& size) {
  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec2 dpi = engine.GetDPI();
  // Both MeasureText and DrawText read the engine's DPI, so it is set before measuring; RenderText
  // sets the same value, and the saved DPI goes back only after both are done.
  engine.SetDPI(72, 72);
  const int styleIndex = engine.GetStyleIndex(style);
  size = engine.MeasureText(text, glm::ivec4(0), styleIndex);
  // Without a context (a session without a window) only the size is known.
  std::shared_ptr<QX::Texture> texture =
      text.empty() || !Platform::HasCurrentGLContext()
          ? nullptr
          : GetTexture(text, glm::vec4(255.0f), glm::vec4(0.0f), styleIndex, size, true);
  engine.SetDPI(dpi.x, dpi.y);
  return texture;
}

std::shared_ptr<QX::Texture> LabelTextureFactory::GetTexture(const std::string& text, const glm::vec4& textColor,
                                                             const glm::vec4& backgroundColor, int styleIndex,
                                                             const glm::ivec2& size, bool convert) {
  const Cache::iterator found = m_cache.find(text);
  if (found != m_cache.end()) return found->second;
  std::shared_ptr<QX::Texture> texture = RenderText(text, textColor, backgroundColor, styleIndex, size, convert);
  if (!texture) return texture;
  // The text was not found above, so emplace inserts it. Map iterators stay valid while other
  // entries come and go, which lets the deque hold them.
  m_order.push_back(m_cache.emplace(text, texture).first);
  if (m_order.size() > kMaxCachedTextures) {
    // Erase through the iterator before popping it, as the deque holds the only copy. The 101st
    // text brings the count over 100, so the first one leaves.
    m_cache.erase(m_order.front());
    m_order.pop_front();
  }
  return texture;
}

std::shared_ptr<QX::Texture> LabelTextureFactory::RenderText(const std::string& text, const glm::vec4& textColor,
                                                             const glm::vec4& backgroundColor, int styleIndex,
                                                             const glm::ivec2& size, bool convert) {
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_ERROR, "Label texture not made: no OpenGL context is current");
    return nullptr;
  }
  const int limit = QX::FBO::MaxTargetSize();
  if (size.x <= 0 || size.y <= 0 || size.x > limit || size.y > limit) {
    LOG_WITH_POSITION(LOG_ERROR, "Label texture of %d x %d not made: each side must be 1 to %d pixels", size.x,
                      size.y, limit);
    // The window framebuffer is bound here too, so a refused size leaves the same binding as a
    // finished rendering.
    QX::FBO::BindDefault();
    return nullptr;
  }
  TextEngine& engine = TextEngine::GetInstance();
  // Quads other drawers queued belong to the target that is bound now.
  engine.Render();

  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  texture->Bind(0);
  // The null pointer allocates the storage without uploading pixels; the clear below gives them
  // their first contents.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size.x, size.y, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The default minifying filter expects mipmaps, and with only level 0 the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  texture->Unbind();

  m_fbo.AttachColorTexture(texture);
  m_fbo.Bind();
  glClearColor(backgroundColor.r, backgroundColor.g, backgroundColor.b, backgroundColor.a);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_DEPTH_TEST);
  glViewport(0, 0, size.x, size.y);

  // At 72 DPI the position given to DrawText equals pixels, so half the size is the centre.
  engine.SetDPI(72, 72);
  engine.SetViewportSize(size);
  const glm::ivec4 colour(static_cast<int>(textColor.r), static_cast<int>(textColor.g), static_cast<int>(textColor.b),
                          static_cast<int>(textColor.a));
  engine.DrawText(text, colour, styleIndex, glm::vec2(size.x / 2, size.y / 2), GlyphBatch::HCENTER | GlyphBatch::VCENTER,
                  convert);
  // DrawText only queues. Without this call the quads would land in whatever target is bound at
  // the next Render.
  engine.Render();

  QX::FBO::BindDefault();
  return texture;
}
