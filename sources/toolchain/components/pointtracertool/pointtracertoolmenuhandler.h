// PointTracerToolMenuHandler: the point tracer's panel
// ("PointTracerToolMenu.xml"): the seven trace colours. The scene's colour
// follows the panel and the panel the scene; the eraser (7) checks no item.
//
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class PointTracerToolScene;

class PointTracerToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "PointTracerToolMenu.xml";
  static constexpr const char* kColourWidget = "tracer_color_radio_button";

  using ToolMenuHandler::ToolMenuHandler;
  ~PointTracerToolMenuHandler() override;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;

  // Checks the colour's item of the loaded panel (none for the eraser).
  void SelectColour(int index);

 private:
  PointTracerToolScene* Scene() const;
};
