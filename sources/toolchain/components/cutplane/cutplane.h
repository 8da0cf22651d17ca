// CutPlane: the logic of the cut-plane tool. While the trigger is held the
// plane of the controller's blade (its local X-Z plane, tilted about its X
// axis by "cutplaneAngleOffset") goes into the current project's active cut
// slot every frame, or, in slab mode, two facing planes the hand's
// "slabWidth" apart. The raw-data patch beside the blade goes to the scene
// (CutPlaneToolScene) or to the octree driver's orthogonal patches. The
// blade is drawn every frame and the active (or every) cut is outlined
// where it crosses the project's box. Per-hand settings end in "R" or "L".
//
// The geometry steps are static so that they can be checked on their own.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "projects/itransformation.h"
#include "toolchain/toolcomponent.h"

class BaseProject;
class CutPlaneToolMenuHandler;
class CutPlaneToolScene;
namespace QX {
class Texture;
}

class CutPlane : public ToolComponent {
 public:
  static constexpr int kPlaneCount = 10;
  static constexpr float kTipOffset = 0.07f;
  static constexpr float kSlabStep = 0.001f;
  static constexpr float kMaxSlabWidth = 0.5f;

  explicit CutPlane(Tool* tool);
  ~CutPlane() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  void SetSlabButtonState(bool on);
  void SetShowAllPlanes(bool show) { m_showAllPlanes = show; }
  void SetSnapToAxis(bool snap) { m_snapToAxis = snap; }
  bool GetShowAllPlanes() const { return m_showAllPlanes; }
  bool GetSnapToAxis() const { return m_snapToAxis; }
  bool IsTriggerHeld() const { return m_triggerHeld; }
  const glm::vec3& GetCutPoint() const { return m_cutPoint; }
  const glm::vec3& GetCutDirection() const { return m_cutDirection; }

  // The blade: a triangle beside the controller (tracking-space pose P, O)
  // into the Core's renderer; also drawn for remote users' hands.
  void DrawBlades(float angleDegrees, const glm::mat4& orientation, const glm::vec3& position, bool right);
  // Dashed outline of cut plane i of the current project.
  void DrawPlaneOutline(int index);

  // Radial menu actions.
  void NextCutPlane();
  void ResetCuts();
  void ToggleSlabClipping();
  void ToggleRawDataPatch();

  // Records the world-state key frame being edited again, so that it keeps
  // the new cuts.
  void RefreshWorldStateKeyFrame();

  // The plane of the last cut (m_cutPoint, m_cutDirection) in the project's
  // own space: (n, -n . c).
  glm::vec4 ObjectPlane(const ITransformation& transformation) const;
  // Slab planes A (at the cut) and B (width further along the cut's
  // direction, facing back) in the project's own space.
  std::pair<glm::vec4, glm::vec4> ObjectSlab(const ITransformation& transformation, float width) const;
  // The patch's orientation in the project's own space (local Y its normal).
  glm::mat4 ComputePatchMatrix(const ITransformation& transformation, const glm::mat4& orientation) const;

  // The unit axis of n's largest component (ties: x, then y, then z); +1
  // when that component is above 0, else -1.
  static glm::vec3 SnapToAxis(const glm::vec3& n);
  // Where the box edges cross the plane (n . x + d = 0), 0 < t <= 1 along
  // each edge from its min end.
  static std::vector<glm::vec3> IntersectPlaneWithBox(const glm::vec4& plane, const ITransformation::Box& box);
  // The four box corners nearest to the plane.
  static std::vector<glm::vec3> NearestBoxCorners(const glm::vec4& plane, const ITransformation::Box& box);
  // The outline polygon: the crossing points (or, with snap, the nearest
  // face of a plane that misses the box) ordered about the first point.
  static std::vector<glm::vec3> OutlinePolygon(const glm::vec4& plane, const ITransformation::Box& box, bool snap);
  // +1 forward, -1 backward, 0 none, between two detents of a dial of
  // that many detents (wrapping).
  static int DetentStep(int previous, int current, int detentCount);
  // A forward step narrows the slab, a backward step widens it, by 0.001
  // within (0.001, 0.5).
  static float SteppedSlabWidth(float width, int step);
  // The key of the hand: base + "R" or "L".
  static std::string HandKey(const char* base, bool right);

 private:
  bool IsRightHand() const;
  // The tool's own menu handler and scene, or null when it has other ones.
  CutPlaneToolMenuHandler* Menu() const;
  CutPlaneToolScene* Scene() const;
  void ApplyPlaneCut();
  void ApplySlab();
  void PulseHaptic();
  void UpdateSlabWidthFromDial();

  glm::vec3 m_cutPoint{0.0f};
  glm::vec3 m_cutDirection{0.0f};
  bool m_triggerHeld = false;
  bool m_showAllPlanes = false;
  bool m_snapToAxis = false;
  std::shared_ptr<QX::Texture> m_lockCutIcon;
  std::shared_ptr<QX::Texture> m_resetCutIcon;
  std::shared_ptr<QX::Texture> m_slabOnIcon;
  std::shared_ptr<QX::Texture> m_slabOffIcon;
  std::shared_ptr<QX::Texture> m_patchOnIcon;
  std::shared_ptr<QX::Texture> m_patchOffIcon;
};
