// NarratorToolMenuHandler: the narrator's panel ("NarratorToolMenu.xml"). It
// lists the narration library folder by folder and the presentation library,
// one row each from "NarratorToolButtonTemplate.xml", keeps the selection the
// radial menu plays, shows the narration player's state and enables and
// colours the command buttons by it, and handles the buttons: play or pause,
// record, stop, trim, redub, restore the start state, film, delete (held for
// two seconds with the trigger), folders, the open-projects filter and the
// narration volume ("narratorVolume").
//
// The two hands' panels share the player's pair of menu-dirty and
// volume-slider flags: the first of each pair is served by the right hand's
// panel, the second by the left's. A deletion tells the other hand's panel
// with the action "recording_deleted".
//
// The delete button removes only the file the narration library lists for
// the selected name (by the listed path, never a path made from the name).
// A widget the layout lacks is logged once and its control does nothing.
//
// Threads: the frame thread.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class Core;
class NarrationPlayer;

class NarratorToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "NarratorToolMenu.xml";
  static constexpr const char* kRowTemplate = "NarratorToolButtonTemplate.xml";
  static constexpr const char* kRootFolder = "narration";
  // Rows are this many points apart; the list is kListTail shorter.
  static constexpr float kRowPitch = 85.0f;
  static constexpr float kListTail = 30.0f;
  static constexpr float kSnapInterval = 75.0f;
  // A delete needs the trigger held this long (seconds).
  static constexpr float kDeleteHold = 2.0f;
  static constexpr float kDeletePulse = 1.0f;

  explicit NarratorToolMenuHandler(Tool* tool);
  ~NarratorToolMenuHandler() override;

  Widget* LoadMenu() override;
  // A fresh copy of the layout, neither kept nor filled.
  Widget* CreateMenuCopy() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override { OnGUIAction(event); }
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override { OnButtonDown(press); }
  void OnGUIAction(const QX::BasicEvents::GUIAction& event);
  void OnButtonDown(const QX::GUIPressEvent& press);
  void Update(float dt) override;

  const std::string& GetSelectedName() const { return m_selectedName; }
  bool IsPresentationSelected() const { return m_selectionIsPresentation; }
  void ClearSelection() { m_selectedName.clear(); }
  bool IsListDirty() const { return m_listDirty; }
  const std::filesystem::path& GetCurrentFolder() const { return m_currentFolder; }
  bool IsDeleteHeld() const { return m_deleteHeld; }

  // The state label of a NarrationPlayer state; empty for any other value.
  static std::string StateText(int state);
  // The name a new recording gets: the teleprompter's script while it shows
  // scripts, else the open project's name, else the time.
  static std::string NewRecordingName(Core* core);
  // The name the presentation manager knows a listed file by ("Tour" for
  // "Tour.vxp").
  static std::string PresentationName(const std::string& fileName);
  // Enables a button and colours it and its background: enabled ones with
  // onColour and "RedButton", disabled ones "InactiveLightGray" and
  // "TransparentGray". Either widget may be missing (null).
  static void ShowButton(Widget* button, Widget* background, bool enabled, const char* onColour = "RedSolid",
                         const char* onBackground = "RedButton");

 private:
  template <class T>
  T* Find(const char* name);
  NarrationPlayer* Player() const;
  void ShowCaptureButton(bool enabled);
  void ShowStopButton(bool enabled);
  void ShowTrimButton(bool enabled);
  void ShowDeleteButton(bool enabled);
  void ShowSelectionButtons(bool enabled, bool playing);
  void SetStateDescription(const std::string& text);
  void ShowVolume(float volume);
  void SetBackButtonVisible(bool visible);
  void ScrollToTop();
  void CancelDelete();
  void UpdateDeleteHold(float dt);
  void DeleteSelected();
  void RebuildList();

  std::unique_ptr<Widget> m_rowTemplate;
  float m_deleteHoldTime = 0.0f;
  bool m_deleteHeld = false;
  int m_deletePointer = 0;
  std::string m_selectedName;
  bool m_listDirty = false;
  bool m_hadProject = false;
  bool m_filterByOpenedProjects = false;
  bool m_narrationsOpen = true;
  bool m_presentationsOpen = true;
  bool m_selectionIsPresentation = false;
  std::filesystem::path m_currentFolder = kRootFolder;
  int m_previousState = 0;
  std::set<std::string> m_missing;
};
