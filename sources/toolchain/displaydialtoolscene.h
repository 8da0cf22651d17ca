// DisplayDialToolScene: a tool scene whose controller model carries a small
// screen (the model's "display" node, showing a ControllerReadout) and whose
// touchpad is a wrapping dial without inertia. The tools that step through
// time (frames, the key-frame timeline) share it: the dial's touch, the
// model with its screen, the readout drawn over the model, and the reading
// of one dial step per frame.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <cstdint>

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"
#include "toolchain/touchpaddial.h"

class DisplayDialToolScene : public ToolScene {
 public:
  DisplayDialToolScene(Tool* tool, int32_t detents) : ToolScene(tool), m_detents(detents) {}
  ~DisplayDialToolScene() override;

  // Touchpad (button 3): the dial's touch starts or ends; handled. Other
  // buttons only move the model's pip and are not handled.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // The base set-up, the dial (its detents, wrapping, still; a detent change
  // keeps the swipe control from also moving the user) and the readout.
  void Initialise(const pugi::xml_node& element) override;
  // The base load, then the "display" node, which is drawn only with the
  // readout on it.
  void LoadControllerModel(bool isRight) override;
  // The base steps, then the display with the readout.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  // The way a dial went from detent `prior` to `current` of `count`: +1 for
  // a detent down (against the detent order, or wrapping from 0 to the last),
  // -1 for a detent up (or wrapping from the last to 0), 0 for none. One
  // step whatever the number of detents passed.
  static int DialStep(int32_t prior, int32_t current, int32_t count);

  ControllerReadout& GetReadout() { return m_readout; }
  TouchpadDial& GetDial() { return m_dial; }
  QX::SceneNode* GetDisplayNode() const { return m_displayNode; }

 protected:
  // Turns the dial by the tool's controller and returns DialStep from the
  // detent of the previous call.
  int TurnDial(float dt);

  ControllerReadout m_readout;
  TouchpadDial m_dial;
  int32_t m_previousDetent = 0;

 private:
  int32_t m_detents;
  QX::SceneNode* m_displayNode = nullptr;
};
