// RoiToolLogic: the region-of-interest tool of one hand. While the current
// project's region is unlocked (or box resizing is on) the trigger pulls out
// a new box or drags a highlighted corner or edge of the ROI manager's box;
// once the region is locked (saved) the trigger paints the current mask with
// a sphere or cube brush at the controller tip, the grip erases, and the
// mask edit modes select, merge, delete and dilate masks under the tip. The
// painting runs on the GPU in the project's DenseVoxelRenderer: this class
// only hands it the stroke, never reads anything back. Each stroke is also
// sent to a shared session. The tool's radial menu is rebuilt from the
// region's state (RefreshRadialMenu), with save/discard and mask actions.
//
// The two hands are two instances; a hand that highlights, drags or draws
// keeps the other hand off the box. Actions bound to radial buttons hold the
// project they were built for by its serial, so a project closed meanwhile
// is never touched.
//
// s_surfacesPending ties mesh creation started from the tool's menu to the
// save-or-discard prompt; it is process-wide like the prompt itself.
//
// Threads: the frame thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <memory>
#include <vector>

#include "toolchain/toolcomponent.h"

class BaseProject;
class DenseVoxelRenderer;
class GeometryRenderer;
class LabelTextureFactory;
class ROIManager;
class VoxelProject;
struct StrokeRecord;
namespace QX {
class Texture;
}

class RoiToolLogic : public ToolComponent {
 public:
  // Box editing, world units (metres of the scene).
  static constexpr float kHighlightRange = 0.2f;
  static constexpr float kGrabRange = 0.03f;
  static constexpr float kColourScale = 5.882353f;  // 1 / (0.2 - 0.03)
  static constexpr float kHighlightSize = 0.0075f;
  static constexpr float kTipMarkerSize = 0.003f;
  static constexpr float kMarkerSize = 0.004f;
  static constexpr float kProbeSize = 0.004f;
  static constexpr float kBrushStep = 0.004f;
  static constexpr float kDefaultBrushSize = 0.02f;

  explicit RoiToolLogic(Tool* tool);
  ~RoiToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the icons and binds the member actions; the element is not read.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsUnavailable() override { return false; }

  // ---- Used by the tool's other components ----
  float GetBrushSize() const { return m_brushSize; }
  void SetBrushSizeSteps(int steps) { m_brushSize = static_cast<float>(steps) * kBrushStep; }
  static void BeginSurfaceCreation() { s_surfacesPending = true; }
  static bool GetSurfacesPending() { return s_surfacesPending; }
  void ResetState();
  // Counts the mask volumes when masks are shown (unless suppressed) and
  // asks the tool's scene to refresh its readout.
  void RefreshMaskCount(bool propagate, bool suppressCount);
  // Lays the four radial buttons out from the region's state; nothing
  // without a current project.
  void RefreshRadialMenu();

  // ---- Radial actions ----
  void NextSlice();
  void PreviousSlice();
  void CycleMaskVisibility();
  // The overlap flag is the one captured when the menu was built.
  void NextMask(bool overlap);
  void PreviousMask(bool overlap);
  void LimitToCurrentVolumeSize();
  void ResetLimit();
  // The serial is that of the project current when the menu was built; a
  // project no longer open is left alone.
  void SaveRoi(uint64_t projectSerial);
  void SaveRoiForOverlappingMasks(uint64_t projectSerial);
  void DiscardRoi();
  void ForceMaximumDepth(uint64_t projectSerial);
  void ForceHighestResolutionMasking(uint64_t projectSerial);
  void StartMaskBlockRenderingOnly(uint64_t projectSerial);
  void Start2DSegmentation(uint64_t projectSerial);

  // ---- Mask actions under the tip ----
  void ProbeMaskUnderTip();
  void MergePickTarget();
  void DeleteMaskUnderTip();
  void ResetProbedMaskId();
  void UndoIdPair();

  // ---- Surfaces prompt ----
  void OnSurfacesPendingChanged(bool pending);
  void SaveSurfaces();
  void DiscardSurfaces();

  // The index of the nearest point (first on ties), -1 for none.
  static int FindNearestPoint(const glm::vec3& position, const std::vector<glm::vec3>& points);
  // The highlight colour at distance d (world units) from the tip.
  static glm::ivec4 HighlightColour(float distance);
  // The id after or before `id` in the mask cycle (1..255, or 1..16 with
  // overlapping masks); 0 steps like 1 does.
  static int NextMaskId(int id, bool overlap);
  static int PreviousMaskId(int id, bool overlap);
  // The brush's preview colour for a mask id (16-colour cycle, id 0 its own).
  static glm::ivec4 BrushColour(int maskId);
  void DrawDataSizeLabel(LabelTextureFactory* factory, GeometryRenderer* renderer, VoxelProject* project);

  // ---- State, as the other hand and the tool's panels read it ----
  bool IsHighlighting() const { return m_highlighting; }
  bool IsDraggingCorner() const { return m_draggingCorner; }
  bool IsDraggingEdge() const { return m_draggingEdge; }
  bool IsDrawingBox() const { return m_drawingBox; }
  bool IsTriggerHeld() const { return m_triggerHeld; }
  bool IsErasing() const { return m_erasing; }
  bool IsSurfacePromptShown() const { return m_surfacePromptShown; }
  // Busy with the box: highlighting, dragging or drawing.
  bool IsEditingBox() const { return m_highlighting || m_draggingCorner || m_draggingEdge || m_drawingBox; }

  // The brush rotation: the inverse of the controller's world rotation
  // times the project's placement.
  glm::mat4 BrushRotation(const QX::VR::IControllerPtr& controller) const;

 private:
  VoxelProject* Project() const;
  ROIManager* Roi() const;
  std::shared_ptr<DenseVoxelRenderer> Renderer() const;
  // The open project (main or attached) with that serial, or null.
  VoxelProject* OpenProject(uint64_t serial) const;
  // The attached project when it is bound to the main one, else null.
  VoxelProject* BoundProject() const;
  void Pulse(const QX::VR::IControllerPtr& controller, float value) const;
  RoiToolLogic* OtherHand(const QX::VR::IControllerPtr& otherController) const;
  bool MemberActionBlocked() const;
  glm::vec3 LocalTip() const;
  float ProbeRadius() const;

  bool PressBox(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other);
  bool ReleaseBox(const QX::VR::IControllerPtr& controller);
  void UpdateBox();
  void Highlight(const glm::vec3& localTip, const glm::vec3& worldTip, const glm::mat4& toWorld);
  void PaintStroke(VoxelProject* project, DenseVoxelRenderer* renderer, const glm::vec3& worldTip);
  void DrawPreview(int mode, const glm::vec3& tip, glm::ivec4 colour);
  void CommonSurfaceReset();
  // Sets one radial button; empty icon, no action and "" clear it.
  void SetButton(int button, const std::shared_ptr<QX::Texture>& icon, std::function<void()> action,
                 const char* label);
  void SetRenderingChoice(uint64_t serial, int choice);
  void StepMask(bool forward, bool overlap);

  static bool s_surfacesPending;

  glm::vec3 m_dragStart{0.0f};
  glm::vec3 m_dragEnd{0.0f};
  bool m_triggerHeld = false;
  bool m_drawingBox = false;
  bool m_boxChanged = false;
  bool m_draggingCorner = false;
  bool m_draggingEdge = false;
  bool m_highlighting = false;
  bool m_surfacePromptShown = false;
  bool m_erasing = false;
  std::function<void()> m_probeMaskAction;
  std::function<void()> m_mergeTargetAction;
  std::function<void()> m_resetProbedIdAction;
  std::function<void()> m_deleteMaskAction;
  std::function<void()> m_undoAction;
  float m_brushSize = kDefaultBrushSize;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_showIcon;
  std::shared_ptr<QX::Texture> m_eraseIcon;
  std::shared_ptr<QX::Texture> m_newIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::shared_ptr<QX::Texture> m_resetIcon;
  std::shared_ptr<QX::Texture> m_checkIcon;
  std::shared_ptr<QX::Texture> m_cancelIcon;
  std::vector<glm::vec3> m_midpoints;  // scratch of the highlight step
  // Radial actions check it: an action of a component already gone does
  // nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
