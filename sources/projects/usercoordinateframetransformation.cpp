#include "projects/usercoordinateframetransformation.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"

namespace {

constexpr float kEmptyBoxFitScale = 0.01f;
constexpr float kLargestOutlinedBox = 100.0f;
// Where the default placement puts the centre of the data, and the user's
// pivot in mirror mode.
constexpr float kDefaultDistance = 1.2f;
const glm::vec3 kMirrorCenterOffset(0.0f, 0.3f, 1.3f);
// |det| of the 3 x 3 part at or below this fraction of the cubed mean row
// length: the placement squashes space onto a plane, a line or a point.
constexpr double kSingularRatio = 1e-6;

}  // namespace

void UserCoordinateFrameTransformation::SetPosition(const glm::vec3& position) {
  m_translation = position - m_centerOffset;
}

// Stored with the frame rotation taken off the left, so that GetRotation
// (frame rotation * rotation) gives back what was set, as SetTransform does.
void UserCoordinateFrameTransformation::SetRotation(const glm::mat4& rotation) {
  m_rotation = glm::inverse(m_frameRotation) * rotation;
}

glm::mat4 UserCoordinateFrameTransformation::GetTransform() const {
  const glm::mat4 start = m_mirrorMode ? glm::translate(glm::mat4(1.0f), m_centerOffset) : glm::mat4(1.0f);
  return glm::scale(glm::translate(start, m_translation) * m_rotation, m_scale);
}

glm::mat4 UserCoordinateFrameTransformation::GetCorrectedTransform() const {
  return glm::scale(GetTransform(), m_axisCorrection);
}

glm::mat4 UserCoordinateFrameTransformation::GetInverseTransform() const { return glm::inverse(GetTransform()); }

glm::mat4 UserCoordinateFrameTransformation::GetInverseCorrectedTransform() const {
  return glm::inverse(GetCorrectedTransform());
}

glm::mat4 UserCoordinateFrameTransformation::GetPlacementTransform() const {
  return glm::scale(glm::translate(glm::mat4(1.0f), m_translation) * m_rotation, m_scale);
}

glm::mat4 UserCoordinateFrameTransformation::FrameInverse() const {
  return glm::inverse(glm::translate(glm::mat4(1.0f), m_centerOffset) * m_frameRotation);
}

void UserCoordinateFrameTransformation::Decompose(const glm::mat4& m) {
  m_translation = glm::vec3(m[3]);
  float lengths = 0.0f;
  for (int row = 0; row < 3; ++row) lengths += glm::length(glm::vec3(m[0][row], m[1][row], m[2][row]));
  const float s = lengths / 3.0f;
  m_scale = glm::vec3(s);
  glm::mat4 rotation(1.0f);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) rotation[c][r] = m[c][r] / s;
  m_rotation = rotation;
}

bool UserCoordinateFrameTransformation::IsDegenerate(const glm::mat4& transform) {
  if (!IsFinite(transform)) return true;
  const glm::mat3 linear(transform);
  // Measured against the mean row length Decompose divides by, so that a
  // tiny but sound scale is kept and a flattened one of any size is not.
  double lengths = 0.0;
  for (int row = 0; row < 3; ++row) lengths += glm::length(glm::vec3(linear[0][row], linear[1][row], linear[2][row]));
  const double s = lengths / 3.0;
  if (!(s > 0.0) || !std::isfinite(s)) return true;
  const double determinant = double(glm::determinant(linear));
  return !std::isfinite(determinant) || std::abs(determinant) <= kSingularRatio * s * s * s;
}

// A placement that is not finite or flattens space (a damaged shared state,
// a degenerate manipulation) has no rotation and scale to decompose into and
// would poison every later draw and pick: it is refused, the old one kept.
bool UserCoordinateFrameTransformation::Accept(const glm::mat4& local) {
  if (!IsFinite(local)) {
    LOG_WITH_POSITION(LOG_WARNING, "Ignored a project placement that is not finite.");
    return false;
  }
  if (IsDegenerate(local)) {
    LOG_WITH_POSITION(LOG_WARNING, "Ignored a project placement whose rotation and scale part is singular.");
    return false;
  }
  return true;
}

void UserCoordinateFrameTransformation::SetTransform(const glm::mat4& transform) {
  const glm::mat4 local = FrameInverse() * transform;
  if (Accept(local)) Decompose(local);
}

void UserCoordinateFrameTransformation::SetPlacementTransform(const glm::mat4& transform) {
  if (Accept(transform)) Decompose(transform);
}

float UserCoordinateFrameTransformation::GetFitScale() const {
  const glm::vec3 extent = m_boxMax - m_boxMin;
  const float f = 1.0f / std::max({extent.x, extent.y, extent.z});
  // An empty box (or one that is not a number) still gets a visible size.
  return std::isfinite(f) ? f : kEmptyBoxFitScale;
}

void UserCoordinateFrameTransformation::Reset() {
  const float f = GetFitScale();
  if (m_mirrorMode) {
    m_translation = glm::vec3(0.0f);
  } else {
    const glm::vec3 c = (m_boxMin + m_boxMax) * 0.5f;
    m_translation = glm::vec3(-c.x * f, -c.y * f, kDefaultDistance - c.z * f);
  }
  m_rotation = glm::mat4(1.0f);
  m_scale = glm::vec3(f);
  SetCenterOffset(m_mirrorMode ? kMirrorCenterOffset : glm::vec3(0.0f));
}

ITransformation::Ray UserCoordinateFrameTransformation::WorldToFrameRay(const glm::vec3& origin,
                                                                        const glm::vec3& direction) const {
  const glm::mat4 inverse = FrameInverse();
  return {glm::vec3(inverse * glm::vec4(origin, 1.0f)), glm::vec3(inverse * glm::vec4(direction, 0.0f))};
}

glm::vec3 UserCoordinateFrameTransformation::WorldToLocal(const glm::vec3& world) const {
  return glm::vec3(GetInverseCorrectedTransform() * glm::vec4(world, 1.0f));
}

glm::vec3 UserCoordinateFrameTransformation::LocalToWorld(const glm::vec3& local) const {
  return glm::vec3(GetCorrectedTransform() * glm::vec4(local, 1.0f));
}

glm::vec3 UserCoordinateFrameTransformation::WorldToFramePoint(const glm::vec3& world) const {
  return glm::vec3(FrameInverse() * glm::vec4(world, 1.0f));
}

float UserCoordinateFrameTransformation::WorldToLocalLength(float length) const {
  return glm::length(length * GetInverseCorrectedTransform()[0]);
}

void UserCoordinateFrameTransformation::ApplyRotation(const glm::mat4& rotation) { m_rotation = m_rotation * rotation; }

bool UserCoordinateFrameTransformation::SetMirrorMode(bool mirror) {
  if (mirror == m_mirrorMode) return false;
  m_mirrorMode = mirror;
  Reset();
  return true;
}

void UserCoordinateFrameTransformation::DrawBoundingBox(GeometryRenderer& renderer, const glm::ivec4& color) {
  if (glm::length(m_boxMax - m_boxMin) * m_scale.x >= kLargestOutlinedBox || m_boxMin == m_boxMax) return;
  const glm::mat4 m = GetCorrectedTransform();
  if (std::isnan(m[0][0]) || std::isnan(m[1][1]) || std::isnan(m[2][2])) {
    VXASSERT(false, "GetCorrectedTransform returned NaNs");
    return;
  }
  const float dash = glm::length(glm::inverse(m) * glm::vec4(0.1f, 0.0f, 0.0f, 0.0f));
  UserGeometrySync unshared;
  renderer.AddWireBox(&unshared, m_boxMin, m_boxMax, glm::mat4(1.0f), dash, 0.005f, color);
}
