#include "vrscene/confettimanager.h"

#include <algorithm>

#include "core/core.h"

ConfettiManager::ConfettiManager(Core* core) : m_core(core) {}

void ConfettiManager::StartBurst(const glm::vec3& position, const glm::vec3& direction) {
  ConfettiBurst burst(position, direction);
  // Drawn in the frame it starts.
  burst.Update(m_core ? m_core->GetGeometryRenderer() : nullptr, 0.0f);
  m_bursts.push_back(burst);
}

void ConfettiManager::SpawnBorderBurst() {
  for (int i = 0; i <= 6; ++i) {
    for (int j = 0; j <= 6; ++j) {
      if (i != 0 && i != 6 && j != 0 && j != 6) continue;
      // The rows use 0.67, so the last one lies at y = 2.02.
      const glm::vec3 position(static_cast<float>(i) * 0.6666667f - 2.0f, static_cast<float>(j) * 0.67f - 2.0f, 0.0f);
      StartBurst(position, glm::vec3(0.0f, 0.0f, 1.0f));
      StartBurst(position, glm::vec3(0.0f, 0.0f, 1.0f));
    }
  }
}

void ConfettiManager::Update(float dt) {
  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  m_bursts.erase(std::remove_if(m_bursts.begin(), m_bursts.end(),
                                [renderer, dt](ConfettiBurst& burst) { return burst.Update(renderer, dt); }),
                 m_bursts.end());
}
