/*
 * Draws one strip per dash and moves the pattern by advancing a phase that all lines in the
 * process share. Each call steps the phase even when there is no renderer or the line has no
 * length, then walks from a in whole periods until a dash would start past b.
 */
#include "toolchain/animateddashedline.h"

#include <cmath>

#include <glm/geometric.hpp>

#include "geometryrenderer/geometryrenderer.h"

namespace {

constexpr float kDash = 0.03f;
constexpr float kPeriod = 2.0f * kDash;
constexpr int kMaxDashes = 50;
constexpr float kOnSegment = 1.1920929e-7f;

float s_phase = 0.0f;

}  // namespace

float GetDashedLinePhase() { return s_phase; }

void SetDashedLinePhase(float phase) { s_phase = phase; }

void DrawAnimatedDashedLine(GeometryRenderer* renderer, glm::vec3 a, glm::vec3 b, float size, glm::ivec4 color,
                            float step, bool fade) {
  s_phase += 0.01f * step;
  if (!(s_phase <= kPeriod)) s_phase = 0.0f;  // also recovers from a step that is not a number
  if (!renderer) return;
  const float length = glm::length(b - a);
  if (!(length > 0.0f) || !std::isfinite(length)) return;
  const glm::vec3 u = (b - a) / length;
  // Capped: the renderer keeps only the low 8 bits, so a long line would wrap.
  const auto add = [&](const glm::vec3& p) {
    glm::ivec4 c = color;
    if (fade) c.a = static_cast<int>(std::fmin(255.0f * glm::length(p - b) * length, 255.0f));
    renderer->AddVertex(p, size, c);
  };
  // A point lies on the segment when its distances to both ends add up to the length.
  const auto onSegment = [&](const glm::vec3& q) {
    return std::fabs(length - (glm::length(q - a) + glm::length(b - q))) <= kOnSegment;
  };

  // Past one dash length, the dash before the first full one still reaches into the line. At phase
  // 0.05 it covers 0 to 0.02, and the next starts at 0.05.
  if (s_phase > kDash) {
    renderer->AddVertex(a, size, color);
    renderer->AddVertex(a + (s_phase - kDash) * u, size, color);
    renderer->CommitLineStrip();
  }
  glm::vec3 s = a + s_phase * u;
  for (int i = 0; i < kMaxDashes && onSegment(s); ++i) {
    glm::vec3 e = s + kDash * u;
    if (!onSegment(e)) e = b;
    add(s);
    add(e);
    renderer->CommitLineStrip();
    s += kPeriod * u;
  }
}
