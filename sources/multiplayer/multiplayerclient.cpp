#include "multiplayer/multiplayerclient.h"

#include <cstring>
#include <utility>

#include <glm/mat4x4.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace {

// The counting points' section form, copied as one block.
std::string PointsPayload(const std::vector<Annotation::ColorPoint>& points) {
  std::string bytes(4 + points.size() * Annotation::kColorPointBytes, '\0');
  const int32_t count = static_cast<int32_t>(points.size());
  std::memcpy(bytes.data(), &count, 4);
  if (!points.empty())
    std::memcpy(bytes.data() + 4, points.data(), points.size() * Annotation::kColorPointBytes);
  return bytes;
}

// The serialiser's bytes of the values, one after the other.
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

void MultiplayerClient::Update(float /*dt*/) {
  if (m_state == Initialised) m_queuedRecords.clear();
}

void MultiplayerClient::QueueRecord(uint32_t type, const std::string& payload) {
  std::string record(4, '\0');
  const uint32_t value = type;
  std::memcpy(record.data(), &value, 4);
  record += payload;
  m_queuedRecords.push_back(std::move(record));
}

// A large setter: the record for a session, the section when alone.
template <typename Payload, typename Local>
void MultiplayerClient::Share(RecordType type, Payload payload, Local local) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(type, payload());
  } else if (m_worldState) {
    local(m_worldState->GetLargeRecordStore());
  }
}

void MultiplayerClient::UpdateCountingPoints(const std::vector<Annotation::ColorPoint>& points) {
  Share(
      CountingPointsRecord, [&] { return PointsPayload(points); },
      [&](StateSync::LargeRecordStore& store) {
        store.WritePacked(StateSync::LargeRecordStore::COUNTING_POINTS, points);
      });
}

void MultiplayerClient::UpdateCountingPointColorMap(const std::map<int, int>& counts) {
  Share(
      CountingPointColorMapRecord, [&] { return Encode(counts); },
      [&](StateSync::LargeRecordStore& store) {
        store.Write(StateSync::LargeRecordStore::COUNTING_POINT_COLOR_MAP, counts);
      });
}

void MultiplayerClient::UpdateCountingPointUniqueID(int id) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(CountingPointUniqueIDRecord, Encode(static_cast<int32_t>(id)));
  } else {
    WriteLocal<int32_t>(StateSync::WorldState::COUNTING_POINT_UNIQUE_ID, id);
  }
}

void MultiplayerClient::UpdateArrowDecorations(const std::vector<Annotation::Arrow>& arrows) {
  Share(
      ArrowDecorationsRecord, [&] { return Encode(arrows); },
      [&](StateSync::LargeRecordStore& store) {
        store.Write(StateSync::LargeRecordStore::ARROW_DECORATIONS, arrows);
      });
}

void MultiplayerClient::UpdateBoxDecorations(const std::vector<Annotation::Box>& boxes) {
  Share(
      BoxDecorationsRecord, [&] { return Encode(boxes); },
      [&](StateSync::LargeRecordStore& store) {
        store.Write(StateSync::LargeRecordStore::BOX_DECORATIONS, boxes);
      });
}

void MultiplayerClient::UpdateLabels(const std::vector<Annotation::PlacedLabelInfo>& labels) {
  Share(
      LabelsRecord, [&] { return Encode(labels); },
      [&](StateSync::LargeRecordStore& store) { store.Write(StateSync::LargeRecordStore::LABELS, labels); });
}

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

void MultiplayerClient::UpdateMeshTransforms(const std::string& mesh, const glm::mat4& transform) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  if (IsActiveState()) QueueRecord(kIndependentMeshTransformsRecord, Encode(mesh, transform));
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
  if (IsActiveState()) QueueRecord(kSurfaceGlobalOpacityRecord, Encode(opacity));
  WriteLocal(StateSync::WorldState::SURFACE_GLOBAL_OPACITY, opacity);
}

void MultiplayerClient::UpdateSurfaceTagOpacities(const std::map<std::string, float>& opacities) {
  if (m_isNarrationPlaying) return;
  if (IsActiveState()) QueueRecord(kSurfaceTagOpacitiesRecord, Encode(opacities));
  if (WritesLocally() && m_worldState) {
    m_worldState->GetLargeRecordStore().Write(StateSync::LargeRecordStore::SURFACE_TAG_OPACITIES, opacities);
  }
}
