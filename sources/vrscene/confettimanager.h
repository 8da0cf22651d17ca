// ConfettiManager: the live confetti bursts of the session, updated and drawn
// through the session's geometry renderer every frame until they have fallen.
// This build shoots the border shower; the cannon, the hand streams and the
// shared party signals are not handled yet.
//
// Threads: the frame thread (bursts draw with rand()).
#pragma once

#include <vector>

#include "geometryrenderer/confettiburst.h"

class Core;

class ConfettiManager {
 public:
  // Bursts of one border shower: two at each of the 24 border cells of a
  // 7 x 7 grid.
  static constexpr int kBorderBursts = 48;

  explicit ConfettiManager(Core* core);

  // Two bursts straight up at each border cell of a 7 x 7 grid around the
  // data, drawn at once.
  void SpawnBorderBurst();
  // Advances every burst by dt and drops the ones that have fallen.
  void Update(float dt);
  size_t GetBurstCount() const { return m_bursts.size(); }

 private:
  void StartBurst(const glm::vec3& position, const glm::vec3& direction);

  std::vector<ConfettiBurst> m_bursts;
  Core* m_core = nullptr;
};
