// MeshSelectorToolLogic: points at the meshes of the current project (and of
// the attached one) with a laser, selects the pointed mesh on a trigger
// release and shows its name and tags on a label beside the controller.
// The radial menu resets the hidden meshes, hides or clears the selection
// and turns the selected mesh into the region-of-interest mask.
//
// Hover and selection live in each project's MeshManager; the hand of the
// tool picks the hovered slot (the right hand is the primary one).
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "toolchain/toolcomponent.h"

class BaseProject;
class Core;
class MeshManager;
class SurfaceMesh;
class VoxelProject;
namespace QX {
class Texture;
}

class MeshSelectorToolLogic : public ToolComponent {
 public:
  // World units per label pixel.
  static constexpr float kLabelScale = 0.00015f;

  explicit MeshSelectorToolLogic(Tool* tool);
  ~MeshSelectorToolLogic() override;

  static std::size_t GetFamilyId();

  // Trigger release: selects in the main and the attached project.
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Loads the radial menu's icons and sets its buttons.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  // A current project with no mesh loaded, none loading and no mesh work pending.
  bool IsUnavailable() override;

  // The hovered mesh of the tool's hand becomes the selection of the main
  // (or attached) project, with its label; a click on the selection or on
  // nothing clears it.
  void SelectHovered(bool attached);
  // The selection's label beside the controller.
  void DrawSelectionLabel(bool attached);
  void ResetMeshes();
  void HideSelection();
  void ClearSelection();
  // The selected mesh of the current project as the region-of-interest mask.
  void CreateMask();

  // "<b>name</b>" followed by "<n>tag" per tag.
  static std::string LabelText(const std::string& name, const std::vector<std::string>& tags);

 private:
  Core* GetCoreOrNull() const;
  // The current project, then the other project of the pair when there is one.
  std::vector<VoxelProject*> PairProjects() const;
  // The main project, or the attached one.
  BaseProject* SelectionProject(bool attached) const;
  // Picks along the controller's ray in one project and draws the pointer.
  void Hover(VoxelProject& project, const glm::vec3& origin, const glm::vec3& direction);

  std::shared_ptr<QX::Texture> m_labelBackground;
  std::shared_ptr<QX::Texture> m_resetIcon;
  std::shared_ptr<QX::Texture> m_hideIcon;
  std::shared_ptr<QX::Texture> m_clearIcon;
  std::shared_ptr<QX::Texture> m_maskIcon;
};
