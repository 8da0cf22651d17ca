/*
 * Supplies the default behaviour of a tool component, so that a subclass overrides just what it
 * needs: input events return false, and set-up and updates do nothing. It also computes the
 * controller's tip, first in world space and from there in the current project's local space,
 * reaching both transforms through the owning tool's Core.
 */
#include "toolchain/toolcomponent.h"

#include <atomic>

#include <glm/mat4x4.hpp>

#include "core/core.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/tool.h"

namespace {

// Distance of the tip in front of the controller, along its negative z axis.
constexpr float kTipDistance = 0.07f;

// Families of different classes may draw their ids at once on different
// threads, so the counter itself is atomic.
std::atomic<std::size_t> s_familyCounter{0};

}  // namespace

ToolComponent::~ToolComponent() = default;

bool ToolComponent::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return false; }

bool ToolComponent::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return false; }

bool ToolComponent::OnTouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return false; }

bool ToolComponent::OnUntouch(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return false; }

void ToolComponent::OnControllersChanged(QX::VR::DeviceList&, QX::VR::IControllerPtr, QX::VR::IControllerPtr) {}

void ToolComponent::Initialise(const pugi::xml_node&) {}

void ToolComponent::Update(float) {}

bool ToolComponent::IsHidden() { return true; }

bool ToolComponent::IsUnavailable() { return false; }

// fetch_add returns the value before the increment, so ids start at 0 and no two calls share one.
std::size_t ToolComponent::DrawFamilyId() { return s_familyCounter.fetch_add(1); }

glm::vec3 ToolComponent::GetControllerTipPosition(const QX::VR::IControllerPtr& controller) const {
  if (!controller) return glm::vec3(0.0f);
  const glm::mat4& m = controller->m_orientation;
  // Column 3 of the matrix is an offset and column 2 the z axis. With an identity matrix and
  // position (0, 1, 0) the tip is (0, 1, -0.07).
  const glm::vec3 tip = controller->m_position + glm::vec3(m[3]) - kTipDistance * glm::vec3(m[2]);
  const Core* core = m_tool ? m_tool->GetCore() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  return world ? world->ToWorld(tip) : tip;
}

// Without a transformation the result is the origin; an empty controller instead yields the world
// origin converted to local space.
glm::vec3 ToolComponent::GetControllerTipPositionInProject(const QX::VR::IControllerPtr& controller) const {
  const Core* core = m_tool ? m_tool->GetCore() : nullptr;
  const VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  if (!transformation) return glm::vec3(0.0f);
  return transformation->WorldToLocal(GetControllerTipPosition(controller));
}
