#include "toolchain/toolmenuhandler.h"

std::size_t ToolMenuHandler::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

Widget* ToolMenuHandler::CreateMenuCopy() {
  Widget* const kept = m_menuRoot;
  Widget* copy = LoadMenu();
  m_menuRoot = kept;
  return copy;
}

void ToolMenuHandler::Subscribe(QX::EventManager& events, uint8_t mask) {
  events.Subscribe<QX::BasicEvents::GUIAction>(this, mask);
  SetPaused(false);
}
