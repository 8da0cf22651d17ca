// ConfettiManager: the live confetti bursts of the session, updated and drawn
// through the session's geometry renderer every frame until they have fallen.
// Bursts come from the cannon (an interactive object the multiplayer tool
// hands over), from the users' hand streams and the party shower of the
// shared world state, and from SpawnBorderBurst.
//
// Threads: the frame thread.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "geometryrenderer/confettiburst.h"

class Core;
class InteractiveObject;

class ConfettiManager {
 public:
  // Bursts of one border shower: two at each of the 24 border cells of a
  // 7 x 7 grid.
  static constexpr int kBorderBursts = 48;

  explicit ConfettiManager(Core* core);

  // Two bursts straight up at each border cell of a 7 x 7 grid around the
  // data, drawn at once.
  void SpawnBorderBurst();
  // The cannon shoots one burst per frame from the object's position along
  // minus its third axis; an empty pointer stops it.
  void SetEmitter(const std::shared_ptr<InteractiveObject>& emitter) { m_emitter = emitter; }
  std::shared_ptr<InteractiveObject> GetEmitter() const { return m_emitter; }
  // Shoots the cannon, reads the shared party and stream signals (when the
  // world state changed or a narration plays), then advances every burst by
  // dt and drops the ones that have fallen.
  void Update(float dt);
  size_t GetBurstCount() const { return m_bursts.size(); }
  const std::vector<ConfettiBurst>& GetBursts() const { return m_bursts; }
  // Whether a user slot's stream from the first or second hand is on.
  bool IsStreaming(int slot, bool secondHand) const;

 private:
  static constexpr int kUserSlots = 32;

  void StartBurst(const glm::vec3& position, const glm::vec3& direction);
  void ReadSharedSignals();

  std::vector<ConfettiBurst> m_bursts;
  Core* m_core = nullptr;
  std::array<double, kUserSlots> m_userConfettiTimestamps{};
  double m_lastPartyModeTimestamp = 0.0;
  std::shared_ptr<InteractiveObject> m_emitter;
  std::array<bool, kUserSlots> m_firstHandStream{};
  std::array<bool, kUserSlots> m_secondHandStream{};
};
