// CoordinateToolMenuHandler: the coordinate tool's panel
// ("CoordinateToolMenu.xml"); it only shows the layout and acts on nothing.
//
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class CoordinateToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "CoordinateToolMenu.xml";

  using ToolMenuHandler::ToolMenuHandler;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction&) override {}
};
