// The named GUI actor classes layouts may ask for (the "actor" attribute),
// registered with the GUI loader when the library loads: "SlidingButton",
// "HighlightGrowButton" and "VRSelectorButtom" (a grow button by another name).
//
// Main (GL) thread only, like the widgets they animate.
#pragma once

#include "qxframework/qxgui/widget.h"

// Moves the widget right by 0.3 of its half width while hovered and enabled.
class SlidingButton : public GUIActor {
 public:
  void Update(float dt, QX::RenderProxy* proxy, glm::vec2* halfSize, glm::vec2* centre, bool hovered,
              bool pressed) override;
  GUIActor* Clone() const override { return new SlidingButton(); }
};

// Makes the widget 1.03 times larger while hovered and enabled.
class HighlightGrowButton : public GUIActor {
 public:
  void Update(float dt, QX::RenderProxy* proxy, glm::vec2* halfSize, glm::vec2* centre, bool hovered,
              bool pressed) override;
  GUIActor* Clone() const override { return new HighlightGrowButton(); }
};

// Stores a prototype of the named class with the GUI loader (replacing one of
// that name) and logs it; a name no class answers to is logged and ignored.
void RegisterGUIActor(const char* className);
