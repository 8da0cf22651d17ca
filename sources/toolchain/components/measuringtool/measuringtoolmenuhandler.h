// MeasuringToolMenuHandler: the measuring tool's panel ("MeasuringToolMenu.xml"):
// undo and clear for distances and angles, the angle-mode check box and the
// two settings "measureLineSegments" and "measureWithinCutplanes". A setting
// changed on one hand's panel refreshes the other hand's panel through the
// manager's pair of menus-dirty flags.
//
// A layout without one of the named widgets leaves that control inert (logged
// at load).
//
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class MeasuringToolMenuHandler : public ToolMenuHandler {
 public:
  explicit MeasuringToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}
  ~MeasuringToolMenuHandler() override;

  void Update(float dt) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;
  bool WantsWristMenuActions() const override { return true; }

  // Shows the measurements and sets the check box and the readout from the
  // manager's mode; nothing without a panel or a project.
  void RefreshAngleMode();

 private:
  void SetCheckBox(const char* name, bool checked) const;
  void RefreshSettings() const;
};
