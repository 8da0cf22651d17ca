/*
 * Draws a ray as dashes that travel outward from its origin and finds where it meets the floor,
 * the plane z = 0. SetRay must come before Draw, which walks the ray through Advance; that walk
 * both places the dash ends and records the landing point. The dash phase is shared by all
 * pointers.
 */
#include "vrscene/teleportpointer.h"

#include <cmath>

#include <glm/geometric.hpp>

#include "geometryrenderer/geometryrenderer.h"

namespace {

constexpr float kSpeed = 6.0f;          // units per second of travel
constexpr float kDash = 0.03f;          // seconds of travel per dash, and per gap
constexpr float kPeriod = 2.0f * kDash;
constexpr float kLineWidth = 0.005f;
constexpr int kMaxDashes = 50;
constexpr float kPhaseRate = 0.1f;      // phase per second of real time
constexpr int kSteps = 5;

float s_phase = 0.0f;

}  // namespace

float TeleportPointer::GetPhase() { return s_phase; }

void TeleportPointer::SetPhase(float phase) { s_phase = phase; }

void TeleportPointer::SetRay(const glm::vec3& origin, const glm::vec3& direction) {
  m_origin = origin;
  m_direction = direction / glm::length(direction);
}

void TeleportPointer::Advance(glm::vec3& p, const glm::vec3& v, float t, int n) {
  const glm::vec3 s = p;
  for (int i = 0; i < n; ++i) p += v * (t / static_cast<float>(n));
  // Interpolates the crossing over the whole step: from z = 1 to z = -0.5 the factor is 1 / 1.5,
  // two thirds of the way.
  if (s.z > 0.0f && p.z <= 0.0f) m_landingPoint = s + (p - s) * (s.z / (s.z - p.z));
}

void TeleportPointer::AddVertex(GeometryRenderer& renderer, const glm::vec3& p) const {
  renderer.AddOpaqueVertex(p, kLineWidth, m_color);
}

void TeleportPointer::Draw(GeometryRenderer& renderer, float dt) {
  const glm::vec3 v = kSpeed * m_direction;
  glm::vec3 p = m_origin;

  s_phase += kPhaseRate * dt;
  float lead = 0.0f;
  if (s_phase > kPeriod) {
    s_phase = 0.0f;
  } else if (s_phase > kDash) {
    // The dash emerging at the origin: at phase 0.04 it covers 0.01 s of travel, 0.06 units, and a
    // full gap follows.
    AddVertex(renderer, p);
    Advance(p, v, s_phase - kDash, kSteps);
    AddVertex(renderer, p);
    renderer.CommitLineStrip();
    lead = kDash;
  } else {
    lead = s_phase;
  }
  Advance(p, v, lead, kSteps);

  for (int i = 0; i < kMaxDashes; ++i) {
    const glm::vec3 a = p;
    Advance(p, v, kDash, kSteps);
    const glm::vec3 b = p;
    // Advance has already recorded the crossing, so stopping here loses only the dash that would
    // pierce the floor.
    if (!(b.z >= 0.0f)) break;  // below the floor, or not a number
    Advance(p, v, kDash, kSteps);
    AddVertex(renderer, a);
    AddVertex(renderer, b);
    renderer.CommitLineStrip();
  }

  const bool startsAboveAndNotUp = m_origin.z > 0.0f && !(m_origin.z * kSpeed * m_direction.z * 100.0f > 0.0f);
  if (!startsAboveAndNotUp) m_landingPoint = glm::vec3(kNoLanding);
}
