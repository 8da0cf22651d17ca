// ConfigMenuState: the settings menu (menu id 2). A panel from
// "ConfigMenu.xml" with a bar of five tab buttons and the container
// "TabContent"; the chosen tab's "ScrollingList" is moved from its own layout
// into the container. Every rebuild replaces the whole action-handler map, so
// a handler never outlives the tab it was registered for.
//
// A handler that changes a setting commits it with ConfigManager::SetVariable
// (the value, the saved "config.xml", then the variable-changed callback); a
// slider commits only on its release.
//
// Threads: the frame thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class ConfigMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  static constexpr uint8_t kId = 2;

  enum Tab : int { General = 0, Rendering = 1, Video = 2, Audio = 3, Controller = 4 };
  static constexpr int kTabCount = 5;

  // One tab: its button (action name), label widget, plain label text and layout.
  struct TabInfo {
    const char* button;
    const char* label;
    const char* text;
    const char* layout;
  };
  static const TabInfo& GetTabInfo(Tab tab);
  // The label text of the highlighted tab.
  static std::string HighlightedText(Tab tab);

  explicit ConfigMenuState(MenuStateMachine* machine);
  ~ConfigMenuState() override;

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  Tab GetCurrentTab() const { return m_currentTab; }
  bool IsInputListDirty() const { return m_inputListDirty; }
  bool IsOutputListDirty() const { return m_outputListDirty; }

 private:
  void ResetTabButtons();
  // Handler of the five tab buttons.
  void SelectTab(Tab tab, const QX::BasicEvents::GUIAction& action);
  // Button colour "Background", highlighted label, "ActiveLine" hidden.
  void HighlightTab(Tab tab);
  void RebuildTab();

  ActionHandlers m_eventHandlers;
  Tab m_currentTab = General;
  std::array<Widget*, kTabCount> m_tabLayouts{};
  Widget* m_audioInputItemTemplate = nullptr;
  Widget* m_audioOutputItemTemplate = nullptr;
  // The tab whose list "TabContent" holds; -1 for none.
  int m_shownListTab = -1;
  bool m_inputListDirty = false;
  bool m_outputListDirty = false;
};
