#include "geometryrenderer/confettiburst.h"

#include <cmath>
#include <random>

#include <glm/geometric.hpp>

#include "foundation/colorpalette/colorpalette.h"
#include "geometryrenderer/geometryrenderer.h"

namespace {

// Uniform in [-0.25, 0.25). A per-thread engine: bursts start on the frame
// thread, but nothing here needs a lock.
float RandomOffset() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_real_distribution<float> offset(-0.25f, 0.25f);
  float value = offset(engine);
  // Float rounding can return the upper bound itself.
  if (value >= 0.25f) value = std::nextafter(0.25f, 0.0f);
  return value;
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
