// CountingToolMenuHandler: the counting tool's panel ("CountingToolMenu.xml")
// with the tabs Manual (point colour, showing points, deleting all, a region
// of interest from the points), Automated (the automatic count's settings
// and start) and Proofread (sub-regions, sampling stride, the session).
//
// Buttons that are hard to undo act only while the trigger stays on them:
// a countdown bar fills for one second (two for deleting all points) and
// empties when the trigger is let go early. Both hands' counting menus keep
// each other current through the menus-dirty pair of the project's
// CountingPointManager (first element the right hand's menu).
//
// A layout that lacks a named widget leaves that control inert (logged once
// per loaded layout). Radio items arrive as decimal indices; anything else
// changes nothing.
//
// Threads: the frame thread.
#pragma once

#include <set>
#include <string>

#include <glm/vec4.hpp>

#include "toolchain/toolmenuhandler.h"

class CountingPointManager;
class CountProofreader;
class CountingToolScene;
class VoxelProject;

class CountingToolMenuHandler : public ToolMenuHandler {
 public:
  enum Tab : int { Manual = 0, Automated = 1, Proofread = 2 };
  static constexpr const char* kLayout = "CountingToolMenu.xml";
  static const glm::vec4 kRadioColor;
  static constexpr float kMinKernel = 1.0f;
  static constexpr float kMaxKernel = 60.0f;
  static constexpr int kValueStyle = 4;

  explicit CountingToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  Widget* LoadMenu() override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override;
  void Update(float dt) override;
  bool WantsWristMenuActions() const override { return true; }

  int GetCurrentTab() const { return m_currentTab; }
  float GetHoldTime() const { return m_holdTime; }
  bool IsHolding() const;

  // "Ch. 1" ... "Ch. n".
  static std::string ChannelLabel(int index);

 private:
  VoxelProject* Project() const;
  CountingPointManager* Manager() const;
  CountProofreader* Proofreader() const;
  CountingToolScene* Scene() const;
  // The named widget of the panel as a T; null (logged once) when missing.
  template <class T>
  T* Find(const char* name);
  void ResetTabs();
  void RefreshTab();
  void RefreshProofreadButtons();
  void ShowTabTitle();
  void CancelHold(const char* bar);
  void ClearHold();
  void SetBar(const char* bar, float percent);
  // The countdown bar of the first hold flag set; null with none.
  const char* HoldBar() const;
  // Runs the held action; false for delete-all before its two seconds.
  bool Complete(float dt);
  // Marks the other hand's menu dirty.
  void DirtyOtherMenu();
  float VoxelScale() const;
  void ShowStride(int stride);
  void SetChecked(const char* name, bool checked);
  void SetLabel(const char* name, const std::string& text, bool valueStyle);

  int m_currentTab = Manual;
  bool m_holdAutoCount = false;
  bool m_holdDeleteAll = false;
  bool m_holdStartProofread = false;
  bool m_holdSetupProofread = false;
  bool m_holdResume = false;
  bool m_holdSave = false;
  float m_holdTime = 0.0f;
  int m_holdPointer = 0;
  std::set<std::string> m_missing;
};
