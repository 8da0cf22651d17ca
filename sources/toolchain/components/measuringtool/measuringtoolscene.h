// MeasuringToolScene: the measuring tool's controller model with its readout:
// each frame the mode and the current lengths (or the angle) are written by
// the text engine into a 150 x 75 picture that the model's "display" node
// shows, and only that picture ("Load Project" without a project).
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <memory>

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"

namespace QX {
class SceneNode;
}  // namespace QX

class MeasuringToolScene : public ToolScene {
 public:
  explicit MeasuringToolScene(Tool* tool);
  ~MeasuringToolScene() override;

  // The base's model description, then the readout target and its program.
  void Initialise(const pugi::xml_node& element) override;
  // Writes the readout.
  void Update(float dt) override;
  void LoadControllerModel(bool isRight) override;
  // The model, then its display node alone with the readout.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  void SetLocalLength(float length) { m_localLength = length; }
  void SetTotalLength(float length) { m_totalLength = length; }
  void SetAngle(float angle) { m_angle = angle; }
  void SetIsAngleMode(bool angleMode) { m_isAngleMode = angleMode; }
  float GetLocalLength() const { return m_localLength; }
  float GetTotalLength() const { return m_totalLength; }
  float GetAngle() const { return m_angle; }
  bool GetIsAngleMode() const { return m_isAngleMode; }

  QX::FBO& GetScreen() { return m_readout.GetFramebuffer(); }
  QX::SceneNode* GetDisplayNode() const { return m_displayNode; }

 private:
  ControllerReadout m_readout;
  QX::SceneNode* m_displayNode = nullptr;
  float m_localLength = 0.0f;
  float m_totalLength = 0.0f;
  float m_angle = 0.0f;
  bool m_isAngleMode = false;
};
