#include "multiplayer/multiplayerclient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <glm/mat4x4.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/sectionprocessors.h"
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

// A large setter: the record for a session; alone, the same payload goes
// through the record's processor into the local world state.
template <typename Payload>
void MultiplayerClient::Share(RecordType type, Payload payload) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(type, payload());
  } else if (m_worldState) {
    ApplyLocally(type, payload());
  }
}

void MultiplayerClient::ApplyLocally(uint32_t type, const std::string& payload) {
  StateSync::ApplyLocalRecord(*m_worldState, static_cast<IStateProcessor::Types>(type), payload);
}

// The slot a per-user value takes locally: outside a session slot 0 stands
// for the user.
int32_t MultiplayerClient::LocalSlot() const {
  return m_userSlot >= 0 && m_userSlot < StateSync::WorldState::kUserSlots ? m_userSlot : 0;
}

void MultiplayerClient::UpdateCountingPoints(const std::vector<Annotation::ColorPoint>& points) {
  Share(CountingPointsRecord, [&] { return PointsPayload(points); });
}

void MultiplayerClient::UpdateCountingPointColorMap(const std::map<int, int>& counts) {
  Share(CountingPointColorMapRecord, [&] { return Encode(counts); });
}

void MultiplayerClient::UpdateCountingPointUniqueID(int id) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(CountingPointUniqueIDRecord, Encode(static_cast<int32_t>(id)));
  } else {
    WriteLocal<int32_t>(StateSync::WorldState::COUNTING_POINT_UNIQUE_ID, id);
  }
}

void MultiplayerClient::UpdateROI(const std::pair<glm::vec3, glm::vec3>& box, bool locked, bool overlapMasks) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(ROIRecord, Encode(box.first, box.second));
    QueueRecord(RoiLockedRecord, Encode(locked));
    QueueRecord(OverlapMasksRecord, Encode(overlapMasks));
    return;
  }
  const float corners[6] = {box.first.x, box.first.y, box.first.z, box.second.x, box.second.y, box.second.z};
  for (int i = 0; i < 6; ++i) WriteLocal<float>(StateSync::WorldState::ROI + 4 * size_t(i), corners[i]);
  WriteLocal<uint8_t>(StateSync::WorldState::ROI_LOCKED, locked ? 1 : 0);
  WriteLocal<uint8_t>(StateSync::WorldState::OVERLAP_MASKS, overlapMasks ? 1 : 0);
}

void MultiplayerClient::UpdateArrowDecorations(const std::vector<Annotation::Arrow>& arrows) {
  Share(ArrowDecorationsRecord, [&] { return Encode(arrows); });
}

void MultiplayerClient::UpdateBoxDecorations(const std::vector<Annotation::Box>& boxes) {
  Share(BoxDecorationsRecord, [&] { return Encode(boxes); });
}

void MultiplayerClient::UpdateDrawingPoints(const Annotation::DrawingNode& node) {
  if (m_isNarrationPlaying) return;
  if (m_state != Initialised && m_state != Connected && m_state != Recording) return;
  QueueRecord(DrawingPointsRecord, Encode(static_cast<int32_t>(m_userSlot), node));
}

void MultiplayerClient::UpdateSupplementalImage(const std::string& name, const QX::FileHandle& image) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally()) {
    if (m_worldState) m_worldState->SetSupplementalImage(name, image);
  } else if (m_state == Recording || !image.Valid()) {
    QueueRecord(SupplementalImageRecord, Encode(name, uint64_t{0}));
  } else {
    QueueRecord(SupplementalImageRecord, Encode(name, image));
  }
}

void MultiplayerClient::UpdateWhiteboardStrokes(const WhiteboardStroke& stroke) {
  if (WritesLocally() || (m_isNarrationPlaying && m_state != Connected)) return;
  std::string payload(sizeof(WhiteboardStroke), '\0');
  std::memcpy(payload.data(), &stroke, sizeof(WhiteboardStroke));
  QueueRecord(WhiteboardStrokesRecord, payload);
}

void MultiplayerClient::UpdateShouldClearWhiteboard(bool clear) {
  if (WritesLocally() || (m_isNarrationPlaying && m_state != Connected)) return;
  QueueRecord(ShouldClearWhiteboardRecord, std::string(1, clear ? '\1' : '\0'));
}

void MultiplayerClient::UpdateAngleMeasurements(const std::vector<Annotation::AngleAnchor>& angles) {
  Share(AngleMeasurementsRecord, [&] { return Encode(angles); });
}

void MultiplayerClient::UpdateLengthMeasurements(const std::vector<std::vector<Annotation::Anchor>>& measurements) {
  Share(LengthMeasurementsRecord, [&] { return Encode(measurements); });
}

void MultiplayerClient::UpdateLabels(const std::vector<Annotation::PlacedLabelInfo>& labels) {
  Share(LabelsRecord, [&] { return Encode(labels); });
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

// The narration rule of the per-user records: while one plays, only a
// connected or paused client sends them.
bool MultiplayerClient::NarrationAllowsUserRecord() const {
  return !m_isNarrationPlaying || m_state == Connected || m_state == Paused;
}

void MultiplayerClient::UpdateConfetti(const std::pair<double, bool>& confetti) {
  if (!NarrationAllowsUserRecord()) return;
  if (!WritesLocally()) {
    QueueRecord(ConfettiBufferRecord, Encode(static_cast<int32_t>(m_userSlot), confetti.first, confetti.second));
  } else if (m_worldState && m_worldState->HasFixedBlock()) {
    m_worldState->Write<double>(StateSync::WorldState::CONFETTI_BUFFER, confetti.first);
    m_worldState->Write<uint8_t>(StateSync::WorldState::CONFETTI_BUFFER + 8, confetti.second ? 1 : 0);
  }
}

void MultiplayerClient::UpdatePartyMode(double timestamp) {
  if (!NarrationAllowsUserRecord()) return;
  if (!WritesLocally()) {
    QueueRecord(PartyModeRecord, Encode(timestamp));
  } else if (m_worldState && m_worldState->HasFixedBlock()) {
    m_worldState->Write<double>(StateSync::WorldState::PARTY_MODE, timestamp);
  }
}

void MultiplayerClient::UpdateUserAvatarInfo(const std::string& url, uint8_t version, bool asSlotZero) {
  if (!NarrationAllowsUserRecord() || WritesLocally()) return;
  const int32_t slot = asSlotZero ? 0 : m_userSlot;
  QueueRecord(UserAvatarURLsRecord, Encode(slot, url));
  QueueRecord(UserAvatarVersionsRecord, Encode(slot, version));
}

void MultiplayerClient::UpdateShaderVariant(int variant) {
  ShareField<int32_t>(ShaderVariantRecord, StateSync::WorldState::SHADER_VARIANT, variant);
}

void MultiplayerClient::UpdateShaderUniforms(const std::string& json) {
  ShareSection(ShaderUniformsRecord, json);
}

void MultiplayerClient::UpdateAttachedShaderUniforms(const std::string& json) {
  ShareSection(AttachedShaderUniformsRecord, json);
}

void MultiplayerClient::UpdateUserGeometry(const std::string& text) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  if (WritesLocally() && m_worldState) m_worldState->SetLocalUserGeometry(text);
}

void MultiplayerClient::UpdateMeshTransforms(const std::string& mesh, const glm::mat4& transform) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  const std::string payload = Encode(mesh, transform);
  if (IsActiveState()) QueueRecord(kIndependentMeshTransformsRecord, payload);
  if (WritesLocally() && m_worldState) ApplyLocally(kIndependentMeshTransformsRecord, payload);
}

void MultiplayerClient::UpdateSurfaceGlobalOpacity(float opacity) {
  if (m_isNarrationPlaying) return;
  if (IsActiveState()) QueueRecord(kSurfaceGlobalOpacityRecord, Encode(opacity));
  WriteLocal(StateSync::WorldState::SURFACE_GLOBAL_OPACITY, opacity);
}

void MultiplayerClient::UpdateSurfaceTagOpacities(const std::map<std::string, float>& opacities) {
  if (m_isNarrationPlaying) return;
  const std::string payload = Encode(opacities);
  if (IsActiveState()) QueueRecord(kSurfaceTagOpacitiesRecord, payload);
  if (WritesLocally() && m_worldState) ApplyLocally(kSurfaceTagOpacitiesRecord, payload);
}

template <typename T>
void MultiplayerClient::ShareField(RecordType type, size_t offset, const T& value) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(type, Encode(value));
  } else {
    WriteLocal<T>(offset, value);
  }
}

template <typename T>
void MultiplayerClient::ShareSection(RecordType type, const T& value) {
  Share(type, [&] { return Encode(value); });
}

void MultiplayerClient::UpdateAttachedShaderVariant(int variant) {
  ShareField<int32_t>(AttachedShaderVariantRecord, StateSync::WorldState::ATTACHED_SHADER_VARIANT, variant);
}

void MultiplayerClient::UpdateShaderRenderID(int id) {
  ShareField<int32_t>(ShaderRenderIDRecord, StateSync::WorldState::SHADER_RENDER_ID, id);
}

void MultiplayerClient::UpdateAttachedShaderRenderID(int id) {
  ShareField<int32_t>(AttachedShaderRenderIDRecord, StateSync::WorldState::ATTACHED_SHADER_RENDER_ID, id);
}

void MultiplayerClient::UpdateColorMatrix(const glm::ivec4& ids) {
  ShareField(ColorMatrixRecord, StateSync::WorldState::COLOR_MATRIX, ids);
}

void MultiplayerClient::UpdateAttachedColorMatrix(const glm::ivec4& ids) {
  ShareField(AttachedColorMatrixRecord, StateSync::WorldState::ATTACHED_COLOR_MATRIX, ids);
}

void MultiplayerClient::UpdateOpenedProject(const std::string& name) {
  ShareSection(OpenedProjectRecord, name);
}

void MultiplayerClient::UpdateAttachedProject(const std::string& name) {
  ShareSection(AttachedProjectRecord, name);
}

void MultiplayerClient::UpdateNewColorPalette(const std::string& name) {
  ShareSection(PaletteHashRecord, name);
}

void MultiplayerClient::UpdateNewAttachedColorPalette(const std::string& name) {
  ShareSection(AttachedPaletteHashRecord, name);
}

void MultiplayerClient::UpdateRasterPalette(const Raster& raster) {
  ShareSection(PaletteRasterRecord, raster);
}

void MultiplayerClient::UpdateAttachedRasterPalette(const Raster& raster) {
  ShareSection(AttachedPaletteRasterRecord, raster);
}

void MultiplayerClient::UpdateColorPalette(int palette) {
  ShareField<int32_t>(ColorPaletteRecord, StateSync::WorldState::COLOR_PALETTE, palette);
}

void MultiplayerClient::UpdateAttachedColorPalette(int palette) {
  ShareField<int32_t>(AttachedColorPaletteRecord, StateSync::WorldState::ATTACHED_COLOR_PALETTE, palette);
}

void MultiplayerClient::UpdateCutplanes(std::vector<glm::vec4>& planes) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    planes.resize(kSharedCutPlanes, glm::vec4(0.0f));
    QueueRecord(CutplanesRecord, Encode(planes));
    return;
  }
  // The field holds ten planes: more would write past it.
  const size_t count = std::min(planes.size(), kSharedCutPlanes);
  for (size_t i = 0; i < count; ++i) WriteLocal(StateSync::WorldState::CUTPLANES + i * sizeof(glm::vec4), planes[i]);
}

void MultiplayerClient::UpdateTransferFunctionColors(const std::vector<std::pair<float, glm::vec3>>& points) {
  ShareSection(TransferFunctionColorsRecord, points);
}

void MultiplayerClient::UpdateTransferFunctionOpacity(const std::vector<std::pair<float, float>>& points) {
  ShareSection(TransferFunctionOpacityRecord, points);
}

void MultiplayerClient::UpdateTimepointID(uint32_t frame) {
  ShareField(TimepointIDRecord, StateSync::WorldState::TIMEPOINT_ID, frame);
}

void MultiplayerClient::UpdateAttachedTimepointID(uint32_t frame) {
  ShareField(AttachedTimepointIDRecord, StateSync::WorldState::ATTACHED_TIMEPOINT_ID, frame);
}

void MultiplayerClient::UpdateIsMoviePlaying(bool playing) {
  ShareField(IsMoviePlayingRecord, StateSync::WorldState::IS_MOVIE_PLAYING, static_cast<uint8_t>(playing ? 1 : 0));
}

void MultiplayerClient::UpdateIsAttachedMoviePlaying(bool playing) {
  ShareField(IsAttachedMoviePlayingRecord, StateSync::WorldState::IS_ATTACHED_MOVIE_PLAYING,
             static_cast<uint8_t>(playing ? 1 : 0));
}

void MultiplayerClient::UpdateFrameHz(uint8_t index) {
  ShareField(FrameHzRecord, StateSync::WorldState::FRAME_HZ, index);
}

void MultiplayerClient::UpdateAttachedFrameHz(uint8_t index) {
  ShareField(AttachedFrameHzRecord, StateSync::WorldState::ATTACHED_FRAME_HZ, index);
}

void MultiplayerClient::UpdateRayCasterTransform(const glm::mat4& transform) {
  ShareField<glm::mat4>(RayCasterTransformRecord, StateSync::WorldState::RAY_CASTER_TRANSFORM, transform);
}

void MultiplayerClient::UpdateMVDSource(uint8_t source) {
  ShareField(MVDSourceRecord, StateSync::WorldState::MVD_SOURCE, source);
}

void MultiplayerClient::UpdateMVDAxisIndex(const glm::ivec4& axes) {
  ShareField(MVDAxisIndexRecord, StateSync::WorldState::MVD_AXIS_INDEX, axes);
}

void MultiplayerClient::UpdateMVDTransform(const glm::mat4& transform) {
  ShareField(MVDTransformationRecord, StateSync::WorldState::MVD_TRANSFORMATION, transform);
}

void MultiplayerClient::UpdateIsRayCasterSaved(bool saved) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(IsRayCasterSavedRecord, Encode(saved));
  } else {
    WriteLocal<uint8_t>(StateSync::WorldState::IS_RAY_CASTER_SAVED, saved ? 1 : 0);
  }
}

void MultiplayerClient::UpdateMultiTrackingHash(const std::string& digest) {
  std::array<char, kMultiTrackingHashBytes> field{};
  std::memcpy(field.data(), digest.data(), std::min(digest.size(), kMultiTrackingHashBytes - 1));
  ShareField(MultiTrackingHashRecord, StateSync::WorldState::MULTI_TRACKING_HASH, field);
}

void MultiplayerClient::UpdateMultiTrackingSeries(const std::map<int, Annotation::OnionPointSeries>& series) {
  ShareSection(MultiTrackingSeriesRecord, series);
}

void MultiplayerClient::UpdateAreMenusOpen(uint32_t mask, bool open) {
  // Only a slot has a bit; a shift by -1 or 32 would be undefined.
  if (m_userSlot >= 0 && m_userSlot < 32) {
    const uint32_t bit = uint32_t(1) << m_userSlot;
    mask = open ? (mask | bit) : (mask & ~bit);
  }
  ShareField<uint32_t>(AreMenusOpenRecord, StateSync::WorldState::ARE_MENUS_OPEN, mask);
}

void MultiplayerClient::UpdateNarrationMenuState(uint16_t state) {
  ShareField<uint16_t>(NarrationMenuStateRecord, StateSync::WorldState::NARRATION_MENU_STATE, state);
}

void MultiplayerClient::UpdateNarrationMenuTransform(const glm::mat4& transform) {
  ShareField(NarrationMenuTransformRecord, StateSync::WorldState::NARRATION_MENU_TRANSFORM, transform);
}

void MultiplayerClient::UpdateSkyboxID(int value) {
  ShareField<int32_t>(SkyboxIDRecord, StateSync::WorldState::SKYBOX_ID, value);
}

void MultiplayerClient::UpdateRoomBrightnessValue(const float& brightness) {
  ShareField<float>(RoomBrightnessRecord, StateSync::WorldState::ROOM_BRIGHTNESS, brightness);
}

void MultiplayerClient::UpdateAutoBrightness(const bool& automatic) {
  ShareField<uint8_t>(UseAutoBrightnessRecord, StateSync::WorldState::USE_AUTO_BRIGHTNESS, automatic ? 1 : 0);
}

void MultiplayerClient::UpdateConferenceTableID(uint8_t mode) {
  ShareField<uint8_t>(FurnitureSettingIDRecord, StateSync::WorldState::FURNITURE_SETTING_ID, mode);
}

void MultiplayerClient::UpdateChairCount(uint8_t count) {
  ShareField<uint8_t>(ChairCountRecord, StateSync::WorldState::CHAIR_COUNT, count);
}

void MultiplayerClient::UpdateIsMirrorModeEnabled(bool enabled) {
  ShareField<uint8_t>(IsMirrorModeEnabledRecord, StateSync::WorldState::IS_MIRROR_MODE_ENABLED, enabled ? 1 : 0);
}

void MultiplayerClient::UpdateSpinData(bool spin) {
  ShareField<uint8_t>(SpinDataRecord, StateSync::WorldState::SPIN_DATA, spin ? 1 : 0);
}

void MultiplayerClient::UpdateCutMeshes(bool cut) {
  ShareField<uint8_t>(CutMeshesRecord, StateSync::WorldState::CUT_MESHES, cut ? 1 : 0);
}

void MultiplayerClient::UpdateMeshCutDistance(float distance) {
  ShareField<float>(MeshCutDistanceRecord, StateSync::WorldState::MESH_CUT_DISTANCE, distance);
}

void MultiplayerClient::UpdateHandleTransforms(const glm::mat4& left, const glm::mat4& right) {
  if (!NarrationAllowsUserRecord()) return;
  if (!WritesLocally()) {
    QueueRecord(HandleTransformsRecord, Encode(static_cast<int32_t>(m_userSlot), left, right));
  } else if (m_worldState && m_worldState->HasFixedBlock()) {
    m_worldState->Write(StateSync::WorldState::LEFT_HAND_TRANSFORMS, left);
    m_worldState->Write(StateSync::WorldState::RIGHT_HAND_TRANSFORMS, right);
  }
}

void MultiplayerClient::UpdateToolNames(const std::string& left, const std::string& right) {
  if (!NarrationAllowsUserRecord()) return;
  if (!WritesLocally()) {
    QueueRecord(ToolNamesRecord, Encode(static_cast<int32_t>(m_userSlot), left, right));
  } else if (m_worldState) {
    ApplyLocally(ToolNamesRecord, Encode(LocalSlot(), left, right));
  }
}

void MultiplayerClient::UpdateHardwareType(uint8_t type) {
  if (!WritesLocally()) {
    QueueRecord(HardwareTypeRecord, Encode(static_cast<int32_t>(m_userSlot), type));
  } else if (m_worldState && m_worldState->HasFixedBlock()) {
    m_worldState->Write<uint8_t>(StateSync::WorldState::HARDWARE_TYPE, type);
  }
}

void MultiplayerClient::UpdateAreLeftRadialMenusOpen(const bool& open) {
  if (!WritesLocally()) QueueRecord(AreLeftRadialMenusOpenRecord, Encode(static_cast<int32_t>(m_userSlot), open));
}

void MultiplayerClient::UpdateAreRightRadialMenusOpen(const bool& open) {
  if (!WritesLocally()) QueueRecord(AreRightRadialMenusOpenRecord, Encode(static_cast<int32_t>(m_userSlot), open));
}

void MultiplayerClient::UpdateLeftRadialSelection(uint8_t section) { UpdateRadialSelection(false, section); }

void MultiplayerClient::UpdateRightRadialSelection(uint8_t section) { UpdateRadialSelection(true, section); }

void MultiplayerClient::UpdateRadialSelection(bool right, uint8_t section) {
  if (!WritesLocally()) {
    QueueRecord(right ? RightRadialMenuSelectionRecord : LeftRadialMenuSelectionRecord,
                Encode(static_cast<int32_t>(m_userSlot), section));
  } else if (m_worldState && m_worldState->HasFixedBlock()) {
    const int slot = m_userSlot >= 0 && m_userSlot < StateSync::WorldState::kUserSlots ? m_userSlot : 0;
    const size_t field = right ? StateSync::WorldState::RIGHT_RADIAL_MENU_SELECTION
                               : StateSync::WorldState::LEFT_RADIAL_MENU_SELECTION;
    m_worldState->Write<uint8_t>(field + static_cast<size_t>(slot), section);
  }
}

void MultiplayerClient::UpdateCutplaneAngleOffset(float offset) {
  if (!WritesLocally()) {
    QueueRecord(CutplaneAngleOffsetRecord, Encode(static_cast<int32_t>(m_userSlot), offset));
  } else if (m_worldState && m_worldState->HasFixedBlock()) {
    // Outside a session the slot is -1: the entry of slot 0 stands for the user.
    const int slot = m_userSlot >= 0 && m_userSlot < StateSync::WorldState::kUserSlots ? m_userSlot : 0;
    m_worldState->Write<float>(StateSync::WorldState::CUTPLANE_ANGLE_OFFSET + 4 * static_cast<size_t>(slot), offset);
  }
}
