/*
 * Draws a straight ray from a controller's tip into the world as a two-vertex line strip. The tip
 * and direction are first taken from tracking space to world space, and nothing is drawn if the
 * controller, renderer or world transform is absent.
 */
#include "toolchain/linepointercomponent.h"

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/tool.h"

LinePointerComponent::~LinePointerComponent() = default;

std::size_t LinePointerComponent::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void LinePointerComponent::DrawPointer(const QX::VR::IControllerPtr& controller, float length, float width,
                                       const glm::ivec3& colour, bool record) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  if (!controller || !renderer || !world) return;
  const glm::vec3 tip = world->ToWorld(controller->GetTipPosition());
  const glm::vec3 direction = -glm::vec3(world->RotateMatrix(controller->GetTransform())[2]);
  const float reach = length > 0.0f ? length : kDefaultLength;
  renderer->AddOpaqueVertex(tip + kStartOffset * direction, width, colour);
  renderer->AddOpaqueVertex(tip + reach * direction, width, colour);
  // Recording comes after both vertices are added and before the strip is committed.
  if (record) {
    if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordLines();
  }
  renderer->CommitLineStrip();
}
