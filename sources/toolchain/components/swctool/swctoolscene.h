// SWCToolScene: the tracing tool's controller model with the radius dial.
// Channel 1 of the proofread scene's dial has 50 detents; detent d gives new
// trace nodes the world radius (d + 1) x 0.003 (0.003 to 0.15, no wrap). The
// finger turns the dial once it has rested on the touchpad for more than
// 0.3 s. While a finger rests there the controller's screen shows the radius
// in the project's stored units: the grey caption "Radius:" on the first
// row, the number and the unit (as text, cut to fit) on the second. The
// hand's "lockRadiusR"/"lockRadiusL" setting holds the dial and hides the
// screen.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <string>
#include <vector>

#include "toolchain/components/proofreadtool/proofreadtoolscene.h"
#include "toolchain/controllerreadout.h"

namespace QX {
class SceneNode;
}

class SWCToolScene : public ProofreadToolScene {
 public:
  static constexpr float kRadiusStep = 0.003f;  // world units per detent

  explicit SWCToolScene(Tool* tool) : ProofreadToolScene(tool) {}

  // Touchpad (button 3): starts the touch timer unless the hand's radius is
  // locked; never handled.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // The proofread scene's set-up, then the screen.
  void Initialise(const pugi::xml_node& element) override;
  // Engagement, the screen while touched, and the dial while the touchpad
  // is touched and the radius not locked.
  void Update(float dt) override;
  // The dial's load, then the model's "display" node.
  void LoadControllerModel(bool isRight) override;
  // The model, then the screen while a finger rests on the touchpad.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  // Channel 1's detent plus 1 (1 to 50).
  int GetRadiusStep() const { return m_dial.m_detent[1] + 1; }
  // Turns the dial to the middle of detent a - 1 (a clamped to 1 ... 50). The
  // detent follows at once, so the next node already takes that radius.
  void SetRadiusStep(int a);
  bool IsRadiusLocked() const;

  // The screen's two rows for a radius in stored units and a unit text.
  static std::vector<std::string> ReadoutRows(float radius, const std::string& unit);
  bool IsDialArmed() const { return m_touch.m_dialEngaged; }
  bool IsReadoutShown() const { return m_readoutShown; }
  ControllerReadout& GetReadout() { return m_readout; }

 private:
  void RenderReadout();

  ControllerReadout m_readout;
  QX::SceneNode* m_displayNode = nullptr;
  bool m_readoutShown = false;
};
