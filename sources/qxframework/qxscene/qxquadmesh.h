// QX::QuadMesh: the textured rectangle spanning -1..1 in x and y, drawn as two
// triangles with a chosen rectangle of texture coordinates; widgets, full-
// screen passes and panels draw through it. Vertices are 16 bytes (x, y, u,
// v), indices 16-bit; the top edge (y = 1) carries the rectangle's origin row.
// A render proxy holds it like a mesh; the instancing operations do nothing.
//
// VertexAttribArrayGuard disables the attribute array whose location it holds
// when it goes out of scope, so every way out of a drawer leaves it disabled.
//
// OpenGL thread only. Draw expects the program current.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxscene/qxmeshbuffer.h"
#include "qxframework/qxscene/qxrenderable.h"

namespace QX {

class QuadMesh : public Renderable {
 public:
  QuadMesh() = default;
  ~QuadMesh() override;
  QuadMesh(const QuadMesh&) = delete;
  QuadMesh& operator=(const QuadMesh&) = delete;

  // Sends u_textureTransform when the program has it, then draws a_pos and
  // a_uv (each only when the program has it).
  void Draw(const Shader& shader) override;
  void SetInstanceMatrices(const glm::mat4*) override {}
  void SetInstanceColors(const glm::vec4*) override {}
  void SetInstanceCount(int) override {}
  bool Upload(bool, bool) override { return false; }
  void UploadInstanceMatrices() override {}
  void UploadInstanceColors() override {}
  CollisionMesh* GetCollisionMesh() override { return nullptr; }
  int IsIndexedMesh() const override { return 0; }

  // Replaces the buffers with the quad over the texture rectangle at origin
  // with that size, and sets the texture transform to (0, 0, 1, 1).
  void Rebuild(const glm::vec2& origin, const glm::vec2& size);

  static std::vector<uint16_t> CreateIndices();
  // Four vertices of four floats each: x, y, u, v.
  static std::vector<float> CreateVertices(const glm::vec2& origin, const glm::vec2& size);

  MeshBuffer& GetBuffers() { return m_buffers; }
  const glm::vec4& GetTextureTransform() const { return m_textureTransform; }
  void SetTextureTransform(const glm::vec4& transform) { m_textureTransform = transform; }
  // Kept with the quad for its owner; the quad never reads it.
  glm::mat3& GetMatrix() { return m_matrix; }

 private:
  MeshBuffer m_buffers;
  glm::vec4 m_textureTransform{0.0f};
  glm::mat3 m_matrix{1.0f};
};

class VertexAttribArrayGuard {
 public:
  explicit VertexAttribArrayGuard(const uint32_t* location = nullptr) : m_location(location) {}
  ~VertexAttribArrayGuard();
  VertexAttribArrayGuard(const VertexAttribArrayGuard&) = delete;
  VertexAttribArrayGuard& operator=(const VertexAttribArrayGuard&) = delete;

  void Set(const uint32_t* location) { m_location = location; }

 private:
  const uint32_t* m_location;
};

}  // namespace QX
