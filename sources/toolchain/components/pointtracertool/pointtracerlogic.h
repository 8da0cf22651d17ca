// PointTracerLogic: the point tracer's behaviour. A trigger click (on the
// release) sets the current trace's point for the current frame at the
// controller tip, or moves it there; in erase mode it removes the nearest
// point of any trace within 0.01 world units. Each frame it draws the tip:
// the eraser's red point with a cross on the point it would erase, or the
// trace colour's point with dashed guides (trigger half pressed) to the
// trace's points before and after the current frame. The touchpad fills the
// radial menu (show or hide, erase or draw mode, next and previous frame).
//
// Traces belong to the current project's PointTraceManager, which stores
// and draws them; positions are in the project's own coordinates. The
// scene (PointTracerToolScene) holds the colour.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>

#include "toolchain/toolcomponent.h"

class PointTraceManager;
class PointTracerToolScene;
class VoxelProject;
namespace QX {
class Texture;
}

class PointTracerLogic : public ToolComponent {
 public:
  // World units; divided by the project's scale.
  static constexpr float kEraseRadius = 0.01f;
  static constexpr float kDashLength = 0.02f;

  explicit PointTracerLogic(Tool* tool) : ToolComponent(tool) {}
  ~PointTracerLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the icons and fills the radial menu's mode and frame buttons.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  // A volume project of exactly one frame has nothing to trace through.
  bool IsUnavailable() override;

  // Erase mode on or off; the radial button then offers the other mode.
  void ToggleEraseMode();

 private:
  // The current volume project with its trace manager and placement, or null.
  VoxelProject* Project() const;
  PointTracerToolScene* Scene() const;
  void DrawEraser(VoxelProject& project);
  void DrawPreview(VoxelProject& project);

  std::shared_ptr<QX::Texture> m_eraseTexture;
  std::shared_ptr<QX::Texture> m_newTexture;
  std::shared_ptr<QX::Texture> m_showTexture;
  std::shared_ptr<QX::Texture> m_hideTexture;
  std::shared_ptr<QX::Texture> m_nextTexture;
  std::shared_ptr<QX::Texture> m_previousTexture;
};
