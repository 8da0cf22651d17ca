/*
 * Times trigger and touchpad holds and turns them into visits, teleports and undos on the
 * project's SWCManager. Update finds the hovered node each frame, and OnRelease acts on that
 * stored id, so a click marks the node found by the latest Update. The hold times grow in Update
 * and are judged on release. Without a manager or a placement nothing is hovered and no undo runs.
 */
#include "toolchain/components/proofreadtool/proofreadtoollogic.h"

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include "core/core.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/tool.h"

namespace {

constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr float kUndonePulse = 2.0f;
constexpr float kHighlightGrowth = 2.5f;
const glm::ivec4 kHighlightColour(90, 20, 255, 255);

// The trace transform's length along the diagonal: how much it scales radii.
float TraceScale(const SWCManager& manager) {
  const float c = 0.57735026f;
  // The vector has length 1, so a uniform scale of 2 returns 2; w = 0 keeps the translation out of
  // the result.
  return glm::length(glm::vec3(manager.GetTransform() * glm::vec4(c, c, c, 0.0f)));
}

}  // namespace

ProofreadToolLogic::~ProofreadToolLogic() = default;

std::size_t ProofreadToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

VoxelProject* ProofreadToolLogic::Project() const {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

bool ProofreadToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button == kTrigger) {
    m_triggerHeld = true;
    m_triggerTime = 0.0f;
    return true;
  }
  if (button == kTouchpad) {
    m_touchpadHeld = true;
    m_touchpadTime = 0.0f;
    return true;
  }
  return false;
}

void ProofreadToolLogic::Teleport(VoxelProject& project, SWCManager& manager) const {
  Core* core = GetTool()->GetCore();
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  manager.TeleportToNextNode(&project, core->GetCamera(), world ? world->GetWorldTrackedPoint() : glm::vec3(0.0f));
}

bool ProofreadToolLogic::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (button != kTrigger && button != kTouchpad) return false;
  VoxelProject* project = Project();
  if (!project) return false;
  SWCManager* manager = project->GetSWCManager();
  if (button == kTrigger) {
    if (manager && m_triggerTime < kClickLimit && m_hoveredNode != -1) {
      m_selectedNode = m_hoveredNode;
      // The visit is recorded before the file is written and before the teleport, so both work
      // from the updated state.
      manager->SetVisited(m_hoveredNode);
      manager->WriteJSON(project);
      if (manager->IsLeaf(m_hoveredNode)) Teleport(*project, *manager);
    }
    m_triggerHeld = false;
    m_triggerTime = 0.0f;
    return true;
  }
  // A long hold, or one that undid a visit, only ends the hold.
  if (manager && m_touchpadTime < kClickLimit && !m_undoFired) Teleport(*project, *manager);
  m_touchpadHeld = false;
  m_undoFired = false;
  m_touchpadTime = 0.0f;
  return true;
}

void ProofreadToolLogic::Update(float dt) {
  if (m_triggerHeld) m_triggerTime += dt;
  if (m_touchpadHeld) m_touchpadTime += dt;
  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  if (!manager || !placement) {
    m_hoveredNode = -1;
    return;
  }
  Tool* tool = GetTool();
  const float scale = placement->GetScale();
  const glm::vec3 tip = GetControllerTipPositionInProject(tool->GetController());
  const SWCManager::NearestPoint nearest = manager->GetNearestNode(tip);
  // Distances are measured in project space and scaled to world units, and the gap is negative
  // inside the node. At scale 0.5, a tip 0.05 from the centre of a node of radius 0.04 has a gap
  // of 0.005, which is within kHoverDistance.
  const double gap = (double(glm::length(nearest.position - tip)) - double(nearest.radius)) * double(scale);
  // IsReady is false for an id without a proofreading entry, which also
  // covers the answer of a manager that holds no node at all.
  m_hoveredNode = gap < double(kHoverDistance) && manager->IsReady(nearest.id) ? nearest.id : -1;

  if (m_hoveredNode != -1) {
    if (GeometryRenderer* renderer = tool->GetCore()->GetGeometryRenderer()) {
      const glm::vec4 v = manager->GetVertex(m_hoveredNode);
      // The vertex holds the radius in x and the position in y, z and w.
      const glm::vec3 at(placement->GetCorrectedTransform() * glm::vec4(v.y, v.z, v.w, 1.0f));
      renderer->AddVertex(at, scale * (v.x * kHighlightGrowth) * TraceScale(*manager), kHighlightColour);
      renderer->CommitSWCSpheres();
    }
  }

  // Restarting the time makes the undo repeat during one hold. It also makes the time at release
  // look short: letting go after 0.8 s leaves 0.05 s, which would pass as a click and teleport if
  // m_undoFired did not record the undo. The flag is set even when there was no visit to undo.
  if (m_touchpadTime >= kUndoInterval) {
    m_undoFired = true;
    m_touchpadTime = 0.0f;
    if (manager->UndoLastVisit(project)) {
      if (const QX::VR::IControllerPtr& controller = tool->GetController()) controller->TriggerHaptic(kUndonePulse, 0);
    }
  }
}
