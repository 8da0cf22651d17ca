// MeshReviewToolMenuHandler: the mesh review tool's panel
// ("MeshReviewToolMenu.xml"): starting a review, the marker colour (the seven
// tool colours and the eraser), the laser and colouring the reviewed meshes
// by label ("colorMeshesByLabel").
//
// Starting a review closes the menus above the volume action menu, loads the
// stored review, turns review mode on and opens the review menu; while meshes
// still load only the menus are closed. Without a current project every
// action is ignored; a colour that is not a decimal integer is ignored with
// a log line.
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class MeshReviewToolLogic;
class MeshReviewToolScene;

class MeshReviewToolMenuHandler : public ToolMenuHandler {
 public:
  // The eraser's swatch, after the seven tool colours.
  static constexpr float kEraserGrey = 130.0f / 255.0f;

  explicit MeshReviewToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  using ToolMenuGUI::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;

 private:
  MeshReviewToolLogic* Logic() const;
  MeshReviewToolScene* Scene() const;
  void BeginReview();
};
