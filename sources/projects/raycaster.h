// RayCaster: the project's box-shaped probe through the volume. The octree
// driver reads its transform and whether its own colour map replaces the
// render's palette.
#pragma once

#include <glm/mat4x4.hpp>

class RayCaster {
 public:
  // Its colour map is enabled, present and not in mode 3.
  bool UsesRayColorMap() const { return m_colorMapEnabled && m_colorMapTexture != 0 && m_colorMapMode != 3; }
  // Binds its colour map texture to unit 5 and selects unit 0 again.
  void BindRayColorMap() const;
  void SetRayColorMap(unsigned int texture, bool enabled, int mode) {
    m_colorMapTexture = texture;
    m_colorMapEnabled = enabled;
    m_colorMapMode = mode;
  }

  // Columns: three axes and the centre.
  glm::mat4 GetTransform() const { return m_transform; }
  void SetTransform(const glm::mat4& transform) { m_transform = transform; }

 private:
  glm::mat4 m_transform{1.0f};
  unsigned int m_colorMapTexture = 0;
  bool m_colorMapEnabled = false;
  int m_colorMapMode = 0;
};
