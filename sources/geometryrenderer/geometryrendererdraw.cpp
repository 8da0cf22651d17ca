// Building the geometry programs and drawing the committed primitives, one
// pass per kind, straight from the lists in memory.
#include <epoxy/gl.h>

#include <algorithm>
#include <initializer_list>

#include <glm/gtc/type_ptr.hpp>
#include <glm/matrix.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"

// Rows follow the Program enum, because LoadShaders builds program i from row i and Draw picks
// programs by enum value; a row moved alone would draw one kind with another kind's shaders. PLANE
// and ALPHA_PLANE share their geometry shader and differ only in the fragment source.
const GeometryRenderer::ProgramSources GeometryRenderer::kProgramSources[PROGRAM_COUNT] = {
    {"GlowGeometryPoint.fs", "GlowGeometry.vs", "GlowGeometryPoint.gs"},
    {"GlowGeometryLine.fs", "GlowGeometry.vs", "GlowGeometryLine.gs"},
    {"GlowGeometryCylinder.fs", "GlowGeometry.vs", "GlowGeometryCylinder.gs"},
    {"GlowGeometryBillboard.fs", "GlowGeometry.vs", "GlowGeometryBillboard.gs"},
    {"SWCSphere.fs", "SWCVertexCommon.vs", "SWCSphere.gs"},
    {"SWCCylinder.fs", "SWCVertexCommon.vs", "SWCCylinder.gs"},
    {"GlowGeometryBillboard.fs", "GlowGeometry.vs", "GeometryPlane.gs"},
    {"GlowGeometryBillboardAlpha.fs", "GlowGeometry.vs", "GeometryPlane.gs"},
    {"Box.fs", "BoxVertexCommon.vs", "Box.gs"},
};

// Without a context the table of programs is left as it was, all null on a first call, so Draw
// then skips each pass instead of failing. One failed program does not stop the loop: the others
// are still built.
void GeometryRenderer::LoadShaders() {
  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the geometry programs are not built.");
    return;
  }
  QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
  for (int i = 0; i < PROGRAM_COUNT; ++i) {
    const ProgramSources& sources = kProgramSources[i];
    QX::Shader* shader = shaders.GetShader(sources.fragment, sources.vertex, sources.geometry);
    // Null is the one sign of an unusable program that Draw tests, so a shader that exists but did
    // not link must not be stored.
    m_programs[i] = shader && shader->IsLinked() ? shader : nullptr;
    if (!m_programs[i]) {
      LOG_WITH_POSITION(LOG_ERROR, "The geometry program of %s, %s and %s did not build; its pass is skipped.",
                        sources.vertex, sources.geometry, sources.fragment);
    }
  }
}

namespace {

const glm::vec3 kSunLuminance(0.7f);
const glm::vec3 kSkyLuminance(0.3f);
// Unit length: 0.7071068 is 1 / sqrt(2), so this is (1, 0, 1) normalised. The trace passes send
// (1, 0, 1) itself.
const glm::vec3 kPlaneSunDirection(0.7071068f, 0.0f, 0.7071068f);

// A location of -1 means the program has no such active uniform; the setters below skip it, so one
// list of uniforms can serve programs that use only some of them.
GLint Location(const QX::Shader& shader, const char* name) { return shader.GetUniform(name).location; }

// glUniform calls write to the program in use, not to the shader passed here, so the shader must
// be current before this or the other setters run.
void SetInt(const QX::Shader& shader, const char* name, int value) {
  const GLint location = Location(shader, name);
  if (location != -1) glUniform1i(location, value);
}

void SetFloat(const QX::Shader& shader, const char* name, float value) {
  const GLint location = Location(shader, name);
  if (location != -1) glUniform1f(location, value);
}

void SetVec3(const QX::Shader& shader, const char* name, const glm::vec3& value) {
  const GLint location = Location(shader, name);
  if (location != -1) glUniform3fv(location, 1, glm::value_ptr(value));
}

// Takes a location rather than a name so that loops over records can look it up once.
void SetVec4(GLint location, const glm::vec4& value) {
  if (location != -1) glUniform4fv(location, 1, glm::value_ptr(value));
}

void SetMatrix(GLint location, const glm::mat4& value) {
  if (location != -1) glUniformMatrix4fv(location, 1, GL_FALSE, glm::value_ptr(value));
}

// The result is source * alpha + target * (1 - alpha): white at alpha 0.25 over black gives 0.25.
void SetBlending() {
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// Enabled vertex attributes of a pass, disabled again when it ends.
class AttributeScope {
 public:
  // Attribute arrays stay enabled across program changes, so one left on would still be fetched,
  // with this pass's pointer, by later draws. The scope must therefore outlive the draw call of
  // its pass.
  ~AttributeScope() {
    for (GLint location : m_enabled) glDisableVertexAttribArray(static_cast<GLuint>(location));
  }
  // GL_FALSE keeps byte colours at 0 to 255 in the shader instead of scaling them to 0 to 1. The
  // pointer is an address in memory only while no array buffer is bound. An attribute the program
  // lacks (-1) is neither set nor remembered for disabling.
  void Set(GLint location, GLint components, GLenum type, GLsizei stride, const void* pointer) {
    if (location == -1) return;
    glVertexAttribPointer(static_cast<GLuint>(location), components, type, GL_FALSE, stride, pointer);
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    m_enabled.push_back(location);
  }

 private:
  std::vector<GLint> m_enabled;
};

void Count(int primitives) {
  QX::FrameStatistics::Get().AddDrawCall();
  QX::FrameStatistics::Get().AddTriangles(primitives);
}

// Sends the whole list in one call. With GL_LINES an odd last index forms no segment: 5 indices
// draw 2 lines, which agrees with the size / 2 the callers count.
void DrawIndices(GLenum mode, const std::vector<uint32_t>& indices, int primitives) {
  glDrawElements(mode, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT, indices.data());
  Count(primitives);
}

// Binds the texture on unit 0, clamped at its edges; false when there is none.
bool BindClamped(const std::shared_ptr<QX::Texture>& texture) {
  // On false the previously bound texture stays in place, so the caller has to decide whether to
  // draw at all.
  if (!texture || texture->GetName() == QX::Texture::kNoName) return false;
  texture->Bind(0);
  const GLenum target = texture->IsCubeMap() ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
  // The wrap modes belong to the texture object, not to this draw, so they remain in force
  // wherever the texture is used next.
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  return true;
}

}  // namespace

// Kinds are drawn in a fixed order with depth writes on throughout: traces, glow, billboards,
// planes, alpha planes, boxes. With a null camera nothing is drawn, yet the GL state is still
// changed. Afterwards blending, sRGB output, culling and GL_LEQUAL are left on and both buffer
// bindings are zero.
void GeometryRenderer::Draw(QX::Camera* camera, const glm::mat4& model) {
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glEnable(GL_CULL_FACE);
  SetBlending();
  glDepthMask(GL_TRUE);
  // Every pass reads the lists from client memory.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // With a buffer bound, GL would take the index and vertex pointers below as byte offsets into
  // that buffer.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);

  const glm::mat4 view = camera ? camera->GetViewMatrix() : glm::mat4(1.0f);
  const glm::mat4 projection = camera ? camera->GetProjectionMatrix() : glm::mat4(1.0f);
  const glm::mat4 wv = view * model;
  const glm::mat4 wvp = projection * wv;
  // Needs an invertible view * model; a model that scales an axis to zero has no inverse. Used by
  // the trace and box passes.
  const glm::mat4 iwv = glm::inverse(wv);
  // Stays valid for the whole call because no pass adds vertices, which could move the list.
  const char* vertices = reinterpret_cast<const char*>(m_vertices.data());
  constexpr GLsizei kStride = sizeof(Vertex);

  // Makes the pass's program current with the matrices and the vertex
  // attributes; null when the pass cannot run.
  auto begin = [&](Program program, AttributeScope& attributes) -> QX::Shader* {
    // A null camera is treated like a missing program, which is how it switches off each pass that
    // starts here. The caller owns the attribute scope, so the arrays remain enabled until its
    // draw is done.
    QX::Shader* shader = camera ? m_programs[program] : nullptr;
    if (!shader) return nullptr;
    shader->Use();
    SetMatrix(shader->GetSlot(QX::Shader::U_WVP).location, wvp);
    SetMatrix(shader->GetSlot(QX::Shader::U_WV).location, wv);
    SetMatrix(shader->GetSlot(QX::Shader::U_P).location, projection);
    attributes.Set(shader->GetAttribute(QX::Shader::A_POS).location, 3, GL_FLOAT, kStride, vertices);
    // Offsets follow Vertex: position takes bytes 0 to 11, size 12 to 15, colour 16 to 19. The
    // colour of vertex 3 is thus read at 3 * 20 + 16 = 76.
    attributes.Set(shader->GetAttribute(QX::Shader::A_WEIGHT).location, 1, GL_FLOAT, kStride, vertices + 12);
    attributes.Set(shader->GetAttribute(QX::Shader::A_COLOR).location, 4, GL_UNSIGNED_BYTE, kStride, vertices + 16);
    return shader;
  };
  // Call only after begin has made the same shader current.
  auto setTraceUniforms = [&](const QX::Shader& shader) {
    SetMatrix(Location(shader, "u_IWV"), iwv);
    SetVec3(shader, "u_sunDirection", glm::vec3(1.0f, 0.0f, 1.0f));
    SetVec3(shader, "u_sunLuminance", kSunLuminance);
    SetVec3(shader, "u_skyLuminance", kSkyLuminance);
    // The w of 0 keeps the view's translation out of a direction. Using view rather than wv keeps
    // the light fixed in the scene when model turns the geometry.
    SetVec3(shader, "u_sunDirectionWV", glm::vec3(view * glm::vec4(1.0f, 0.0f, 1.0f, 0.0f)));
    SetVec3(shader, "u_skyDirectionWV", glm::vec3(view * glm::vec4(0.0f, 0.0f, 1.0f, 0.0f)));
    SetFloat(shader, "u_swcAlpha", m_swcAlpha);
    SetInt(shader, "u_planeCount", m_clipPlaneCount);
    const QX::Shader::UniformInfo planes = shader.GetUniform("u_planeList[0]");
    // The upload is bounded by both the list and the array the program declares: 6 planes against
    // an array of 4 send 4. A negative size is raised to 0 first, since as size_t it would become
    // huge. The count test below also keeps an empty list from being indexed.
    const GLsizei count = static_cast<GLsizei>(std::min<size_t>(m_clipPlanes.size(), std::max(planes.size, 0)));
    if (planes.location != -1 && count > 0) glUniform4fv(planes.location, count, glm::value_ptr(m_clipPlanes[0]));
  };

  if (!m_swcSpheres.empty()) {
    AttributeScope attributes;
    if (QX::Shader* shader = begin(TRACE_SPHERE, attributes)) {
      setTraceUniforms(*shader);
      DrawIndices(GL_POINTS, m_swcSpheres, static_cast<int>(m_swcSpheres.size()));
    }
  }
  // Only the trace spheres are drawn with culling; it stays off for all later passes and is
  // restored at the end.
  glDisable(GL_CULL_FACE);
  if (m_swcCylinders.size() >= 2) {
    AttributeScope attributes;
    if (QX::Shader* shader = begin(TRACE_CYLINDER, attributes)) {
      setTraceUniforms(*shader);
      DrawIndices(GL_LINES, m_swcCylinders, static_cast<int>(m_swcCylinders.size() / 2));
    }
  }
  SetBlending();
  // Lets a later primitive at exactly the same depth as an earlier one show; GL_LESS would reject
  // it.
  glDepthFunc(GL_LEQUAL);

  // The order matters where depths are equal: points are drawn over lines, and cylinders over
  // both.
  const std::pair<Program, const std::vector<uint32_t>*> glowPasses[] = {
      {GLOW_LINE, &m_glowLines}, {GLOW_POINT, &m_glowPoints}, {GLOW_CYLINDER, &m_glowCylinders}};
  for (const auto& [program, indices] : glowPasses) {
    const bool segments = program != GLOW_POINT;
    // A segment needs two indices, a point one; shorter lists skip the program setup altogether.
    if (indices->size() < (segments ? 2u : 1u)) continue;
    AttributeScope attributes;
    if (begin(program, attributes)) {
      const int count = static_cast<int>(indices->size());
      DrawIndices(segments ? GL_LINES : GL_POINTS, *indices, segments ? count / 2 : count);
    }
  }

  if (!m_billboards.empty()) {
    AttributeScope attributes;
    if (QX::Shader* shader = begin(BILLBOARD, attributes)) {
      SetInt(*shader, "u_texture", 0);
      const GLint isLit = Location(*shader, "u_isLit");
      const GLint region = shader->GetSlot(QX::Shader::U_TEXTURE_TRANSFORM).location;
      // Texture, region and flag may differ per record, so each billboard is its own draw call,
      // while program, matrices and attributes are set once.
      for (const TexturedRecord& record : m_billboards) {
        if (!BindClamped(record.texture)) continue;
        if (isLit != -1) glUniform1i(isLit, record.flag ? 1 : 0);
        SetVec4(region, record.region);
        // The record's own vertexIndex serves as an index array of length one.
        glDrawElements(GL_POINTS, 1, GL_UNSIGNED_INT, &record.vertexIndex);
        Count(2);
      }
    }
  }

  if (m_planes.size() >= 3) {
    AttributeScope attributes;
    if (QX::Shader* shader = begin(PLANE, attributes)) {
      SetInt(*shader, "u_texture", 0);
      const GLint isLit = Location(*shader, "u_isLit");
      const GLint region = shader->GetSlot(QX::Shader::U_TEXTURE_TRANSFORM).location;
      // Steps by whole planes, so one or two leftover records draw nothing: with 7 records i takes
      // 0 and 3, and 6 fails as 9 > 7. Flag, region and texture come from the first record of each
      // three.
      for (size_t i = 0; i + 3 <= m_planes.size(); i += 3) {
        const TexturedRecord& first = m_planes[i];
        if (first.flag) {
          // Uniforms keep their value between draws, so the flag is written for lit and unlit
          // planes alike.
          if (isLit != -1) glUniform1i(isLit, 1);
          SetVec3(*shader, "u_sunDirection", kPlaneSunDirection);
          SetVec3(*shader, "u_sunLuminance", kSunLuminance);
          SetVec3(*shader, "u_skyLuminance", kSkyLuminance);
          SetInt(*shader, "u_hasTexture", 0);
          SetInt(*shader, "u_hasColor", 1);
        } else if (isLit != -1) {
          glUniform1i(isLit, 0);
        }
        SetVec4(region, first.region);
        // An unlit plane shows its texture; without one there is nothing to show.
        if (!BindClamped(first.texture) && !first.flag) continue;
        const GLuint indices[3] = {m_planes[i].vertexIndex, m_planes[i + 1].vertexIndex, m_planes[i + 2].vertexIndex};
        glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_INT, indices);
        Count(2);
      }
    }
  }

  if (m_alphaPlanes.size() >= 3) {
    AttributeScope attributes;
    if (QX::Shader* shader = begin(ALPHA_PLANE, attributes)) {
      SetInt(*shader, "u_texture", 0);
      const GLint ignoreDepth = Location(*shader, "u_ignoreDepth");
      const GLint region = shader->GetSlot(QX::Shader::U_TEXTURE_TRANSFORM).location;
      for (size_t i = 0; i + 3 <= m_alphaPlanes.size(); i += 3) {
        const TexturedRecord& first = m_alphaPlanes[i];
        SetVec4(region, first.region);
        // In this list the record's flag means ignore-depth, not lit.
        if (ignoreDepth != -1) glUniform1i(ignoreDepth, first.flag ? 1 : 0);
        if (!BindClamped(first.texture)) continue;
        const GLuint indices[3] = {m_alphaPlanes[i].vertexIndex, m_alphaPlanes[i + 1].vertexIndex,
                                   m_alphaPlanes[i + 2].vertexIndex};
        glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_INT, indices);
        Count(2);
      }
    }
  }

  // Does not go through begin, which would point the attributes at m_vertices; the camera and
  // program checks are therefore repeated here.
  if (!m_boxIndices.empty() && camera && m_programs[BOX]) {
    QX::Shader& shader = *m_programs[BOX];
    shader.Use();
    SetMatrix(shader.GetSlot(QX::Shader::U_W).location, model);
    SetMatrix(shader.GetSlot(QX::Shader::U_WV).location, wv);
    SetMatrix(shader.GetSlot(QX::Shader::U_P).location, projection);
    SetMatrix(Location(shader, "u_IWV"), iwv);
    SetVec3(shader, "u_sunDirection", kPlaneSunDirection);
    SetVec3(shader, "u_sunLuminance", kSunLuminance);
    SetVec3(shader, "u_skyLuminance", kSunLuminance);
    const char* boxes = reinterpret_cast<const char*>(m_boxes.data());
    constexpr GLsizei kBoxStride = sizeof(Box);
    AttributeScope attributes;
    // The four columns of the transform travel in the tangent, binormal, normal and position
    // attributes, 16 bytes apart, so the translation arrives as the position. The colour follows
    // at byte 64; for box 2 that is 2 * 68 + 64 = 200.
    attributes.Set(shader.GetAttribute(QX::Shader::A_TANGENT).location, 4, GL_FLOAT, kBoxStride, boxes);
    attributes.Set(shader.GetAttribute(QX::Shader::A_BINORMAL).location, 4, GL_FLOAT, kBoxStride, boxes + 16);
    attributes.Set(shader.GetAttribute(QX::Shader::A_NORMAL).location, 4, GL_FLOAT, kBoxStride, boxes + 32);
    attributes.Set(shader.GetAttribute(QX::Shader::A_POS).location, 4, GL_FLOAT, kBoxStride, boxes + 48);
    attributes.Set(shader.GetAttribute(QX::Shader::A_COLOR).location, 4, GL_UNSIGNED_BYTE, kBoxStride, boxes + 64);
    DrawIndices(GL_POINTS, m_boxIndices, static_cast<int>(2 * m_boxIndices.size()));
  }
  // Runs even when no pass drew, so callers get culling back on in each case.
  glEnable(GL_CULL_FACE);
}
