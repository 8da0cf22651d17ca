/*
 * Draws full-screen shader passes from a list of program and kind pairs, all with one shared quad.
 * Init fills the list, UpdateFromConfig refreshes the on/off switch that Draw looks up by kind,
 * and SendFxaaInputs hands the texture size to the program just before its draw.
 */
#include "qxframework/qxscene/postprocessfilters.h"

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"

namespace {

// Needs the program to be current, because glUniform calls write to the current one. Both size
// components must be non-zero, as they are divisors: 1920 by 1080 sends 1/1920, 1/1080 and 0. A
// location of -1 means the linked program has no such active uniform.
void SendFxaaInputs(const QX::Shader& program, const glm::vec2& size) {
  if (const GLint location = program.GetUniform("u_filterTexture").location; location != -1) {
    const GLint unit = 0;
    glUniform1iv(location, 1, &unit);
  }
  if (const GLint location = program.GetUniform("u_inverseFilterTextureSize").location; location != -1) {
    const GLfloat inverse[3] = {1.0f / size.x, 1.0f / size.y, 0.0f};
    glUniform3fv(location, 1, inverse);
  }
  const std::pair<const char*, GLfloat> scalars[] = {
      {"u_fxaaSpanMax", 16.0f}, {"u_fxaaReduceMin", 1.0f / 12.0f}, {"u_fxaaReduceMul", 1.0f / 16.0f}};
  for (const auto& [name, value] : scalars) {
    if (const GLint location = program.GetUniform(name).location; location != -1) glUniform1fv(location, 1, &value);
  }
}

}  // namespace

PostProcessFilters::PostProcessFilters() = default;
PostProcessFilters::~PostProcessFilters() = default;

void PostProcessFilters::Init() {
  m_quad.reset();
  QX::Shader* fxaa = QX::ShaderManager::GetInstance().GetShader("FxaaFilter.fs", "FxaaFilter.vs", "");
  m_filters.emplace_back(fxaa, kFxaa);
  m_quad = std::make_unique<QX::QuadMesh>();
  m_quad->Rebuild(glm::vec2(0.0f, 0.0f), glm::vec2(1.0f, 1.0f));
}

void PostProcessFilters::UpdateFromConfig() {
  m_enabled[kFxaa] = ConfigManager::GetVariable<bool>("FXAA");
}

bool PostProcessFilters::IsAnyEnabled() const {
  // Before the first UpdateFromConfig the map is empty and the result is false.
  for (const auto& [kind, enabled] : m_enabled) {
    if (enabled) return true;
  }
  return false;
}

void PostProcessFilters::Draw() {
  GLboolean depthWrites = GL_TRUE;
  // The caller's depth mask is remembered so that a pass turns writes back on only if they were on
  // before.
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
  for (const auto& [program, kind] : m_filters) {
    if (!m_enabled[kind]) continue;
    // A program that did not build would draw with the fixed pipeline and
    // paint over the image.
    if (!program || !program->IsLinked() || !m_quad) continue;
    program->Use();
    if (kind == kFxaa) {
      glEnable(GL_FRAMEBUFFER_SRGB);
      glDepthMask(GL_FALSE);
      SendFxaaInputs(*program, m_textureSize);
    }
    m_quad->Draw(*program);
    if (depthWrites) glDepthMask(GL_TRUE);
  }
}
