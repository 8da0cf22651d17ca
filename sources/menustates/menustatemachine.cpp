#include "menustates/menustatemachine.h"

#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "menustates/channeltogglepanel.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using StateSync::WorldState;

// The widgets of the wrist menu, one check box and label per channel.
constexpr int kMaxChannels = 4;

// Client state 2 or 3: menus are shared.
bool InSession(const MultiplayerClient* client) {
  return client && (client->GetState() == MultiplayerClient::Connected ||
                    client->GetState() == MultiplayerClient::Recording);
}

}  // namespace

MenuStateMachine::MenuStateMachine(VirtualDisplay* display) : m_display(display) {}

MenuStateMachine::~MenuStateMachine() {
  // Bottom to top, each at once; then the popped ones still waiting.
  for (std::unique_ptr<MenuState>& state : m_states) {
    Withdraw(state.get());
    state->Exit();
    state.reset();
  }
  m_states.clear();
  m_pendingDeletes.clear();
  if (m_channelPanel) m_channelPanel->SetWristMenu(nullptr);
  m_channelPanel.reset();
  delete m_wristMenu;
  m_wristMenu = nullptr;
  if (m_inputManager) m_inputManager->RemoveCallbacks(this);
}

void MenuStateMachine::Init(Core* core) {
  m_core = core;
  m_inputManager = core ? core->GetInputManager() : nullptr;
  m_eventManager = core ? core->GetEventManager() : nullptr;
  if (m_inputManager) {
    for (int code : {kLeftControl, kRightControl}) {
      m_inputManager->RegisterCallback(
          code, InputManager::Release,
          InputManager::BoundInputCallback::Make(InputManager::Release, this, &MenuStateMachine::OnCloseKey));
    }
  }
  if (m_eventManager) m_eventManager->Subscribe<QX::BasicEvents::GUIAction>(this, 6);
  m_channelPanel = std::make_unique<ChannelTogglePanel>(core);
}

void MenuStateMachine::SetVRViewportSize(const QX::ScreenBufferSizes& sizes) {
  m_viewportSizes = sizes;
  if (m_display) m_display->SetScreenSize(sizes);
}

void MenuStateMachine::Push(std::unique_ptr<MenuState> state) {
  MenuState* raw = state.get();
  if (!m_states.empty()) m_states.back()->Pause();
  m_states.push_back(std::move(state));
  raw->Build();
  // A state that pushed another one while building stays paused beneath it.
  if (raw->GetRoot() && m_eventManager && m_states.back().get() == raw) raw->GetRoot()->RegisterInput(m_eventManager, 1);
  SyncMenuState();
}

void MenuStateMachine::Withdraw(MenuState* state) {
  if (state->GetRoot()) state->GetRoot()->UnregisterInput();
  if (m_inputManager) m_inputManager->RemoveCallbacks(state->GetInputOwner());
  if (auto* receiver = dynamic_cast<QX::EventReceiver<QX::BasicEvents::GUIAction>*>(state); receiver && m_eventManager)
    m_eventManager->Unsubscribe<QX::BasicEvents::GUIAction>(receiver);
}

void MenuStateMachine::PopState() {
  if (m_states.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "No menu state to pop.");
    return;
  }
  MenuState* top = m_states.back().get();
  Withdraw(top);
  top->Exit();
  // Deleted at the next Update: the caller may be an operation of this state.
  m_pendingDeletes.push_back(std::move(m_states.back()));
  m_states.pop_back();
  if (m_states.empty()) return;
  m_states.back()->Resume();
  SyncMenuState();
}

void MenuStateMachine::ClearStates() {
  while (!m_states.empty()) {
    MenuState* top = m_states.back().get();
    Withdraw(top);
    top->Exit();
    m_states.pop_back();
  }
}

bool MenuStateMachine::IsLocalPresenter() const {
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!client || !world) return false;
  const int user = client->GetUserId();
  const int presenter = world->Read<uint16_t>(WorldState::NARRATION_MENU_STATE) >> 8;
  return user >= 0 && user == presenter;
}

void MenuStateMachine::SyncMenuState() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client || m_states.empty()) return;
  const MenuState* top = m_states.back().get();
  if (client->GetState() == MultiplayerClient::Recording) {
    client->UpdateNarrationMenuState(top->GetId());
    client->UpdateAreMenusOpen(0, top->IsMenuOpen());
  } else if (client->GetState() == MultiplayerClient::Connected && IsLocalPresenter()) {
    // The user id is a slot (0-31): the value stays within 16 bits.
    client->UpdateNarrationMenuState(static_cast<uint16_t>(client->GetUserId() * 256 + top->GetId()));
  }
}

void MenuStateMachine::SendMenusOpen() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!InSession(client) || !world || m_states.empty()) return;
  client->UpdateAreMenusOpen(world->Read<uint32_t>(WorldState::ARE_MENUS_OPEN), m_states.back()->IsMenuOpen());
}

void MenuStateMachine::CloseTopMenu() {
  if (m_states.empty()) return;
  m_states.back()->Close();
  SendMenusOpen();
}

void MenuStateMachine::OnCloseKey() {
  // The idle and viewer states refuse Close in demo mode; the keys close
  // anyway. Demo mode comes back even when Close throws.
  const bool demo = ConfigManager::GetVariable<bool>("demoMode");
  if (demo) ConfigManager::SetVariable("demoMode", false);
  struct Restore {
    bool demo;
    ~Restore() {
      if (demo) ConfigManager::SetVariable("demoMode", true);
    }
  } restore{demo};
  if (!m_states.empty()) m_states.back()->Close();
  SendMenusOpen();
}

Widget* MenuStateMachine::PanelOfView(int view) const {
  switch (view) {
    case 0:
      return m_states.empty() ? nullptr : m_states.back()->GetRoot();
    case 3:
      return m_wristMenu;
    default:
      return nullptr;
  }
}

void MenuStateMachine::Update(float dt, QX::Camera* camera) {
  if (m_states.empty()) {
    // A popped bottom state goes too.
    m_pendingDeletes.clear();
    return;
  }
  m_states.back()->Update(dt, camera);
  if (m_states.empty()) return;

  if (m_display) {
    const glm::ivec2 dpi = m_display->GetDPI();
    for (int view = 0; view < VirtualDisplay::kViewCount; ++view) {
      if (!m_display->IsViewVisible(view)) continue;
      Widget* panel = PanelOfView(view);
      if (!panel) continue;
      const GUISurface surface = m_display->GetSurface(view);
      panel->Update(GUIScreenInfo::ForPixels(surface.width, surface.height, dpi), dt, true);
    }
    m_display->SetEnabled(m_states.back()->GetRoot() != nullptr);
  }

  // Last popped first.
  while (!m_pendingDeletes.empty()) m_pendingDeletes.pop_back();

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (client && world && client->GetState() == MultiplayerClient::Connected) {
    // Only a slot (0-31) has a bit in the mask.
    const int user = client->GetUserId();
    if (user >= 0 && user < 32) {
      const uint32_t mask = world->Read<uint32_t>(WorldState::ARE_MENUS_OPEN);
      const bool shared = ((mask >> user) & 1u) != 0;
      const bool open = m_states.back()->IsMenuOpen();
      if (shared != open) client->UpdateAreMenusOpen(mask, open);
    }
  }
}

void MenuStateMachine::DrawPanel(int view, Widget* panel, bool cursor) {
  TextEngine& text = m_display->Bind(view);
  panel->Draw(m_display->GetProjectionMatrix(view), true);
  text.Render();
  if (cursor) m_display->DrawCursor(view);
  m_display->UnBind();
}

void MenuStateMachine::PreDrawGUI() {
  if (m_states.empty()) return;
  MenuState* top = m_states.back().get();
  if (m_display) {
    if (top->GetRoot()) {
      if (!m_panelShownLastFrame) m_display->TrigerFadeOut();
      for (int view = 0; view < 3; ++view) {
        Widget* panel = PanelOfView(view);
        if (panel && m_display->IsViewVisible(view)) DrawPanel(view, panel, true);
      }
      m_panelShownLastFrame = true;
    } else {
      m_panelShownLastFrame = false;
    }
    if (m_wristMenu && m_display->IsViewVisible(3)) DrawPanel(3, m_wristMenu, true);
  }
  top->PreDrawGUI();

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client || !m_display || m_states.empty() || !m_states.back()->IsMenuOpen()) return;
  if (client->GetState() == MultiplayerClient::Recording ||
      (client->GetState() == MultiplayerClient::Connected && IsLocalPresenter()))
    client->UpdateNarrationMenuTransform(m_display->GetHandleObjectTransfrom());
}

void MenuStateMachine::DrawGUI(QX::Camera* camera) {
  if (m_states.empty()) return;
  if (m_display) {
    if (m_states.back()->GetRoot()) {
      m_display->Draw(camera, true);
    } else if (m_display->HasHandleMenu()) {
      m_display->Draw(camera, false);
    }
  }
  m_states.back()->DrawGUI(camera);
}

void MenuStateMachine::DrawScene(QX::Camera* camera) {
  // The bottom state is never asked.
  for (size_t i = m_states.size(); i > 1; --i) {
    MenuState* state = m_states[i - 1].get();
    if (state->HasSceneDraw()) {
      state->DrawScene(camera);
      return;
    }
  }
}

void MenuStateMachine::BuildWristMenu(int channelCount, bool hasAttachedProject) {
  if (m_channelPanel) m_channelPanel->SetWristMenu(nullptr);
  delete m_wristMenu;
  m_wristMenu = nullptr;
  if (channelCount > 1 && !hasAttachedProject) {
    const int count = channelCount < kMaxChannels ? channelCount : kMaxChannels;
    if (m_display) {
      m_display->SetViewVisible(3, true);
      m_display->ChangeWristMenuWidthHeight(static_cast<float>(count) * 0.25f);
    }
    m_wristMenu = GUILoader::GetInstance().LoadDOC("WristMenu.xml");
    if (!m_wristMenu) return;
    delete m_wristMenu->RemoveChildByName("CheckboxList_1");
    for (int n = count; n < kMaxChannels; ++n) {
      delete m_wristMenu->RemoveChildByName("Checkbox" + std::to_string(n));
      delete m_wristMenu->RemoveChildByName("Label" + std::to_string(n));
    }
    for (int n = 0; n < count; ++n) {
      FindLayoutWidget(m_wristMenu, "WristMenu.xml", "Checkbox" + std::to_string(n));
      FindLayoutWidget(m_wristMenu, "WristMenu.xml", "Label" + std::to_string(n));
    }
    if (m_eventManager) m_wristMenu->RegisterInput(m_eventManager, 32);
    if (m_channelPanel) m_channelPanel->SetWristMenu(m_wristMenu);
    return;
  }
  if (m_display) m_display->SetViewVisible(3, false);
}

void MenuStateMachine::OnProjectOpened(int channelCount) {
  BuildWristMenu(channelCount, m_core && m_core->HasAttachedProject());
}

void MenuStateMachine::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& /*action*/) {
  // The tool bar's and tool menu's actions; neither panel is built yet.
}
