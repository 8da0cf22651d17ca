/*
 * Renders text lines into an offscreen framebuffer and later lays that picture on a scene node.
 * Init comes first, with a GL context current; until it yields a complete framebuffer and a
 * program, SetLines merely stores its arguments and Show does nothing. SetLines draws into the
 * texture that Show samples, and m_drawn links the calls by recording whether the stored lines are
 * already in the picture.
 */
#include "toolchain/controllerreadout.h"

#include <epoxy/gl.h>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"

void ControllerReadout::Init() {
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the controller shows no readout.");
    return;
  }
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  // The bindings read above are put back afterwards, so the caller's targets survive whatever this
  // set-up binds.
  m_framebuffer.Init(kWidth, kHeight, false, true, false, false);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
  m_shader = QX::ShaderManager::GetInstance().GetShader("TabletScreenShader.fs", "TabletScreenShader.vs", "");
  m_drawn = false;
}

void ControllerReadout::SetLines(const std::vector<Line>& lines, const std::vector<bool>& convert,
                                 const std::vector<LineLook>& looks) {
  // Equal lines are skipped only while m_drawn holds; Invalidate or a new style clears it and
  // forces a redraw.
  if (m_drawn && lines == m_lines && convert == m_convert && looks == m_looks) return;
  m_lines = lines;
  m_convert = convert;
  m_looks = looks;
  // Leaving before m_drawn is set means the same lines are still drawn by the first call after the
  // readout is ready.
  if (!IsReady()) return;
  m_drawn = true;

  TextEngine& engine = TextEngine::GetInstance();
  // Glyphs others queued belong to the target bound now.
  engine.Render();
  // Whatever draws or reads next finds the targets it had.
  GLint draw = 0, read = 0;
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  glGetIntegerv(GL_VIEWPORT, viewport);
  const GLboolean blend = glIsEnabled(GL_BLEND);
  const GLboolean depth = glIsEnabled(GL_DEPTH_TEST);

  m_framebuffer.Bind();
  glViewport(0, 0, kWidth, kHeight);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_DEPTH_TEST);
  engine.SetDPI(72, 72);
  engine.SetViewportSize(glm::ivec2(kWidth, kHeight));
  const int style = engine.GetStyleIndex(m_style);
  for (size_t i = 0; i < m_lines.size(); ++i) {
    const bool converted = i >= m_convert.size() || m_convert[i];
    const LineLook* look = i < m_looks.size() ? &m_looks[i] : nullptr;
    const int lineStyle = look && !look->style.empty() ? engine.GetStyleIndex(look->style) : style;
    engine.DrawText(m_lines[i].first, glm::ivec4(255), lineStyle, m_lines[i].second, look ? look->alignment : 0,
                    converted);
  }
  // The queued glyphs must be flushed while the framebuffer is still bound, or they would land in
  // the caller's target.
  engine.Render();

  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  if (!blend) glDisable(GL_BLEND);
  if (depth) glEnable(GL_DEPTH_TEST);
}

void ControllerReadout::Show(QX::SceneNode* node, QX::RenderQueue& queue, const QX::Camera& camera) const {
  if (!node || !IsReady() || !m_shader->IsLinked()) return;
  const std::shared_ptr<QX::Texture> texture = m_framebuffer.GetColorTexture();
  if (!texture) return;
  m_shader->Use();
  // GL reports -1 for a uniform the linked program does not use; the 0 is the unit the texture is
  // bound to next.
  if (const GLint sampler = m_shader->GetUniform("u_texture").location; sampler != -1) glUniform1i(sampler, 0);
  texture->Bind(0);
  node->m_visible = true;
  queue.AddNode(*node);
  queue.DrawWithShader(camera, *m_shader, true);
  node->m_visible = false;
  texture->Unbind();
}
