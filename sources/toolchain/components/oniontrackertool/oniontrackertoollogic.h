// OnionTrackerToolLogic: the onion tracker's behaviour. The trigger starts a
// new point series at the controller tip and drags it, grabs and drags the
// highlighted series point of the current frame, recolours its series
// (colour-series mode) or, with the eraser, removes that point; the release
// sends the series to the session. The grip holds the eraser; the touchpad
// fills the radial menu (show or hide the points, next and previous frame).
//
// Series belong to the current project's OnionTrackingManager, which
// stores, draws and shares them; positions are in the project's own
// coordinates. The scene (OnionTrackerToolScene) holds the colour.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <glm/vec3.hpp>
#include <memory>

#include "interactiveobject/interactiveobject.h"
#include "toolchain/toolcomponent.h"

class OnionTrackerToolScene;
class OnionTrackingManager;
class VoxelProject;
namespace QX {
class Texture;
}

class OnionTrackerToolLogic : public ToolComponent {
 public:
  // World units; divided by the project's scale.
  static constexpr float kDragTick = 0.025f;
  static constexpr float kHoverRadiusFactor = 4.0f;
  static constexpr float kNewSeriesSearchRadius = 1.0f;

  explicit OnionTrackerToolLogic(Tool* tool) : ToolComponent(tool) {}
  ~OnionTrackerToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the icons and fills the radial menu's frame buttons.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  // A volume project of exactly one frame has nothing to follow.
  bool IsUnavailable() override;

  bool GetColourSeriesMode() const { return m_colourSeriesMode; }
  void SetColourSeriesMode(bool on) { m_colourSeriesMode = on; }
  bool IsDragging() const { return m_dragging; }
  bool IsTriggerHeld() const { return m_triggerHeld; }
  const InteractiveObjectPtr& GetHighlightedPoint() const { return m_highlightedPoint; }

 private:
  // The current volume project with its onion manager and placement, or null.
  VoxelProject* Project() const;
  OnionTrackerToolScene* Scene() const;
  int SceneColour() const;
  void Grab(OnionTrackingManager& manager);
  void FillShowPointsButton(OnionTrackingManager& manager);

  InteractiveObjectPtr m_highlightedPoint;
  glm::vec3 m_lastDragPosition{0.0f};
  bool m_triggerHeld = false;
  bool m_dragging = false;
  bool m_colourSeriesMode = false;
  std::shared_ptr<QX::Texture> m_showTexture;
  std::shared_ptr<QX::Texture> m_hideTexture;
  std::shared_ptr<QX::Texture> m_nextTexture;
  std::shared_ptr<QX::Texture> m_previousTexture;
};
