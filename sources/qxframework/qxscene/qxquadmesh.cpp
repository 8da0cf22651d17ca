/*
 * Builds and draws a rectangle with corners at -1 and 1 that shows a chosen part of a texture.
 * Rebuild makes the GL buffers and must run before Draw, which sets the texture transform and
 * draws without instancing.
 */
#include "qxframework/qxscene/qxquadmesh.h"

#include <epoxy/gl.h>

#include <glm/gtc/type_ptr.hpp>

#include "qxframework/qxshader/qxshader.h"

namespace QX {

QuadMesh::~QuadMesh() {
  m_buffers.Release();
}

// Both triangles share the diagonal from corner 0 to 2 and run counter-clockwise.
std::vector<uint16_t> QuadMesh::CreateIndices() {
  return {0, 2, 1, 0, 3, 2};
}

// The v coordinate grows downwards: with origin (0, 0) and size (1, 1) the bottom left corner gets
// (0, 1), the top left (0, 0).
std::vector<float> QuadMesh::CreateVertices(const glm::vec2& origin, const glm::vec2& size) {
  const float s = origin.x, t = origin.y, w = size.x, h = size.y;
  return {
      -1.0f, -1.0f, s,     t + h,  //
      -1.0f, 1.0f,  s,     t,      //
      1.0f,  1.0f,  s + w, t,      //
      1.0f,  -1.0f, s + w, t + h,  //
  };
}

void QuadMesh::Rebuild(const glm::vec2& origin, const glm::vec2& size) {
  m_textureTransform = glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
  const std::vector<float> vertices = CreateVertices(origin, size);
  const std::vector<uint16_t> indices = CreateIndices();
  m_buffers.Recreate();
  // Four vertices of 16 bytes: two position floats, then two uv floats, which is why Draw reads uv
  // from byte 8.
  m_buffers.Upload(vertices.data(), 4, 16, indices.data(), static_cast<int>(indices.size()), 2);
}

void QuadMesh::Draw(const Shader& shader) {
  const GLint transform = shader.GetSlot(Shader::U_TEXTURE_TRANSFORM).location;
  if (transform != -1) glUniform4fv(transform, 1, glm::value_ptr(m_textureTransform));
  m_buffers.Bind();
  const GLsizei stride = m_buffers.GetVertexStride();
  const GLint position = shader.GetAttribute(Shader::A_POS).location;
  const GLint uv = shader.GetAttribute(Shader::A_UV).location;
  if (position != -1) {
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, stride, nullptr);
  }
  if (uv != -1) {
    glEnableVertexAttribArray(static_cast<GLuint>(uv));
    glVertexAttribPointer(static_cast<GLuint>(uv), 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(8));
  }
  m_buffers.Draw();
  if (position != -1) glDisableVertexAttribArray(static_cast<GLuint>(position));
  if (uv != -1) glDisableVertexAttribArray(static_cast<GLuint>(uv));
  m_buffers.Unbind();
}

// Without a location there is nothing to switch off.
VertexAttribArrayGuard::~VertexAttribArrayGuard() {
  if (m_location) glDisableVertexAttribArray(*m_location);
}

}  // namespace QX
