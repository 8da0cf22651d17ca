/*
 * Adds three two-vertex strips through a point, recording each with the sync before the renderer
 * commits it.
 */
#include "toolchain/crossmarker.h"

#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"

void DrawCrossMarker(GeometryRenderer& renderer, UserGeometrySync& sync, glm::vec3 position, float halfLength,
                     float size, glm::ivec4 rgba) {
  for (int axis = 0; axis < 3; ++axis) {
    glm::vec3 offset(0.0f);
    // Position (1, 2, 3) with halfLength 0.5 gives (1.5, 2, 3) and (0.5, 2, 3) for axis 0.
    offset[axis] = halfLength;
    renderer.AddVertex(position + offset, size, rgba);
    renderer.AddVertex(position - offset, size, rgba);
    sync.RecordLines();
    renderer.CommitLineStrip();
  }
}
