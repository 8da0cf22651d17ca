#include "geometryrenderer/geometryrenderer.h"

void GeometryRenderer::AddWireBox(const NameRecord& /*name*/, const glm::vec3& min, const glm::vec3& max,
                                  const glm::mat4& matrix, float dashLength, float size, const glm::ivec4& style) {
  m_wireBoxes.push_back(WireBox{min, max, matrix, dashLength, size, style});
}
