// MeshReviewToolLogic: grading the mesh tags of the current project one at a
// time and painting coloured markers on the meshes of the tag under review.
// The radial menu grades the current tag "Good" (1) or "Bad" (2), skips it or
// undoes the newest stroke; the trigger paints markers at the controller tip
// or, in laser mode, where the controller's ray meets a mesh; the eraser
// colour (7) removes the nearest marker on release instead.
//
// Review space: the mesh set's world transform W takes it to the world, so
// markers stay on the meshes when the volume moves. Grades live in the tags,
// markers and strokes in the project's MeshReviewPointManager.
//
// Everything needs a current project whose mesh set is in review mode;
// without review mode the tool only shows its message at the tip.
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class MeshReviewPointManager;
class MeshSet;
class VoxelProject;
namespace QX {
class Texture;
}

class MeshReviewToolLogic : public ToolComponent {
 public:
  static constexpr int kEraser = 7;
  // Markers of one stroke lie farther apart than this over the project's scale.
  static constexpr float kMarkerSpacing = 0.025f;
  // World distance within which the eraser takes a marker.
  static constexpr float kEraseRadius = 0.02f;

  explicit MeshReviewToolLogic(Tool* tool);
  ~MeshReviewToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Laser off; the radial menu's icons, labels and actions.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  // A current project with no mesh loaded, none loading and no mesh work pending.
  bool IsUnavailable() override;

  void SetLaserMode(bool on) { m_laserMode = on; }
  bool GetLaserMode() const { return m_laserMode; }
  bool IsPainting() const { return m_painting; }
  const glm::vec3& GetLaserTarget() const { return m_laserTarget; }
  const glm::vec3& GetLastMarkerPosition() const { return m_lastMarkerPosition; }

  // The radial menu's actions: grade the current tag and move on, move on
  // ungraded, remove the current tag's newest stroke.
  void Grade(int grade);
  void Skip();
  void Undo();

  // A red cross at the tip, and one on the marker a release would erase.
  void DrawEraserCursor();
  // The marker about to be placed, as a glow point in its colour.
  void DrawMarkerPreview();
  // "meshReview_update" to the menus (mask 6): the review menu's list changed.
  void NotifyReviewChanged();

 private:
  // The current project while its mesh set is in review mode, else null.
  VoxelProject* ReviewProject() const;
  MeshSet* ReviewSet() const;
  MeshReviewPointManager* Markers() const;
  // The text at the tip that asks for review mode.
  void ShowMessage();
  // Casts the laser; sets or clears the target.
  void UpdateLaser(MeshSet& set, int colour);
  // The scene's colour index (0 without a scene).
  int ColorIndex() const;

  bool m_painting = false;
  glm::vec3 m_lastMarkerPosition{0.0f};
  glm::vec3 m_laserTarget{0.0f};
  bool m_laserMode = false;
  // The laser direction in review space, zero while the laser is off.
  glm::vec3 m_reviewDirection{0.0f};
  std::shared_ptr<QX::Texture> m_goodIcon;
  std::shared_ptr<QX::Texture> m_badIcon;
  std::shared_ptr<QX::Texture> m_skipIcon;
  std::shared_ptr<QX::Texture> m_undoIcon;
};
