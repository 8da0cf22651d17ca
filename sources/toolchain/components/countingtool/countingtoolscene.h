// CountingToolScene: the counting tool's controller model with its readout
// screen: the current point colour and how many points of that colour the
// current project counts, or "ERASER MODE". It owns the tool's current
// colour: ids 0-6 are point colours, 7 the eraser (held while the grip is).
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"

class CountingToolScene : public ToolScene {
 public:
  static constexpr int kEraser = 7;
  static constexpr int kColorCount = 8;

  explicit CountingToolScene(Tool* tool) : ToolScene(tool) {}

  void Initialise(const pugi::xml_node& element) override;
  // Draws the readout (nothing without a current project).
  void Update(float dt) override;
  // The base load, then the readout's nodes.
  void LoadControllerModel(bool isRight) override;
  // The base steps, then the readout screen.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;
  // Keeps the touchpad and its arrow still, then the base behaviour.
  void UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) override;

  // The current colour id, reduced modulo 8.
  int GetColor() const;
  // Remembers the current colour, takes id; returns the colour replaced.
  int SetColor(int id);
  // Back to the colour SetColor last replaced.
  void RestoreColor() { m_color = m_previousColor; }

  ControllerReadout& GetReadout() { return m_readout; }

 private:
  void RenderTablet();

  int m_color = 0;
  int m_previousColor = 0;
  ControllerReadout m_readout;
  QX::SceneNode* m_displayNode = nullptr;
  QX::SceneNode* m_trackpadNode = nullptr;
  QX::SceneNode* m_arrowNode = nullptr;
};
