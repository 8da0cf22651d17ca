#include "toolchain/toolmenuhandler.h"

#include <charconv>

#include "qxframework/qxcommon/startuptables.h"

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
  events.Subscribe<QX::GUIPressEvent>(this, mask);
  SetPaused(false);
}

std::vector<glm::vec4> ToolMenuHandler::GetColors() const { return s_colorValues; }

std::vector<std::string> ToolMenuHandler::GetColorNames() const { return s_colorNames; }

std::optional<int> ToolMenuHandler::ParseWholeNumber(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}
