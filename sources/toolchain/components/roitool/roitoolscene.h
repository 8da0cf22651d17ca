// RoiToolScene: the region-of-interest tool's controller model with two
// additions. Its screen (the model's "display" node) shows the current
// mask: a swatch in the mask's palette colour, "Mask #" and the id, the
// mask's volume and the project's unit cubed. A touchpad dial steps the
// painting brush through 16 sizes while the region is locked and the mask
// edit mode is Paint: detent d gives |d - 16| brush steps.
//
// The readout is drawn with the text engine only when asked
// (RequestReadoutRefresh, from the tool's logic and panel), or when it must
// go blank (no project, region unlocked); an unchanged blank is not drawn
// again.
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <string>
#include <vector>

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"
#include "toolchain/touchpaddial.h"

class RoiToolScene : public ToolScene {
 public:
  static constexpr int kDetents = 16;
  // The middle of detent 15: 15.5 widths of 2 pi / 16.
  static constexpr float kStartAngle = 6.086836f;

  explicit RoiToolScene(Tool* tool) : ToolScene(tool) {}

  // Button 3 while a project is open and the region is locked: the dial
  // follows the finger (consumed). Anything else is left to others.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  // The readout when due, then the brush dial.
  void Update(float dt) override;
  bool IsUnavailable() override { return false; }
  // The base load, then the screen node (hidden: drawn on its own).
  void LoadControllerModel(bool isRight) override;
  // The base steps, then the screen with the readout on it.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  // Draws the readout at the next update, with or without the mask line;
  // with propagate the other hand's ROI tool scene is told too (once).
  void RequestReadoutRefresh(bool masksShown, bool propagate);

  // The readout's lines for a mask: the swatch line, the volume, the cube
  // mark and the unit ("units" for an empty or unknown one).
  static std::vector<ControllerReadout::Line> ReadoutLines(int maskId, float volume, const std::string& unit);
  // The palette entry of a mask id: ((id - 1) remainder 16) + 1, 0 for 0.
  static int MaskPaletteIndex(int maskId);

  bool IsReadoutDirty() const { return m_readoutDirty; }
  bool GetMasksShown() const { return m_masksShown; }
  ControllerReadout& GetReadout() { return m_readout; }
  TouchpadDial& GetDial() { return m_dial; }
  QX::SceneNode* GetDisplayNode() const { return m_displayNode; }

 private:
  void RenderReadout();

  TouchpadDial m_dial;
  ControllerReadout m_readout;
  QX::SceneNode* m_displayNode = nullptr;
  bool m_readoutDirty = true;
  bool m_masksShown = false;
};
