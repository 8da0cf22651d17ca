// Teleprompter: the script panel that floats beside the studio camera for a
// presenter. So far its place, its shown flag, the list of script names and
// the script shown, and the scroll state that the panel's layout moves.
// Core creates the one teleprompter of a session.
//
// Threads: the frame thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

  // The script library's names, in its order.
  const std::vector<std::string>& GetScriptNames() const { return m_scriptNames; }
  void SetScriptNames(std::vector<std::string> names) { m_scriptNames = std::move(names); }
  // Shows the named script from its top; the name is kept.
  void SetScript(const std::string& name) {
    m_scriptName = name;
    m_scrollPosition = 0.0f;
    m_textDirty = true;
  }
  const std::string& GetCurrentScriptName() const { return m_scriptName; }

  // Scroll offset (0 the top) and its largest value, which the layout sets.
  float GetScrollPosition() const { return m_scrollPosition; }
  void SetScrollPosition(float position) { m_scrollPosition = position; }
  void SetScrollLimit(float limit) { m_scrollLimit = limit; }
  bool IsScrolledToEnd() const { return m_scrollPosition == m_scrollLimit; }
  void ResetScroll() { m_scrollPosition = 0.0f; }

  bool GetAutoScroll() const { return m_autoScroll; }
  void ToggleAutoScroll() { m_autoScroll = !m_autoScroll; }
  // The whole text instead of a scrolling window; the text is laid out again.
  bool GetShowFullScript() const { return m_showFullScript; }
  void SetShowFullScript(bool full) {
    m_showFullScript = full;
    m_textDirty = true;
  }
  bool IsTextDirty() const { return m_textDirty; }

 private:
  Core* m_core;
  glm::vec3 m_position{0.0f};
  bool m_isVisible = false;
  std::vector<std::string> m_scriptNames;
  std::string m_scriptName;
  float m_scrollPosition = 0.0f;
  float m_scrollLimit = 0.0f;
  bool m_autoScroll = false;
  bool m_showFullScript = false;
  bool m_textDirty = false;
};
