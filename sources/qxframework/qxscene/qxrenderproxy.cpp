/*
 * Turns a proxy's stored state into GL calls. Colours pass through a gamma table on the way in,
 * and the sun and sky uniform records are looked up when the material is set, so drawing reuses
 * them. Draw applies the material, fills its program's uniforms, uploads instance data where the
 * proxy holds exactly one world matrix, and lets the mesh issue the draw. SetUniforms serves both
 * draw paths and needs its program current, because glUniform calls act on the current program.
 */
#include "qxframework/qxscene/qxrenderproxy.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderable.h"

namespace QX {

namespace {

const glm::vec4 kWhite(1.0f);

void SetMat4(const Shader::UniformInfo& uniform, const glm::mat4& value) {
  if (uniform.location != -1) glUniformMatrix4fv(uniform.location, 1, GL_FALSE, glm::value_ptr(value));
}

void SetInt(GLint location, int value) {
  if (location != -1) glUniform1i(location, value);
}

// Drawers of a scene may hand over proxies whose material symbol was never
// bound; say so once instead of every frame.
void WarnIncomplete(const RenderProxy& proxy) {
  // Shared by all proxies: exchange tests and sets in one step, so the first incomplete proxy logs
  // and later ones are skipped silently. With both parts missing, the message names the mesh.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  LOG_WITH_POSITION(LOG_WARNING, "Render proxy skipped: it has no %s",
                    proxy.GetMesh() ? "material" : "mesh");
}

}  // namespace

void RenderProxy::SetMaterial(std::shared_ptr<MaterialInstance> material) {
  m_material = std::move(material);
  if (!m_material) return;
  const Shader* shader = m_material->GetShader();
  // A material without a program also leaves the earlier records in place.
  if (!shader) return;
  m_sunDirection = shader->GetUniform("u_sunDirection");
  m_sunLuminance = shader->GetUniform("u_sunLuminance");
  m_skyLuminance = shader->GetUniform("u_skyLuminance");
}

// Thousands of instance colours arrive each frame and powf dominates their
// cost, so 0..1 is read from a table; linear interpolation between powf's own
// values at its points stays within 1e-7 of the curve.
RenderProxy::GammaTable::GammaTable() {
  // The spare entry repeats the last value, so the loop below gives point 4096 a step of 0. An
  // input of 0.5 gives x = 2048 and reads that point exactly.
  float value[kSteps + 2];
  for (int i = 0; i <= kSteps; ++i) value[i] = std::pow(static_cast<float>(i) / kSteps, 2.2f);
  value[kSteps + 1] = value[kSteps];
  for (int i = 0; i <= kSteps; ++i) {
    point[i][0] = value[i];
    point[i][1] = value[i + 1] - value[i];
  }
}

// Filled by a constructor at start-up, so colours must not be converted from another file's static
// initialiser, which may run first.
const RenderProxy::GammaTable RenderProxy::s_gamma;

// Replaces the whole list, so instance colours added before this call are dropped.
void RenderProxy::SetColor(const glm::vec4& color) {
  m_colors.assign(1, ToLinear(color));
}

// Must leave capacity above size, which AddInstanceColor relies on after calling it. One colour
// grows to room for 16, sixteen to room for 32.
[[gnu::noinline]] void RenderProxy::GrowColors() {
  m_colors.reserve(std::max<size_t>(16, 2 * m_colors.size()));
}

void RenderProxy::ClearInstances() {
  // A frame of many instances should not pin their memory for the session.
  constexpr size_t kKeptColors = 16384;
  // clear() would keep the capacity; swapping with an empty vector frees it. The limit of 16384
  // colours at 16 bytes is 256 KiB.
  if (m_colors.capacity() > kKeptColors) {
    std::vector<glm::vec4>().swap(m_colors);
  } else {
    m_colors.clear();
  }
}

const glm::vec4& RenderProxy::GetColor() const {
  return m_colors.empty() ? kWhite : m_colors[0];
}

void RenderProxy::SetWorldMatrix(const glm::mat4& matrix, int index) {
  if (index < 0) return;
  // An index past the end does not leave a gap: index 5 on a list of one matrix fills entry 1.
  if (static_cast<size_t>(index) >= m_worldMatrix.size()) {
    m_worldMatrix.push_back(matrix);
  } else {
    m_worldMatrix[static_cast<size_t>(index)] = matrix;
  }
}

bool RenderProxy::SetUniforms(const Shader& shader, const glm::mat4& viewProjection, const glm::vec3& eyePosition) {
  VXASSERT(!m_worldMatrix.empty(), " Attempt to draw Render Proxy Failed. World Matrix not present");
  // Guards the read of entry 0 below if execution continues after the assertion.
  if (m_worldMatrix.empty()) return false;
  const glm::mat4& world = m_worldMatrix[0];
  const glm::mat4 wvp = viewProjection * world;
  SetMat4(shader.GetSlot(Shader::U_WVP), wvp);
  SetMat4(shader.GetSlot(Shader::U_IWVP), glm::inverse(wvp));
  SetMat4(shader.GetSlot(Shader::U_VP), viewProjection);
  SetMat4(shader.GetSlot(Shader::U_W), world);
  if (const GLint eye = shader.GetSlot(Shader::U_EYE_POSITION).location; eye != -1) {
    glUniform3fv(eye, 1, glm::value_ptr(eyePosition));
  }
  if (const GLint time = shader.GetSlot(Shader::U_TIME).location; time != -1) glUniform1f(time, m_time);
  // The colour list goes to an array u_color (listed under its first
  // element's name); a plain vec4 u_color takes only the proxy colour.
  Shader::UniformInfo color = shader.GetSlot(Shader::U_COLOR);
  if (color.location == -1) color = shader.GetUniform("u_color[0]");
  if (color.location != -1 && !m_colors.empty()) {
    // Sends no more colours than the program declares: 100 colours for an array of 64 send 64,
    // while 3 send 3. GL rejects a count above 1 for a uniform that is not an array.
    const GLsizei count = std::min(static_cast<GLsizei>(m_colors.size()), std::max<GLsizei>(color.size, 1));
    glUniform4fv(color.location, count, glm::value_ptr(m_colors[0]));
  }
  if (const GLint rim = shader.GetSlot(Shader::U_RIMLIGHT).location; rim != -1) glUniform1f(rim, m_rimLight);
  if (const GLint uv0 = shader.GetSlot(Shader::U_UV0).location; uv0 != -1) glUniform2fv(uv0, 1, glm::value_ptr(m_uv0));
  if (const GLint uvt = shader.GetSlot(Shader::U_UVT).location; uvt != -1) glUniform2fv(uvt, 1, glm::value_ptr(m_uvt));
  return true;
}

void RenderProxy::Draw(const glm::mat4& viewProjection, const glm::vec3& eyePosition) {
  if (!m_material || !m_mesh) {
    WarnIncomplete(*this);
    return;
  }
  m_material->Apply();
  const Shader* shader = m_material->GetShader();
  if (!shader) {
    // Apply has already run, so this early way out unbinds the textures like the normal one.
    m_material->UnbindTextures();
    return;
  }
  SetInt(shader->GetSlot(Shader::U_TEXTURE).location, 0);
  SetInt(shader->GetSlot(Shader::U_LIGHTMAP).location, 1);
  if (const GLint rand = shader->GetSlot(Shader::U_RAND).location; rand != -1) {
    // The remainder is 0 to 65534, so the value stays below 1.
    glUniform1f(rand, static_cast<float>(std::rand() % 65535) * (1.0f / 65535.0f));
  }
  // These override the library's global lighting values for proxies.
  if (m_sunDirection.location != -1) glUniform3f(m_sunDirection.location, 1.0f, 0.0f, 1.0f);
  if (m_sunLuminance.location != -1) glUniform3f(m_sunLuminance.location, 0.8f, 0.8f, 0.8f);
  if (m_skyLuminance.location != -1) glUniform3f(m_skyLuminance.location, 0.3f, 0.3f, 0.3f);
  if (const GLint lit = shader->GetUniform("u_fullyLit").location; lit != -1) glUniform1f(lit, m_fullyLit ? 1.0f : 0.0f);
  SetInt(shader->GetUniform("u_color_tbo").location, 0);
  SetInt(shader->GetUniform("u_model_matrix_tbo").location, 1);

  // The mesh receives pointers into this proxy's vectors, so both uploads follow before anything
  // can change them. An empty matrix list passes by here and is refused by SetUniforms.
  if (m_worldMatrix.size() == 1) {
    m_mesh->SetInstanceCount(1);
    m_mesh->SetInstanceMatrices(m_worldMatrix.data());
    // After ClearInstances there is no colour to upload: white stands in.
    m_mesh->SetInstanceColors(m_colors.empty() ? &kWhite : m_colors.data());
    m_mesh->UploadInstanceColors();
    m_mesh->UploadInstanceMatrices();
  }
  if (SetUniforms(*shader, viewProjection, eyePosition)) m_mesh->Draw(*shader);
  m_material->UnbindTextures();
}

void RenderProxy::DrawWithShader(const Shader& shader, const glm::mat4& viewProjection,
                                 const glm::vec3& eyePosition) {
  if (!m_mesh) {
    WarnIncomplete(*this);
    return;
  }
  // Sends just the SetUniforms group; samplers and lighting are left to the caller.
  if (SetUniforms(shader, viewProjection, eyePosition)) m_mesh->Draw(shader);
}

}  // namespace QX
