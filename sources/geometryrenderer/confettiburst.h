// ConfettiBurst: twenty glow points thrown from a position along a direction,
// falling under gravity until the last one drops below z = -0.5.
//
// The confetti manager creates and updates bursts; each update adds the
// visible particles to a renderer as one commit of glow points. Main thread
// only.
#pragma once

#include <array>

#include <glm/vec3.hpp>

class GeometryRenderer;

class ConfettiBurst {
 public:
  static constexpr int kParticleCount = 20;
  // Particles at or below this height are gone.
  static constexpr float kFloor = -0.5f;

  // direction is normalised (a zero or non-finite one throws straight up);
  // every offset component is a pseudo-random value in [-0.25, 0.25), the
  // last particle's z offset 0.25.
  ConfettiBurst(const glm::vec3& position, const glm::vec3& direction);

  // Advances the burst by dt, adds the particles still above the floor to the
  // renderer (palette colours, size 0.005) and commits them as glow points.
  // True once the last particle is at or below the floor.
  bool Update(GeometryRenderer* renderer, float dt);

  // Where particle j is at the current elapsed value.
  glm::vec3 GetParticlePosition(int j) const;
  const glm::vec3& GetOffset(int j) const { return m_offsets[static_cast<size_t>(j)]; }
  const glm::vec3& GetDirection() const { return m_direction; }
  float GetElapsed() const { return m_elapsed; }

 private:
  glm::vec3 m_position;
  glm::vec3 m_direction;
  std::array<glm::vec3, kParticleCount> m_offsets;
  float m_elapsed = 0.0f;
};
