// VoiceRecorderToolMenuHandler: the voice recorder's panel
// ("VoiceRecorderToolMenu.xml"): capture and stop buttons enabled and
// coloured as the narrator's are, the recorder's state, and the voice notes
// of this run, one plain row each (the narrator's row template without its
// folder icons). Each hand's panel lists the files again once after a
// recording ends: the recorder's menu-dirty pair, the first for the right
// hand's panel, the second for the left's.
//
// Threads: the frame thread.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class AudioRecorder;

class VoiceRecorderToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "VoiceRecorderToolMenu.xml";
  static constexpr float kRowPitch = 85.0f;
  static constexpr float kListTail = 30.0f;
  static constexpr float kSnapInterval = 75.0f;
  static constexpr float kRowHeight = 0.15f;

  explicit VoiceRecorderToolMenuHandler(Tool* tool);
  ~VoiceRecorderToolMenuHandler() override;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;
  void Update(float dt) override;

  bool IsListDirty() const { return m_listDirty; }
  // The state label of a recording flag; empty for any other value.
  static std::string StateText(int recording);

 private:
  template <class T>
  T* Find(const char* name);
  AudioRecorder* Recorder() const;
  void RebuildList();

  std::unique_ptr<Widget> m_itemTemplate;
  bool m_listDirty = false;
  std::set<std::string> m_missing;
};
