// DecoratorToolScene: the decorator tool's scene. Besides the controller
// model it keeps the size dial (a DualTouchpadDial whose channel 1 gives 50
// sizes from 0.0004 to 0.02 world units, flipped to on the first frames),
// the colour chosen for new decorations and the shape in progress, and draws
// the live preview each frame into the project's front renderer: a dashed
// line and cone-and-shaft cylinders for an arrow, a dashed wire box for a
// box, a point while idle, a red cross while selecting. Every preview is
// also recorded for the other users of a session.
//
// The colours are the decorator's own table, not the tool palette.
// Threads: the frame thread.
#pragma once

#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "toolchain/dualtouchpaddial.h"
#include "toolchain/toolscene.h"

class DecoratorToolScene : public ToolScene {
 public:
  explicit DecoratorToolScene(Tool* tool);

  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  // Only with a current project: the preview, then the dial.
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }
  // The base load, then the "trackpad" and "arrow" nodes.
  void LoadControllerModel(bool isRight) override;
  // Turns the touchpad node with the dial and flips both nodes with the
  // channel change, then the base.
  void UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) override;

  void SetArrowStart(const glm::vec4& point);
  void SetBoxStart(const glm::vec4& point);
  void ClearPlacement();
  void SetCurrentPoint(const glm::vec4& point) { m_currentPoint = point; }
  void SetStartScale(float scale) { m_startScale = scale; }
  void SetIsIdle(bool idle) { m_isIdle = idle; }
  void SetIsSelecting(bool selecting) { m_isSelecting = selecting; }
  // 0 ... 6 picks a colour; any other index is kept but leaves the colours.
  void SetColorIndex(int index);
  int GetColorIndex() const { return m_colorIndex; }
  glm::ivec4 GetColor() const { return m_color; }
  glm::ivec4 GetPreviewColor() const { return m_previewColor; }
  // World units: (channel 1's detent + 1) x 0.0004.
  float GetSize() const;

  bool IsPlacingArrow() const { return m_isPlacingArrow; }
  bool IsPlacingBox() const { return m_isPlacingBox; }
  const DualTouchpadDial& GetSizeDial() const { return m_sizeDial; }
  DualTouchpadDial& GetSizeDial() { return m_sizeDial; }

 private:
  void DrawPreview();

  DualTouchpadDial m_sizeDial;
  DialTouchEngagement m_touch;
  bool m_isPlacingArrow = false;
  bool m_isPlacingBox = false;
  bool m_isIdle = false;
  bool m_isSelecting = false;
  float m_startScale = 1.0f;
  int32_t m_colorIndex = 0;
  glm::vec4 m_currentPoint{0.0f};
  glm::vec4 m_start{0.0f};
  glm::ivec4 m_color{0};
  glm::ivec4 m_previewColor{0};
  DialModelNodes m_dialNodes;
};
