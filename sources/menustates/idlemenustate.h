// IdleMenuState: the bottom of the menu stack, shown when no menu is open.
// It has no panel; Close (the Control keys) puts the display back in front
// of the user and opens the main menu, unless demo mode is on.
//
// Threads: the frame thread.
#pragma once

#include "menustates/menustate.h"

class IdleMenuState : public MenuState {
 public:
  using MenuState::MenuState;

  void Build() override {}
  void Close() override;
  bool IsMenuOpen() const override { return false; }
  uint8_t GetId() const override { return 0; }
};
