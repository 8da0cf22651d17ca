// CoordinateReaderScene: the coordinate tool's controller model with its
// readout screen: the controller tip in world coordinates (metres) or in the
// current project's own coordinates and unit. A touchpad release switches
// between the two, a trigger release puts the volume's crosshair at the tip,
// and a red point marks the tip (not while a video is captured).
//
// The project's unit is shown as text: mark-up openers in it are replaced,
// and it is cut to what the screen shows.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <string>

#include <glm/vec3.hpp>

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"

class CoordinateReaderScene : public ToolScene {
 public:
  static constexpr const char* kWorld = "World";
  static constexpr const char* kObject = "Object";
  static constexpr float kTipPointSize = 0.0025f;

  explicit CoordinateReaderScene(Tool* tool) : ToolScene(tool) {}

  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  // Nothing without a current project.
  void Update(float dt) override;
  // The base load, then the model's "display" node.
  void LoadControllerModel(bool isRight) override;
  // The base steps, then the readout screen.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  const std::string& GetCoordinateSystem() const { return m_coordinateSystem; }
  const std::string& GetUnit() const { return m_unit; }
  const glm::vec3& GetReadout() const { return m_readout; }
  ControllerReadout& GetTablet() { return m_tablet; }

  // The unit as the screen's first line shows it: "<" becomes U+2039, and
  // it is cut (at a character) so that the line fits the screen.
  static std::string ShownUnit(const std::string& system, const std::string& unit);

 private:
  void ComputeReadout();
  void RenderTablet();

  std::string m_coordinateSystem = kWorld;
  std::string m_unit = "m";
  std::string m_projectUnit;
  glm::vec3 m_readout{0.0f};
  glm::vec3 m_tip{0.0f};
  ControllerReadout m_tablet;
  QX::SceneNode* m_displayNode = nullptr;
};
