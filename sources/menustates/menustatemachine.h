// MenuStateMachine: the session's stack of menu states (bottom to top; only
// the top is live). It owns every state on the stack and every popped state,
// which waits for deletion until the machine's next Update, so a state may
// pop itself from its own button handler or Close. It lays out and draws the
// panels of the menus into the views of the first virtual display (0 the
// top state's panel, 3 the wrist menu), closes the top menu on the Control
// keys and tells a shared session which menu is on top and whether it is
// open. Core creates the one machine of a session (constructor, then
// SetPresenterDisplay, then Init).
//
// GUI group masks: 1 the top state's panel, 32 the wrist menu (its channel
// toggles); the machine itself listens with 6 (tool bar and tool menu).
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxscreenbuffersizes.h"

class ChannelTogglePanel;
class Core;
class InputManager;
class VirtualDisplay;
class Widget;

class MenuStateMachine : public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // The input codes of the left and right Control keys.
  static constexpr int kLeftControl = 36;
  static constexpr int kRightControl = 37;

  // display: the first virtual display, where the menus are shown (may be
  // null for a machine without panels).
  explicit MenuStateMachine(VirtualDisplay* display = nullptr);
  ~MenuStateMachine() override;
  MenuStateMachine(const MenuStateMachine&) = delete;
  MenuStateMachine& operator=(const MenuStateMachine&) = delete;

  // The second virtual display, for another user's menus.
  void SetPresenterDisplay(VirtualDisplay* display) { m_presenterDisplay = display; }
  // Takes the session's input and event managers, registers the Control
  // keys (on release), listens to GUI actions with mask 6 and creates the
  // channel-toggle panel.
  void Init(Core* core);
  // Keeps the sizes and hands them to the first display.
  void SetVRViewportSize(const QX::ScreenBufferSizes& sizes);

  Core* GetCore() const { return m_core; }
  VirtualDisplay* GetDisplay() const { return m_display; }
  VirtualDisplay* GetPresenterDisplay() const { return m_presenterDisplay; }
  ChannelTogglePanel* GetChannelTogglePanel() const { return m_channelPanel.get(); }
  const QX::ScreenBufferSizes& GetViewportSizes() const { return m_viewportSizes; }

  // A new state of type T on top: the old top is paused, the new state is
  // appended and built, its panel registered for GUI events with mask 1, and
  // the session told the new top.
  template <typename T, typename... Args>
  T* PushState(Args&&... args) {
    auto state = std::make_unique<T>(this, std::forward<Args>(args)...);
    T* raw = state.get();
    Push(std::move(state));
    return raw;
  }
  // Takes the top state off (nothing on an empty stack): its panel and keys
  // are withdrawn, it exits and is deleted at the next Update; the state
  // below resumes and the session learns the new top.
  void PopState();
  // Every state off, top first, each exited and deleted at once; nothing is
  // resumed and nothing sent.
  void ClearStates();
  // Close of the top state, then the open-menus bit to a session.
  void CloseTopMenu();
  // Tells the session which menu is on top (recording: its id; connected:
  // the presenter's user id x 256 + the id).
  void SyncMenuState();

  // Null on an empty stack.
  MenuState* GetTopState() const { return m_states.empty() ? nullptr : m_states.back().get(); }
  bool IsAtRoot() const { return m_states.size() == 1; }
  bool IsTopState(int id) const { return !m_states.empty() && m_states.back()->GetId() == id; }
  bool IsTopMenuOpen() const { return !m_states.empty() && m_states.back()->IsMenuOpen(); }
  bool IsVolumeActionMenuAtDepth4() const { return m_states.size() == 4 && m_states.back()->GetId() == 3; }
  bool IsState7AtDepth3() const { return m_states.size() == 3 && m_states.back()->GetId() == 7; }
  size_t GetStateCount() const { return m_states.size(); }
  // The state at depth i (0 the bottom); null past the top.
  MenuState* GetState(size_t i) const { return i < m_states.size() ? m_states[i].get() : nullptr; }

  // Once per frame: the top's update, the layout of the shown panels, the
  // deletion of the states popped since the last update, and the local
  // open-menus bit to a connected session when it changed.
  void Update(float dt, QX::Camera* camera);
  // Draws the panels into the display's views, then the top's PreDrawGUI.
  void PreDrawGUI();
  // The display with the panels (or only its handle menus), then the top's DrawGUI.
  void DrawGUI(QX::Camera* camera);
  // The topmost state above the bottom one that draws into the scene.
  void DrawScene(QX::Camera* camera);

  // The wrist menu (view 3) with one toggle per channel, for two to four
  // channels of a single project; otherwise none and view 3 hidden.
  void BuildWristMenu(int channelCount, bool hasAttachedProject);
  Widget* GetWristMenu() const { return m_wristMenu; }
  // A project was opened with that many channels: its wrist menu.
  void OnProjectOpened(int channelCount);

  // The Control keys' action: closes (or opens) the top menu, in demo mode too.
  void OnCloseKey();

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

 private:
  void Push(std::unique_ptr<MenuState> state);
  // Panel, key callbacks and GUI receiver of the state leave the managers.
  void Withdraw(MenuState* state);
  // The panel shown in view i, or null.
  Widget* PanelOfView(int view) const;
  // Binds the view, draws the panel with its text (and the cursor), unbinds.
  void DrawPanel(int view, Widget* panel, bool cursor);
  // The local user is the presenter of the shared narration menu state.
  bool IsLocalPresenter() const;
  // UpdateAreMenusOpen with the shared mask and the top's IsMenuOpen, in a
  // connected or recording session.
  void SendMenusOpen();

  std::vector<std::unique_ptr<MenuState>> m_states;
  std::vector<std::unique_ptr<MenuState>> m_pendingDeletes;
  InputManager* m_inputManager = nullptr;
  QX::EventManager* m_eventManager = nullptr;
  VirtualDisplay* m_display;
  VirtualDisplay* m_presenterDisplay = nullptr;
  std::unique_ptr<ChannelTogglePanel> m_channelPanel;
  QX::ScreenBufferSizes m_viewportSizes;
  bool m_panelShownLastFrame = false;
  Core* m_core = nullptr;
  Widget* m_wristMenu = nullptr;
};
