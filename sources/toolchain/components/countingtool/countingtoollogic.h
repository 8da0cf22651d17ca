// CountingToolLogic: the counting tool's behaviour. The trigger adds a
// counting point at the controller tip, recolours the nearest point, erases
// it (eraser: grip held) or, while proofreading, adds, moves and erases
// candidates; the touchpad fills the tool's radial menu; the grip switches
// to the eraser. Each frame it draws the cursor at the tip and, after an
// automatic count, asks which result to keep and whether to save it.
//
// Points belong to the current project's CountingPointManager, which
// stores, draws and shares them; positions are in the project's own
// coordinates. Each hand's instance keeps its own prompt flags.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "toolchain/toolcomponent.h"

class CountingPointManager;
class CountingToolScene;
class VoxelProject;
namespace QX {
class Texture;
}

class CountingToolLogic : public ToolComponent {
 public:
  // World units; divided by the project's scale.
  static constexpr float kPickRadius = 0.02f;
  static constexpr float kCrossHalfLength = 0.01f;
  static constexpr float kCrossSize = 0.001f;
  static const glm::ivec4 kCrossColor;
  static constexpr int kMessageMs = 3000;

  explicit CountingToolLogic(Tool* tool) : ToolComponent(tool) {}
  ~CountingToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the radial menu's and the prompts' icons.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }

  bool IsSavePromptOpen() const { return m_savePromptOpen; }
  bool IsColorPromptOpen() const { return m_colorPromptOpen; }
  // The tip at the last trigger press, in the project's coordinates.
  glm::vec3 GetPressPosition() const { return m_pressPosition; }

 private:
  VoxelProject* Project() const;
  CountingToolScene* Scene() const;
  // The pick radius in the project's coordinates.
  float PickRadius(const VoxelProject& project) const;
  void Trigger(const QX::VR::IControllerPtr& controller, VoxelProject& project);
  // Records the scene again into the key frame at the timeline's time.
  void RefreshKeyFrame();
  void FillRadialMenu(VoxelProject& project);
  void DrawEraserCursor(VoxelProject& project);
  void DrawPointCursor(VoxelProject& project);
  void SetColorPromptOpen(bool open);
  void SetSavePromptOpen(bool open);
  // The radial menu lets go of a touchpad press it may still hold.
  void ReleaseRadialMenu();

  bool m_savePromptOpen = false;
  bool m_colorPromptOpen = false;
  glm::vec3 m_pressPosition{0.0f};
  std::shared_ptr<QX::Texture> m_showTexture;
  std::shared_ptr<QX::Texture> m_hideTexture;
  std::shared_ptr<QX::Texture> m_showOutsideRoiTexture;
  std::shared_ptr<QX::Texture> m_hideOutsideRoiTexture;
  std::shared_ptr<QX::Texture> m_nextTexture;
  std::shared_ptr<QX::Texture> m_previousTexture;
  std::shared_ptr<QX::Texture> m_checkMarkCyanTexture;
  std::shared_ptr<QX::Texture> m_checkMarkMagentaTexture;
};
