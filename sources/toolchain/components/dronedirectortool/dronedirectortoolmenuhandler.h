// DroneDirectorToolMenuHandler: the drone director's panel
// ("DroneDirectorToolMenu.xml"): the camera's focus, the teleprompter's
// scroll speed, font size, visibility and single-script mode, the mirror's
// size, the studio camera's power and the list of teleprompter scripts (one
// row each from "ScriptToolButtonTemplate.xml", the selected one
// highlighted).
//
// The two hands' panels share the drone camera's pair of menu-dirty flags:
// the first is served by the right hand's panel, the second by the left's.
//
// A font size outside the list read from the settings is clamped to it, and
// a speed or size that is no finite number falls back to its default, each
// with a log line; actions with such values are refused.
//
// Threads: the frame thread.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class DroneCamera;
class Teleprompter;

class DroneDirectorToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "DroneDirectorToolMenu.xml";
  static constexpr const char* kRowTemplate = "ScriptToolButtonTemplate.xml";
  // Vertical distance of the script rows, in points; the list is this less
  // kListTail long.
  static constexpr float kRowPitch = 85.0f;
  static constexpr float kListTail = 30.0f;
  static constexpr float kSnapInterval = 75.0f;
  // Font size names by the setting "teleprompterFontSize".
  static constexpr int kFontSizeCount = 6;
  static constexpr const char* kFontSizeNames[kFontSizeCount] = {"Large", "Medium",  "Regular",
                                                                 "Small", "Smaller", "Smallest"};

  explicit DroneDirectorToolMenuHandler(Tool* tool);
  ~DroneDirectorToolMenuHandler() override;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;
  void Update(float dt) override;

  const std::string& GetSelectedScript() const { return m_selectedScript; }
  bool IsListDirty() const { return m_listDirty; }

  // The setting "teleprompterFontSize" within 0-5 (logged when it was not).
  static int FontSizeIndex();

 private:
  template <class T>
  T* Find(const char* name);
  DroneCamera* Camera() const;
  Teleprompter* Prompter() const;
  void ShowFocus();
  void ShowScrollSpeed(float speed, const char* format);
  void ShowMirrorSize(float size);
  void ShowFontSize(int index);
  void StepFontSize(int step);
  void RebuildScriptList();

  std::unique_ptr<Widget> m_rowTemplate;
  std::string m_selectedScript;
  bool m_listDirty = false;
  std::set<std::string> m_missing;
};
