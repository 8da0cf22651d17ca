/*
 * Takes the project's local position to a world point through LocalToWorld and draws from there,
 * so the marker follows the project while its strokes keep their length and direction in the room.
 */
#include "projects/voxelproject/crosshair.h"

#include <glm/vec4.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"

namespace {

// Measured to each side of the centre, so a stroke is 0.05 long in world units.
constexpr float kHalfStroke = 0.025f;
constexpr float kStrokeSize = 0.003f;
const glm::ivec4 kStrokeColor(100, 10, 10, 255);

}  // namespace

void Crosshair::Update() {
  if (!m_visible || !m_core) return;
  BaseProject* project = m_core->GetProject();
  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  if (!project || !project->GetTransformation() || !renderer) return;
  const glm::vec3 centre = project->GetTransformation()->LocalToWorld(m_position);
  for (int axis = 0; axis < 3; ++axis) {
    glm::vec3 offset(0.0f);
    offset[axis] = kHalfStroke;
    renderer->AddVertex(centre - offset, kStrokeSize, kStrokeColor);
    renderer->AddVertex(centre + offset, kStrokeSize, kStrokeColor);
    // Ends the strip for this axis, so the three strokes are not joined up.
    renderer->CommitLineStrip();
  }
}
