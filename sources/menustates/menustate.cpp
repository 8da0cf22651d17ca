/*
 * Carries out what all menu states share: turning a state's input off and on, registering its
 * keys, and looking up handlers, widgets and numbers from text. The input and event managers are
 * reached through the machine's core, so a state without a machine or core skips those steps
 * instead of failing. Pause and Resume are counterparts: what one unregisters or disables, the
 * other brings back.
 */
#include "menustates/menustate.h"

#include <charconv>

#include "core/core.h"
#include "core/inputmanager.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxgui/widget.h"

MenuState::~MenuState() { delete m_root; }

Core* MenuState::GetCore() const { return m_stateMachine ? m_stateMachine->GetCore() : nullptr; }

void MenuState::Pause() {
  SetPaused(true);
  if (m_root) m_root->UnregisterInput();
  Core* core = GetCore();
  if (InputManager* input = core ? core->GetInputManager() : nullptr) input->SetCallbacksPaused(GetInputOwner(), true);
}

void MenuState::Resume() {
  SetPaused(false);
  Core* core = GetCore();
  if (m_root && core && core->GetEventManager()) m_root->RegisterInput(core->GetEventManager(), 1);
  if (InputManager* input = core ? core->GetInputManager() : nullptr) input->SetCallbacksPaused(GetInputOwner(), false);
}

void MenuState::RegisterKey(int code, int mask, std::function<void()> function) {
  Core* core = GetCore();
  InputManager* input = core ? core->GetInputManager() : nullptr;
  // Without an input manager the key is dropped silently; nothing retries the registration later.
  if (!input) return;
  input->RegisterCallback(code, mask, new InputManager::BoundInputCallback(mask, std::move(function), GetInputOwner()));
}

void MenuState::Dispatch(const ActionHandlers& handlers, const QX::BasicEvents::GUIAction& action, const char* file,
                         int line) {
  const auto found = handlers.find(action.action);
  if (found == handlers.end()) {
    LogMessage(LOG_WARNING, "Unknown event: %s", action.action.c_str());
    PrintFunc("File:%s\nline:%d\n", file, line);
    return;
  }
  // A copy: the handler may rebuild the map that holds it.
  const ActionHandler handler = found->second;
  handler(action);
}

Widget* FindLayoutWidget(Widget* root, const char* layout, const std::string& name) {
  Widget* widget = root ? root->FindByName(name) : nullptr;
  if (!widget) LogMessage(LOG_WARNING, "The layout %s has no widget named %s.", layout, name.c_str());
  return widget;
}

bool ParseMenuIndex(const std::string& text, int low, int high, int& value) {
  int parsed = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and accepts no plus sign, and it leaves next at the first unread
  // character, so "7x" parses 7 but fails on next != end. A number too large for int comes back as
  // an error. On failure value keeps its old content.
  const auto [next, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || next != end || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}
