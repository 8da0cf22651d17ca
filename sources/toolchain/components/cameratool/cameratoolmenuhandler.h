// CameraToolMenuHandler: the camera tool's panel ("CameraToolMenu.xml") with
// two check boxes: save without the prompt ("cameraToolSkipConfirmation")
// and full-resolution data for pictures ("highResCameraCapture"). A change
// is saved at once and shown by the other hand's camera panel on its next
// update, through the capture manager's menus-dirty pair (element 0 the
// right hand's panel, element 1 the left's).
//
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class CameraToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "CameraToolMenu.xml";

  using ToolMenuHandler::ToolMenuHandler;

  Widget* LoadMenu() override;
  void Update(float dt) override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

 private:
  void RefreshCheckBoxes();
  // Sets (or clears) one hand's element of the pair, the other kept.
  void SetMenuDirty(bool right, bool dirty);
  bool IsMenuDirty(bool right) const;
};
