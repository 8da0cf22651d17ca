// CutPlaneManager: per project, the display colour of each of the ten cut
// plane slots and the refresh flags of the cut-plane tool displays. The
// planes themselves live in the project's octree driver.
//
// Threads: the frame thread.
#pragma once

#include <utility>
#include <vector>

#include <glm/vec4.hpp>

class Core;
namespace ProjectIO {
class DBAccessor;
}

class CutPlaneManager {
 public:
  static constexpr int kSlots = 10;
  // Key of the stored colours (an experiment value).
  static constexpr const char* kColorListKey = "cutPlanesColorList";

  explicit CutPlaneManager(Core* core);

  std::pair<bool, bool> GetRefreshFlags() const { return m_refreshFlags; }
  void SetRefreshFlags(std::pair<bool, bool> flags) { m_refreshFlags = flags; }
  // RGBA 0..255 of a slot; a slot outside 0..9 gives zero.
  glm::vec4 GetColor(int slot) const;
  const std::vector<glm::vec4>& GetColors() const { return m_colors; }
  // The slot's colour moves to the end of the list (its plane was removed).
  void MoveColorToEnd(int slot);
  // A stored non-empty list replaces the colours; a damaged one is logged.
  void InjectDB(const ProjectIO::DBAccessor& db);

  static const std::vector<glm::vec4>& DefaultColors();

 private:
  Core* m_core;
  std::pair<bool, bool> m_refreshFlags{true, true};
  std::vector<glm::vec4> m_colors;
};
