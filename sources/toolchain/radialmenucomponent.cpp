#include "toolchain/radialmenucomponent.h"

#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/tool.h"

RadialMenuComponent::RadialMenuComponent(Tool* tool) : ToolComponent(tool) {
  if (MenuStateMachine* menus = Menus()) m_panel = menus->CloneRadialTemplate();
}

RadialMenuComponent::~RadialMenuComponent() {
  if (MenuStateMachine* menus = Menus()) menus->ForgetRadialMenuRoot(m_panel);
  delete m_panel;
}

std::size_t RadialMenuComponent::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

MenuStateMachine* RadialMenuComponent::Menus() const {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetMenuStateMachine() : nullptr;
}

void RadialMenuComponent::RegisterPanel(bool isRight) {
  if (MenuStateMachine* menus = Menus(); menus && m_panel) menus->SetRadialMenuRoot(m_panel, isRight);
}
