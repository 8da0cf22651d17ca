/*
 * Groundwork shared by the tool menus: strict reading of action arguments, widget look-up that
 * warns once per missing name, and loading a second panel without losing the first.
 */
#include "toolchain/toolmenuhandler.h"

#include <charconv>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxgui/widget.h"

std::size_t ToolMenuHandler::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

Widget* ToolMenuHandler::CreateMenuCopy() {
  // LoadMenu replaces the menu root, so the old one is put back; otherwise the handler would go on
  // to update the copy instead of its own panel.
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
  // Parsing stops at the first foreign character, so "12px" ends before the end and is refused; a
  // leading plus or blank and an overflow set the error.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

Widget* ToolMenuHandler::FindNamedWidget(Widget* root, const char* name) {
  return root ? root->FindByName(name) : nullptr;
}

void ToolMenuHandler::ReportMissingWidget(const Widget* root, const char* name, const char* layout,
                                          std::set<std::string>& missing) {
  // Without a root there is no panel to blame, so nothing is logged or remembered.
  if (root && missing.insert(name).second)
    LOG_WITH_POSITION(LOG_WARNING, "%s has no usable widget \"%s\": that control does nothing.", layout, name);
}
