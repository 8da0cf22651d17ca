// TeleportComponent: moves the headset user to a point on the floor. The
// user aims a dashed ray from the controller; a cross marks where it lands,
// snapping to the chairs around a table, and a point outside the walkable
// area is refused (drawn red). The tool's swipe control decides when aiming
// starts, ends or is cancelled; the move itself happens in Update, a little
// after the release.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "toolchain/toolcomponent.h"
#include "vrscene/teleportpointer.h"

class GeometryRenderer;

class TeleportComponent : public ToolComponent {
 public:
  // A press released sooner is a tap and moves nothing.
  static constexpr int32_t kTapMs = 100;
  // The invalid landing colour.
  static constexpr glm::ivec3 kInvalidColor{100, 10, 10};

  explicit TeleportComponent(Tool* tool) : ToolComponent(tool) { m_arc.SetColor(m_arcColor); }
  static std::size_t GetFamilyId();

  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }

  void Press();
  void Unpress();
  void Cancel();
  bool IsAiming() const { return m_aiming && !m_fire; }

  const glm::vec3& GetLandingPoint() const { return m_landingPoint; }
  bool IsTargetValid() const { return m_targetValid; }
  // The ray's colour for the next update.
  const glm::ivec3& GetArcColor() const { return m_arcColor; }

  // The floor grid of the walkable area lo-hi: a plus sign every 0.4.
  static void DrawFloorGrid(GeometryRenderer& renderer, const glm::vec3& lo, const glm::vec3& hi,
                            const glm::ivec4& color);

 private:
  bool IsRefused() const;
  bool IsMirrorMode() const;
  void Teleport();
  void Aim(float dt);

  glm::vec3 m_landingPoint{0.0f};
  glm::mat4 m_chairTransform{1.0f};
  TeleportPointer m_arc;
  glm::ivec3 m_arcColor{0};
  bool m_aiming = false;
  bool m_targetValid = false;
  bool m_fire = false;
  bool m_snappedToChair = false;
  int32_t m_elapsedMs = 0;
  glm::vec3 m_lastTarget{0.0f};
};
