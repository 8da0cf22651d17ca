// Teleprompter: the script panel that floats beside the studio camera for a
// presenter. So far its place and its shown flag. Core creates the one
// teleprompter of a session.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec3.hpp>

class Core;

class Teleprompter {
 public:
  explicit Teleprompter(Core* core) : m_core(core) {}
  Teleprompter(const Teleprompter&) = delete;
  Teleprompter& operator=(const Teleprompter&) = delete;

  // The panel's world position.
  const glm::vec3& GetPosition() const { return m_position; }
  void SetPosition(const glm::vec3& position) { m_position = position; }
  bool GetIsVisible() const { return m_isVisible; }
  void SetIsVisible(bool visible) { m_isVisible = visible; }

 private:
  Core* m_core;
  glm::vec3 m_position{0.0f};
  bool m_isVisible = false;
};
