// Small helpers of the transformation tool's two source files.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec3.hpp>

#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvr/qxvr.h"

namespace transformationtool {

// Below this the 3 x 3 part of a matrix, measured against its mean column
// length (so a tiny but sound scale passes), counts as singular.
constexpr double kMinRelativeDeterminant = 1e-6;

inline bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

inline bool IsFinite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// Finite, with an invertible 3 x 3 part: a matrix a target may take.
inline bool IsUsable(const glm::mat4& m) {
  if (!IsFinite(m)) return false;
  const glm::dmat3 linear{glm::mat3(m)};
  const double s = (glm::length(linear[0]) + glm::length(linear[1]) + glm::length(linear[2])) / 3.0;
  if (!(s > 0.0) || !std::isfinite(s)) return false;
  const double d = glm::determinant(linear) / (s * s * s);
  return std::isfinite(d) && std::fabs(d) > kMinRelativeDeterminant;
}

inline glm::mat4 SafeInverse(const glm::mat4& m) { return IsUsable(m) ? glm::inverse(m) : glm::mat4(1.0f); }

// The rotation of a rotation-and-scale matrix (its columns made unit).
inline glm::mat3 RotationPart(const glm::mat4& m) {
  glm::mat3 r(m);
  for (int c = 0; c < 3; ++c) {
    const float length = glm::length(r[c]);
    if (length > 0.0f && std::isfinite(length)) r[c] /= length;
  }
  return r;
}

inline MeshSet* MeshSetOf(const BaseProject* project) {
  const auto* voxel = dynamic_cast<const VoxelProject*>(project);
  return voxel ? voxel->GetMeshSetPtr().get() : nullptr;
}

// The mesh a selected-surface grab moves: the set's first selected mesh,
// while the project's mesh manager has a selection.
inline std::shared_ptr<SurfaceMesh> SelectedMeshOf(const BaseProject* project) {
  const MeshManager* manager = project ? project->GetMeshManager() : nullptr;
  const MeshSet* set = MeshSetOf(project);
  if (!manager || !set || !manager->GetSelectedMesh()) return nullptr;
  return set->GetFirstSelectedMesh();
}

// The world point strictly inside the project's box.
inline bool InsideBox(const BaseProject& project, const glm::vec3& world) {
  const ITransformation* transformation = project.GetTransformation();
  if (!transformation) return false;
  const glm::vec3 p = transformation->WorldToLocal(world);
  const ITransformation::Box box = transformation->GetBoundingBox();
  return box.min.x < p.x && box.max.x > p.x && box.min.y < p.y && box.max.y > p.y && box.min.z < p.z &&
         box.max.z > p.z;
}

inline bool IsPressed(const QX::VR::IControllerPtr& controller, int button) {
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return button >= 0 && button < static_cast<int>(buttons.size()) &&
         (buttons[static_cast<size_t>(button)] & QX::VR::IController::kPressed) != 0;
}

}  // namespace transformationtool
