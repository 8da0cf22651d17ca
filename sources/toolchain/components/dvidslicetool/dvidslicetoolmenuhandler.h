// DVIDSliceToolMenuHandler: the DVID slice tool's panel
// ("DvidSliceToolMenu.xml"): the slice size in voxels and the distance of
// the cut plane in front of the slice, in hundredths of a world unit, each a
// slider with its value beside it. Both are settings of the tool's hand
// ("sliceSizeR" / "sliceSizeL", "sliceDistR" / "sliceDistL"), saved at once
// and used at the next placing of the slice.
//
// A slider value that is not a finite number in the int range is ignored
// with a log line.
// Threads: the frame thread.
#pragma once

#include "toolchain/toolmenuhandler.h"

class DVIDSliceToolMenuHandler : public ToolMenuHandler {
 public:
  explicit DVIDSliceToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  using ToolMenuGUI::EventReceiver_OnEvent;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  Widget* LoadMenu() override;

 private:
  // Stores the slider's whole value in the hand's setting and shows it.
  void StoreSetting(const char* base, const char* valueLabel, float value);
};
