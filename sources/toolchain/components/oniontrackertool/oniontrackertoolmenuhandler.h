// OnionTrackerToolMenuHandler: the onion tracker's panel
// ("OnionTrackerToolMenu.xml"): check boxes for the series numbers and the
// trails (settings shared by both hands, whose other panel is marked stale
// through the manager's pair of flags) and for the colour-series mode, the
// frame-skip slider with its value and the seven colours.
//
// Values that do not parse or lie outside their range are refused with a
// log line and change nothing.
//
// Threads: the frame thread.
#pragma once

#include <set>
#include <string>

#include "toolchain/toolmenuhandler.h"

class OnionTrackerToolLogic;
class OnionTrackerToolScene;
class OnionTrackingManager;

class OnionTrackerToolMenuHandler : public ToolMenuHandler {
 public:
  static constexpr const char* kLayout = "OnionTrackerToolMenu.xml";
  // The largest frame skip the slider may set.
  static constexpr int kMaxFrameSkip = 1000000;

  using ToolMenuHandler::ToolMenuHandler;
  ~OnionTrackerToolMenuHandler() override;

  Widget* LoadMenu() override;
  using ToolMenuHandler::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;
  // Re-reads the shared check boxes when the other hand changed them.
  void Update(float dt) override;

 private:
  template <class T>
  T* Find(const char* name);
  OnionTrackerToolLogic* Logic() const;
  OnionTrackerToolScene* Scene() const;
  OnionTrackingManager* Manager() const;
  void ShowFrameSkip(int skip);
  void RefreshSharedBoxes();
  void MarkOtherMenuStale();

  std::set<std::string> m_missing;
};
