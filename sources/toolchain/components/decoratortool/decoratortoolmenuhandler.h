// DecoratorToolMenuHandler: the decorator tool's panel
// ("DecoratorToolMenu.xml"): the colour of new decorations (seven radio
// items in the tool palette's colours), arrow or box mode, and clearing all
// arrows or all boxes. The wrist menu's selection action puts the tool back
// to arrow mode.
//
// A mode or colour parameter that is not a decimal integer is ignored; a
// layout that lacks one of the radio groups leaves that control inert
// (logged once per load).
// Threads: the frame thread.
#pragma once

#include <cstdint>

#include "toolchain/toolmenuhandler.h"

class DecoratorToolLogic;
class DecoratorToolScene;

class DecoratorToolMenuHandler : public ToolMenuHandler {
 public:
  explicit DecoratorToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  using ToolMenuGUI::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;
  bool WantsWristMenuActions() const override { return true; }

  // Follows the logic's state (0 ... 3) and the scene's colour.
  void RefreshMenu(int32_t state);
  int32_t GetColorIndex() const { return m_colorIndex; }

 private:
  DecoratorToolLogic* Logic() const;
  DecoratorToolScene* Scene() const;
  void SelectItem(const char* group, int index) const;

  int32_t m_colorIndex = 0;
};
