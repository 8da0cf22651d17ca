// QX::RenderProxy: one drawable thing of a scene: shared geometry (a mesh or
// the unit quad) with a shared material instance, its world matrices (entry 0
// is the model matrix, further entries instance matrices), its colours (linear
// space; entry 0 the proxy colour, further entries instance colours) and a few
// per-draw values. A value type: copies share the geometry and the material.
//
// Draw makes the material current and sends the per-draw uniforms; with one
// world matrix it also uploads the instance matrix and colour, with more it
// leaves the instance buffers to the owner who filled them. A proxy without
// material or geometry is skipped (warned about once); one without world
// matrices is reported and skipped.
//
// Main (GL) thread only.
#pragma once

#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxshader/qxshader.h"

namespace QX {

class MaterialInstance;
class Renderable;

class RenderProxy {
 public:
  RenderProxy() = default;

  void SetMesh(std::shared_ptr<Renderable> mesh) { m_mesh = std::move(mesh); }
  const std::shared_ptr<Renderable>& GetMesh() const { return m_mesh; }
  // Caches the lighting uniforms of the new material's program; a null
  // material keeps the cached records.
  void SetMaterial(std::shared_ptr<MaterialInstance> material);
  const std::shared_ptr<MaterialInstance>& GetMaterial() const { return m_material; }

  // sRGB in, linear stored (each of r, g, b raised to 2.2; alpha unchanged).
  void SetColor(const glm::vec4& color);
  void AddInstanceColor(const glm::vec4& color);
  // Empties the colours (a long list gives its memory back); the world
  // matrices stay.
  void ClearInstances();
  // The proxy colour; white after ClearInstances.
  const glm::vec4& GetColor() const;
  const std::vector<glm::vec4>& GetColors() const { return m_colors; }

  void SetWorldMatrix(const glm::mat4& matrix) { m_worldMatrix.assign(1, matrix); }
  // Overwrites entry index, or appends when index lies past the end.
  void SetWorldMatrix(const glm::mat4& matrix, int index);
  const std::vector<glm::mat4>& GetWorldMatrices() const { return m_worldMatrix; }

  void SetTime(float time) { m_time = time; }
  void SetUV0(const glm::vec2& uv0) { m_uv0 = uv0; }
  void SetUVT(const glm::vec2& uvt) { m_uvt = uvt; }
  const glm::vec2& GetUV0() const { return m_uv0; }
  const glm::vec2& GetUVT() const { return m_uvt; }
  void SetFullyLit(bool fullyLit) { m_fullyLit = fullyLit; }

  // The per-draw transform uniforms on the given (current) program; false
  // (reported) when there is no world matrix, and then nothing is set.
  bool SetUniforms(const Shader& shader, const glm::mat4& viewProjection, const glm::vec3& eyePosition);
  void Draw(const glm::mat4& viewProjection, const glm::vec3& eyePosition);
  // Draws the geometry with a program the caller made current: no material,
  // no instance upload.
  void DrawWithShader(const Shader& shader, const glm::mat4& viewProjection, const glm::vec3& eyePosition);

 private:
  std::shared_ptr<Renderable> m_mesh;
  std::shared_ptr<MaterialInstance> m_material;
  Shader::UniformInfo m_sunDirection;
  Shader::UniformInfo m_sunLuminance;
  Shader::UniformInfo m_skyLuminance;
  std::vector<glm::mat4> m_worldMatrix{glm::mat4(1.0f)};
  std::vector<glm::vec4> m_colors{glm::vec4(1.0f)};
  glm::vec2 m_uv0{0.0f, 0.0f};
  glm::vec2 m_uvt{1.0f, 1.0f};
  float m_time = 0.0f;
  float m_rimLight = 0.0f;
  bool m_fullyLit = false;
};

}  // namespace QX
