// MultivariateDataToolMenuHandler: the multivariate-data tool's panel
// ("MultivariateDataToolMenu.xml"): the source label "label_source" between
// the buttons "previous_source" and "next_source", and the list
// "variables_scrollwindow" with one item per column of the current source's
// table ("MultivariateDataItemTemplate.xml"), whose check boxes (actions
// "var_x", "var_y", "var_z" and "var_color", the column's name as argument)
// put the column on an axis of the plot or take it off.
//
// Every axis holds at most one column and every column at most one axis.
// A change is shared with the session, rebuilds the plot and marks the
// menus of both hands for a refresh through the plot's menu flags.
//
// Threads: the frame thread.
#pragma once

#include <memory>
#include <string>

#include "toolchain/toolmenuhandler.h"

namespace MVD {
class Visualization;
}
class VoxelProject;

class MultivariateDataToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "MultivariateDataToolMenu.xml";
  static constexpr const char* kItemTemplate = "MultivariateDataItemTemplate.xml";
  static constexpr const char* kSourceLabel = "label_source";
  static constexpr const char* kList = "variables_scrollwindow";
  // Points between the tops of two items.
  static constexpr float kItemPitch = 175.0f;

  explicit MultivariateDataToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  // Refreshes the list when the plot's menu flag of this hand is set.
  void Update(float dt) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  using ToolMenuGUI::EventReceiver_OnEvent;
  Widget* LoadMenu() override;

  // The list anew from the current source's columns and axes.
  void RebuildVariableList();

  // The source label's text: as the menu loads it, or after a switch.
  static std::string SourceText(int source, bool loading);
  int GetShownSource() const { return m_shownSource; }

 private:
  VoxelProject* MainProject() const;
  void ClearList();
  void SetSourceText(const std::string& text);
  void OnVariableChecked(const std::string& axisName, const std::string& variable, bool checked);
  void OnSourceStep(int step);
  void Publish(const std::shared_ptr<MVD::Visualization>& view);

  int m_shownSource = 0;
  bool m_sourceChanged = false;
};
