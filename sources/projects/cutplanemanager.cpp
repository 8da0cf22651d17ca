/*
 * Keeps a working copy of the cut-plane slot colours, which starts from the defaults, is reordered
 * when a plane goes away and is replaced as a whole by a usable stored list.
 */
#include "projects/cutplanemanager.h"

#include <exception>

#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"

CutPlaneManager::CutPlaneManager(Core* core) : m_core(core), m_colors(DefaultColors()) {}

const std::vector<glm::vec4>& CutPlaneManager::DefaultColors() {
  static const std::vector<glm::vec4> colors = {
      {255, 51, 51, 255},   {0, 102, 0, 255},   {255, 153, 51, 255}, {255, 0, 255, 255},   {255, 255, 51, 255},
      {0, 255, 0, 255},     {0, 0, 255, 255},   {255, 153, 204, 255}, {0, 255, 255, 255}, {127, 0, 255, 255},
  };
  return colors;
}

glm::vec4 CutPlaneManager::GetColor(int slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= m_colors.size()) return glm::vec4(0.0f);
  return m_colors[static_cast<size_t>(slot)];
}

// Later colours shift down one slot: moving slot 2 of ten puts colours 3..9 into 2..8 and the old
// one into 9. The colour is copied first because the erase overwrites its place.
void CutPlaneManager::MoveColorToEnd(int slot) {
  if (slot < 0 || slot >= kSlots || static_cast<size_t>(slot) >= m_colors.size()) return;
  const glm::vec4 color = m_colors[static_cast<size_t>(slot)];
  m_colors.erase(m_colors.begin() + slot);
  m_colors.push_back(color);
}

void CutPlaneManager::InjectDB(const ProjectIO::DBAccessor& db) {
  std::vector<glm::vec4> stored;
  try {
    stored = db.GetExperimentValue<std::vector<glm::vec4>>(kColorListKey, {});
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored cut-plane colours could not be read: %s", error.what());
    return;
  }
  // Every slot needs a colour: a shorter list is topped up with the defaults.
  if (stored.empty()) return;
  if (stored.size() > static_cast<size_t>(kSlots)) stored.resize(kSlots);
  // With three stored colours, slots 0..2 keep them and slots 3..9 take defaults 3..9.
  for (size_t i = stored.size(); i < static_cast<size_t>(kSlots); ++i) stored.push_back(DefaultColors()[i]);
  m_colors = std::move(stored);
}
