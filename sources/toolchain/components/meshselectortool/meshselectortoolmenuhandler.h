// MeshSelectorToolMenuHandler: the mesh selector's panel
// ("MeshSelectorToolMenu.xml"): whether a mesh with several tags takes the
// lowest or the highest tag opacity ("useHighestMeshTagOpacity"), and the
// project's tags, one row each ("MeshSelectorItemTemplate.xml") with an
// opacity slider, headed by the row of the global surface opacity.
//
// While a slider is dragged only its row stays on show and nothing is
// stored; the final value is stored with the project, shared with the
// session and marks the other hand's list for a rebuild through the mesh
// manager's menu-dirty pair (first the right hand's, then the left's).
// Values that are no number or not finite are ignored with a log line.
// Threads: the frame thread.
#pragma once

#include <string>

#include "toolchain/toolmenuhandler.h"

class MeshSelectorToolMenuHandler : public ToolMenuHandler {
 public:
  // The row of the global surface opacity; it keeps the template's place at
  // the top wherever its name sorts among the tags.
  static constexpr const char* kAllSurfaces = "<b>All Surfaces</b>";
  // Height of one row of the tag list, in points.
  static constexpr float kRowSpacing = 165.0f;

  explicit MeshSelectorToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  void Update(float dt) override;
  bool WantsWristMenuActions() const override { return true; }

  using ToolMenuGUI::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;

  // The rows anew from the current project's tag opacities; without a
  // project only the old rows go.
  void RebuildTagList();
  // Dragging: only the tag's row on show, views 0 and 1 of the display
  // hidden; not dragging: everything back.
  void FocusOnTag(const std::string& tag, bool dragging);
  void MarkOtherMenuDirty();

 private:
  bool IsPrimary() const;
  bool m_listClearedWithoutProject = false;
};
