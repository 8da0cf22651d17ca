// QX::Mesh: an indexed triangle mesh whose vertices are interleaved records of
// vertexStride bytes, each attribute at a byte offset (-1: absent):
//
//   position a_pos    3 x float      color a_color 3 x float
//   normal   a_normal 3 x GL_BYTE    uv    a_uv    2 x float
//   alpha    a_alpha  1 x float      uv2   a_uv2   2 x float
//
// Producers fill the public fields (counts, stride, offsets and the CPU
// arrays, at most one of the two index arrays), then Upload once; after an
// upload that releases the CPU data, MeshBuffer's reads are the only way back
// to the geometry. Every draw is instanced; instance matrices and colours
// reach the program through the buffer textures u_model_matrix_tbo (unit 1)
// and u_color_tbo (unit 0).
//
// An upload when the CPU copy is already gone changes nothing.
//
// Upload refuses index data that reaches past the vertex count: the GPU would
// fetch outside the vertex buffer. Nothing is then sent, the CPU copy stays
// and each offending index is logged.
//
// Held by std::shared_ptr. OpenGL thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "qxframework/qxscene/qxmeshbuffer.h"
#include "qxframework/qxscene/qxrenderable.h"

namespace QX {

class Mesh : public Renderable {
 public:
  Mesh();
  ~Mesh() override;
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  void Draw(const Shader& shader) override;
  void SetInstanceMatrices(const glm::mat4* matrices) override { m_instanceMatrices = matrices; }
  void SetInstanceColors(const glm::vec4* colors) override { m_instanceColors = colors; }
  void SetInstanceCount(int count) override { m_instanceCount = count; }
  bool Upload(bool releaseCpuData, bool flag) override;
  void UploadInstanceMatrices() override;
  void UploadInstanceColors() override;
  CollisionMesh* GetCollisionMesh() override { return m_collisionMesh.get(); }
  int IsIndexedMesh() const override { return 1; }

  MeshBuffer& GetBuffers() { return m_buffers; }

  std::unique_ptr<CollisionMesh> m_collisionMesh;
  std::unique_ptr<int32_t[]> m_rawIntIndices;
  std::unique_ptr<uint16_t[]> m_rawShortIndices;
  std::unique_ptr<uint8_t[]> m_vertices;
  int32_t m_verticesCount = 0;
  int32_t m_indexCount = 0;
  int32_t m_instanceCount = 1;
  int32_t m_vertexStride = 0;
  int32_t m_positionOffset = -1;
  int32_t m_normalOffset = -1;
  int32_t m_colorOffset = -1;
  int32_t m_uvOffset = -1;
  int32_t m_uv2Offset = -1;
  int32_t m_alphaOffset = -1;

 private:
  // True when every index names a vertex; logs each one that does not.
  bool IndicesInRange() const;

  MeshBuffer m_buffers;
  const glm::mat4* m_instanceMatrices = nullptr;
  const glm::vec4* m_instanceColors = nullptr;
};

}  // namespace QX
