// LabelToolMenuHandler: the label tool's panel ("LabelToolMenu.xml") with
// one button, "clear_labels": pressed, it starts a countdown that runs while
// the trigger of the pressing pointer's controller stays down; the bar
// "clear_labels_countdown" fills in two seconds and then every placed label
// of the current project is removed. A released trigger, a missing project
// or controller stops the countdown and empties the bar.
//
// A layout without the bar leaves it still (logged once per loaded layout).
//
// Threads: the frame thread.
#pragma once

#include <cstdint>

#include "toolchain/toolmenuhandler.h"

class LabelToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "LabelToolMenu.xml";
  static constexpr const char* kClearAction = "clear_labels";
  static const char* const kCountdownWidget;
  static constexpr float kClearSeconds = 2.0f;

  using ToolMenuHandler::ToolMenuHandler;

  Widget* LoadMenu() override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction&) override {}
  void EventReceiver_OnEvent(const QX::GUIPressEvent& press) override;
  void Update(float dt) override;

  bool IsClearActive() const { return m_clearActive; }
  float GetClearSeconds() const { return m_clearSeconds; }

 private:
  void ResetClear();
  // The bar's relative width in percent.
  void SetBar(float percent);

  bool m_clearActive = false;
  int32_t m_clearPointer = -1;
  float m_clearSeconds = 0.0f;
  bool m_missingLogged = false;
};
