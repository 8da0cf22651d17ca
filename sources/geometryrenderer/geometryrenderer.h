// GeometryRenderer: the lines and boxes a project overlays on the volume for
// the frame being drawn. Wire boxes are collected here and drawn by whoever
// owns the renderer; the collection is emptied with Clear once per frame.
#pragma once

#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class GeometryRenderer {
 public:
  // Who added a primitive; a throw-away name records nothing beyond the frame.
  struct NameRecord {
    std::string name;
  };
  struct WireBox {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    glm::mat4 matrix{1.0f};
    float dashLength = -1.0f;  // not positive: solid lines
    float size = 0.0f;
    glm::ivec4 style{0};
  };

  // The twelve edges of the box for this frame.
  void AddWireBox(const NameRecord& name, const glm::vec3& min, const glm::vec3& max, const glm::mat4& matrix,
                  float dashLength, float size, const glm::ivec4& style);
  const std::vector<WireBox>& GetWireBoxes() const { return m_wireBoxes; }
  void Clear() { m_wireBoxes.clear(); }

 private:
  std::vector<WireBox> m_wireBoxes;
};
