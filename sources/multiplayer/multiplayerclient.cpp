#include "multiplayer/multiplayerclient.h"

#include <utility>

#include <glm/mat4x4.hpp>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace {

template <typename... T>
std::string Encode(const T&... values) {
  auto* file = new MemoryFileAppenable();
  QX::FileHandle handle(file, std::string());
  QX::Serialiser serialiser(handle, true, false);
  (serialiser.Write(values), ...);
  return std::string(file->GetPointerConst(), file->GetSize());
}

}  // namespace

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

void MultiplayerClient::Queue(uint32_t type, const std::string& payload) {
  if (!IsActiveState()) return;
  m_pendingRecords.push_back(Encode(type) + payload);
}

std::vector<std::string> MultiplayerClient::TakePendingRecords() { return std::exchange(m_pendingRecords, {}); }

void MultiplayerClient::UpdateMeshTransforms(const std::string& mesh, const glm::mat4& transform) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  Queue(kIndependentMeshTransformsRecord, Encode(mesh, transform));
  if (!WritesLocally() || !m_worldState) return;
  StateSync::LargeRecordStore& store = m_worldState->GetLargeRecordStore();
  std::map<std::string, glm::mat4> transforms;
  try {
    store.Read(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS, transforms);
  } catch (const std::exception&) {
    transforms.clear();  // a damaged map is replaced by ours
  }
  if (transform == glm::mat4(1.0f)) {
    transforms.erase(mesh);
  } else {
    transforms[mesh] = transform;
  }
  store.Write(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS, transforms);
}

void MultiplayerClient::UpdateSurfaceGlobalOpacity(float opacity) {
  if (m_isNarrationPlaying) return;
  Queue(kSurfaceGlobalOpacityRecord, Encode(opacity));
  WriteLocal(StateSync::WorldState::SURFACE_GLOBAL_OPACITY, opacity);
}

void MultiplayerClient::UpdateSurfaceTagOpacities(const std::map<std::string, float>& opacities) {
  if (m_isNarrationPlaying) return;
  Queue(kSurfaceTagOpacitiesRecord, Encode(opacities));
  if (WritesLocally() && m_worldState) {
    m_worldState->GetLargeRecordStore().Write(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, opacities);
  }
}
