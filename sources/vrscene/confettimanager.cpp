/*
 * Keeps a list of confetti bursts that grows from a local emitter, a shared party signal and
 * per-user streams. Update works in a fixed order: the emitter shoots, the shared state is read,
 * then the whole list is advanced, so a burst is already advanced by dt in the frame it starts.
 * Stream flags and last seen timestamps persist between frames, which lets one stored value mean a
 * single shower or a stream that goes on.
 */
#include "vrscene/confettimanager.h"

#include <algorithm>

#include "core/core.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"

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

bool ConfettiManager::IsStreaming(int slot, bool secondHand) const {
  if (slot < 0 || slot >= kUserSlots) return false;
  return (secondHand ? m_secondHandStream : m_firstHandStream)[static_cast<size_t>(slot)];
}

void ConfettiManager::ReadSharedSignals() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock()) return;
  NarrationPlayer* narration = m_core->GetNarrationPlayer();
  const bool narrationPlaying = narration && narration->GetState() == 2;
  // Streams that are already on shoot below this return, so they pause in frames with neither a
  // changed world state nor a playing narration.
  if (!world->IsDirty() && !narrationPlaying) return;

  const double party = world->Read<double>(StateSync::WorldState::PARTY_MODE);
  // A shower needs a new non-zero value: reading 0, 5, 5, 0, 5, 7 gives one at the first 5 and one
  // at 7, since zero is not remembered.
  if (party != m_lastPartyModeTimestamp && party != 0.0) {
    m_lastPartyModeTimestamp = party;
    SpawnBorderBurst();
  }
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  // Connected, the local user's own stream is shot by the local cannon.
  const int ownSlot = client && client->GetState() == MultiplayerClient::Connected ? client->GetUserId() : -1;
  for (int i = 0; i < kUserSlots; ++i) {
    const size_t slot = static_cast<size_t>(i);
    const size_t entry = StateSync::WorldState::CONFETTI_BUFFER + 16 * slot;
    const double timestamp = world->Read<double>(entry);
    if (timestamp != m_userConfettiTimestamps[slot]) {
      // A changed timestamp touches just the hand named by this byte: non-zero switches its stream
      // on, zero off. The other hand keeps its flag, and the second hand wins below when both are
      // on.
      const bool secondHand = world->Read<uint8_t>(entry + 8) != 0;
      (secondHand ? m_secondHandStream : m_firstHandStream)[slot] = timestamp != 0.0;
      m_userConfettiTimestamps[slot] = timestamp;
    }
    // Skipped only after the flags are updated, so IsStreaming also answers for the local user. An
    // ownSlot of -1 matches no slot.
    if (i == ownSlot) continue;
    const bool second = m_secondHandStream[slot];
    if (!second && !m_firstHandStream[slot]) continue;
    const size_t hand = (second ? StateSync::WorldState::HANDLE_TRANSFORMS_SECOND
                                : StateSync::WorldState::HANDLE_TRANSFORMS_FIRST) +
                        64 * slot;
    const glm::mat4 transform = world->Read<glm::mat4>(hand);
    StartBurst(glm::vec3(transform[3]), -glm::vec3(transform[2]));
  }
}

void ConfettiManager::Update(float dt) {
  if (m_emitter && m_core && m_core->GetVRWorldTransform()) {
    const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
    const glm::vec3 position = world->ToWorld(m_emitter->position);
    const glm::mat4 orientation = world->RotateMatrix(m_emitter->m_rotation);
    StartBurst(position, -glm::vec3(orientation[2]));
  }
  ReadSharedSignals();

  GeometryRenderer* renderer = m_core ? m_core->GetGeometryRenderer() : nullptr;
  // remove_if calls its predicate once per element, so each burst advances by dt exactly once
  // although the test changes it.
  m_bursts.erase(std::remove_if(m_bursts.begin(), m_bursts.end(),
                                [renderer, dt](ConfettiBurst& burst) { return burst.Update(renderer, dt); }),
                 m_bursts.end());
}
