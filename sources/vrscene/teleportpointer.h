// TeleportPointer: the teleport tool's aiming aid, a dashed animated ray from
// the controller with the point where it meets the floor (the plane z = 0).
// The owner gives it the ray each frame, lets it draw itself into the
// geometry renderer and reads the landing point back: (-1000, -1000, -1000)
// when the ray does not land.
//
// The dash phase is one for all pointers, so every pointer's dashes move
// together.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec3.hpp>

class GeometryRenderer;

class TeleportPointer {
 public:
  static constexpr float kNoLanding = -1000.0f;

  void SetRay(const glm::vec3& origin, const glm::vec3& direction);
  // Advances the dashes by dt seconds, draws them, and updates the landing point.
  void Draw(GeometryRenderer& renderer, float dt);
  const glm::vec3& GetLandingPoint() const { return m_landingPoint; }
  void SetColor(const glm::ivec3& color) { m_color = color; }

  // The shared dash phase, in seconds of travel (0 to 0.06).
  static float GetPhase();
  static void SetPhase(float phase);

 private:
  // Moves p by v for time t in n steps, noting the floor crossing.
  void Advance(glm::vec3& p, const glm::vec3& v, float t, int n);
  void AddVertex(GeometryRenderer& renderer, const glm::vec3& p) const;

  glm::vec3 m_landingPoint{kNoLanding};
  glm::vec3 m_origin{0.0f};
  glm::vec3 m_direction{0.0f, 0.0f, -1.0f};
  glm::ivec3 m_color{255, 255, 255};
};
