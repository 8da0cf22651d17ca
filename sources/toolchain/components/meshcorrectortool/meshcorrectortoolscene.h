// MeshCorrectorToolScene: the mesh corrector's controller model. Its
// touchpad is a two-channel dial whose channel 1 (50 detents, flipped to on
// the first frames) sets the brush radius: (detent + 1) x 0.0008, 0.0208 at
// the starting detent 25. The trackpad node turns with the dial and both it
// and the arrow node flip with the channel change.
// Threads: the frame thread.
#pragma once

#include "toolchain/dualtouchpaddial.h"
#include "toolchain/toolscene.h"

class MeshCorrectorToolScene : public ToolScene {
 public:
  static constexpr float kRadiusStep = 0.0008f;
  static constexpr int kRadiusDetents = 50;

  explicit MeshCorrectorToolScene(Tool* tool) : ToolScene(tool) {}

  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  // Only with a current project; a pressed touchpad belongs to the radial menu.
  void Update(float dt) override;
  void LoadControllerModel(bool isRight) override;
  void UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) override;

  float GetBrushRadius() const;
  const DualTouchpadDial& GetDial() const { return m_dial; }
  DualTouchpadDial& GetDial() { return m_dial; }

 private:
  DualTouchpadDial m_dial;
  DialTouchEngagement m_touch;
  DialModelNodes m_dialNodes;
};
