#include "geometryrenderer/confettiburst.h"

#include <cmath>
#include <cstdlib>

#include <glm/geometric.hpp>

#include "foundation/colorpalette/colorpalette.h"
#include "geometryrenderer/geometryrenderer.h"

namespace {

// A 15-bit pseudo-random value (0 to 32767) from rand(), whatever RAND_MAX is.
int Rand15() {
  return static_cast<int>(static_cast<long long>(std::rand()) * 32768 / (static_cast<long long>(RAND_MAX) + 1));
}

float RandomOffset() {
  // 1/65534 in single precision, so 32767 maps to 0.25.
  constexpr float kScale = 1.0f / 65534.0f;
  return static_cast<float>(Rand15()) * kScale - 0.25f;
}

}  // namespace

ConfettiBurst::ConfettiBurst(const glm::vec3& position, const glm::vec3& direction) : m_position(position) {
  const float length = glm::length(direction);
  m_direction = length > 0.0f && std::isfinite(length) ? direction / length : glm::vec3(0.0f, 0.0f, 1.0f);
  for (glm::vec3& offset : m_offsets) {
    offset.x = RandomOffset();
    offset.y = RandomOffset();
    offset.z = RandomOffset();
  }
  m_offsets.back().z = 0.25f;
}

glm::vec3 ConfettiBurst::GetParticlePosition(int j) const {
  const float t = m_elapsed;
  const float k = std::pow(100.0f, 1.0f - 2.0f * t) + 10.0f;
  const float s = 0.2f * t;
  const glm::vec3 v = (m_offsets[static_cast<size_t>(j)] + m_direction) * k;
  return glm::vec3(m_position.x + 5.0f * s * v.x, m_position.y + 5.0f * s * v.y,
                   m_position.z + 5.0f * s * v.z - 735.0f * s * s);
}

bool ConfettiBurst::Update(GeometryRenderer* renderer, float dt) {
  m_elapsed += 0.1f * dt;
  for (int j = 0; j < kParticleCount; ++j) {
    const glm::vec3 p = GetParticlePosition(j);
    if (p.z > kFloor && renderer) renderer->AddOpaqueVertex(p, 0.005f, glm::ivec3(GetPaletteColor(j)));
  }
  if (renderer) renderer->CommitPoints();
  // NaN (a broken dt) counts as fallen, so the burst cannot live for ever.
  return !(GetParticlePosition(kParticleCount - 1).z > kFloor);
}
