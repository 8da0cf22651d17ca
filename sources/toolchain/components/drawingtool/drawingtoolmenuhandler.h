// DrawingToolMenuHandler: the drawing tool's panel ("DrawingToolMenu.xml"):
// the colour choice (radio group "count_color_radio_button", action
// "select_count_color") and the brush choice ("brush_radio_button", action
// "select_brush_type"), both with the item index as the action's argument.
// A colour chosen in one hand's menu marks the other hand's menu through the
// drawing manager's refresh flags, and that menu then shows its hand's saved
// colour in every update.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>

#include "toolchain/toolmenuhandler.h"

class DrawingManager;
class RadioButton;

class DrawingToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "DrawingToolMenu.xml";
  static constexpr const char* kColorGroup = "count_color_radio_button";
  static constexpr const char* kBrushGroup = "brush_radio_button";

  explicit DrawingToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  void Update(float dt) override;
  // Actions whose argument is not a decimal integer are ignored.
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  using ToolMenuGUI::EventReceiver_OnEvent;
  // A layout without one of the two groups leaves that control inert (logged).
  Widget* LoadMenu() override;

  int32_t GetShownBrushType() const { return m_shownBrushType; }

 private:
  DrawingManager* Drawings() const;
  RadioButton* Group(const char* name) const;

  int32_t m_shownBrushType = 0;
};
