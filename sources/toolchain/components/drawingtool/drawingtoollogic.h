// DrawingToolLogic: free-hand 3-D strokes drawn with a hand controller into
// the current project, and erased again. While the trigger is held a point
// is recorded every time the tip has moved more than one object unit (one
// voxel) from the last one, and each point goes to the session at once;
// releasing the trigger hands the stroke to the project's DrawingManager.
// While the grip is held the hand's colour is the eraser (palette index 7)
// and, with the trigger, every own stroke with a point under the tip goes
// whole. A 20-detent touchpad dial sets the brush size (a world length); the
// radial menu offers swap brush, clear, undo and redo (previous and next
// colour in place of undo and redo while a session is connected or a
// narration records). A brush cursor (a plane or a cube) follows the tip.
//
// The drawing manager keeps the strokes and, per hand, the colour, the saved
// colour and the brush mode; this component keeps the stroke in progress.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/drawingmanager/drawingmanager.h"
#include "toolchain/toolcomponent.h"
#include "toolchain/touchpaddial.h"

namespace QX {
class Texture;
}

class DrawingToolLogic : public ToolComponent {
 public:
  static constexpr int kDetentCount = 20;
  static constexpr float kDetentSize = 0.005f;  // world brush size per detent
  static constexpr float kStartSize = 0.02f;
  // Erase records go out in a session once the tip moved this far (world).
  static constexpr float kEraseRecordSpacing = 0.01f;
  // The cube cursor's scale per unit of cursor size.
  static constexpr float kCubeScale = 0.57735056f;

  explicit DrawingToolLogic(Tool* tool);
  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the icons, fills the radial menu and sets up the size dial; the
  // element is not read.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  // Deletes every stroke of the local list with a point closer than r to p
  // (object space), testing each stroke once; the number deleted.
  static int EraseStrokesNear(DrawingManager& drawings, const glm::vec3& p, float r);

  const DrawingManager::Stroke& GetPoints() const { return m_points; }
  uint16_t GetStrokeId() const { return m_strokeId; }
  float GetBrushSize() const { return m_brushSize; }
  float GetCursorSize() const { return m_cursorSize; }
  const TouchpadDial& GetDial() const { return m_dial; }
  bool IsDrawing() const { return m_isDrawing; }

 private:
  DrawingManager* Drawings() const;
  // Hands the stroke in progress to the manager and moves the id on.
  void CommitStroke(DrawingManager& drawings);
  void SetRadialButton(int section, const std::shared_ptr<QX::Texture>& icon, const std::function<void()>& action,
                       const char* label);
  // The action run on the current project's drawing manager, if any.
  std::function<void()> OnDrawings(std::function<void(DrawingManager&, bool)> action);
  void DrawCursor(DrawingManager& drawings, const QX::VR::IControllerPtr& controller);

  glm::vec3 m_lastPosition{0.0f};
  DrawingManager::Stroke m_points;
  uint16_t m_strokeId = 0;
  TouchpadDial m_dial;
  int32_t m_lastDetent = 0;
  float m_brushSize = kStartSize;
  float m_cursorSize = kStartSize;
  int32_t m_lastBrushType = 0;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_clearIcon;
  std::shared_ptr<QX::Texture> m_planeIcon;
  std::shared_ptr<QX::Texture> m_cubeIcon;
  std::function<void()> m_undo;
  std::function<void()> m_redo;
  std::function<void()> m_clear;
  std::function<void()> m_swapBrush;
  std::function<void()> m_nextColor;
  std::function<void()> m_prevColor;
  bool m_isDrawing = false;
};
