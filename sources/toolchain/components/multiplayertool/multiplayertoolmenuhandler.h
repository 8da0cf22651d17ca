// MultiplayerToolMenuHandler: the multiplayer tool's panel
// ("MultiplayerToolMenu.xml"): the other users of the session, one item each
// from "MultiplayerUserItemTemplate.xml" (name, colour, voice volume, mute
// and presenter marks, a teleport button), the avatar emotion buttons, the
// microphone mute, the teacher buttons, disconnect and mirror mode. It reads
// the session from MultiplayerClient and the world state and changes it only
// through the client.
//
// The list is rebuilt when the occupied slots, the client state or the
// presenter change, and when the hand's menu-dirty flag of the client is set
// (the right hand's panel serves the first flag, the left hand's the
// second). An item whose user name has not arrived yet keeps both flags set,
// so the list is rebuilt until it has.
//
// Action values that are no whole number or name no slot 0-31, and widgets
// the layouts lack, are logged and skipped.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class CheckBox;
class MultiplayerClient;
class ScrollWindow;
namespace StateSync {
class WorldState;
}

class MultiplayerToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "MultiplayerToolMenu.xml";
  static constexpr const char* kItemTemplate = "MultiplayerUserItemTemplate.xml";
  static constexpr const char* kItemName = "item_root";
  // Vertical distance of the user items, in points.
  static constexpr float kItemPitch = 165.0f;
  static constexpr int kEmotionCount = 5;
  static constexpr const char* kEmotions[kEmotionCount] = {"neutral", "happy", "sad", "angry", "party"};

  explicit MultiplayerToolMenuHandler(Tool* tool);
  ~MultiplayerToolMenuHandler() override;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;
  void Update(float dt) override;

  // Replaces the list's items with the session's other users (none outside
  // a connected session) and sets the buttons by the session's state.
  void RebuildUserList();
  void RefreshEmotionButtons();
  void RefreshMuteButton();
  // Turns and moves the user onto the head of the user in that slot.
  void TeleportTo(int slot);

  // The emotion's value, or -1 for a text not in the list.
  static int EmotionValue(const std::string& name);
  Widget* GetItemTemplate() const { return m_itemTemplate.get(); }

 private:
  MultiplayerClient* Client() const;
  StateSync::WorldState* World() const;
  uint8_t PresenterId() const;
  uint8_t InputMask() const;
  // The own element of the client's pair of menu-dirty flags.
  bool& OwnFlag(std::pair<bool, bool>& flags) const;
  void MarkOtherMenu();
  // The widget of that name below root as a T; logged once per name when
  // missing or of another kind.
  template <class T>
  T* Find(Widget* root, const std::string& name, const char* layout);
  void RemoveItems(ScrollWindow& list);
  // The slot an action value names, or -1 (logged).
  static int SlotOf(const QX::BasicEvents::GUIAction& event);
  void SetButtonState(const char* name, bool enabled, const char* colour);
  void SetColour(Widget* widget, const char* colour);

  std::unique_ptr<Widget> m_itemTemplate;
  ScrollWindow* m_list = nullptr;
  CheckBox* m_mirrorBox = nullptr;
  uint8_t m_lastState = 255;
  uint32_t m_lastSlots = 0;
  uint8_t m_lastPresenter = 0;
  bool m_emptyNamesLogged = false;
  std::set<std::string> m_missing;
};
