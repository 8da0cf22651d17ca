// MeshReviewToolScene: the mesh review tool's controller model with its
// tablet screen, and the review colour chosen in the tool's menu (0-6 the
// marker colours, 7 the eraser). Each frame with a project the screen shows
// the action ("Count", the only one) and the colour name, or "ERASER MODE";
// the model's "display" node shows the screen.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"

namespace QX {
class SceneNode;
}  // namespace QX

class MeshReviewToolScene : public ToolScene {
 public:
  explicit MeshReviewToolScene(Tool* tool);
  ~MeshReviewToolScene() override;

  // The base's model description, colour 0, the screen and its program.
  void Initialise(const pugi::xml_node& element) override;
  // With a current project: RenderTablet.
  void Update(float dt) override;
  // The base load, then the "trackpad", "arrow" and "display" nodes.
  void LoadControllerModel(bool isRight) override;
  // The model, then the display node alone with the screen on it.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;

  // The index modulo 8, keeping its sign (a negative index names no colour).
  int GetColorIndex() const { return m_colorIndex % 8; }
  void SetColorIndex(int index) { m_colorIndex = index; }
  int GetActionIndex() const { return m_actionIndex; }
  // "Count", "Delete", "Move", "Change" for 0 to 3; "" otherwise.
  static std::string GetActionName(int index);

  // The screen's two lines of marked-up text.
  std::array<std::string, 2> GetTabletLines() const;
  // Draws the lines into the screen (when they changed).
  void RenderTablet();

  ControllerReadout& GetTablet() { return m_tablet; }
  QX::SceneNode* GetDisplayNode() const { return m_displayNode; }

 private:
  QX::SceneNode* m_trackpadNode = nullptr;
  QX::SceneNode* m_arrowNode = nullptr;
  QX::SceneNode* m_displayNode = nullptr;
  ControllerReadout m_tablet;
  int32_t m_actionIndex = 0;
  int32_t m_colorIndex = 0;
};
