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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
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
  // Inline: thousands arrive each frame.
  [[gnu::always_inline]] void AddInstanceColor(const glm::vec4& color) {
    if (m_colors.size() == m_colors.capacity()) [[unlikely]] GrowColors();
    // The growth above is out of line: the append itself never reallocates.
    if (m_colors.size() == m_colors.capacity()) __builtin_unreachable();
    m_colors.push_back(ToLinear(color));
  }
  // Empties the colours (a long list gives its memory back); the world
  // matrices stay.
  void ClearInstances();
  // The proxy colour; white after ClearInstances.
  const glm::vec4& GetColor() const;
  const std::vector<glm::vec4>& GetColors() const { return m_colors; }
  // The conversion SetColor and AddInstanceColor store: 0..1 from a table
  // holding powf's own values at its points (exact there, within 1e-7
  // between), anything else through powf.
  static glm::vec4 ToLinear(const glm::vec4& color);
  // Bit i set when component i lies in +0..1 (neither -0 nor NaN): the
  // components the table converts.
  static int InUnitRange(const glm::vec4& color);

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
  // Each point beside the step to the next one: one load per channel. The
  // last point's step is 0 so that 1 itself needs no special case.
  struct GammaTable {
    static constexpr int kSteps = 4096;
    float point[kSteps + 1][2];
    GammaTable();
  };
  static const GammaTable s_gamma;
  static float ToLinear(float c);
  void GrowColors();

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

inline float RenderProxy::ToLinear(float c) {
  if (!(c >= 0.0f && c <= 1.0f)) [[unlikely]] return std::pow(c, 2.2f);
  const float x = c * GammaTable::kSteps;
  const int i = static_cast<int>(x);
  const float f = x - static_cast<float>(i);
  return s_gamma.point[i][0] + f * s_gamma.point[i][1];
}

[[gnu::always_inline]] inline int RenderProxy::InUnitRange(const glm::vec4& color) {
#if defined(__SSE2__)
  // As integers, +0..1 are the bit patterns 0 to that of 1; -0, negative
  // values and negative NaNs are negative, positive NaNs and infinity above.
  const __m128i bits = _mm_castps_si128(_mm_loadu_ps(&color[0]));
  const __m128i inside =
      _mm_and_si128(_mm_cmpgt_epi32(bits, _mm_set1_epi32(-1)), _mm_cmplt_epi32(bits, _mm_set1_epi32(0x3F800001)));
  return _mm_movemask_ps(_mm_castsi128_ps(inside));
#else
  int lanes = 0;
  for (int i = 0; i < 4; ++i) lanes |= (color[i] >= 0.0f && color[i] <= 1.0f && !std::signbit(color[i])) << i;
  return lanes;
#endif
}

[[gnu::always_inline]] inline glm::vec4 RenderProxy::ToLinear(const glm::vec4& color) {
#if defined(__SSE2__)
  // The three channels at once, with the same operations as the scalar form.
  const __m128 c = _mm_loadu_ps(&color[0]);
  if ((InUnitRange(color) & 7) == 7) [[likely]] {
    const __m128 x = _mm_mul_ps(c, _mm_set1_ps(static_cast<float>(GammaTable::kSteps)));
    const __m128i index = _mm_cvttps_epi32(x);
    const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(index));
    const auto point = [](uint32_t i) {
      return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(s_gamma.point[i])));
    };
#if defined(__x86_64__)
    const uint64_t red_green = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
    const __m128 r = point(static_cast<uint32_t>(red_green));
    const __m128 g = point(static_cast<uint32_t>(red_green >> 32));
#else
    const __m128 r = point(static_cast<uint32_t>(_mm_cvtsi128_si32(index)));
    const __m128 g = point(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1))));
#endif
    const __m128 b = point(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(index, index))));
    const __m128 rg = _mm_unpacklo_ps(r, g);                 // r0 g0 rstep gstep
    const __m128 b0 = _mm_unpacklo_ps(b, _mm_setzero_ps());  // b0 0 bstep 0
    const __m128 values = _mm_movelh_ps(rg, b0);
    const __m128 steps = _mm_movehl_ps(b0, rg);
    const __m128 linear = _mm_add_ps(values, _mm_mul_ps(f, steps));
    // Alpha passes through unchanged.
    const __m128 rgb = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    glm::vec4 out;
    _mm_storeu_ps(&out[0], _mm_or_ps(_mm_and_ps(rgb, linear), _mm_andnot_ps(rgb, c)));
    return out;
  }
#endif
  return {ToLinear(color.r), ToLinear(color.g), ToLinear(color.b), color.a};
}

}  // namespace QX
