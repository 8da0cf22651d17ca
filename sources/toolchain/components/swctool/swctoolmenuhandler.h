// SWCToolMenuHandler: the tracing tool's tablet panel ("SWCToolMenu.xml"),
// one per hand, with the tabs Manual and Assisted. It shows and sets the
// hand's settings ("assistedTracingCh.R"/"L", "patchSizeR"/"L",
// "swcCutR"/"L", "lockRadiusR"/"L"), the node type of new nodes (from
// "swcTypes", in the palette's colours), the logic's mode check boxes, the
// counting-point switch and the helper graph's radius and actions.
//
// The active tab outlives the panel, so a rebuilt panel reopens on it. A
// layout without a named widget leaves that control inert (logged once per
// loaded layout); an argument that is not a whole number changes nothing.
//
// Threads: the frame thread. The logic tells the panel about the helper
// graph from its frame update, never from the helper-graph thread.
#pragma once

#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class SWCToolLogic;
class VoxelProject;
class Widget;

class SWCToolMenuHandler : public ToolMenuHandler {
 public:
  enum Tab : int { Manual = 0, Assisted = 1 };
  static constexpr const char* kLayout = "SWCToolMenu.xml";
  static constexpr float kTypeItemHeight = 70.0f;
  static constexpr float kChannelItemWidth = 20.0f;

  explicit SWCToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  Widget* LoadMenu() override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  using ToolMenuGUI::EventReceiver_OnEvent;
  // Keeps the counting-point check box in step with the project's flag.
  void Update(float dt) override;
  // Assisted tracing off for both hands; the helper graph is forgotten.
  void OnProjectOpened() override;
  bool WantsWristMenuActions() const override { return true; }

  // The three mode check boxes from the logic's mode.
  void RefreshModeCheckBoxes();
  // The controls that start or depend on the helper graph.
  void SetHelperControlsEnabled(bool enabled);
  void ResetTabs();
  void ShowActiveTab();

  int GetActiveTab() const { return m_activeTab; }

 private:
  VoxelProject* Project() const;
  SWCToolLogic* Logic() const;
  bool IsRightHand() const;
  // The hand's key: base + "R" or "L".
  std::string HandKey(const char* base) const;
  // The named widget as a T; null (logged once per layout) when missing.
  template <class T>
  T* Find(const char* name);
  void ReportMissing(const char* name);
  void SetChecked(const char* name, bool checked);
  void SetLabel(const char* name, const std::string& text, int style);
  void ChooseTab(int tab);
  void SwitchMode(int mode);
  void FillChannels();
  void FillNodeTypes();

  int m_activeTab = Manual;
  std::set<std::string> m_missing;
};
