/*
 * Turns the head pose into two facing planes in the project's local coordinates and hands them to
 * the project as its slab, once per call while enabled.
 */
#include "projects/headslabmanager.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "configsettings/configmanager.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxvrworldtransform.h"

void HeadSlabManager::Update(QX::VRWorldTransform* world, BaseProject* project) {
  if (!m_enabled || !world || !project) return;
  ITransformation* transformation = project->GetTransformation();
  if (!transformation) return;

  const glm::mat4 head = world->GetWorldPoseMatrix();
  const glm::vec3 position = world->GetWorldPosePosition();
  const glm::vec3 z(head[2]);  // the head looks along -z
  const float width = ConfigManager::GetVariable<float>(m_rightHand ? "slabWidthR" : "slabWidthL");
  const glm::vec3 nearPoint = position - kNearDistance * z;
  // With a unit z and a width of 0.5 the far point lies 0.9 in front of the head.
  const glm::vec3 farPoint = nearPoint - width * z;

  const glm::mat4 toLocal = transformation->GetInverseCorrectedTransform();
  const glm::mat3 directions(transformation->GetInverseTransform());
  const glm::vec3 n = glm::normalize((directions * -z) * transformation->GetAxisCorrection());
  // A degenerate pose or placement gives no plane at all rather than NaN planes.
  if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z)) return;
  const glm::vec3 q0(toLocal * glm::vec4(nearPoint, 1.0f));
  const glm::vec3 q1(toLocal * glm::vec4(farPoint, 1.0f));
  // The normals face each other: with dot(n, q0) = 5 and dot(n, q1) = 9, both planes are positive
  // just where dot(n, p) lies between 5 and 9.
  project->SetSlab(glm::vec4(n, -glm::dot(n, q0)), glm::vec4(-n, glm::dot(n, q1)), true);
}
