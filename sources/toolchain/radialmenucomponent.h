// RadialMenuComponent: a tool's four-way radial menu around its hand. The
// component keeps its own copy of the radial panel (a clone of the menus'
// radial layout) and makes it the panel of its hand's radial view when its
// tool becomes the hand's tool.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>

#include "toolchain/toolcomponent.h"

class MenuStateMachine;
class Widget;

class RadialMenuComponent : public ToolComponent {
 public:
  // Takes a copy of the menus' radial panel (none without the menus).
  explicit RadialMenuComponent(Tool* tool);
  // The panel goes; a radial view that showed it shows the menus' own again.
  ~RadialMenuComponent() override;

  static std::size_t GetFamilyId();

  // Makes the panel the radial panel of that hand (true: right).
  void RegisterPanel(bool isRight);
  Widget* GetPanel() const { return m_panel; }

 private:
  MenuStateMachine* Menus() const;

  Widget* m_panel = nullptr;
};
