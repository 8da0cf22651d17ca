// CutPlaneToolMenuHandler: the cut-plane tool's panel ("CutPlaneToolMenu.xml")
// with a settings tab (the hand's slab, patch, snapping and cut angle) and a
// cuts tab that lists the planes in use ("CutPlaneItemTemplate.xml" items),
// picks the active one and deletes one whose delete button is held for half
// a second. Changes that the other hand's panel shows ask it to rebuild
// through the project's cut-plane refresh pair (first right, second left).
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "toolchain/toolmenuhandler.h"

class CutPlane;
class Widget;

class CutPlaneToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr float kItemSpacing = 90.0f;
  static constexpr float kDeleteHold = 1.0f;

  explicit CutPlaneToolMenuHandler(Tool* tool);
  ~CutPlaneToolMenuHandler() override;

  Widget* LoadMenu() override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;

  void SetSlabCheckbox(bool on);
  void SetPatchCheckbox(bool on);
  void SetSlabWidthSlider(float width);
  // Rebuilds this panel at the next update and asks both hands' panels to.
  void MarkDirty();

  int32_t GetCurrentTab() const { return m_currentTab; }
  int32_t GetPendingDelete() const { return m_pendingDelete; }
  float GetDeleteHoldTime() const { return m_deleteHoldTime; }
  bool IsRebuildPending() const { return m_rebuildPending; }

 private:
  void ShowTab(int tab, bool rebuildLater);
  void Rebuild();
  void RequestOtherHandRefresh();
  void DeletePlane(int index);
  void CancelDelete(int index);
  bool IsRightHand() const;
  CutPlane* Logic() const;
  Widget* Find(const std::string& name) const;

  std::unique_ptr<Widget> m_itemTemplate;
  bool m_rebuildPending = false;
  bool m_idleRebuildDone = false;
  int32_t m_pendingDelete = -1;
  int32_t m_deletePointer = 0;
  float m_deleteHoldTime = 0.0f;
  int32_t m_currentTab = 0;
};
