// Drawing: the scale bar, the selected points, the angles and the distance
// measurements with their labels, all in project coordinates.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "configsettings/configmanager.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "platform/glcontext.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

// Turns the lists into renderer calls: vertices are added, then a commit closes them into points,
// strips or billboards, so a shape must be committed before the next one starts. The label offset
// and the dash length come from the inverse model matrix, because drawing happens in project
// coordinates while both are meant in scene units. Draw also keeps state: it remembers the model
// matrix and moves the label handles when that has changed.
constexpr float kPointSize = 0.004f;
constexpr float kSelectedSize = 0.006f;
constexpr float kHighlightedOriginSize = 0.008f;
constexpr float kAxisSize = 0.002f;
constexpr float kDashSize = 0.001f;
constexpr float kBillboardSize = 0.0012f;
const glm::ivec4 kRed(255, 0, 0, 255);
const glm::ivec4 kGreen(0, 255, 0, 255);
const glm::ivec4 kBlue(0, 0, 255, 255);
const glm::ivec4 kBlack(0, 0, 0, 255);
const glm::ivec4 kSelectedColour(255, 60, 0, 255);
const glm::ivec4 kLeaderColour(25, 25, 25, 255);
const glm::vec4 kTextColour(255, 255, 255, 255);
const glm::vec4 kLabelBackground(0, 0, 0, 255);

// The identity stands in for a missing project or transformation, so Draw always has a matrix to
// invert.
glm::mat4 ModelMatrix(const BaseProject* project) {
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  return transformation ? transformation->GetCorrectedTransform() : glm::mat4(1.0f);
}

// Dashes of length h with gaps of h. Nothing for two equal points; one line
// when no dash length can be had (a degenerate placement).
void Dashed(GeometryRenderer& renderer, const glm::vec3& from, const glm::vec3& to, float h, const glm::ivec4& colour) {
  if (from == to) return;
  // Written as a negation so that NaN is caught along with zero and negative lengths; isfinite
  // catches the infinity that inverting a singular model matrix can give.
  if (!(h > 0.0f) || !std::isfinite(h)) {
    renderer.AddVertex(from, kDashSize, colour);
    renderer.AddVertex(to, kDashSize, colour);
    renderer.CommitLineStrip();
    return;
  }
  UserGeometrySync notShared;
  renderer.AddDashedLine(&notShared, from, to, h, kDashSize, colour);
}

// Without a GL context (a headless host) labels draw untextured rather than
// log a failure every frame.
std::shared_ptr<QX::Texture> Texture(LabelTextureFactory* labels, const std::string& text, const glm::vec4& background,
                                     const glm::ivec2& size, bool flag) {
  if (!labels || !Platform::HasCurrentGLContext()) return nullptr;
  return labels->GetTexture(text, kTextColour, background, TextEngine::GetInstance().GetStyleIndex("ScaleBar"), size,
                            flag);
}

}  // namespace

std::string MeasuringToolManager::ScaleBarText(float length, const std::string& unit) {
  return std::to_string(static_cast<long long>(length)) + " " + unit;
}

std::string MeasuringToolManager::DistanceText(float length, const std::string& unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f ", static_cast<double>(length));
  return text + unit;
}

std::string MeasuringToolManager::AngleText(float degrees) {
  char text[64];
  // The degree sign is the single Latin-1 byte 0xB0, not its two-byte UTF-8 form, so code that
  // takes this text must not read it as UTF-8.
  std::snprintf(text, sizeof text, "%.2f\xB0", static_cast<double>(degrees));
  return text;
}

// Puts the origin 2 units past the negated corner and takes 40 % of the middle one of the three
// extents as the length, rounded toward zero. For m = (100, 50, 20) the origin is (-102, -52, -22)
// and the length 50 * 0.4 = 20. A middle value below 2.5 gives length 0, which puts all three axis
// ends on the origin.
void MeasuringToolManager::PlaceScaleBar(const glm::vec3& m) {
  m_scaleBarPosition = glm::vec3(-2.0f) - m;
  float sorted[3] = {m.x, m.y, m.z};
  std::sort(sorted, sorted + 3);
  m_scaleBarLength = std::trunc(sorted[1] * 0.4f);
}

void MeasuringToolManager::DrawScaleBar(GeometryRenderer& renderer, BaseProject* project, LabelTextureFactory* labels) {
  const glm::vec3 o = m_scaleBarPosition;
  const float l = m_scaleBarLength;
  const glm::vec3 ends[3] = {o + glm::vec3(l, 0, 0), o + glm::vec3(0, l, 0), o + glm::vec3(0, 0, l)};
  const glm::ivec4 colours[3] = {kRed, kGreen, kBlue};
  if (m_scaleBarHighlighted) {
    renderer.AddVertex(o, kHighlightedOriginSize, kRed);
  } else {
    renderer.AddVertex(o, kPointSize, glm::ivec4(255, 240, 0, 255));
  }
  for (int axis = 0; axis < 3; ++axis) renderer.AddVertex(ends[axis], kPointSize, colours[axis]);
  renderer.CommitPoints();
  for (int axis = 0; axis < 3; ++axis) {
    renderer.AddVertex(o, kAxisSize, colours[axis]);
    renderer.AddVertex(ends[axis], kAxisSize, colours[axis]);
    renderer.CommitCylinderStrip();
  }
  const std::string unit = project ? project->GetProjectUnit() : std::string();
  auto texture = Texture(labels, ScaleBarText(l, unit), glm::vec4(0.1f, 0.1f, 0.1f, 1.0f), {59, 15}, true);
  renderer.AddVertex(glm::vec3(o.x, o.y - 12.0f, o.z - 12.0f), kBillboardSize, kRed);
  renderer.SetTexture(std::move(texture), {59, 15}, {29, 7});
  renderer.CommitBillboards();
}

void MeasuringToolManager::Draw(GeometryRenderer& renderer, BaseProject* project, LabelTextureFactory* labels) {
  if (ConfigManager::GetVariable<bool>("scaleBar")) DrawScaleBar(renderer, project, labels);
  // The scale bar does not depend on this flag. Returning here also leaves m_cachedModelMatrix
  // alone, so a move made while the measurements are hidden is still noticed on the first frame
  // that shows them.
  if (!m_showMeasurements) return;

  if (m_anySelected) {
    for (uint8_t hand : {uint8_t(0), uint8_t(1)}) {
      glm::vec3 p(0.0f);
      if (!GetSelectedPoint(hand, p) || p == glm::vec3(0.0f)) continue;
      renderer.AddVertex(p, kSelectedSize, kSelectedColour);
      renderer.CommitPoints();
    }
  }

  const glm::mat4 model = ModelMatrix(project);
  // With w = 0 the model's translation drops out; only rotation and scale are undone. For a pure
  // scale of 0.001 the offset is (0, 0, -12) in project units and h is 24, which is 0.024 in the
  // scene, so scaling the project changes neither the label's distance nor the dash length there.
  const glm::vec3 offset(glm::inverse(model) * glm::vec4(0.0f, 0.0f, -kLabelOffset, 0.0f));
  const float h = 2.0f * glm::length(offset);
  const std::string unit = project ? project->GetProjectUnit() : std::string();

  for (size_t i = 0; i < m_angles.size(); ++i) {
    const AngleAnchor& angle = m_angles[i];
    const glm::ivec4 c = GetPaletteColorIntRGBA(static_cast<int>(i));
    for (const glm::vec3& p : {angle.vertex, angle.firstReference, angle.secondReference})
      renderer.AddVertex(p, kPointSize, c);
    renderer.CommitPoints();
    Dashed(renderer, angle.firstReference, angle.vertex, h, c);
    Dashed(renderer, angle.secondReference, angle.vertex, h, c);
    auto texture = Texture(labels, AngleText(angle.angle), kLabelBackground, {49, 15}, false);
    renderer.AddVertex(angle.vertex + offset, kBillboardSize, kBlack);
    renderer.SetTexture(std::move(texture), {49, 15}, {24, 7});
    renderer.CommitBillboards();
  }

  const bool moved = model != m_cachedModelMatrix;
  m_cachedModelMatrix = model;
  for (size_t i = 0; i < m_measurements.size(); ++i) {
    const Measurement& anchors = m_measurements[i];
    // back() below needs at least one anchor. i still advances, so later measurements keep their
    // own handle and colour.
    if (anchors.empty()) continue;
    const glm::ivec4 c = GetPaletteColorIntRGBA(static_cast<int>(i));
    for (size_t a = 0; a < anchors.size(); ++a) {
      renderer.AddVertex(anchors[a].position, kPointSize, c);
      // Committed before Dashed, whose single-line fallback adds vertices to the same renderer and
      // could take a pending point into its strip.
      renderer.CommitPoints();
      if (a > 0) Dashed(renderer, anchors[a - 1].position, anchors[a].position, h, c);
    }
    const Anchor& last = anchors.back();
    auto texture = Texture(labels, DistanceText(last.cumulativeLength, unit), kLabelBackground, {75, 15}, false);
    if (i < m_labels.size()) {
      InteractivePointDualTransformation& handle = *m_labels[i];
      const glm::vec3 second = handle.GetSecondPosition();
      // The second position is in project coordinates and is the one that holds; the handle's
      // scene place is derived from it again whenever the model matrix differs from the last one
      // drawn with.
      if (moved) handle.SetPositionAndRotation(glm::vec3(model * glm::vec4(second, 1.0f)), glm::mat4(1.0f));
      Dashed(renderer, last.position, second, h, kLeaderColour);
      renderer.AddVertex(second, kBillboardSize, kBlack);
    } else {
      // Without a handle, as in a shared session, the label sits at the fixed offset and has no
      // leader line.
      renderer.AddVertex(last.position + offset, kBillboardSize, kBlack);
    }
    renderer.SetTexture(std::move(texture), {75, 15}, {37, 7});
    renderer.CommitBillboards();
  }
}
