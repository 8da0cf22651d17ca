// MenuState: the base of the menu states. A state owns its panel (a widget
// tree, or none), reacts to named GUI actions and to keys, and is driven by
// the MenuStateMachine, which keeps every state and deletes it; a state
// never deletes itself, so it may pop itself from inside its own handlers.
//
// The paused flag is the event receivers' shared virtual base: a state that
// receives GUI actions derives from MenuState first and then from
// QX::EventReceiver<QX::BasicEvents::GUIAction>, so pausing the state also
// stops its actions. Key callbacks are registered with GetInputOwner() as
// owner, so that Pause, Resume and the machine find them.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "qxframework/qxevents.h"

class Core;
class MenuStateMachine;
class Widget;

namespace QX {
class Camera;
namespace BasicEvents {
struct GUIAction;
}
}  // namespace QX

class MenuState : public virtual QX::EventReceiverBase {
 public:
  using ActionHandler = std::function<void(const QX::BasicEvents::GUIAction&)>;
  using ActionHandlers = std::map<std::string, ActionHandler>;

  explicit MenuState(MenuStateMachine* machine) : m_stateMachine(machine) {}
  // Deletes the panel.
  virtual ~MenuState();
  MenuState(const MenuState&) = delete;
  MenuState& operator=(const MenuState&) = delete;

  // Builds the state's panel; called once, right after the push (the state
  // is the top already).
  virtual void Build() {}
  // The state leaves the stack; it is deleted afterwards.
  virtual void Exit() {}
  // Every frame while the state is the top; dt in seconds.
  virtual void Update(float /*dt*/, QX::Camera* /*camera*/) {}
  // Another state covers this one: no GUI actions, no panel input, keys
  // disabled (still registered).
  virtual void Pause();
  // The state is the top again: the panel is registered with mask 1 and the
  // keys are enabled.
  virtual void Resume();
  // After the panels were drawn into the display's surfaces.
  virtual void PreDrawGUI() {}
  // After the virtual display was drawn.
  virtual void DrawGUI(QX::Camera* /*camera*/) {}
  // In the scene pass, for the topmost state above the bottom that has one.
  virtual void DrawScene(QX::Camera* /*camera*/) {}
  virtual bool HasSceneDraw() const { return false; }
  // The Control keys and MenuStateMachine::CloseTopMenu; most states pop here.
  virtual void Close() {}
  // True for a state that shows a menu.
  virtual bool IsMenuOpen() const { return false; }
  // 0 idle (and states without an id of their own), 1 main, 2 settings,
  // 3 volume actions, 4 colour switch, 5 transfer function, 6 help, 7 viewer.
  virtual uint8_t GetId() const { return 0; }

  // The panel; null for a state that shows none.
  Widget* GetRoot() const { return m_root; }
  MenuStateMachine* GetMachine() const { return m_stateMachine; }
  Core* GetCore() const;
  // The owner under which the state's key callbacks are registered.
  const void* GetInputOwner() const { return this; }

 protected:
  // A key callback of this state on the session's input manager (trigger
  // mask: 1 press, 2 release, 4 repeat).
  void RegisterKey(int code, int mask, std::function<void()> function);
  // Calls the handler of the action's name (which may replace the handlers,
  // itself included). An unknown name gets one warning
  // "Unknown event: <name>" followed by the given source file and line.
  static void Dispatch(const ActionHandlers& handlers, const QX::BasicEvents::GUIAction& action, const char* file,
                       int line);

  Widget* m_root = nullptr;
  MenuStateMachine* m_stateMachine;
};

// The whole text as a decimal integer in [low, high]; false (nothing thrown)
// for anything else. GUI arguments are parsed with it.
bool ParseMenuIndex(const std::string& text, int low, int high, int& value);

// The widget of that name in a loaded layout (the root itself included);
// null, with a log line naming the layout and the widget, when it lacks one.
Widget* FindLayoutWidget(Widget* root, const char* layout, const std::string& name);
