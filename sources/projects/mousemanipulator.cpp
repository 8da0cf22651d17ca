/*
 * Turns mouse and keyboard events into rotation, zoom and an on-screen cut plane for the current
 * project. The handlers mostly record state; a drag rotates at once, while the zoom step and the
 * cut plane wait for Update. The cut-plane mode, held with Shift, decides whether a drag turns the
 * plane or the project and whether the wheel shifts the plane or scales the project. A drag needs
 * a right-button press first, and its first move just records a starting point.
 */
#include "projects/mousemanipulator.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat3x3.hpp>

#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"

namespace {

constexpr int kKeyLeftShift = 30;
constexpr int kKeySpace = 31;
constexpr int kRightButton = 1;
constexpr int kPress = 1;
constexpr int kRelease = 2;
// Below this the rotation axis has no direction worth trusting: rotating
// about it would put NaN into the project's (shared) transformation.
constexpr float kMinAxisLength = 1e-6f;

}  // namespace

MouseManipulator::MouseManipulator(QX::Camera* camera) : m_camera(camera) {}

void MouseManipulator::SetDisabled(bool disabled) {
  m_disabled = disabled;
  // The key handler ignores a Shift release while disabled, so without this the mode would stay on
  // after re-enabling.
  if (disabled) m_cutPlaneMode = false;
}

// A non-null result also proves that m_core is set; the button handler and UpdateCutPlane use
// m_core on that ground.
VoxelProject* MouseManipulator::CurrentProject() const {
  return m_core ? m_core->GetCurrentProject() : nullptr;
}

void MouseManipulator::EventReceiver_OnEvent(const QX::BasicEvents::OnKeyEvent& event) {
  if (!CurrentProject()) {
    m_cutPlaneMode = false;
    return;
  }
  if (m_disabled || (event.action != kPress && event.action != kRelease)) return;
  if (event.key == kKeyLeftShift) m_cutPlaneMode = event.action == kPress;
  if (event.key == kKeySpace && event.action == kPress && m_cutPlaneMode) {
    // Negating both keeps the plane in place and swaps its sides: normal (-1, 0, 0) with fraction
    // 0.6 becomes (1, 0, 0) with -0.6.
    m_cutPlaneNormal = -m_cutPlaneNormal;
    m_cutPlaneFraction = -m_cutPlaneFraction;
  }
}

void MouseManipulator::EventReceiver_OnEvent(const QX::BasicEvents::OnScrollEvent& event) {
  // A NaN delta would fail the comparison below and count as a step down.
  if (m_disabled || !std::isfinite(event.delta)) return;
  m_scrollSum += event.delta;
  if (std::fabs(m_scrollSum) < 1.0f) return;
  // Small deltas add up to one step: 0.4 three times reaches 1.2, fires once and drops the excess.
  // One large delta also gives a single step.
  m_scrollSum = 0.0f;
  if (m_cutPlaneMode) {
    m_cutPlaneFraction = std::clamp(m_cutPlaneFraction + (event.delta > 0.0f ? 0.02f : -0.02f), -1.0f, 1.0f);
  } else {
    m_zoomPending = true;
    m_zoomIn = event.delta > 0.0f;
  }
}

void MouseManipulator::EventReceiver_OnEvent(const QX::BasicEvents::OnMouseButtonEvent& event) {
  VoxelProject* project = CurrentProject();
  if (m_disabled || !project) {
    m_turning = false;
    return;
  }
  if (event.button != kRightButton) return;
  if (event.action == kPress) {
    m_turning = true;
    if (!m_camera || !project->GetTransformation()) return;
    // The heading is read before LookAt turns the camera to the project's local origin; the world
    // rotation then takes up the same change in radians. A direction with no x or y part has no
    // heading, so the world is left alone.
    const glm::vec3 before = m_camera->GetDirection();
    const bool hadHeading = before.x != 0.0f || before.y != 0.0f;
    const float h0 = std::atan2(before.y, before.x);
    m_camera->SetTargetLock(true);
    const glm::vec4 centre = project->GetTransformation()->GetCorrectedTransform() * glm::vec4(0, 0, 0, 1);
    m_camera->LookAt(glm::vec3(centre));
    const glm::vec3 after = m_camera->GetDirection();
    if (hadHeading && (after.x != 0.0f || after.y != 0.0f)) {
      const float h1 = std::atan2(after.y, after.x);
      if (QX::VRWorldTransform* world = m_core->GetVRWorldTransform()) {
        world->SetRotation(world->GetRotation() + (h1 - h0));
      }
    }
  } else if (event.action == kRelease) {
    m_turning = false;
    // The next drag must not rotate from where this one ended.
    m_hasPreviousPoint = false;
    if (m_camera) m_camera->SetTargetLock(false);
  }
}

// Maps a window position to a unit hemisphere with y up; the shorter side spans -1..1 and
// positions outside the circle land on the rim at z = 0. In an 800 by 600 window, (600, 300) gives
// nx = 0.5 * 4 / 3 = 0.667, ny = 0 and z = -0.745.
glm::vec4 MouseManipulator::ArcballPoint(float x, float y, int width, int height) {
  if (width <= 0 || height <= 0) return glm::vec4(0.0f, 0.0f, -1.0f, 1.0f);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  float nx = 2.0f * x / w - 1.0f;
  float ny = 2.0f * (h - y) / h - 1.0f;
  if (width < height) {
    ny *= h / w;
  } else {
    nx *= w / h;
  }
  nx = std::clamp(nx, -1.0f, 1.0f);
  ny = std::clamp(ny, -1.0f, 1.0f);
  const float r = nx * nx + ny * ny;
  if (r > 1.0f) {
    const float s = std::sqrt(r);
    return glm::vec4(nx / s, ny / s, 0.0f, 1.0f);
  }
  return glm::vec4(nx, ny, -std::sqrt(1.0f - r), 1.0f);
}

// Carries both points through view space into local directions, so the axis is in the project's
// own coordinates. The 3x3 part drops the translation, which must not affect directions. Equal
// points have a zero cross product and give the identity.
glm::mat4 MouseManipulator::ArcballRotation(const glm::vec4& a, const glm::vec4& b, const glm::mat4& projection,
                                            const glm::mat4& view, const glm::mat4& corrected) {
  const glm::mat4 unproject = glm::inverse(projection);
  const glm::mat3 toLocal(glm::inverse(view * corrected));
  auto local = [&](const glm::vec4& p) {
    glm::vec4 q = unproject * p;
    q /= q.w;
    return glm::normalize(toLocal * glm::vec3(q));
  };
  const glm::vec3 from = local(a);
  const glm::vec3 to = local(b);
  const glm::vec3 axis = glm::cross(from, to);
  if (!std::isfinite(axis.x + axis.y + axis.z) || glm::length(axis) < kMinAxisLength) return glm::mat4(1.0f);
  // Rounding can lift the dot product of two nearly equal unit vectors just above 1, where acos
  // gives NaN.
  const float angle = std::acos(std::min(1.0f, glm::dot(from, to)));
  return glm::rotate(glm::mat4(1.0f), angle, axis);
}

void MouseManipulator::EventReceiver_OnEvent(const QX::BasicEvents::OnMouseMoveEvent& event) {
  VoxelProject* project = CurrentProject();
  if (!m_turning || m_disabled || !project || !project->GetTransformation() || !m_camera) return;
  ITransformation* transformation = project->GetTransformation();
  const glm::mat4 corrected = transformation->GetCorrectedTransform();
  const glm::vec4 point = ArcballPoint(event.x, event.y, event.width, event.height);
  if (m_hasPreviousPoint) {
    const glm::mat4 rotation =
        ArcballRotation(m_previousPoint, point, m_camera->GetProjectionMatrix(), m_camera->GetViewMatrix(), corrected);
    if (m_cutPlaneMode) {
      m_cutPlaneNormal = glm::vec3(rotation * glm::vec4(m_cutPlaneNormal, 1.0f));
    } else {
      transformation->ApplyRotation(rotation);
      project->SetIsTransformationDirty(true);
    }
  } else {
    m_hasPreviousPoint = true;
  }
  // Moving the reference point on each time makes every rotation cover just the latest step, which
  // suits both targets because they accumulate it.
  m_previousPoint = point;
}

void MouseManipulator::Update() {
  VoxelProject* project = CurrentProject();
  if (m_cutPlaneMode && project) UpdateCutPlane(*project);
  if (m_zoomPending) {
    // Cleared even without a project, so that an old wheel step does not scale one opened later.
    // Several steps between two updates count as one, in the last direction.
    m_zoomPending = false;
    if (project && project->GetTransformation()) {
      ITransformation* transformation = project->GetTransformation();
      transformation->SetScale(transformation->GetScale() * (m_zoomIn ? 1.02f : 0.98f));
      project->SetIsTransformationDirty(true);
    }
  }
}

void MouseManipulator::UpdateCutPlane(VoxelProject& project) {
  ITransformation* transformation = project.GetTransformation();
  if (!transformation) return;
  // The flag lives in the project, so its first use here places a fresh plane and later frames
  // keep what the user has set.
  if (!project.HasOnScreenCutPlaneConfig()) {
    glm::vec3 corner = transformation->GetBoundingBox().max;
    // A box whose maximum is zero gives no size, so the mesh bounds corner farther from the origin
    // stands in.
    if (corner == glm::vec3(0.0f)) {
      if (const std::shared_ptr<MeshSet> meshes = project.GetMeshSetPtr()) {
        const auto bounds = meshes->GetBounds();
        corner = glm::length(bounds.min) > glm::length(bounds.max) ? bounds.min : bounds.max;
      }
    }
    // A corner of (100, 50, 20) gives a reach of 173.3; the starting fraction 0.6 then puts the
    // plane 103.98 from the local origin.
    m_cutPlaneReach = std::max({corner.x, corner.y, corner.z}) * 1.733f;
    m_cutPlaneNormal = glm::vec3(-1.0f, 0.0f, 0.0f);
    m_cutPlaneFraction = 0.6f;
    project.SetHasOnScreenCutPlaneConfig(true);
  }
  const float d = -(m_cutPlaneFraction * m_cutPlaneReach);
  // This point lies on the plane: for a unit normal n, dot(n, n * d) + fraction * reach is zero.
  // The marker runs from it against the normal for 0.15 in world units, using the rotation alone
  // so that the project's scale does not stretch it.
  const glm::vec3 c = glm::vec3(transformation->GetCorrectedTransform() * glm::vec4(m_cutPlaneNormal * d, 1.0f));
  const glm::vec3 e = c - 0.15f * glm::vec3(transformation->GetRotation() * glm::vec4(m_cutPlaneNormal, 1.0f));
  if (GeometryRenderer* renderer = m_core->GetGeometryRenderer()) {
    const glm::ivec4 dark(38, 77, 94, 255);
    renderer->AddVertex(c, 0.001f, dark);
    renderer->AddVertex(e, 0.05f, dark);
    renderer->CommitCylinderStrip();
    renderer->AddVertex(e, 0.05f, glm::ivec4(76, 157, 189, 255));
    renderer->CommitSWCSpheres();
  }
  project.SetCutPlaneObject(glm::vec4(m_cutPlaneNormal, m_cutPlaneFraction * m_cutPlaneReach), true);
  if (MultiplayerClient* client = m_core->GetMultiplayerClient()) {
    std::vector<glm::vec4> planes = project.GetPlaneList();
    client->UpdateCutplanes(planes);
  }
}
