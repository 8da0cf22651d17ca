// ProofreadToolScene: the proofread tool's controller model with a
// two-channel touchpad dial (channel 0: 4 detents with inertia; channel 1:
// 50 detents from pi/4, no wrap). The model's "trackpad" node turns with the
// active channel and both it and the "arrow" node flip with the channel
// change. The tracing tool's scene derives from this one for that loading,
// posing and dial set-up.
//
// The dial takes the finger only once a touching controller has been held
// for more than 0.3 s; this scene keeps the base touch handlers, which
// record none, so here the dial stays where it starts.
//
// Threads: the frame thread.
#pragma once

#include "toolchain/dualtouchpaddial.h"
#include "toolchain/toolscene.h"

class ProofreadToolScene : public ToolScene {
 public:
  static constexpr int kRadiusDetents = 50;

  explicit ProofreadToolScene(Tool* tool) : ToolScene(tool) {}

  // The base description, then the dial set-up above.
  void Initialise(const pugi::xml_node& element) override;
  // The touch engagement, then the dial.
  void Update(float dt) override;
  // The base load, then the "trackpad" and "arrow" nodes.
  void LoadControllerModel(bool isRight) override;
  // Turns and flips the dial nodes, then the base.
  void UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) override;

  const DualTouchpadDial& GetDial() const { return m_dial; }
  DualTouchpadDial& GetDial() { return m_dial; }
  const DialModelNodes& GetDialNodes() const { return m_dialNodes; }

 protected:
  DualTouchpadDial m_dial;
  DialTouchEngagement m_touch;
  DialModelNodes m_dialNodes;
};
