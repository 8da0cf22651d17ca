// MeasuringToolLogic: the measuring tool's input and previews. In distance
// mode each trigger click adds a point to the polyline in progress; in angle
// mode three clicks (arm end, vertex, arm end) give an angle. A press on a
// stored point drags it; the trigger released with the grip held deletes the
// measurement under the tip; the scale bar follows the tip while grabbed.
// Finished measurements belong to the current project's MeasuringToolManager.
//
// Points are kept in the current project's own coordinates; the hover radius
// and drawing sizes are in world units.
//
// An edit holds the manager's selection of this hand (indices and the lists'
// generation), never a reference into the lists: when the other hand, a menu
// or the shared state removes or rebuilds what it names, the edit ends.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class MeasuringToolManager;
class MeasuringToolScene;
class VoxelProject;
namespace QX {
class Texture;
}

class MeasuringToolLogic : public ToolComponent {
 public:
  // The tip's glow point, the previews and the edit colour.
  static constexpr float kPointSize = 0.003f;
  static constexpr float kDashLength = 0.02f;
  static constexpr float kLineSize = 0.001f;
  // The scale bar is hovered nearer than this share of its length.
  static constexpr float kScaleBarReach = 0.2f;

  explicit MeasuringToolLogic(Tool* tool);
  ~MeasuringToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Sets up the radial sections; the element is not read.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  // The radial commands: up, left and right.
  void ToggleShowMeasurements();
  void ToggleAngleMode();
  void FinishMeasurement();

  int GetPointCount() const { return m_pointCount; }
  int GetAngleClickCount() const { return m_angleClickCount; }
  float GetTotalLength() const { return m_totalLength; }
  const std::vector<glm::vec3>& GetPoints() const { return m_points; }
  const std::vector<float>& GetSegmentLengths() const { return m_segmentLengths; }
  bool IsEditing() const { return m_isEditingAnchor; }
  bool IsGrabbingScaleBar() const { return m_isGrabbingScaleBar; }

 private:
  MeasuringToolManager* Manager() const;
  VoxelProject* Project() const;
  MeasuringToolScene* Scene() const;
  uint8_t Hand() const;
  static void Pulse(const QX::VR::IControllerPtr& controller);
  // Drops the distance measurement in progress.
  void ResetDistance();
  // Stores the distance measurement in progress when it has two points.
  void StoreDistance(MeasuringToolManager& manager);
  void EndEdit(MeasuringToolManager& manager);
  // A trigger click that is neither an edit nor the scale bar; false when
  // the point was refused.
  bool AddAngleClick(MeasuringToolManager& manager, const glm::vec3& p);
  bool AddDistancePoint(VoxelProject& project, const glm::vec3& p);
  void FollowEdit(MeasuringToolManager& manager, const glm::vec3& p);
  void DrawPreview(VoxelProject& project, const glm::vec3& p, const glm::vec3& w);
  void DrawDeleteCursor(const glm::vec3& worldTip);

  bool m_isGrabbingScaleBar = false;
  bool m_isTriggerHeld = false;
  bool m_isEditingAnchor = false;
  bool m_editJustEnded = false;
  int m_pointCount = 0;
  int m_angleClickCount = 0;
  float m_totalLength = 0.0f;
  std::vector<float> m_segmentLengths;
  std::vector<glm::vec3> m_points;
  glm::vec3 m_anglePoint{0.0f};
  glm::vec3 m_angleVertex{0.0f};
  std::function<void()> m_finishMeasurement;
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_distanceIcon;
  std::shared_ptr<QX::Texture> m_angleIcon;
  std::shared_ptr<QX::Texture> m_finishIcon;
};
