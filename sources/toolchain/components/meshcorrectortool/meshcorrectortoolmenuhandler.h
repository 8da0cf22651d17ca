// MeshCorrectorToolMenuHandler: the mesh corrector's panel
// ("MeshCorrectorToolMenu.xml"). The wrist menu's selection action drops the
// tool's pending step; opening a project resets the tool.
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class MeshCorrectorToolLogic;

class MeshCorrectorToolMenuHandler : public ToolMenuHandler {
 public:
  explicit MeshCorrectorToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  using ToolMenuGUI::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;
  void OnProjectOpened() override;
  bool WantsWristMenuActions() const override { return true; }

 private:
  MeshCorrectorToolLogic* Logic() const;
};
