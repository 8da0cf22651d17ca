// HelpMenuState: the list of training topics. Choosing one stops what plays
// (presentation and narration) and plays the topic's training presentation;
// the menu stays open. "help_exit" and Close pop it.
//
// Layouts: "HelpMenu.xml" with the scroll list "ScrollList", and
// "HelpMenuButtonTemplate.xml" whose "Button" (action "help_menu_action")
// and "ButtonLabel" make one topic.
//
// Threads: the frame thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class HelpMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // Points between two topics' tops.
  static constexpr float kTopicPitch = 85.0f;

  // Loads the button template.
  explicit HelpMenuState(MenuStateMachine* machine);
  ~HelpMenuState() override;

  void Build() override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return 6; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  // (title, presentation file in "training/") in display order.
  static const std::vector<std::pair<std::string, std::string>>& Topics();

 private:
  void FillTopics();
  void PlayTopic(const QX::BasicEvents::GUIAction& action);

  Widget* m_buttonTemplate = nullptr;
  ActionHandlers m_handlers;
};
