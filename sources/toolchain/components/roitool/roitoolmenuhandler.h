// RoiToolMenuHandler: the region-of-interest tool's tablet panel
// ("RoiToolMenu.xml") with the tabs General (mask edit mode, brush, mask
// and region settings, the lists of saved regions and of masks), Meshes
// (marching-cubes options and channels), Auto-Seg (supervoxel parameters)
// and 2D Seg (imaging plane and slice). Saved regions and masks are listed
// as clones of "RoiItemTemplate.xml" and "MaskItemTemplate.xml".
//
// Both hands' panels keep each other current through the ROI manager's
// menu-dirty pair (first: the right hand's panel, second: the left's): a
// change on one hand marks the other's element, and each panel's update
// consumes only its own. A panel also rebuilds itself at its next update
// after an action that marks it dirty.
//
// Settings are process-wide (ConfigManager) and saved as they change. An
// action of another tab than the current one, an argument that is not a
// whole number, or a layout without a named widget changes nothing (logged
// once per loaded layout for a missing widget).
//
// Five panel buttons act only after being held with the trigger (mesh
// creation 1 s, trim 0.5 s, region deletion 5 s, mask deletion 3 s,
// supervoxel start 2 s); letting go, a click of the same button by the
// pressing pointer or a press of another item's delete button cancels.
//
// Threads: the frame thread; the supervoxel segmentation runs on the pool
// and only its completion (frame thread) touches the project.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "foundation/voxels/raster.h"

#include "toolchain/toolmenuhandler.h"

class DenseVoxelRenderer;
class ROIManager;
class RoiToolLogic;
class RoiToolScene;
class VoxelProject;
class Widget;

class RoiToolMenuHandler : public ToolMenuHandler {
 public:
  enum Tab : int { General = 0, Meshes = 1, AutoSeg = 2, Seg2D = 3 };
  static constexpr const char* kLayout = "RoiToolMenu.xml";
  static constexpr float kItemSpacing = 90.0f;
  static constexpr int kValueStyle = 4;

  // True while a supervoxel segmentation runs (any hand's panel started it).
  static bool s_supervoxelBusy;

  explicit RoiToolMenuHandler(Tool* tool);
  ~RoiToolMenuHandler() override;

  Widget* LoadMenu() override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  // Arms a hold-to-confirm button.
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override;
  // The trigger's release cancels the holds of the current tab; never
  // consumed.
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;
  // The logic's state is reset for the new project.
  void OnProjectOpened() override;
  bool WantsWristMenuActions() const override { return true; }
  bool WantsApplicationActions() const override { return true; }

  // Brings every widget in line with the project, the settings and lists.
  void RefreshMenu();
  void RefreshSliceSlider();
  // Marks the other hand's panel in the ROI manager's pair.
  void NotifyOtherHand();

  void CancelMeshCountdown();
  void CancelTrimCountdown();
  void CancelSupervoxelCountdown();
  void CancelRoiDeletion(unsigned int id);
  void CancelMaskDeletion(int id);

  static constexpr float kMeshHold = 1.0f;
  static constexpr float kTrimHold = 0.5f;
  static constexpr float kRoiDeleteHold = 5.0f;
  static constexpr float kMaskDeleteHold = 3.0f;
  static constexpr float kSupervoxelHold = 2.0f;

  // The supervoxel seed mask: an R8 raster of the crop's size, 1 where any
  // channel lies strictly between low and high. Integer samples compare
  // with the thresholds scaled to their full range, float samples as
  // values; `count` gets the number of voxels set. Unknown types set none.
  static Raster ThresholdMask(const Raster& crop, float low, float high, size_t& count);

  bool IsMeshHoldArmed() const { return m_meshHold; }
  bool IsTrimHoldArmed() const { return m_trimHold; }
  bool IsSupervoxelHoldArmed() const { return m_supervoxelHold; }
  unsigned int GetPendingRoiDeletion() const { return m_pendingRoiDeletion; }
  int GetPendingMaskDeletion() const { return m_pendingMaskDeletion; }

  int GetCurrentTab() const { return m_currentTab; }
  bool IsMenuDirty() const { return m_menuDirty; }

  // The caption of a saved region: "#<id>", or "OV#<-id>" for one saved
  // for overlapping masks (id below 1).
  static std::string RoiCaption(int id);
  // The shown marching-cubes depth for a pyramid height and "mcDepth".
  static int ShownDepth(int pyramidHeight, float depth);

 private:
  VoxelProject* Project() const;
  ROIManager* Roi() const;
  std::shared_ptr<DenseVoxelRenderer> Renderer() const;
  RoiToolLogic* Logic() const;
  RoiToolScene* Scene() const;
  bool IsRightHand() const;
  // The named widget as a T; null (logged once per layout) when missing.
  template <class T>
  T* Find(const char* name) {
    T* typed = dynamic_cast<T*>(FindNamed(name));
    if (!typed) ReportMissing(name);
    return typed;
  }
  Widget* FindNamed(const char* name) const;
  void ReportMissing(const char* name);
  void ResetTabs();
  void ActivateTab(int tab);
  void BothPanelsDirty();
  void SetLabel(const char* name, const std::string& text, bool valueStyle);
  void SetChecked(const char* name, bool checked);
  void Show(const char* name, bool shown, bool alsoEnable);
  void Paint(Widget* widget, const char* colour);
  void Paint(const char* name, const char* colour);

  bool OnGeneralAction(const QX::BasicEvents::GUIAction& action);
  bool OnMeshesAction(const QX::BasicEvents::GUIAction& action);
  bool OnAutoSegAction(const QX::BasicEvents::GUIAction& action);
  bool On2DSegAction(const QX::BasicEvents::GUIAction& action);

  void UpdateHolds(float dt);
  bool HoldHeld() const;
  void Pulse() const;
  void SetBar(Widget* bar, float percent);
  void SetBar(const char* name, float percent);
  Widget* ItemBar(const char* prefix, long long id, const char* bar);
  void CreateMeshes();
  void StartSupervoxels();

  void RefreshMeshesPage(bool octreemask, int pyramidHeight);
  void RefreshGeneralPage(bool masktype, int mode);
  void FillRoiList();
  void FillMaskList();
  void EmptyList(const char* name);

  std::unique_ptr<Widget> m_roiItemTemplate;
  std::unique_ptr<Widget> m_maskItemTemplate;
  bool m_menuDirty = false;
  bool m_noProjectRefreshDone = false;
  int m_currentTab = General;
  std::set<std::string> m_missing;

  bool m_meshHold = false;
  bool m_trimHold = false;
  bool m_supervoxelHold = false;
  bool m_maskSavePending = false;
  bool m_meshCountShown = false;
  unsigned int m_pendingRoiDeletion = 0;
  int m_pendingMaskDeletion = -1;
  float m_meshTimer = 0.0f;
  float m_trimTimer = 0.0f;
  float m_roiDeleteTimer = 0.0f;
  float m_maskDeleteTimer = 0.0f;
  float m_supervoxelTimer = 0.0f;
  int m_holdPointer = 0;
};
