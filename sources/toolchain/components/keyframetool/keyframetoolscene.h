// KeyFrameToolScene: the key-frame tool's controller model. Its screen shows
// the timeline time and the number of the key frame under the cursor; its
// touchpad is a twelve-sector dial that scrubs the timeline 100 ms per
// sector (against the sector order forward), or in the logic's move mode
// drags the key frame under the cursor. Every touch is taken.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <string>

#include "toolchain/displaydialtoolscene.h"

class KeyFrameManager;

class KeyFrameToolScene : public DisplayDialToolScene {
 public:
  static constexpr int kSectors = 12;
  static constexpr int kStepMilliseconds = 100;

  explicit KeyFrameToolScene(Tool* tool) : DisplayDialToolScene(tool, kSectors) {}
  ~KeyFrameToolScene() override;

  // The dial's touch on the touchpad; every button is handled.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // One dial step at most, then the screen.
  void Update(float dt) override;

  // The time and the key frame's number onto the screen.
  void DrawDisplay();
  // " #n " for the n-th key frame (from 1, in time order) under the cursor,
  // "None" off key frames.
  std::string GetFrameLabel() const;

 private:
  KeyFrameManager* Manager() const;
};
