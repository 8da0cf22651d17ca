// Crosshair: a small marker of a volume project, placed by a host (the
// LabVIEW entry points) in the project's local frame: physical units with
// the origin at the centre of the volume. While visible it draws three short
// strokes, one along each world axis, into the session's geometry renderer
// every frame; hidden, it keeps its position.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec3.hpp>

class Core;

class Crosshair {
 public:
  explicit Crosshair(Core* core) : m_core(core) {}

  void SetVisible(bool visible) { m_visible = visible; }
  bool GetVisible() const { return m_visible; }
  void SetPosition(const glm::vec3& position) { m_position = position; }
  glm::vec3 GetPosition() const { return m_position; }

  // Once per frame, from the volume project's update.
  void Update();

 private:
  Core* m_core = nullptr;
  glm::vec3 m_position{0.0f};
  bool m_visible = false;
};
