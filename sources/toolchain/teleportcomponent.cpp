/*
 * Turns a held control into a jump of the headset user to an aimed floor point. Press starts
 * aiming, and each Update while aiming runs Aim, which casts the arc, snaps to chairs, judges the
 * walkable area and draws the markers. Unpress either drops a tap or sets m_fire; Update then
 * waits once more before Teleport uses the target left by the previous Aim. The flags and
 * m_elapsedMs carry this state between the calls, so the move depends on Update running after the
 * release.
 */
#include "toolchain/teleportcomponent.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "toolchain/tool.h"
#include "tutorial/tutorial.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrselector.h"

namespace {

constexpr float kChairSnap = 0.4f;
constexpr float kSeatLift = 1.2f;
constexpr float kTickDistance = 0.3f;
constexpr float kGridStep = 0.4f;
constexpr float kPlus = 0.015f;
constexpr int kMaxGridSteps = 2000;

glm::ivec3 ColorVariable(const char* name) {
  // The fraction is cut, not rounded: a channel of 0.5 becomes 127.
  return glm::ivec3(glm::vec3(GUILoader::GetInstance().GetColorVariable(name)) * 255.0f);
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

std::size_t TeleportComponent::GetFamilyId() {
  // Drawn once, at the first call, and the same for each instance after that: Tool uses it as the
  // index of this component's slot.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void TeleportComponent::Initialise(const pugi::xml_node&) {
  m_aiming = m_targetValid = m_fire = m_snappedToChair = false;
  m_elapsedMs = 0;
}

bool TeleportComponent::IsRefused() const { return ConfigManager::GetVariable<bool>("demoMode") || IsMirrorMode(); }

bool TeleportComponent::IsMirrorMode() const {
  // Without a tool, core or world state the answer is false, so a half-built session counts as not
  // mirrored.
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const StateSync::WorldState* world = core ? core->GetWorldState() : nullptr;
  return world && world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
}

void TeleportComponent::Press() {
  if (IsRefused()) return;
  // A press during the wait after a release calls off the pending move. Aiming is still on then,
  // so the next line keeps the current target and the time counted since that release.
  m_fire = false;
  if (m_aiming) return;
  m_aiming = true;
  m_targetValid = false;
  m_lastTarget = glm::vec3(-100.0f);  // the first aimed point ticks
  m_elapsedMs = 0;
  Tutorial& tutorial = Tutorial::GetInstance();
  if (tutorial.IsRunning()) tutorial.OnEvent("TeleportPress");
}

void TeleportComponent::Unpress() {
  // When refusal begins in mid-hold, the aim is dropped here; an m_fire still set finds m_aiming
  // false in Update and moves nothing.
  if (IsRefused()) {
    m_aiming = m_targetValid = m_snappedToChair = false;
    return;
  }
  const int32_t held = m_elapsedMs;
  // The count restarts, as Update uses the same counter for the wait between release and move.
  m_elapsedMs = 0;
  // The limit itself is still a tap: 100 ms moves nothing, 101 ms fires.
  if (held <= kTapMs) {
    m_aiming = m_targetValid = m_fire = false;
  } else {
    // m_aiming stays set, so Aim goes on refreshing the target during the wait and Update still
    // finds a valid aim when the wait ends.
    m_fire = true;
  }
  Tutorial& tutorial = Tutorial::GetInstance();
  if (tutorial.IsRunning()) tutorial.OnEvent("TeleportUnpress");
}

void TeleportComponent::Cancel() {
  m_elapsedMs = 0;
  m_aiming = m_targetValid = m_fire = false;
}

void TeleportComponent::Update(float dt) {
  // The count runs in every update, aiming or not: it stops at a limit
  // instead of overflowing in a session left running for weeks.
  constexpr int32_t kElapsedLimit = 1 << 30;
  // Seconds become whole milliseconds, the rest being cut: 0.0166 adds 16. One step adds at most
  // 60000, so the sum stays within int32_t even just below the limit. A NaN, infinite or negative
  // dt adds nothing.
  if (std::isfinite(dt) && dt > 0.0f && m_elapsedMs < kElapsedLimit)
    m_elapsedMs += static_cast<int32_t>(std::min(dt, 60.0f) * 1000.0f);
  // Runs before Aim, so the move goes to the point that was last drawn. The flags are cleared even
  // when the target is invalid: one release gives at most one move.
  if (m_fire && m_elapsedMs > kTapMs) {
    if (m_aiming && m_targetValid) Teleport();
    m_aiming = m_targetValid = m_fire = false;
  }
  if (m_aiming) Aim(dt);
}

void TeleportComponent::Teleport() {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  if (!transform || !Finite(m_landingPoint)) return;
  // The step is measured from the tracked point, not from the transform's own position: with the
  // tracked point at x 1 and the landing at x 4, the position shifts by 3.
  const glm::vec3 d = m_landingPoint - transform->GetWorldTrackedPoint();
  float z = 0.0f;
  if (m_snappedToChair) {
    if (RoomManager* room = core->GetRoom()) {
      room->SetSelectedChairTransform(m_chairTransform);
      if (IsMirrorMode() && core->GetCurrentProject()) {
        room->MoveTransformToFrontOfChair(core->GetCurrentProject()->GetTransformation());
        if (BaseProject* attached = core->GetAttachedProject())
          room->MoveTransformToFrontOfChair(attached->GetTransformation());
      }
    }
    if (const QX::VR::IControllerPtr& controller = GetTool()->GetController()) controller->TriggerHaptic(1.0f, 0);
    // Puts the tracked point kSeatLift above the seat: tracked height 1.6 and seat height 0.5 give
    // -1.1 + 1.2 = 0.1, and 1.6 + 0.1 is 0.5 + 1.2.
    z = d.z + kSeatLift;
  } else {
    const VRSelector* selector = core->GetVRSelector();
    if (selector && selector->GetCurrentState() == VRSelector::Oculus) z = m_landingPoint.z;
  }
  // The landing point was checked above, but the tracked point was not; a bad value there must not
  // reach the world position.
  if (!Finite(d) || !std::isfinite(z)) return;
  transform->StartMove(transform->GetPosition() + glm::vec3(d.x, d.y, z));
}

void TeleportComponent::Aim(float dt) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  QX::VRWorldTransform* transform = core ? core->GetVRWorldTransform() : nullptr;
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  RoomManager* room = core ? core->GetRoom() : nullptr;
  // With one of these missing, the last target and its validity stay as they were.
  if (!controller || !transform || !renderer || !room) return;

  // Ray. A pose that gives no direction aims nowhere.
  const glm::vec3 tip = transform->ToWorld(controller->GetTipPosition());
  // The third column is the controller's Z axis in world space; the ray runs along its negative
  // side.
  const glm::vec3 direction = -glm::vec3(transform->RotateMatrix(controller->GetTransform())[2]);
  const float length = glm::length(direction);
  if (Finite(tip) && Finite(direction) && length > 1e-6f) {
    m_arc.SetRay(tip, direction);
    m_arc.Draw(*renderer, dt);
    m_landingPoint = m_arc.GetLandingPoint();
  } else {
    m_landingPoint = glm::vec3(TeleportPointer::kNoLanding);
  }

  // Chairs. The snap is taken from this update's aim only: a snap left over
  // from before table mode was turned off must not seat a later teleport.
  bool snapped = false;
  if (room->GetTableMode()) {
    for (const glm::mat4& chair : room->GetChairTransforms()) {
      const glm::vec3 seat(chair[3]);
      // The first chair in range wins, not the nearest. The landing point moves to the seat before
      // the area test below, so a chair outside the walkable area is still refused.
      if (glm::length(seat - m_landingPoint) < kChairSnap) {
        m_landingPoint = seat;
        m_chairTransform = chair;
        snapped = true;
        room->SetHighlightedChair(true, chair);
        break;
      }
    }
  }
  m_snappedToChair = snapped;

  const glm::vec3 lo = room->GetMinWalkingArea();
  const glm::vec3 hi = room->GetMaxWalkingArea();
  const glm::vec3& p = m_landingPoint;
  const bool landed = p != glm::vec3(TeleportPointer::kNoLanding);
  // Written as a negated "inside" so that a NaN coordinate, which fails every comparison, counts
  // as outside. Height plays no part.
  const bool outside = !landed || !(p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y);

  // Measured from the last point that ticked, not from the last update, so a slow drag also ticks
  // once it has gone far enough.
  if (glm::length(m_lastTarget - m_landingPoint) > kTickDistance) {
    m_lastTarget = m_landingPoint;
    controller->TriggerHaptic(0.5f, 0);
  }

  const glm::ivec3 accent = ColorVariable("Accent");
  glm::ivec3 color = kInvalidColor;
  m_targetValid = !outside;
  if (!outside) {
    color = snapped ? ColorVariable(ConfigManager::GetVariable<bool>("useColorBlindMode") ? "Accent" : "GreenTeleport")
                    : accent;
  }

  // Pointing above the horizon fades the ray toward dark green.
  const float up = length > 1e-6f && std::isfinite(direction.z) ? std::clamp(direction.z / length, -1.0f, 1.0f) : 0.0f;
  const float angle = std::acos(up) * 57.29578f;
  if (angle < 90.0f) {
    // k grows from 0 at 90 degrees to 1 at 20 and stays there: 55 degrees is about halfway, and at
    // 20 or less the colour is (0, 50, 0).
    const float k = std::min(1.0f, 1.0f - (angle - 20.0f) * 0.014285714f);
    const glm::vec3 c(color);
    color = glm::ivec3(static_cast<int>(c.r - c.r * k), static_cast<int>(c.g + (50.0f - c.g) * k),
                       static_cast<int>(c.b - c.b * k));
  }
  m_arcColor = color;
  // The arc was already drawn above, so this colour shows from the next Draw on.
  m_arc.SetColor(color);

  // Cross at the landing point.
  const glm::ivec4 cross(color, 200);
  renderer->AddVertex({p.x + 0.2f, p.y + 0.2f, p.z + 0.05f}, 0.05f, cross);
  renderer->AddVertex({p.x - 0.2f, p.y - 0.2f, p.z + 0.05f}, 0.05f, cross);
  renderer->CommitCylinderStrip();
  renderer->AddVertex({p.x + 0.2f, p.y - 0.2f, p.z + 0.05f}, 0.05f, cross);
  renderer->AddVertex({p.x - 0.2f, p.y + 0.2f, p.z + 0.05f}, 0.05f, cross);
  renderer->CommitCylinderStrip();

  // Outline of the walkable area.
  const glm::ivec4 line(accent, 255);
  // The outline may slope: one corner takes the upper height, the opposite one the lower, and the
  // two between them the mean. The first corner is repeated to close the loop.
  const float m = (lo.z + hi.z) / 2.0f;
  for (const glm::vec3& corner : {glm::vec3(hi.x, hi.y, hi.z), glm::vec3(hi.x, lo.y, m), glm::vec3(lo.x, lo.y, lo.z),
                                  glm::vec3(lo.x, hi.y, m), glm::vec3(hi.x, hi.y, hi.z)})
    renderer->AddVertex(corner + glm::vec3(0.0f, 0.0f, 0.01f), 0.005f, line);
  renderer->CommitLineStrip();

  DrawFloorGrid(*renderer, lo, hi, line);
}

void TeleportComponent::DrawFloorGrid(GeometryRenderer& renderer, const glm::vec3& lo, const glm::vec3& hi,
                                      const glm::ivec4& color) {
  // NaN has to be caught here, as it would slip through the size test below.
  if (!Finite(lo) || !Finite(hi)) return;
  // A room file's area beyond this (800 m a side) draws no grid.
  if ((hi.x - lo.x) / kGridStep > float(kMaxGridSteps) || (hi.y - lo.y) / kGridStep > float(kMaxGridSteps)) return;
  std::vector<float> xs, ys;
  // Starts half a step in from the edge: a side from 0 to 2 gives 0.2, 0.6, 1.0, 1.4 and 1.8. A
  // side of 0.2 or less gives none.
  for (float x = lo.x + 0.2f; x < hi.x; x += kGridStep) xs.push_back(x);
  for (float y = lo.y + 0.2f; y < hi.y; y += kGridStep) ys.push_back(y);
  if (xs.empty() || ys.empty()) return;

  // Four vertices a plus sign, two segments; filled in blocks, as one call
  // per vertex costs more than the copy.
  // The colour goes in as one word held in a register: byte copies from a
  // vertex in memory cost more than all the rest.
  uint32_t rgba = 0;
  // Channel i fills bits 8i to 8i+7, so (1, 2, 3, 4) packs to 0x04030201. The mask keeps a channel
  // from spilling into its neighbours.
  for (int i = 0; i < 4; ++i) rgba |= (uint32_t(color[i]) & 255u) << (8 * i);
  // The blocks come in order: the column and row run on from block to block.
  size_t column = 0, row = 0;
  renderer.AddVertexUnits<4>(xs.size() * ys.size(), [&, rgba](GeometryRenderer::Vertex* out, size_t, size_t n) {
    const auto put = [rgba](GeometryRenderer::Vertex& vertex, float x, float y) {
      vertex.position = glm::vec3(x, y, 0.01f);
      vertex.size = 0.003f;
      std::memcpy(vertex.color, &rgba, sizeof(rgba));
    };
    for (size_t i = 0; i < n; ++i) {
      const float x = xs[column], y = ys[row];
      // Rows run fastest: with 5 rows, the sixth plus sign is column 1, row 0.
      if (++row == ys.size()) {
        row = 0;
        ++column;
      }
      GeometryRenderer::Vertex* plus = out + 4 * i;
      // The order matters, as CommitLinePairs joins vertices two by two: 0-1 is the level stroke,
      // 2-3 the upright one.
      put(plus[0], x + kPlus, y);
      put(plus[1], x - kPlus, y);
      put(plus[2], x, y + kPlus);
      put(plus[3], x, y - kPlus);
    }
  });
  renderer.CommitLinePairs();
}
