// ChannelTogglePanel: the receiver of the wrist menu's GUI actions (mask
// 32). "ToggleChn" shows or hides a channel of the current volume and
// answers with "checkbox_channel_select"; "ToggleSelection" picks the
// current project while two are shown and answers with
// "wrist_selection_action". The MenuStateMachine owns it and gives it the
// wrist menu it builds.
//
// Threads: the frame thread.
#pragma once

#include <string>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class Core;
class Widget;

// Makes the main (false) or the attached (true) volume project current: the
// other one stops being current and leaves its move-mesh-only mode, the new
// one gets its histogram, colocalisation and the fading bounding box. False,
// with nothing changed, unless both volume projects are open.
bool MakeProjectCurrent(Core* core, bool attached);

class ChannelTogglePanel : public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // Subscribes to the session's GUI actions with mask 32.
  explicit ChannelTogglePanel(Core* core);
  ChannelTogglePanel(const ChannelTogglePanel&) = delete;
  ChannelTogglePanel& operator=(const ChannelTogglePanel&) = delete;

  // The machine's wrist menu (not owned), or null; a menu is recoloured.
  void SetWristMenu(Widget* menu);
  Widget* GetWristMenu() const { return m_wristMenu; }
  // Each channel's check box takes the channel's colour (single project only).
  void RefreshColors();
  // A channel whose brightness reached (or left) its minimum: the box
  // follows, and a hidden channel's slider value becomes 3.
  void SetChannelHidden(unsigned channel, bool hidden);

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

 private:
  void ToggleChannel(const QX::BasicEvents::GUIAction& action);
  void ToggleSelection(const QX::BasicEvents::GUIAction& action);

  Core* m_core;
  Widget* m_wristMenu = nullptr;
};
