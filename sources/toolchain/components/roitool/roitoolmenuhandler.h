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
// Threads: the frame thread.
#pragma once

#include <memory>
#include <set>
#include <string>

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
};
