// RayCasterToolLogic: the ray-caster tool's sampling box. The box hangs from
// the controller (centred across its width, reaching along the controller's
// down axis), free or locked to one of the volume's axes, and is previewed
// every frame; releasing the trigger hands it to the project's ray caster.
// The radial menu lengthens or shortens the reach, resets the ray caster and
// saves the active result as a site.
//
// Sizes are fractions of the volume's largest extent: x half-width, y
// half-reach, z half-depth. The box's cross-section stays square and its
// half-width a whole number of voxel steps (at least one).
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class RayCaster;
class VoxelProject;
namespace QX {
class Texture;
}

class RayCasterToolLogic : public ToolComponent {
 public:
  enum LockMode : int32_t { Unlocked = 0, Axial = 1, Sagittal = 2, Coronal = 3 };
  // The reach changes by this much per frame while a reach section is highlighted.
  static constexpr float kReachStep = 0.0025f;
  static constexpr float kMinReach = 0.0025f;
  static constexpr float kMaxReach = 0.5f;

  explicit RayCasterToolLogic(Tool* tool);
  ~RayCasterToolLogic() override;

  static std::size_t GetFamilyId();

  // The trigger's release casts (or, in a shared session, sends the box).
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the radial icons and fills the radial menu; the element is not read.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  // Modes outside 0-3 are refused (logged); the mode stays.
  void SetLockMode(int mode);
  int GetLockMode() const { return m_lockMode; }
  float GetBoxWidth() const { return m_boxSize.x; }
  // With a current project: the square cross-section's half-width, snapped.
  void SetBoxScale(float width);

  // Radial actions.
  void ResetRayCaster();
  void SaveActiveSite();

  const glm::mat4& GetBoxTransform() const { return m_boxTransform; }
  const glm::mat4& GetPlacement() const { return m_placement; }
  const glm::vec3& GetBoxSize() const { return m_boxSize; }
  void SetBoxSize(const glm::vec3& size) { m_boxSize = size; }
  const glm::vec3& GetSavedBoxSize() const { return m_savedBoxSize; }
  bool IsIncreasing() const { return m_increasing; }
  bool IsDecreasing() const { return m_decreasing; }

  // w snapped to the voxel step: one step when w is smaller, else the nearest
  // multiple (halves up). A step that is not a positive number leaves w.
  static float SnapToStep(float width, float step);
  // One voxel as a fraction of the project's x extent.
  static float VoxelStep(VoxelProject& project);

 private:
  VoxelProject* CurrentProject() const;
  void SetReachChange(bool increasing, bool decreasing) {
    m_increasing = increasing;
    m_decreasing = decreasing;
  }
  // The box from the controller's stored pose, in the project's object space.
  void PlaceBox(VoxelProject& project, const QX::VR::IController& controller);

  glm::mat4 m_boxTransform{1.0f};
  glm::mat4 m_placement{1.0f};
  glm::vec3 m_boxSize{0.015f, 0.08f, 0.015f};
  glm::vec3 m_savedBoxSize{0.015f, 0.08f, 0.015f};
  bool m_increasing = false;
  bool m_decreasing = false;
  int32_t m_lockMode = Unlocked;
  std::shared_ptr<QX::Texture> m_upIcon;
  std::shared_ptr<QX::Texture> m_downIcon;
  std::shared_ptr<QX::Texture> m_resetIcon;
  std::shared_ptr<QX::Texture> m_saveIcon;
};
