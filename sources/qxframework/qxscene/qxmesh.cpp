/*
 * Checks a mesh's CPU arrays, sends them to the GL buffers and draws them instanced. Upload needs
 * its index check to pass before it touches any GL object, and may then free the CPU copy.
 * Instance matrices and colours are only pointed to by the mesh, so the arrays must still be alive
 * when the two instance uploads read them. Draw matches the interleaved layout with the inputs the
 * shader has, and reads the instance data through the buffer textures those uploads left bound.
 */
#include "qxframework/qxscene/qxmesh.h"

#include <epoxy/gl.h>

#include <cstdint>

#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "qxframework/qxshader/qxshader.h"

namespace QX {

namespace {

const char* const kIndexOutOfRange = "m_rawIntIndices[i] < 0 || m_rawIntIndices[i] >= m_verticesCount";

// Both sides are widened to 64 bits so that one comparison also catches negative indices: -1
// arrives as 4294967295, which no int32_t count reaches. With a vertex count of 0 every index is
// out of range.
bool OutOfRange(uint32_t index, int32_t vertexCount) {
  return static_cast<int64_t>(index) >= static_cast<int64_t>(vertexCount);
}

}  // namespace

Mesh::Mesh() = default;

Mesh::~Mesh() {
  m_rawIntIndices.reset();
  m_rawShortIndices.reset();
  m_vertices.reset();
  m_collisionMesh.reset();
  m_buffers.Release();
}

// Goes on after the first bad index so that the log names each one. Without an index array there
// is nothing to check and the answer is true.
bool Mesh::IndicesInRange() const {
  bool inRange = true;
  if (m_rawIntIndices) {
    for (int32_t i = 0; i < m_indexCount; ++i) {
      if (!OutOfRange(static_cast<uint32_t>(m_rawIntIndices[i]), m_verticesCount)) continue;
      LOG_WITH_POSITION(LOG_WARNING, "%s", kIndexOutOfRange);
      inRange = false;
    }
  } else if (m_rawShortIndices) {
    for (int32_t i = 0; i < m_indexCount; ++i) {
      if (!OutOfRange(m_rawShortIndices[i], m_verticesCount)) continue;
      LOG_WITH_POSITION(LOG_ERROR, "%s", kIndexOutOfRange);
      inRange = false;
    }
  }
  return inRange;
}

bool Mesh::Upload(bool releaseCpuData, bool /*flag*/) {
  // Once the CPU copy is gone there is nothing to send: recreating the
  // buffers now would leave them empty (a mesh shared by several scene nodes
  // is uploaded once per node).
  if (!m_vertices && !m_rawIntIndices && !m_rawShortIndices) return m_buffers.GetIndexBuffer() != 0;
  if (!IndicesInRange()) {
    LOG_WITH_POSITION(LOG_ERROR, "Mesh upload refused: indices reach past its %d vertices", m_verticesCount);
    return false;
  }
  // Recreate deletes the textures of an earlier upload along with its buffers, so the new textures
  // have to be made after it.
  m_buffers.Recreate();
  m_buffers.CreateInstanceTextures();
  bool uploaded = false;
  if (m_rawIntIndices) {
    m_buffers.Upload(m_vertices.get(), m_verticesCount, m_vertexStride, m_rawIntIndices.get(), m_indexCount, 4);
    // glBufferData has copied the bytes by now, so the array can go.
    if (releaseCpuData) m_rawIntIndices.reset();
    uploaded = true;
  } else if (m_rawShortIndices) {
    m_buffers.Upload(m_vertices.get(), m_verticesCount, m_vertexStride, m_rawShortIndices.get(), m_indexCount, 2);
    if (releaseCpuData) m_rawShortIndices.reset();
    uploaded = true;
  }
  if (releaseCpuData) m_vertices.reset();
  m_buffers.Unbind();
  return uploaded;
}

void Mesh::UploadInstanceMatrices() {
  m_buffers.UploadInstanceMatrices(m_instanceMatrices, m_instanceCount);
}

void Mesh::UploadInstanceColors() {
  m_buffers.UploadInstanceColors(m_instanceColors, m_instanceCount);
}

void Mesh::Draw(const Shader& shader) {
  struct Input {
    Shader::Attribute attribute;
    int32_t offset;
    GLint components;
    GLenum type;
  };
  const Input inputs[] = {
      {Shader::A_POS, m_positionOffset, 3, GL_FLOAT}, {Shader::A_NORMAL, m_normalOffset, 3, GL_BYTE},
      {Shader::A_COLOR, m_colorOffset, 3, GL_FLOAT},  {Shader::A_UV, m_uvOffset, 2, GL_FLOAT},
      {Shader::A_UV2, m_uv2Offset, 2, GL_FLOAT},      {Shader::A_ALPHA, m_alphaOffset, 1, GL_FLOAT},
  };
  constexpr int kInputCount = sizeof(inputs) / sizeof(inputs[0]);
  // Remembers which locations were switched on, so that just these are switched off after the draw
  // and a later draw with another shader does not inherit them.
  GLint enabled[kInputCount];
  int enabledCount = 0;

  m_buffers.Bind();
  for (const Input& input : inputs) {
    const GLint location = shader.GetAttribute(input.attribute).location;
    if (location == -1 || input.offset == -1) continue;
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    // The pointer is a byte offset into the vertex buffer bound above. GL_FALSE passes integers on
    // unscaled: a normal byte of 127 reaches the shader as 127.0.
    glVertexAttribPointer(static_cast<GLuint>(location), input.components, input.type, GL_FALSE, m_vertexStride,
                          reinterpret_cast<const void*>(static_cast<intptr_t>(input.offset)));
    glVertexAttribDivisor(static_cast<GLuint>(location), 0);
    enabled[enabledCount++] = location;
  }
  m_buffers.BindColorBuffer();
  m_buffers.BindMatrixBuffer();
  // The mesh's own count replaces the one the last instance upload stored in the buffers.
  m_buffers.SetInstanceCount(m_instanceCount);
  m_buffers.DrawInstanced();
  m_buffers.Unbind();
  m_buffers.UnbindTextureBuffer();
  while (enabledCount > 0) glDisableVertexAttribArray(static_cast<GLuint>(enabled[--enabledCount]));
}

}  // namespace QX
