// TransferFunction: colour and opacity control points and the 255-row RGBA8
// lookup table the volume shader samples on texture unit 5.
//
// The point lists keep the order the points were added in; only the table is
// built from sorted copies. Row r of the table holds value (254 - r) / 255, so
// a shader samples it with the value inverted. Copies share the table's buffer
// (Raster semantics) but not the GL texture.
//
// OpenGL thread only (BindTexture needs the context; the rest is plain CPU).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"

class TransferFunction {
 public:
  using ColorPoint = std::pair<float, glm::vec3>;  // position, colour
  using OpacityPoint = std::pair<float, float>;    // position, opacity

  static constexpr int kTableHeight = 255;
  static constexpr int kTextureUnit = 5;

  // Empty lists and an all-zero table (no rebuild).
  TransferFunction();
  TransferFunction(const std::vector<ColorPoint>& colorPoints, const std::vector<OpacityPoint>& opacityPoints);
  TransferFunction(const TransferFunction& other);
  TransferFunction& operator=(const TransferFunction& other);
  ~TransferFunction();

  std::vector<ColorPoint> GetColorPoints() const { return m_colorPoints; }
  std::vector<OpacityPoint> GetOpacityPoints() const { return m_opacityPoints; }
  // Shares the table's buffer.
  Raster GetRaster() const { return m_table; }

  // Replaces both lists; ignored while locked, so that an edit in progress
  // is not replaced from elsewhere (a session update, a preset).
  void SetControlPoints(const std::vector<ColorPoint>& colorPoints, const std::vector<OpacityPoint>& opacityPoints);
  // The single-point edits below apply even while locked. A copy starts
  // unlocked; assignment keeps the target's flag.
  void SetLocked(bool locked) { m_locked = locked; }
  bool IsLocked() const { return m_locked; }
  // A new colour point always starts at position 1.
  void AddColorPoint(const glm::vec3& colour);
  // Note the order: opacity first, then position.
  void AddOpacityPoint(float opacity, float position);
  // Out-of-range indices change no point; the table is rebuilt in any case.
  void RemoveColorPoint(int index);
  void RemoveOpacityPoint(int index);
  void SetColorPointColor(int index, const glm::vec3& colour);
  void SetColorPointPosition(int index, float position);
  void SetOpacityPointOpacity(int index, float opacity);
  void SetOpacityPointPosition(int index, float position);

  // Recomputes every row of the table from the point lists.
  void Rebuild();
  // Enables alpha blending and uploads the table to texture unit 5 (one
  // texture object per transfer function, re-specified on every call); unit 0
  // is active again afterwards.
  void BindTexture();

 private:
  Raster m_table;
  std::vector<ColorPoint> m_colorPoints;
  std::vector<OpacityPoint> m_opacityPoints;
  uint32_t m_texture = 0;  // GL name, 0 until the first BindTexture
  bool m_locked = false;
};
