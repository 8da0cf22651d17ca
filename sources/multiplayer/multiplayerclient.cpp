#include "multiplayer/multiplayerclient.h"

#include <glm/mat4x4.hpp>

#include "statesync/worldstate.h"

MultiplayerClient::MultiplayerClient(StateSync::WorldState* worldState) : m_worldState(worldState) {}

MultiplayerClient::~MultiplayerClient() = default;

template <typename T>
void MultiplayerClient::WriteLocal(size_t offset, const T& value) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally() && m_worldState && m_worldState->HasFixedBlock()) m_worldState->Write<T>(offset, value);
}

void MultiplayerClient::Update(float /*dt*/) {}

void MultiplayerClient::UpdateProjectTransform(const glm::mat4& transform) {
  WriteLocal(StateSync::WorldState::PROJECT_TRANSFORMATION, transform);
}

void MultiplayerClient::UpdateAttachedProjectTransform(const glm::mat4& transform) {
  WriteLocal(StateSync::WorldState::ATTACHED_PROJECT_TRANSFORMATION, transform);
}

void MultiplayerClient::UpdateMeshTransform(const glm::mat4& transform) {
  WriteLocal(StateSync::WorldState::MESH_TRANSFORMATION, transform);
}

void MultiplayerClient::UpdateAttachedMeshTransform(const glm::mat4& transform) {
  WriteLocal(StateSync::WorldState::ATTACHED_MESH_TRANSFORMATION, transform);
}

void MultiplayerClient::UpdateHeadTransform(const glm::mat4& transform) {
  WriteLocal(StateSync::WorldState::HEAD_TRANSFORM, transform);
}

void MultiplayerClient::UpdateIsRoomOn(int on) {
  WriteLocal(StateSync::WorldState::IS_ROOM_ON, static_cast<uint8_t>(on != 0 ? 1 : 0));
}

void MultiplayerClient::UpdateShaderVariant(int variant) {
  WriteLocal<int32_t>(StateSync::WorldState::SHADER_VARIANT, variant);
}

void MultiplayerClient::UpdateShaderUniforms(const std::string& json) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally() && m_worldState) {
    m_worldState->GetLargeRecordStore().Write(StateSync::LargeRecordStore::SHADER_UNIFORMS, json);
  }
}

void MultiplayerClient::UpdateAttachedShaderUniforms(const std::string& json) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally() && m_worldState) {
    m_worldState->GetLargeRecordStore().Write(StateSync::LargeRecordStore::ATTACHED_SHADER_UNIFORMS, json);
  }
}

void MultiplayerClient::UpdateUserGeometry(const std::string& text) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  if (WritesLocally() && m_worldState) m_worldState->SetLocalUserGeometry(text);
}
