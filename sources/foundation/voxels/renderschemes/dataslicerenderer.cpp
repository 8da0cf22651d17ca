/*
 * Collects plane vertices on the CPU and draws them in groups of three, each group with one
 * texture. Vertices are added first, then committed, which ties them to the texture current at
 * that moment; drawing sees only committed ones. The program has to be fetched by Init before
 * anything is drawn, and Reset empties the lists for a new set. Colouring follows the project's
 * current render scheme.
 */
#include "foundation/voxels/renderschemes/dataslicerenderer.h"

#include <epoxy/gl.h>

#include <cmath>

#include <glm/gtc/type_ptr.hpp>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"

void DataSliceRenderer::Init() {
  m_program = QX::ShaderManager::GetInstance().GetShader("Slice.fs", "GlowGeometry.vs", "GeometryPlane.gs");
}

void DataSliceRenderer::AddVertex(const glm::vec3& position, float size, const glm::ivec4& color) {
  SliceVertex vertex{position, size, {}};
  // The mask keeps the low eight bits and does not clamp, so 256 becomes 0; components should
  // already be within 0 to 255.
  for (int c = 0; c < 4; ++c) vertex.color[c] = static_cast<uint8_t>(color[c] & 0xFF);
  m_vertices.push_back(vertex);
}

void DataSliceRenderer::CommitSlices() {
  const int count = static_cast<int>(m_vertices.size());
  // Only vertices added since the last commit get the current texture. Commit before changing the
  // texture, or the waiting vertices will be tied to the new one.
  for (int index = m_committedCount; index < count; ++index) m_slices.push_back({index, m_currentTexture});
  m_committedCount = count;
}

void DataSliceRenderer::Reset() {
  m_vertices.clear();
  m_slices.clear();
  // Must go back to zero along with the vertices; otherwise CommitSlices would skip new vertices
  // until their number passed the old count.
  m_committedCount = 0;
}

// Sets uniforms on the program in use, so Draw calls Use() first. Uniforms that the program lacks
// are skipped.
void DataSliceRenderer::SetColouring(const ProjectView* project) {
  const QX::Shader& program = *m_program;
  auto location = [&](const char* name) { return program.GetUniform(name).location; };
  auto setInt = [&](const char* name, int value) {
    if (location(name) != -1) glUniform1i(location(name), value);
  };
  auto setMatrix = [&](const char* name, const glm::mat4& value) {
    if (location(name) != -1) glUniformMatrix4fv(location(name), 1, GL_FALSE, glm::value_ptr(value));
  };
  // Uniforms keep their values between draws, so the defaults are written first; without them the
  // modes of an earlier scheme would persist when there is no project or an option is off.
  setInt("u_texture", 0);
  setInt("u_colormap", RenderSchemes::kPaletteTextureUnit);
  setInt("u_mapMode", 0);
  setInt("u_gradMode", 0);
  setInt("u_rgbaMode", 0);
  setMatrix("u_colorMatrix", glm::mat4(1.0f));
  if (!project || !project->renderSchemes) return;
  RenderSchemes::Render* render = project->renderSchemes->GetRender(project->renderSchemes->GetCurrentRenderID());
  if (!render) return;
  // COLORMAP takes precedence over ZMAP, and the project's colour matrix applies only when neither
  // is on; with a map the matrix stays the identity.
  if (render->IsOptionEnabled("COLORMAP")) {
    setInt("u_mapMode", 1);
  } else if (render->IsOptionEnabled("ZMAP")) {
    setInt("u_mapMode", 2);
  } else {
    setMatrix("u_colorMatrix", project->colorMatrix);
  }
  if (render->IsOptionEnabled("GRAD")) setInt("u_gradMode", 1);
  if (render->IsOptionEnabled("COLORRGB")) {
    setInt("u_rgbaMode", 1);
    // Red, green and blue come from the vector parameter Brightness, alpha from the first float
    // parameter bound to u_intensity_alpha; whichever is absent stays 0.
    glm::vec4 rgba(0.0f);
    if (const auto* brightness = render->FindVect3Parameter("Brightness")) rgba = glm::vec4(brightness->GetValue(), 0.0f);
    for (const RenderSchemes::FloatParameter& parameter : render->GetFloatVect()) {
      if (parameter.uniform == "u_intensity_alpha") {
        rgba.w = parameter.GetValue();
        break;
      }
    }
    if (location("u_intensity_rgba") != -1) glUniform4fv(location("u_intensity_rgba"), 1, glm::value_ptr(rgba));
  }
  if (const RenderSchemes::FloatParameter* brightness = render->FindFloatParameter("Brightness")) {
    if (location("u_intensity") != -1) glUniform1f(location("u_intensity"), brightness->GetValue());
  }
}

void DataSliceRenderer::Draw(const QX::Camera& camera, const glm::mat4& model, const ProjectView* project) {
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDepthMask(GL_TRUE);
  // Vertices and indices come from client memory.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // With a buffer bound, OpenGL would take the pointers given below as byte offsets into it.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  // Culling is off so that slices show from both sides. Both ways out of this method turn it on
  // again.
  glDisable(GL_CULL_FACE);
  if (m_slices.empty() || !m_program) {
    glEnable(GL_CULL_FACE);
    return;
  }

  QX::Shader& program = *m_program;
  program.Use();
  const GLint wv = program.GetSlot(QX::Shader::U_WV).location;
  const GLint p = program.GetSlot(QX::Shader::U_P).location;
  if (wv != -1) glUniformMatrix4fv(wv, 1, GL_FALSE, glm::value_ptr(camera.GetViewMatrix() * model));
  if (p != -1) glUniformMatrix4fv(p, 1, GL_FALSE, glm::value_ptr(camera.GetProjectionMatrix()));
  if (program.GetSlot(QX::Shader::U_TEXTURE).location != -1) SetColouring(project);

  const GLint pos = program.GetAttribute(QX::Shader::A_POS).location;
  const GLint weight = program.GetAttribute(QX::Shader::A_WEIGHT).location;
  const GLint color = program.GetAttribute(QX::Shader::A_COLOR).location;
  // The attributes point straight into m_vertices, so the vector must not grow before the last
  // draw call below.
  const char* base = reinterpret_cast<const char*>(m_vertices.data());
  const GLsizei stride = sizeof(SliceVertex);
  if (pos != -1) {
    glVertexAttribPointer(static_cast<GLuint>(pos), 3, GL_FLOAT, GL_FALSE, stride, base);
    glEnableVertexAttribArray(static_cast<GLuint>(pos));
  }
  if (weight != -1) {
    // Offsets 12 and 16 follow the SliceVertex layout: three position floats, one size float, then
    // four colour bytes. Change them together with the struct.
    glVertexAttribPointer(static_cast<GLuint>(weight), 1, GL_FLOAT, GL_FALSE, stride, base + 12);
    glEnableVertexAttribArray(static_cast<GLuint>(weight));
  }
  if (color != -1) {
    // GL_FALSE means no normalising: the shader receives colours as 0 to 255.
    glVertexAttribPointer(static_cast<GLuint>(color), 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, base + 16);
    glEnableVertexAttribArray(static_cast<GLuint>(color));
  }
  // An incomplete group at the end is not drawn: of 7 slices, the first 6 give two draws.
  for (size_t first = 0; first + 3 <= m_slices.size(); first += 3) {
    // The first slice's texture serves the whole group, so all three vertices should be committed
    // under the same one. If it is null, unit 0 keeps its previous binding.
    if (m_slices[first].texture) m_slices[first].texture->Bind(0);
    const GLuint indices[3] = {static_cast<GLuint>(m_slices[first].vertexIndex),
                               static_cast<GLuint>(m_slices[first + 1].vertexIndex),
                               static_cast<GLuint>(m_slices[first + 2].vertexIndex)};
    glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_INT, indices);
    QX::FrameStatistics::Get().AddDrawCall();
    QX::FrameStatistics::Get().AddTriangles(2);
  }
  for (GLint location : {pos, weight, color}) {
    // Arrays left enabled would make later draws read from m_vertices, whose memory may have moved
    // by then.
    if (location != -1) glDisableVertexAttribArray(static_cast<GLuint>(location));
  }
  glEnable(GL_CULL_FACE);
}
