/*
 * Runs a stack of menu states in which the top one gets the updates and the input, and mirrors a
 * remote presenter's menu on a second display. Push pauses the old top before building the new
 * state; PopState resumes the state beneath and parks the popped one until Update deletes it. Init
 * supplies the core, without which key, event and network steps are skipped. The user's own menus
 * go through Update, PreDrawGUI and DrawGUI, while SetMenu, PreDrawPresenterGUI and
 * DrawPresenterGUI follow the shared world state. Both sides use one 16-bit value, with the
 * presenter's slot above the menu id.
 */
#include "menustates/menustatemachine.h"

#include <string>

#include <cmath>
#include <exception>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/channeltogglepanel.h"
#include "menustates/colorswitchmenustate.h"
#include "menustates/configmenustate.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/mainmenustate.h"
#include "menustates/transferfunctionmenustate.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/largerecordstore.h"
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

// One NaN or infinity among the 16 elements rejects the matrix. Poses and placements read from the
// world state pass through here before they are used for drawing, so a bad one is skipped with a
// warning.
bool IsFinite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

constexpr char kRadialLayout[] = "RadialMenu.xml";
// The mirror's laser: its length starts this far along the ray.
constexpr float kLaserStart = 0.05f;
constexpr float kLaserSize = 0.002f;
// World states from this version on share controller poses in the world frame.
constexpr int32_t kWorldPoseVersion = 24;

}  // namespace

MenuStateMachine::MenuStateMachine(VirtualDisplay* display) : m_display(display) {
  m_leftRadialAnchors.fill(glm::mat4(1.0f));
  m_rightRadialAnchors.fill(glm::mat4(1.0f));
  if (m_display) {
    m_ownLeftRadial = GUILoader::GetInstance().LoadDOC(kRadialLayout);
    if (m_ownLeftRadial) {
      m_ownRightRadial = m_ownLeftRadial->DeepClone();
      m_radialTemplate = m_ownLeftRadial->DeepClone();
    }
    // The roots are aliases that PanelOfView hands out for drawing. Ownership stays with the m_own
    // pointers and the template, which are what the destructor deletes.
    m_leftRadialRoot = m_ownLeftRadial;
    m_rightRadialRoot = m_ownRightRadial;
  }
}

// The two controllers are created along with the display because DrawPresenterGUI tests only the
// display before it uses them.
void MenuStateMachine::SetPresenterDisplay(VirtualDisplay* display) {
  m_presenterDisplay = display;
  m_leftController = std::make_shared<QX::VR::FakeController>("left", 0, false);
  m_rightController = std::make_shared<QX::VR::FakeController>("right", 1, true);
}

MenuStateMachine::~MenuStateMachine() {
  // The tools first: their radial components still reach this machine.
  m_toolchain.reset();
  // The mirrored state is not on the stack, so the loop below would not reach it. It has to go
  // while the input and event managers can still be told to forget it.
  DropPresenterState();
  // Bottom to top, each at once; then the popped ones still waiting.
  for (std::unique_ptr<MenuState>& state : m_states) {
    Withdraw(state.get());
    state->Exit();
    state.reset();
  }
  m_states.clear();
  m_pendingDeletes.clear();
  // The channel panel was given this pointer in BuildWristMenu, so it has to let go before the
  // tree is deleted.
  if (m_channelPanel) m_channelPanel->SetWristMenu(nullptr);
  m_channelPanel.reset();
  delete m_wristMenu;
  m_wristMenu = nullptr;
  for (Widget* widget : m_widgetsToDelete) delete widget;
  m_widgetsToDelete.clear();
  for (Widget* widget : {m_toolbar, m_toolMenu, m_presenterToolbar, m_presenterToolMenu, m_ownLeftRadial,
                         m_ownRightRadial, m_radialTemplate})
    delete widget;
  // Takes back the Control key callbacks bound to this machine in Init; left registered, they
  // would call a destroyed object.
  if (m_inputManager) m_inputManager->RemoveCallbacks(this);
}

// With a null core both manager pointers become null and the registrations are skipped, while the
// channel panel is still created.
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
  if (m_eventManager) {
    m_eventManager->Subscribe<QX::BasicEvents::GUIAction>(this, 6);
    m_eventManager->Subscribe<VoiceCmd::VoiceCommandEvent>(this, 255);
  }
  m_channelPanel = std::make_unique<ChannelTogglePanel>(core);
}

void MenuStateMachine::SetVRViewportSize(const QX::ScreenBufferSizes& sizes) {
  m_viewportSizes = sizes;
  if (m_display) m_display->SetScreenSize(sizes);
}

// The state is already on the stack when Build runs, so a Build that pushes another state pauses
// this one and leaves the other on top. raw remains valid when the vector grows, because only the
// unique_ptr moves, not the state.
void MenuStateMachine::Push(std::unique_ptr<MenuState> state) {
  MenuState* raw = state.get();
  if (!m_states.empty()) m_states.back()->Pause();
  m_states.push_back(std::move(state));
  raw->Build();
  // A state that pushed another one while building stays paused beneath it.
  if (raw->GetRoot() && m_eventManager && m_states.back().get() == raw) raw->GetRoot()->RegisterInput(m_eventManager, 1);
  SyncMenuState();
}

// Cuts the ways input reaches a state: its panel, its key callbacks and its GUI actions. It must
// run before the state is deleted, since the managers would otherwise keep pointers to it.
void MenuStateMachine::Withdraw(MenuState* state) {
  if (state->GetRoot()) state->GetRoot()->UnregisterInput();
  if (m_inputManager) m_inputManager->RemoveCallbacks(state->GetInputOwner());
  // MenuState itself is no GUI action receiver; only some derived states are. The cast finds that
  // second base, and yields null for a state without it, which then has nothing to unsubscribe.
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
  // With the last state gone there is nothing to resume, and the shared menu value stays as it was
  // last sent.
  if (m_states.empty()) return;
  m_states.back()->Resume();
  SyncMenuState();
}

// Unlike PopState, this deletes each state at once and resumes none of those in between. It must
// therefore not be called from an operation of a state on the stack, which would return into a
// deleted object.
void MenuStateMachine::ClearStates() {
  while (!m_states.empty()) {
    MenuState* top = m_states.back().get();
    Withdraw(top);
    top->Exit();
    m_states.pop_back();
  }
}

void MenuStateMachine::ResetToIdle() {
  ClearStates();
  PushState<IdleMenuState>();
}

bool MenuStateMachine::IsLocalPresenter() const {
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!client || !world) return false;
  const int user = client->GetUserId();
  // The high byte is the presenter's slot and the low byte the menu id: 0x0305 means that user 3
  // presents menu 5, and the shift leaves 3.
  const int presenter = world->Read<uint16_t>(WorldState::NARRATION_MENU_STATE) >> 8;
  return user >= 0 && user == presenter;
}

void MenuStateMachine::SyncMenuState() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client || m_states.empty()) return;
  const MenuState* top = m_states.back().get();
  if (client->GetState() == MultiplayerClient::Recording) {
    // While recording, the bare menu id is sent, so the high byte is 0 and names user 0 as
    // presenter. DrawPresenterGUI relies on the same slot when it shows user 0 during playback.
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
  // Close may have popped the state, so the top is looked up afresh, and nothing is sent if the
  // stack is now empty.
  SendMenusOpen();
}

void MenuStateMachine::OnCloseKey() {
  // The idle and viewer states refuse Close in demo mode; the keys close
  // anyway. Demo mode comes back even when Close throws.
  const bool demo = ConfigManager::GetVariable<bool>("demoMode");
  if (demo) ConfigManager::SetVariable("demoMode", false);
  // The destructor runs when OnCloseKey returns, so demo mode is still off during SendMenusOpen.
  // If it was off to begin with, nothing is written.
  struct Restore {
    bool demo;
    ~Restore() {
      if (demo) ConfigManager::SetVariable("demoMode", true);
    }
  } restore{demo};
  if (!m_states.empty()) m_states.back()->Close();
  SendMenusOpen();
}

// The pointer is borrowed and may be null. For view 0 it changes with each push or pop, so callers
// ask again instead of keeping it. Views 6 and 7, used for the remote users' radial menus, have no
// panel here.
Widget* MenuStateMachine::PanelOfView(int view) const {
  switch (view) {
    case 0:
      return m_states.empty() ? nullptr : m_states.back()->GetRoot();
    case 1:
      return m_toolbar;
    case 2:
      return m_toolMenu;
    case 3:
      return m_wristMenu;
    case 4:
      return m_leftRadialRoot;
    case 5:
      return m_rightRadialRoot;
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
  // The state may pop itself in this call. It then waits in m_pendingDeletes, which is emptied
  // further down, after its Update has returned.
  m_states.back()->Update(dt, camera);
  // The call above may have popped the last state, and the rest of this function needs a top. The
  // parked state is then deleted by the next Update, through the branch for an empty stack.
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
    // Only the top state's own panel counts here: a toolbar or wrist menu alone does not enable
    // the display.
    m_display->SetEnabled(m_states.back()->GetRoot() != nullptr);
  }

  // Last popped first.
  while (!m_pendingDeletes.empty()) m_pendingDeletes.pop_back();

  if (m_toolList && m_toolButtonStyler) {
    for (Widget* button : m_toolList->GetChildren()) m_toolButtonStyler(button);
  }
  for (Widget* widget : m_widgetsToDelete) delete widget;
  // Without the clear, the next Update or the destructor would delete the same widgets a second
  // time.
  m_widgetsToDelete.clear();
  if (m_toolListDirty) RebuildToolList();

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (client && world && client->GetState() == MultiplayerClient::Connected) {
    // Only a slot (0-31) has a bit in the mask.
    const int user = client->GetUserId();
    // The range check also keeps the shift below defined, since shifting a 32-bit value by a
    // negative amount or by 32 and more is undefined in C++.
    if (user >= 0 && user < 32) {
      const uint32_t mask = world->Read<uint32_t>(WorldState::ARE_MENUS_OPEN);
      // With mask 0b1010, user 3 shifts to 1 and counts as open, while user 2 shifts to 0b10,
      // whose lowest bit is 0, and counts as closed.
      const bool shared = ((mask >> user) & 1u) != 0;
      const bool open = m_states.back()->IsMenuOpen();
      // Comparing first means that nothing is sent while both sides agree, and that a shared bit
      // which has drifted from the real state is corrected on a later frame.
      if (shared != open) client->UpdateAreMenusOpen(mask, open);
    }
  }
}

// All drawing has to happen between Bind and UnBind of the same view. The text comes after the
// widgets and the cursor last. Callers check m_display beforehand, as it is used here without a
// test.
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
      // The fade starts only on the step from no panel to a panel. One panel replacing another
      // does not trigger it, because the flag is still set from the previous frame.
      if (!m_panelShownLastFrame) m_display->TrigerFadeOut();
      for (int view = 0; view < 3; ++view) {
        Widget* panel = PanelOfView(view);
        if (panel && m_display->IsViewVisible(view)) DrawPanel(view, panel, true);
      }
      m_panelShownLastFrame = true;
    } else {
      m_panelShownLastFrame = false;
    }
    // The wrist menu and the radial menus are drawn even when the top state has no panel, unlike
    // views 0 to 2, which depend on it.
    if (m_wristMenu && m_display->IsViewVisible(3)) DrawPanel(3, m_wristMenu, true);
    for (int view : {4, 5}) {
      Widget* panel = PanelOfView(view);
      if (panel && m_display->IsViewVisible(view)) DrawPanel(view, panel, false);
    }
  }
  top->PreDrawGUI();

  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  // The top state's PreDrawGUI may have changed the stack, so it is read again here instead of
  // through top. The placement is shared only while a menu is open and this user records or
  // presents.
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
    // With three states i takes the values 3 and 2, so indices 2 and 1 are asked and index 0 is
    // left out. An empty stack or a single state skips the loop.
    MenuState* state = m_states[i - 1].get();
    if (state->HasSceneDraw()) {
      state->DrawScene(camera);
      return;
    }
  }
}

void MenuStateMachine::BuildWristMenu(int channelCount, bool hasAttachedProject) {
  // The channel panel drops its pointer before the old tree is deleted, and gets the new one only
  // when that is complete.
  if (m_channelPanel) m_channelPanel->SetWristMenu(nullptr);
  delete m_wristMenu;
  m_wristMenu = nullptr;
  if (channelCount > 1 && !hasAttachedProject) {
    const int count = channelCount < kMaxChannels ? channelCount : kMaxChannels;
    if (m_display) {
      m_display->SetViewVisible(3, true);
      // The width grows by 0.25 per channel: 3 channels give 0.75, and 4 or more give 1.0 because
      // count is capped.
      m_display->ChangeWristMenuWidthHeight(static_cast<float>(count) * 0.25f);
    }
    m_wristMenu = GUILoader::GetInstance().LoadDOC("WristMenu.xml");
    // View 3 stays visible but has no panel; Update and PreDrawGUI skip a view whose panel is
    // null.
    if (!m_wristMenu) return;
    delete m_wristMenu->RemoveChildByName("CheckboxList_1");
    // Removes the rows beyond the channel count: with 2 channels, the check boxes and labels
    // numbered 2 and 3 go. The detached widgets no longer belong to the tree, so they are deleted
    // here.
    for (int n = count; n < kMaxChannels; ++n) {
      delete m_wristMenu->RemoveChildByName("Checkbox" + std::to_string(n));
      delete m_wristMenu->RemoveChildByName("Label" + std::to_string(n));
    }
    for (int n = 0; n < count; ++n) {
      // The result is unused on purpose: the call is made for the warning it logs when the layout
      // lacks the widget.
      FindLayoutWidget(m_wristMenu, "WristMenu.xml", "Checkbox" + std::to_string(n));
      FindLayoutWidget(m_wristMenu, "WristMenu.xml", "Label" + std::to_string(n));
    }
    if (m_eventManager) m_wristMenu->RegisterInput(m_eventManager, 32);
    if (m_channelPanel) m_channelPanel->SetWristMenu(m_wristMenu);
    return;
  }
  if (m_display) m_display->SetViewVisible(3, false);
}



// Without a client the result is -1, which equals no slot. Nobody is then taken for the local
// user, so a presenter can be mirrored without a connection.
int MenuStateMachine::LocalUserId() const {
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  return client ? client->GetUserId() : -1;
}

void MenuStateMachine::WarnMirror(const std::string& text) {
  // Once per problem while the shared menu state stays as it is.
  if (!m_mirrorWarnings.insert(text).second) return;
  LogMessage(LOG_WARNING, "Presenter mirror: %s", text.c_str());
}

void MenuStateMachine::DropPresenterState() {
  if (!m_presenterState) return;
  // Null before anything can reach it again: deleted once.
  std::unique_ptr<MenuState> old = std::move(m_presenterState);
  Withdraw(old.get());
  old->Exit();
}

void MenuStateMachine::SetMenu(uint16_t value) {
  // A changed value starts a new round of warnings, so a problem that persists is logged once more
  // for it.
  if (value != m_lastMenuValue) m_mirrorWarnings.clear();
  m_lastMenuValue = value;
  int presenter = value >> 8;
  int menu = value & 0xFF;
  if (presenter >= StateSync::WorldState::kUserSlots) {
    WarnMirror("presenter " + std::to_string(presenter) + " is no user slot");
    // An impossible slot keeps the previous presenter and closes the mirrored menu, so
    // m_presenterId never takes a value from here that would index outside the user slots.
    presenter = m_presenterId;
    menu = 0;
  } else if (menu > 7) {
    WarnMirror("unknown menu " + std::to_string(menu));
    menu = 0;
  }
  // Forgetting the tool names when the presenter changes or a menu opens makes
  // FollowPresenterTools treat the current names as new and update the labels again.
  if (presenter != m_presenterId || (menu != 0 && !m_presenterActive)) {
    m_presenterRightTool.clear();
    m_presenterLeftTool.clear();
    m_presenterId = presenter;
  }
  m_presenterActive = menu != 0;
  // The same menu keeps its state and panel, even if another presenter now shows it.
  if (m_presenterState && m_presenterState->GetId() == menu) return;
  DropPresenterState();
  switch (menu) {
    case 1:
      m_presenterState = std::make_unique<MainMenuState>(this);
      break;
    case 2:
      m_presenterState = std::make_unique<ConfigMenuState>(this);
      break;
    case 3:
      m_presenterState = std::make_unique<DenseVoxelActionMenuState>(this);
      break;
    case 4:
      m_presenterState = std::make_unique<ColorSwitchMenuState>(this);
      break;
    case 5:
      m_presenterState = std::make_unique<TransferFunctionMenuState>(this);
      break;
    case 6:
      m_presenterState = std::make_unique<HelpMenuState>(this);
      break;
    // Menus 0 and 7 get no mirrored state. For 7 m_presenterActive is nevertheless true, so
    // DrawPresenterGUI still draws the display for a remote presenter.
    default:
      return;
  }
  m_presenterState->Build();
  if (m_presenterState->GetRoot() && m_eventManager) m_presenterState->GetRoot()->RegisterInput(m_eventManager, 1);
  // Neither GUI actions nor keys: the presenter drives it.
  m_presenterState->Pause();
}

// Updates and draws in one call, with a fixed step of 0.1 since no frame time is passed in. The
// display must be set; only the panel may be null.
void MenuStateMachine::DrawPresenterPanel(int view, Widget* panel) {
  if (!panel) return;
  const GUISurface surface = m_presenterDisplay->GetSurface(view);
  panel->Update(GUIScreenInfo::ForPixels(surface.width, surface.height, m_presenterDisplay->GetDPI()), 0.1f, true);
  TextEngine& text = m_presenterDisplay->Bind(view);
  panel->Draw(m_presenterDisplay->GetProjectionMatrix(view), true);
  text.Render();
  m_presenterDisplay->DrawCursor(view);
  m_presenterDisplay->UnBind();
}

void MenuStateMachine::DrawPresenterLaser(bool right) {
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!world || !renderer) return;
  const glm::mat4 pose = world->GetHandTransform(m_presenterId, right);
  if (!IsFinite(pose)) {
    WarnMirror("the presenter's " + std::string(right ? "right" : "left") + " hand pose is not finite");
    return;
  }
  glm::vec3 start(pose[3]);
  // The hand points along its negative z axis: an identity pose gives the direction (0, 0, -1).
  glm::vec3 direction = -glm::vec3(pose[2]);
  const QX::VRWorldTransform* frame = m_core->GetVRWorldTransform();
  if (world->Read<int32_t>(StateSync::WorldState::VERSION) >= kWorldPoseVersion && frame) {
    // The pointer as a controller in the tracking frame points it; both
    // tip and direction go back into the world.
    QX::VR::FakeController pointer("presenter pointer", right ? 1 : 0, right);
    glm::mat4 orientation = pose;
    // Clears the translation, since the position is handed to the controller separately and would
    // otherwise be counted twice.
    orientation[3] = glm::vec4(0.0f, 0.0f, 0.0f, pose[3][3]);
    pointer.SetOrientation(frame->InverseRotateMatrix(orientation));
    pointer.SetPosition(frame->ToLocal(glm::vec3(pose[3])));
    start = frame->ToWorld(pointer.GetTipPosition());
    // The 0 in the last component keeps any translation in the matrices out of the direction.
    direction = glm::vec3(frame->RotateMatrix(pointer.GetTransform()) * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
  }
  const float length = glm::length(direction);
  // Written as a negated comparison so that NaN is rejected along with zero; the test of the hit
  // distance below works the same way.
  if (!(length > 0.0f)) return;
  direction /= length;
  const MenuViewIntersection hit = m_presenterDisplay->GetIntersection(start, direction, right ? 0 : 1);
  if (!(hit.distance > 0.0f)) return;
  const KeyFrameManager* keyFrames = m_core->GetKeyFrameManager();
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  // While key frames are being captured, the laser is left out unless the setting asks for tools
  // in the pictures.
  if (capturing && !ConfigManager::GetVariable<bool>("RenderToolsForScreenshot")) return;
  // Adding 0.5 before the conversion cuts off the fraction rounds to the nearest step: a component
  // of 0.5 becomes 127.5 + 0.5 = 128.
  const glm::ivec3 colour(glm::vec3(GUILoader::GetInstance().GetColorVariable("Accent")) * 255.0f + 0.5f);
  renderer->AddOpaqueVertex(start + direction * kLaserStart, kLaserSize, colour);
  renderer->AddOpaqueVertex(start + direction * hit.distance, kLaserSize, colour);
  renderer->CommitLineStrip();
}

// Returns true when at least one hand has a new tool name, which tells the caller to restyle the
// buttons. Damaged or missing entries leave the last known name in place, and a failure for one
// hand does not stop the other.
bool MenuStateMachine::FollowPresenterTools() {
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world) return false;
  bool changed = false;
  for (const bool right : {true, false}) {
    const int section = right ? StateSync::LargeRecordStore::RIGHT_TOOL_NAMES : StateSync::LargeRecordStore::LEFT_TOOL_NAMES;
    std::vector<std::string> names;
    try {
      world->GetLargeRecordStore().ReadStringList(section, names);
    } catch (const std::exception& error) {
      WarnMirror(std::string("the tool names are damaged: ") + error.what());
      continue;
    }
    // A negative id would turn into a huge size_t and fail this test too. An empty list simply
    // means that no names are shared yet, so it gives no warning.
    if (static_cast<size_t>(m_presenterId) >= names.size()) {
      if (!names.empty()) WarnMirror("the tool names hold no entry for user " + std::to_string(m_presenterId));
      continue;
    }
    const std::string& name = names[static_cast<size_t>(m_presenterId)];
    std::string& stored = right ? m_presenterRightTool : m_presenterLeftTool;
    if (name.empty() || name == stored) continue;
    stored = name;
    UpdatePresenterToolLabels(right);
    changed = true;
  }
  return changed;
}

void MenuStateMachine::PreDrawPresenterGUI() {
  if (!m_presenterState || !m_presenterActive) {
    // With no state to draw, the flag follows the active state: closing the menu resets it, so the
    // next opening starts with the hidden placement again.
    m_presenterShown = m_presenterActive;
    return;
  }
  // The presenter already sees the real menu and needs no mirror of it.
  if (m_presenterId == LocalUserId()) return;
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!m_presenterDisplay || !world || !world->HasFixedBlock()) return;
  if (m_presenterShown) {
    const glm::mat4 placement = world->Read<glm::mat4>(StateSync::WorldState::NARRATION_MENU_TRANSFORM);
    if (IsFinite(placement)) {
      m_presenterDisplay->SetHandleObjectTransform(placement);
    } else {
      WarnMirror("the narration menu transform is not finite");
    }
    DrawPresenterLaser(true);
    DrawPresenterLaser(false);
  } else {
    // Out of sight until the shared placement is known.
    m_presenterDisplay->SetHandleObjectTransform(glm::mat4(0.001f));
  }
  if (FollowPresenterTools()) StylePresenterToolButtons();
  // From the next call on, the shared placement and the lasers are used; the first call after
  // opening goes through the other branch.
  m_presenterShown = true;
  if (!m_presenterState->GetRoot()) {
    // Built without a panel (its data was missing then): built anew.
    const int id = m_presenterState->GetId();
    // The old state has to go first: SetMenu returns early when the mirrored state already has the
    // requested id, and would build nothing. While the panel stays missing, this is tried again on
    // later calls.
    DropPresenterState();
    SetMenu(static_cast<uint16_t>(m_presenterId * 256 + id));
  }
  DrawPresenterPanel(0, m_presenterState ? m_presenterState->GetRoot() : nullptr);
  DrawPresenterPanel(1, m_presenterToolbar);
  DrawPresenterPanel(2, m_presenterToolMenu);
}

void MenuStateMachine::DrawPresenterGUI(QX::Camera* camera) {
  if (!m_presenterDisplay) return;
  const int local = LocalUserId();
  if (m_presenterId != local && m_presenterActive) m_presenterDisplay->Draw(camera, true);
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const NarrationPlayer* narration = m_core ? m_core->GetNarrationPlayer() : nullptr;
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  const int state = client ? client->GetState() : MultiplayerClient::Disconnected;
  const bool playing = narration && narration->GetState() == 2;
  if (!world || !world->HasFixedBlock()) return;
  if (state != MultiplayerClient::Connected && state != MultiplayerClient::Paused && !playing) return;
  const uint32_t slots = client ? client->GetClientSlots() : 0u;
  const uint32_t leftOpen = world->Read<uint32_t>(StateSync::WorldState::ARE_LEFT_RADIAL_MENUS_OPEN);
  const uint32_t rightOpen = world->Read<uint32_t>(StateSync::WorldState::ARE_RIGHT_RADIAL_MENUS_OPEN);
  const QX::VRWorldTransform* frame = m_core->GetVRWorldTransform();
  for (int u = 0; u < StateSync::WorldState::kUserSlots; ++u) {
    const uint32_t bit = 1u << u;
    // Other users need their slot bit and must not be the local one. During playback user 0 is
    // shown regardless of both.
    const bool shown = (u != local && (slots & bit) != 0) || (u == 0 && playing);
    if (!shown) continue;
    const glm::mat4 left = world->GetHandTransform(u, false);
    const glm::mat4 right = world->GetHandTransform(u, true);
    // Skipping the user here also leaves the open masks untouched, so a menu that opens during a
    // bad pose is anchored at the first good one.
    if (!IsFinite(left) || !IsFinite(right)) {
      WarnMirror("the hand poses of user " + std::to_string(u) + " are not finite");
      continue;
    }
    // Anchored when the menu opens: it stays there while the hand moves.
    if ((leftOpen & bit) && !(m_leftRadialOpenMask & bit)) m_leftRadialAnchors[static_cast<size_t>(u)] = left;
    if ((rightOpen & bit) && !(m_rightRadialOpenMask & bit)) m_rightRadialAnchors[static_cast<size_t>(u)] = right;
    // Copies only this user's bit: a mask of 0b0101 with leftOpen 0b0010 and u = 1 becomes 0b0111.
    // It has to follow the anchor tests, which detect an opening by comparing the old bit with the
    // new one.
    m_leftRadialOpenMask = (m_leftRadialOpenMask & ~bit) | (leftOpen & bit);
    m_rightRadialOpenMask = (m_rightRadialOpenMask & ~bit) | (rightOpen & bit);

    for (const auto& [controller, pose] : {std::pair{m_leftController, left}, std::pair{m_rightController, right}}) {
      glm::mat4 orientation = pose;
      orientation[3] = glm::vec4(0.0f, 0.0f, 0.0f, pose[3][3]);
      controller->SetPosition(frame ? frame->ToLocal(glm::vec3(pose[3])) : glm::vec3(pose[3]));
      controller->SetOrientation(frame ? frame->InverseRotateMatrix(orientation) : orientation);
    }
    m_presenterDisplay->SetViewVisible(6, (leftOpen & bit) != 0);
    m_presenterDisplay->SetViewVisible(7, (rightOpen & bit) != 0);
    const int leftSelection = leftOpen != 0 ? world->GetRadialSelection(u, false) : 0;
    const int rightSelection = rightOpen != 0 ? world->GetRadialSelection(u, true) : 0;
    if (m_presenterDisplay->IsViewVisible(6)) {
      // The radial calls are addressed by the controller's primary flag, not by the view number,
      // so the flag must come from the controller of the same hand.
      const bool primary = m_leftController->IsPrimary();
      m_presenterDisplay->SetActiveRadialSections(primary, 31);
      m_presenterDisplay->SetSelectedRadial(leftSelection, primary);
      m_presenterDisplay->SetRadialTransform(m_leftRadialAnchors[static_cast<size_t>(u)], primary);
    }
    if (m_presenterDisplay->IsViewVisible(7)) {
      const bool primary = m_rightController->IsPrimary();
      m_presenterDisplay->SetActiveRadialSections(primary, 31);
      m_presenterDisplay->SetSelectedRadial(rightSelection, primary);
      m_presenterDisplay->SetRadialTransform(m_rightRadialAnchors[static_cast<size_t>(u)], primary);
    }
    m_presenterDisplay->SetControllers(m_rightController, m_leftController);
    // The controllers, view flags and selections are shared by all users, so each user is drawn
    // before the next pass overwrites them.
    m_presenterDisplay->Draw(camera, false);
  }
}
