#include "qxframework/qxscene/qxmeshbuffer.h"

#include <epoxy/gl.h>

#include <utility>

#include <glm/gtc/type_ptr.hpp>

#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/resourcefiles.h"

namespace QX {

void MeshBuffer::Recreate() {
  Release();
  GLuint buffers[2] = {};
  glGenBuffers(2, buffers);
  m_vertexBuffer = buffers[0];
  m_indexBuffer = buffers[1];
  glGenBuffers(2, buffers);
  m_colorBuffer = buffers[0];
  m_matrixBuffer = buffers[1];
}

void MeshBuffer::CreateInstanceTextures() {
  GLuint textures[2] = {};
  glGenTextures(2, textures);
  m_colorTexture = textures[0];
  m_matrixTexture = textures[1];
}

void MeshBuffer::Release() {
  if (m_vertexBuffer == 0 || !IsGLContextCurrent()) return;
  const GLuint buffers[4] = {m_vertexBuffer, m_indexBuffer, m_colorBuffer, m_matrixBuffer};
  glDeleteBuffers(4, buffers);
  const GLuint textures[2] = {m_colorTexture, m_matrixTexture};
  glDeleteTextures(2, textures);
  m_vertexBuffer = m_indexBuffer = m_colorBuffer = m_matrixBuffer = 0;
  m_colorTexture = m_matrixTexture = 0;
}

void MeshBuffer::Upload(const void* vertices, int vertexCount, int vertexStride, const void* indices,
                        int indexCount, int indexSize) {
  if (indexSize == 2) m_indexType = GL_UNSIGNED_SHORT;
  if (indexSize == 4) m_indexType = GL_UNSIGNED_INT;
  m_vertexStride = vertexStride;
  m_vertexCount = vertexCount;
  m_indexCount = indexCount;
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount) * vertexStride, vertices, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indexCount) * GetIndexSize(), indices,
               GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

MeshBuffer::Mapping MeshBuffer::MapForWriting(int vertexCount, int vertexStride, int indexCount, int indexSize) {
  if (indexSize == 2) m_indexType = GL_UNSIGNED_SHORT;
  if (indexSize == 4) m_indexType = GL_UNSIGNED_INT;
  m_vertexStride = vertexStride;
  m_vertexCount = vertexCount;
  m_indexCount = indexCount;
  const GLsizeiptr vertexBytes = static_cast<GLsizeiptr>(vertexCount) * vertexStride;
  const GLsizeiptr indexBytes = static_cast<GLsizeiptr>(indexCount) * GetIndexSize();
  Mapping mapping;
  if (m_vertexBuffer == 0 || vertexBytes <= 0 || indexBytes <= 0) return mapping;
  mapping.vertices = MapFreshBuffer(GL_ARRAY_BUFFER, m_vertexBuffer, vertexBytes);
  mapping.indices = MapFreshBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer, indexBytes);
  if (!mapping.vertices || !mapping.indices) {
    Unmap();
    return {};
  }
  return mapping;
}

bool MeshBuffer::Unmap() {
  const bool vertices = m_vertexBuffer == 0 || UnmapBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  const bool indices = m_indexBuffer == 0 || UnmapBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
  return vertices && indices;
}

void* MeshBuffer::MapFreshBuffer(uint32_t target, uint32_t buffer, int64_t bytes) {
  if (buffer == 0 || bytes <= 0) return nullptr;
  // Fresh stores that nothing uses yet: the map need not wait or keep bytes.
  constexpr GLbitfield kAccess = GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT | GL_MAP_UNSYNCHRONIZED_BIT;
  glBindBuffer(target, buffer);
  glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, GL_STATIC_DRAW);
  void* mapped = glMapBufferRange(target, 0, static_cast<GLsizeiptr>(bytes), kAccess);
  glBindBuffer(target, 0);
  return mapped;
}

bool MeshBuffer::UnmapBuffer(uint32_t target, uint32_t buffer) {
  glBindBuffer(target, buffer);
  GLint mapped = GL_FALSE;
  glGetBufferParameteriv(target, GL_BUFFER_MAPPED, &mapped);
  const bool kept = !mapped || glUnmapBuffer(target) != GL_FALSE;
  glBindBuffer(target, 0);
  return kept;
}

void MeshBuffer::UploadInstanceColors(const glm::vec4* data, int count) {
  UploadTextureBuffer(0, m_colorTexture, m_colorBuffer, data, static_cast<int64_t>(count) * 16);
}

void MeshBuffer::UploadInstanceMatrices(const glm::mat4* data, int count) {
  m_instanceCount = count;
  UploadTextureBuffer(1, m_matrixTexture, m_matrixBuffer, data, static_cast<int64_t>(count) * 64);
}

void MeshBuffer::UploadTextureBuffer(int unit, uint32_t texture, uint32_t buffer, const void* data, int64_t bytes) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_BUFFER, texture);
  glBindBuffer(GL_TEXTURE_BUFFER, buffer);
  glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_DYNAMIC_DRAW);
  glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, buffer);
  // The texture stays bound on its unit: instanced draws read it there.
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

void MeshBuffer::Bind() {
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
}

void MeshBuffer::BindColorBuffer() {
  glBindBuffer(GL_TEXTURE_BUFFER, m_colorBuffer);
}

void MeshBuffer::BindMatrixBuffer() {
  glBindBuffer(GL_TEXTURE_BUFFER, m_matrixBuffer);
}

void MeshBuffer::Unbind() {
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void MeshBuffer::UnbindTextureBuffer() {
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

void MeshBuffer::Draw() {
  if (CanDraw()) glDrawElements(GL_TRIANGLES, m_indexCount, m_indexType, nullptr);
  FrameStatistics::Get().AddDrawCall();
  FrameStatistics::Get().AddTriangles(m_indexCount / 3);
}

void MeshBuffer::DrawInstanced() {
  if (CanDraw()) glDrawElementsInstanced(GL_TRIANGLES, m_indexCount, m_indexType, nullptr, m_instanceCount);
  FrameStatistics::Get().AddDrawCall();
  FrameStatistics::Get().AddTriangles((m_indexCount / 3) * m_instanceCount);
}

void MeshBuffer::ReadIndices(void* destination, int count) {
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
  glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count) * GetIndexSize(), destination);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void MeshBuffer::ReadVertices(void* destination, int count, int floatsPerVertex) {
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count) * floatsPerVertex * 4, destination);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

int MeshBuffer::GetIndexSize() const {
  if (m_indexType == GL_UNSIGNED_SHORT) return 2;
  if (m_indexType == GL_UNSIGNED_INT) return 4;
  return 0;
}

}  // namespace QX
