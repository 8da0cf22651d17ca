// PostProcessFilters: the full-screen passes run over the finished monitor
// image. The only pass is FXAA, switched by the setting "FXAA".
//
// Per frame the owner calls UpdateFromConfig; when IsAnyEnabled, it copies the
// image into a texture, calls SetTextureSize with its size, binds that texture
// on unit 0 with the target framebuffer bound, and calls Draw.
//
// OpenGL thread only. Programs belong to the shader cache; the quad is owned.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

namespace QX {
class QuadMesh;
class Shader;
}  // namespace QX

class PostProcessFilters {
 public:
  static constexpr int kFxaa = 1;

  PostProcessFilters();
  ~PostProcessFilters();
  PostProcessFilters(const PostProcessFilters&) = delete;
  PostProcessFilters& operator=(const PostProcessFilters&) = delete;

  // Appends the FXAA pass (without clearing the list) and makes a new quad.
  // Needs the shader directory set; called once.
  void Init();
  void UpdateFromConfig();
  bool IsAnyEnabled() const;
  void SetTextureSize(const glm::vec2& size) { m_textureSize = size; }
  // Runs the enabled passes over the bound framebuffer, the source image on
  // unit 0. Writes no depth; leaves GL_FRAMEBUFFER_SRGB on after FXAA. A pass
  // whose program did not build is skipped.
  void Draw();

  const std::vector<std::pair<QX::Shader*, int>>& GetFilters() const { return m_filters; }
  const glm::vec2& GetTextureSize() const { return m_textureSize; }

 private:
  std::vector<std::pair<QX::Shader*, int>> m_filters;
  // A kind missing from the map is off.
  std::unordered_map<int, bool> m_enabled;
  std::unique_ptr<QX::QuadMesh> m_quad;
  glm::vec2 m_textureSize{0.0f};
};
