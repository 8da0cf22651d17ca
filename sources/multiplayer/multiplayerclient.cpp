#include "multiplayer/multiplayerclient.h"

#include "statesync/worldstate.h"

MultiplayerClient::MultiplayerClient(StateSync::WorldState* worldState) : m_worldState(worldState) {}

MultiplayerClient::~MultiplayerClient() = default;

void MultiplayerClient::UpdateShaderVariant(int variant) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally() && m_worldState && m_worldState->HasFixedBlock()) {
    m_worldState->Write<int32_t>(StateSync::WorldState::SHADER_VARIANT, variant);
  }
}

void MultiplayerClient::UpdateUserGeometry(const std::string& text) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  if (WritesLocally() && m_worldState) m_worldState->SetLocalUserGeometry(text);
}
