// ToolMenuHandler: the component that owns a tool's settings panel (its tool
// menu, shown in the panel area of the hand that holds the tool). It loads
// the panel from the tool's own layout ("<Tool>ToolMenu.xml"), receives the
// actions of the panel's widgets and keeps them in step with the tool. Every
// tool's "<Tool>MenuHandler" class derives from it; all share one component
// family, so a tool holds at most one menu handler.
//
// The menus show a handler's panel when a hand takes its tool: LoadMenu,
// the panel registered under the hand's group bit (8 right, 16 left), and
// the handler subscribed with that bit (plus 32 for wrist-menu actions and 1
// for the application's own actions when it asks). When the hand takes
// another tool the handler is paused but stays subscribed.
//
// The handler does not own its panel: the panel that shows it does.
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glm/vec4.hpp>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/guievents.h"
#include "toolchain/toolcomponent.h"

class Widget;

// The menu's event side: the GUI-action and the button-press receivers (one
// paused flag for both), the menu root and its loader.
class ToolMenuGUI : public QX::EventReceiver<QX::BasicEvents::GUIAction>, public QX::EventReceiver<QX::GUIPressEvent> {
 public:
  ToolMenuGUI() = default;
  ~ToolMenuGUI() override = default;
  ToolMenuGUI(const ToolMenuGUI&) = delete;
  ToolMenuGUI& operator=(const ToolMenuGUI&) = delete;

  using QX::EventReceiver<QX::BasicEvents::GUIAction>::EventReceiver_OnEvent;
  // A panel button pressed down (its action follows on release); ignored
  // unless a handler must react at press time.
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override {}

  // Loads the handler's layout, keeps it as the menu root, fills its
  // widgets from the tool's state and returns it (null when it cannot).
  virtual Widget* LoadMenu() = 0;
  Widget* GetMenuRoot() const { return m_menuRoot; }

 protected:
  Widget* m_menuRoot = nullptr;
};

class ToolMenuHandler : public ToolComponent, public ToolMenuGUI {
 public:
  explicit ToolMenuHandler(Tool* tool) : ToolComponent(tool) {}

  static std::size_t GetFamilyId();
  // A GUI action's argument as a whole decimal integer (an optional minus
  // sign and digits, nothing else), or nothing.
  static std::optional<int> ParseWholeNumber(const std::string& text);

  // The widget of that name and type under the menu root. One the layout
  // lacks is logged once per name (kept in missing): its control then does
  // nothing.
  template <class T>
  static T* FindMenuWidget(Widget* root, const char* name, const char* layout, std::set<std::string>& missing) {
    T* typed = dynamic_cast<T*>(FindNamedWidget(root, name));
    if (!typed) ReportMissingWidget(root, name, layout, missing);
    return typed;
  }
  static Widget* FindNamedWidget(Widget* root, const char* name);
  static void ReportMissingWidget(const Widget* root, const char* name, const char* layout,
                                  std::set<std::string>& missing);

  // A newly loaded copy of the menu, for showing elsewhere (another user's
  // mirrored tool menu); the menu root stays as it was.
  virtual Widget* CreateMenuCopy();
  // After a project was opened (called for the tools that keep project state).
  virtual void OnProjectOpened() {}
  // True: the wrist menu's actions (group 32) reach the handler too.
  virtual bool WantsWristMenuActions() const { return false; }
  // True: the actions the application sends itself (group 1) reach it too.
  virtual bool WantsApplicationActions() const { return false; }

  // Copies of the seven tool colours ("Red" to "Violet") and their names,
  // in the same order; a caller may append to its copy.
  virtual std::vector<glm::vec4> GetColors() const;
  virtual std::vector<std::string> GetColorNames() const;

  // Subscribes both receivers to the manager with that mask (each listed
  // once, however often shown) and un-pauses.
  void Subscribe(QX::EventManager& events, uint8_t mask);
};
