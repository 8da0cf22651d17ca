// ProofreadToolLogic: walks the user through the end nodes of the current
// project's trace so that each is checked once. The node under the
// controller tip that still awaits its check is highlighted; a trigger click
// (under 1 s) marks it visited, writes the project's proofreading file and,
// on an end node, teleports to the next open branch; a short touchpad press
// teleports; holding the touchpad undoes one visit every 0.75 s (pulse 2.0
// for each one undone), and that release does not teleport. The visits, the
// file and the teleport belong to the project's SWCManager.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolchain/toolcomponent.h"

class SWCManager;
class VoxelProject;

class ProofreadToolLogic : public ToolComponent {
 public:
  static constexpr float kClickLimit = 1.0f;     // seconds: a longer trigger hold marks nothing
  static constexpr float kUndoInterval = 0.75f;  // seconds of touchpad hold per undo
  static constexpr float kHoverDistance = 0.01f;  // world units from a node's surface

  explicit ProofreadToolLogic(Tool* tool) : ToolComponent(tool) {}
  ~ProofreadToolLogic() override;

  static std::size_t GetFamilyId();

  // Trigger and touchpad button: always handled.
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Trigger and touchpad button, with a current project only.
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node&) override {}
  // Hold times; with a project the hovered node, its highlight and the undo.
  void Update(float dt) override;
  bool IsHidden() override { return true; }
  bool IsUnavailable() override { return false; }

  int64_t GetHoveredNode() const { return m_hoveredNode; }
  int64_t GetSelectedNode() const { return m_selectedNode; }

 private:
  VoxelProject* Project() const;
  void Teleport(VoxelProject& project, SWCManager& manager) const;

  int64_t m_selectedNode = -1;
  int64_t m_hoveredNode = -1;
  bool m_triggerHeld = false;
  float m_triggerTime = 0.0f;
  bool m_undoFired = false;
  bool m_touchpadHeld = false;
  float m_touchpadTime = 0.0f;
};
