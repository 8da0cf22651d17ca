// Histogram: a passive widget whose shader draws a histogram from values its
// owner supplies (the uniform array u_histogram), through a colour matrix
// (u_colorMatrix) and between two x thresholds (u_xThresholds). How the
// values become pixels lies in the shader. It takes no input, and Clone is
// the base's: a copy is a plain widget.
//
// Main (GL) thread only.
#pragma once

#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxgui/widget.h"

class Histogram : public Widget {
 public:
  Histogram() = default;

  // Uploads the values (at most as many as the shader's array holds) and the
  // parameters the material has, then draws as a plain widget.
  void Draw(const glm::mat4& viewProjection, bool recurse) override;

  void SetValues(const std::vector<glm::vec4>& values) { m_values = values; }
  const std::vector<glm::vec4>& GetValues() const { return m_values; }
  void SetColorMatrix(const glm::mat4& matrix) { m_colorMatrix = matrix; }
  void SetThresholds(const glm::vec2& thresholds) { m_thresholds = thresholds; }

 private:
  std::vector<glm::vec4> m_values = std::vector<glm::vec4>(256, glm::vec4(0.0f));
  glm::mat4 m_colorMatrix{1.0f};
  glm::vec2 m_thresholds{0.0f, 1.0f};
};
