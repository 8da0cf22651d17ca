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
// Presenter mirror: in a shared session (or a narration played back) the
// presenter's menu, named by the shared narration menu state (presenter's
// user id x 256 + menu id), is built here as a paused local state and drawn
// with the tool bar and tool menu on the second virtual display, placed at
// the shared narration menu transform, with a laser from each of the
// presenter's controllers to it. The other users' radial menus are drawn at
// their hands there too, each where it opened. Peer values that are out of
// range (a presenter or slot past 31, an unknown menu id, a tool name the
// factory lacks, a pose that is not finite) are logged and not drawn.
//
// Voice: each tool's phrase ("voiceCmd" in "Toolchain.xml") is a phrase of
// the default voice state; spoken, it puts that tool into the right hand (the
// left one when only it has a controller), as a click on the tool bar would.
//
// Threads: the frame thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxscreenbuffersizes.h"
#include "qxframework/qxvr/qxvr.h"
#include "sphinxvoicecontroller/voicecommandevent.h"

class ChannelTogglePanel;
class Core;
class Toolchain;
class InputManager;
class VirtualDisplay;
class Widget;
namespace VoiceCmd {
class GrammarGroup;
}

class MenuStateMachine : public QX::EventReceiver<QX::BasicEvents::GUIAction>,
                         public QX::EventReceiver<VoiceCmd::VoiceCommandEvent> {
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

  // The second virtual display, for another user's menus; also makes the
  // two controllers that stand for the hands drawn there.
  void SetPresenterDisplay(VirtualDisplay* display);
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
  // ClearStates, then the idle state pushed as the only one (a project was
  // closed or replaced).
  void ResetToIdle();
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
  // A project was opened with that many channels: its wrist menu, the
  // refresh of the handlers of the tools that keep project state, and the
  // hands' tool labels.
  void OnProjectOpened(int channelCount);
  // The handlers of the tools that keep project state start afresh (a
  // project was opened, closed or replaced).
  void ResetProjectTools();

  // Tool bar (view 1: one button per tool), tool menu (view 2: per hand the
  // tool's name, icon and panel) and radial menus (views 4 left, 5 right).
  // Takes the tool chain and builds the tool bar and tool menu.
  void SetToolchain(std::shared_ptr<Toolchain> toolchain);
  const std::shared_ptr<Toolchain>& GetToolchain() const { return m_toolchain; }
  void BuildToolbar(QX::EventManager* events);
  // Fetches the unavailable tools again and tints their buttons.
  void RebuildToolList();
  void SetToolListDirty(bool dirty) { m_toolListDirty = dirty; }
  bool IsToolListDirty() const { return m_toolListDirty; }
  // Puts the named tool into that hand (true: right) and rebuilds that
  // hand's part of the tool menu.
  void UpdateToolLabels(bool right, const std::string& toolName);
  // Pauses the menu handler of the tool in that hand, if any.
  void PauseToolMenuHandler(bool right);
  // The panel shown in the hand's radial view (a radial menu component's).
  void SetRadialMenuRoot(Widget* root, bool right);
  Widget* GetRadialMenuRoot(bool right) const { return right ? m_rightRadialRoot : m_leftRadialRoot; }
  // A radial view that shows this panel shows the machine's own again (the
  // panel's owner is going).
  void ForgetRadialMenuRoot(const Widget* panel);
  // A fresh copy of the radial menu layout for a radial menu component; the
  // caller owns it (null without the layout).
  Widget* CloneRadialTemplate() const;
  // The frame of the menus that holds the hands' tool panels.
  Widget* GetFrameRoot() const { return m_toolMenu; }
  Widget* GetToolbar() const { return m_toolbar; }
  Widget* GetToolMenu() const { return m_toolMenu; }
  Widget* GetToolList() const { return m_toolList; }
  Widget* GetPresenterToolbar() const { return m_presenterToolbar; }
  Widget* GetPresenterToolMenu() const { return m_presenterToolMenu; }
  // The mirror's counterpart of UpdateToolLabels for the presenter's tool of
  // that hand: the mirror's tool menu only, nothing registered.
  void UpdatePresenterToolLabels(bool right);

  // The Control keys' action: closes (or opens) the top menu, in demo mode too.
  void OnCloseKey();

  // Selects the mirrored menu: value = presenter's user id x 256 + menu id.
  // Menu ids 1 to 6 build that state (paused); 0 and 7 leave none.
  void SetMenu(uint16_t value);
  // Places and draws the mirror into the second display's views 0 to 2.
  void PreDrawPresenterGUI();
  // The mirror's panels, then the other users' radial menus at their hands.
  void DrawPresenterGUI(QX::Camera* camera);
  MenuState* GetPresenterState() const { return m_presenterState.get(); }
  bool IsPresenterActive() const { return m_presenterActive; }
  int GetPresenterId() const { return m_presenterId; }
  const std::string& GetPresenterToolName(bool right) const {
    return right ? m_presenterRightTool : m_presenterLeftTool;
  }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  // A tool's spoken phrase: that tool into a hand.
  void EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& command) override;
  // The tool of each spoken phrase.
  const std::map<std::string, std::string>& GetToolPhrases() const { return m_toolPhrases; }

 private:
  // The tools' phrases become the default voice state's grammar and the
  // pattern of the tool command.
  void BuildToolVoiceCommands();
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
  // The mirrored state leaves the managers (like a popped state) and goes.
  void DropPresenterState();
  // Lays a panel out for a view of the display and draws it there.
  void DrawPresenterPanel(int view, Widget* panel);
  // The presenter's laser of one hand (world-state slot m_presenterId).
  void DrawPresenterLaser(bool right);
  // The presenter's tool names from the shared lists; true when one changed.
  bool FollowPresenterTools();
  // Logs a problem with a peer's values once while the shared menu state stays.
  void WarnMirror(const std::string& text);
  // The local user's slot, -1 without a session.
  int LocalUserId() const;
  // Colours one tool button for the given hands' tool names.
  void StyleToolButton(Widget* button, const std::string& right, const std::string& left) const;
  void StylePresenterToolButtons();
  // Detaches a panel's children; they are deleted at the next Update.
  void DetachChildren(Widget* panel);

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

  // Tool bar, tool menu and radial menus. The machine owns the radial
  // layouts it loaded; a radial root may be a radial component's panel.
  Widget* m_toolbar = nullptr;
  Widget* m_toolMenu = nullptr;
  Widget* m_ownLeftRadial = nullptr;
  Widget* m_ownRightRadial = nullptr;
  Widget* m_radialTemplate = nullptr;
  Widget* m_leftRadialRoot = nullptr;
  Widget* m_rightRadialRoot = nullptr;
  std::shared_ptr<Toolchain> m_toolchain;
  Widget* m_toolList = nullptr;
  std::function<void(Widget*)> m_toolButtonStyler;
  std::map<std::string, std::string> m_toolPhrases;
  std::shared_ptr<VoiceCmd::GrammarGroup> m_toolVoiceRule;
  bool m_toolListDirty = false;
  std::vector<Widget*> m_widgetsToDelete;

  // Presenter mirror.
  bool m_presenterActive = false;
  bool m_presenterShown = false;
  int m_presenterId = 0;
  std::string m_presenterRightTool;
  std::string m_presenterLeftTool;
  std::unique_ptr<MenuState> m_presenterState;
  Widget* m_presenterToolbar = nullptr;
  Widget* m_presenterToolMenu = nullptr;
  std::function<void(Widget*)> m_presenterToolButtonStyler;
  std::shared_ptr<QX::VR::FakeController> m_leftController;
  std::shared_ptr<QX::VR::FakeController> m_rightController;
  std::array<glm::mat4, 32> m_leftRadialAnchors;
  std::array<glm::mat4, 32> m_rightRadialAnchors;
  uint32_t m_leftRadialOpenMask = 0;
  uint32_t m_rightRadialOpenMask = 0;
  // The problems with peer values logged since the shared menu state changed.
  std::set<std::string> m_mirrorWarnings;
  uint16_t m_lastMenuValue = 0;
};
