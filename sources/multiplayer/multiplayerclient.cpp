#include "multiplayer/multiplayerclient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <glm/mat4x4.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/fixedblockprocessors.h"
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

template <typename T>
void MultiplayerClient::WriteLocal(size_t offset, const T& value) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally() && m_worldState && m_worldState->HasFixedBlock()) m_worldState->Write<T>(offset, value);
}

// A large setter: the record for a session; alone, the same payload goes
// through the record's processor into the local world state.
template <typename Payload>
void MultiplayerClient::Share(IStateProcessor::Types type, Payload payload) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    QueueRecord(type, payload());
  } else if (m_worldState) {
    ApplyLocally(type, payload());
  }
}

void MultiplayerClient::UpdateCountingPoints(const std::vector<Annotation::ColorPoint>& points) {
  Share(IStateProcessor::CountingPoints, [&] { return PointsPayload(points); });
}

void MultiplayerClient::UpdateCountingPointColorMap(const std::map<int, int>& counts) {
  Share(IStateProcessor::CountingPointColorMap, [&] { return Encode(counts); });
}

void MultiplayerClient::UpdateCountingPointUniqueID(int id) {
  ShareField(IStateProcessor::CountingPointUniqueID, static_cast<int32_t>(id));
}

void MultiplayerClient::UpdateROI(const std::pair<glm::vec3, glm::vec3>& box, bool locked, bool overlapMasks) {
  if (m_isNarrationPlaying) return;
  ShareFixed(IStateProcessor::ROI, Encode(box.first, box.second));
  ShareFixed(IStateProcessor::RoiLocked, Encode(locked));
  ShareFixed(IStateProcessor::OverlapMasks, Encode(overlapMasks));
}

void MultiplayerClient::UpdateArrowDecorations(const std::vector<Annotation::Arrow>& arrows) {
  Share(IStateProcessor::ArrowDecorations, [&] { return Encode(arrows); });
}

void MultiplayerClient::UpdateBoxDecorations(const std::vector<Annotation::Box>& boxes) {
  Share(IStateProcessor::BoxDecorations, [&] { return Encode(boxes); });
}

void MultiplayerClient::UpdateDrawingPoints(const Annotation::DrawingNode& node) {
  if (m_isNarrationPlaying) return;
  if (m_state != Initialised && m_state != Connected && m_state != Recording) return;
  QueueRecord(IStateProcessor::DrawingPoints, Encode(static_cast<int32_t>(m_userSlot), node));
}

void MultiplayerClient::UpdateSupplementalImage(const std::string& name, const QX::FileHandle& image) {
  if (m_isNarrationPlaying) return;
  if (WritesLocally()) {
    if (m_worldState) m_worldState->SetSupplementalImage(name, image);
  } else if (m_state == Recording || !image.Valid()) {
    // A recording keeps the name only; it is written at once.
    std::string record(4, '\0');
    const uint32_t type = IStateProcessor::SupplementalImage;
    std::memcpy(record.data(), &type, 4);
    record += Encode(name, uint64_t{0});
    if (m_state == Recording && m_recording.Valid()) {
      AppendChunk(record.data(), record.size());
    } else {
      QueueRecord(IStateProcessor::SupplementalImage, Encode(name, uint64_t{0}));
    }
  } else if (m_tcp && m_linkSlot >= 0) {
    // Images go over the stream link, whole.
    std::string record(4, '\0');
    const uint32_t type = IStateProcessor::SupplementalImage;
    std::memcpy(record.data(), &type, 4);
    record += Encode(name, image);
    SendStreamRecord(record);
  } else {
    QueueRecord(IStateProcessor::SupplementalImage, Encode(name, image));
  }
}

void MultiplayerClient::UpdateWhiteboardStrokes(const WhiteboardStroke& stroke) {
  if (WritesLocally() || (m_isNarrationPlaying && m_state != Connected)) return;
  std::string payload(sizeof(WhiteboardStroke), '\0');
  std::memcpy(payload.data(), &stroke, sizeof(WhiteboardStroke));
  QueueRecord(IStateProcessor::WhiteboardStrokes, payload);
}

void MultiplayerClient::UpdateShouldClearWhiteboard(bool clear) {
  if (WritesLocally() || (m_isNarrationPlaying && m_state != Connected)) return;
  QueueRecord(IStateProcessor::ShouldClearWhiteboard, std::string(1, clear ? '\1' : '\0'));
}

void MultiplayerClient::UpdateAngleMeasurements(const std::vector<Annotation::AngleAnchor>& angles) {
  Share(IStateProcessor::AngleMeasurements, [&] { return Encode(angles); });
}

void MultiplayerClient::UpdateLengthMeasurements(const std::vector<std::vector<Annotation::Anchor>>& measurements) {
  Share(IStateProcessor::LengthMeasurements, [&] { return Encode(measurements); });
}

void MultiplayerClient::UpdateLabels(const std::vector<Annotation::PlacedLabelInfo>& labels) {
  Share(IStateProcessor::Labels, [&] { return Encode(labels); });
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
  // Alone, the stream is slot 0's.
  ShareFixed(IStateProcessor::ConfettiBuffer, Encode(SharedSlot(false), confetti.first, confetti.second));
}

void MultiplayerClient::UpdatePartyMode(double timestamp) {
  if (!NarrationAllowsUserRecord()) return;
  ShareFixed(IStateProcessor::PartyMode, Encode(timestamp));
}

void MultiplayerClient::UpdateUserAvatarInfo(const std::string& url, uint8_t version, bool asSlotZero) {
  if (!NarrationAllowsUserRecord() || WritesLocally()) return;
  const int32_t slot = asSlotZero ? 0 : m_userSlot;
  QueueRecord(IStateProcessor::UserAvatarURLs, Encode(slot, url));
  QueueRecord(IStateProcessor::UserAvatarVersions, Encode(slot, version));
}

void MultiplayerClient::UpdateShaderVariant(int variant) {
  ShareField<int32_t>(IStateProcessor::ShaderVariant, variant);
}

void MultiplayerClient::UpdateShaderUniforms(const std::string& json) {
  ShareSection(IStateProcessor::ShaderUniforms, json);
}

void MultiplayerClient::UpdateAttachedShaderUniforms(const std::string& json) {
  ShareSection(IStateProcessor::AttachedShaderUniforms, json);
}

void MultiplayerClient::UpdateUserGeometry(const std::string& text) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  if (WritesLocally() && m_worldState) m_worldState->SetLocalUserGeometry(text);
}

void MultiplayerClient::UpdateMeshTransforms(const std::string& mesh, const glm::mat4& transform) {
  if (m_isNarrationPlaying && m_state != Connected && m_state != Paused) return;
  const std::string payload = Encode(mesh, transform);
  if (IsActiveState()) QueueRecord(IStateProcessor::IndependentMeshTransforms, payload);
  if (WritesLocally() && m_worldState) ApplyLocally(IStateProcessor::IndependentMeshTransforms, payload);
}

void MultiplayerClient::UpdateSurfaceGlobalOpacity(float opacity) {
  if (m_isNarrationPlaying) return;
  if (IsActiveState()) QueueRecord(IStateProcessor::SurfaceGlobalOpacity, Encode(opacity));
  if (WritesLocally()) ApplyLocally(IStateProcessor::SurfaceGlobalOpacity, Encode(opacity));
}

void MultiplayerClient::UpdateSurfaceTagOpacities(const std::map<std::string, float>& opacities) {
  if (m_isNarrationPlaying) return;
  const std::string payload = Encode(opacities);
  if (IsActiveState()) QueueRecord(IStateProcessor::SurfaceTagOpacities, payload);
  if (WritesLocally() && m_worldState) ApplyLocally(IStateProcessor::SurfaceTagOpacities, payload);
}

void MultiplayerClient::ApplyLocally(IStateProcessor::Types type, const std::string& payload) {
  if (!m_worldState) return;
  // Fixed-block values wait for the block; sections live in the store.
  if (!m_worldState->HasFixedBlock() && StateSync::FixedBlockProcessor(type)) return;
  // No dirty flag: nothing came from the session.
  StateSync::ApplyLocalRecord(*m_worldState, type, payload);
}

int32_t MultiplayerClient::SharedSlot(bool ownSlotAlone) const {
  if (!WritesLocally()) return m_userSlot;
  // Outside a session the slot is -1: the entry of slot 0 stands for the user.
  return ownSlotAlone && m_userSlot >= 0 && m_userSlot < StateSync::WorldState::kUserSlots ? m_userSlot : 0;
}

void MultiplayerClient::ShareFixed(IStateProcessor::Types type, const std::string& payload) {
  if (WritesLocally()) {
    ApplyLocally(type, payload);
  } else {
    QueueRecord(type, payload);
  }
}

template <typename T>
void MultiplayerClient::ShareField(IStateProcessor::Types type, const T& value) {
  if (m_isNarrationPlaying) return;
  ShareFixed(type, Encode(value));
}

template <typename T>
void MultiplayerClient::ShareSection(IStateProcessor::Types type, const T& value) {
  Share(type, [&] { return Encode(value); });
}

void MultiplayerClient::UpdateAttachedShaderVariant(int variant) {
  ShareField<int32_t>(IStateProcessor::AttachedShaderVariant, variant);
}

void MultiplayerClient::UpdateShaderRenderID(int id) {
  ShareField<int32_t>(IStateProcessor::ShaderRenderID, id);
}

void MultiplayerClient::UpdateAttachedShaderRenderID(int id) {
  ShareField<int32_t>(IStateProcessor::AttachedShaderRenderID, id);
}

void MultiplayerClient::UpdateColorMatrix(const glm::ivec4& ids) {
  ShareField(IStateProcessor::ColorMatrix, ids);
}

void MultiplayerClient::UpdateAttachedColorMatrix(const glm::ivec4& ids) {
  ShareField(IStateProcessor::AttachedColorMatrix, ids);
}

void MultiplayerClient::UpdateOpenedProject(const std::string& name) {
  if (m_state == Recording && !m_isNarrationPlaying && name != "\n") m_recordedProjects.insert(name);
  ShareSection(IStateProcessor::OpenedProject, name);
}

void MultiplayerClient::UpdateAttachedProject(const std::string& name) {
  if (m_state == Recording && !m_isNarrationPlaying && name != "\n") m_recordedProjects.insert(name);
  ShareSection(IStateProcessor::AttachedProject, name);
}

void MultiplayerClient::UpdateNewColorPalette(const std::string& name) {
  ShareSection(IStateProcessor::PaletteHash, name);
}

void MultiplayerClient::UpdateNewAttachedColorPalette(const std::string& name) {
  ShareSection(IStateProcessor::AttachedPaletteHash, name);
}

void MultiplayerClient::UpdateRasterPalette(const Raster& raster) {
  ShareSection(IStateProcessor::PaletteRaster, raster);
}

void MultiplayerClient::UpdateAttachedRasterPalette(const Raster& raster) {
  ShareSection(IStateProcessor::AttachedPaletteRaster, raster);
}

void MultiplayerClient::UpdateColorPalette(int palette) {
  ShareField<int32_t>(IStateProcessor::ColorPalette, palette);
}

void MultiplayerClient::UpdateAttachedColorPalette(int palette) {
  ShareField<int32_t>(IStateProcessor::AttachedColorPalette, palette);
}

void MultiplayerClient::UpdateCutplanes(std::vector<glm::vec4>& planes) {
  if (m_isNarrationPlaying) return;
  if (!WritesLocally()) {
    planes.resize(kSharedCutPlanes, glm::vec4(0.0f));
    QueueRecord(IStateProcessor::Cutplanes, Encode(planes));
    return;
  }
  // The planes given: the field takes the first ten, and keeps planes not named.
  ApplyLocally(IStateProcessor::Cutplanes, Encode(planes));
}

void MultiplayerClient::UpdateTransferFunctionColors(const std::vector<std::pair<float, glm::vec3>>& points) {
  ShareSection(IStateProcessor::TransferFunctionColors, points);
}

void MultiplayerClient::UpdateTransferFunctionOpacity(const std::vector<std::pair<float, float>>& points) {
  ShareSection(IStateProcessor::TransferFunctionOpacity, points);
}

void MultiplayerClient::UpdateTimepointID(uint32_t frame) {
  ShareField(IStateProcessor::TimepointID, frame);
}

void MultiplayerClient::UpdateAttachedTimepointID(uint32_t frame) {
  ShareField(IStateProcessor::AttachedTimepointID, frame);
}

void MultiplayerClient::UpdateIsMoviePlaying(bool playing) {
  ShareField(IStateProcessor::IsMoviePlaying, static_cast<uint8_t>(playing ? 1 : 0));
}

void MultiplayerClient::UpdateIsAttachedMoviePlaying(bool playing) {
  ShareField(IStateProcessor::IsAttachedMoviePlaying, static_cast<uint8_t>(playing ? 1 : 0));
}

void MultiplayerClient::UpdateFrameHz(uint8_t index) {
  ShareField(IStateProcessor::FrameHz, index);
}

void MultiplayerClient::UpdateAttachedFrameHz(uint8_t index) {
  ShareField(IStateProcessor::AttachedFrameHz, index);
}

void MultiplayerClient::UpdateRayCasterTransform(const glm::mat4& transform) {
  ShareField<glm::mat4>(IStateProcessor::RayCasterTransform, transform);
}

void MultiplayerClient::UpdateMVDSource(uint8_t source) {
  ShareField(IStateProcessor::MVDSource, source);
}

void MultiplayerClient::UpdateMVDAxisIndex(const glm::ivec4& axes) {
  ShareField(IStateProcessor::MVDAxisIndex, axes);
}

void MultiplayerClient::UpdateMVDTransform(const glm::mat4& transform) {
  ShareField(IStateProcessor::MVDTransformation, transform);
}

void MultiplayerClient::UpdateIsRayCasterSaved(bool saved) {
  ShareField(IStateProcessor::IsRayCasterSaved, saved);
}

void MultiplayerClient::UpdateMultiTrackingHash(const std::string& digest) {
  std::array<char, kMultiTrackingHashBytes> field{};
  std::memcpy(field.data(), digest.data(), std::min(digest.size(), kMultiTrackingHashBytes - 1));
  ShareField(IStateProcessor::MultiTrackingHash, field);
}

void MultiplayerClient::UpdateMultiTrackingSeries(const std::map<int, Annotation::OnionPointSeries>& series) {
  ShareSection(IStateProcessor::MultiTrackingSeries, series);
}

void MultiplayerClient::UpdateAreMenusOpen(uint32_t mask, bool open) {
  // Only a slot has a bit; a shift by -1 or 32 would be undefined.
  if (m_userSlot >= 0 && m_userSlot < 32) {
    const uint32_t bit = uint32_t(1) << m_userSlot;
    mask = open ? (mask | bit) : (mask & ~bit);
  }
  ShareField<uint32_t>(IStateProcessor::AreMenusOpen, mask);
}

void MultiplayerClient::UpdateNarrationMenuState(uint16_t state) {
  ShareField<uint16_t>(IStateProcessor::NarrationMenuState, state);
}

void MultiplayerClient::UpdateNarrationMenuTransform(const glm::mat4& transform) {
  ShareField(IStateProcessor::NarrationMenuTransform, transform);
}

void MultiplayerClient::UpdateSkyboxID(int value) {
  ShareField<int32_t>(IStateProcessor::SkyboxID, value);
}

void MultiplayerClient::UpdateRoomBrightnessValue(const float& brightness) {
  ShareField<float>(IStateProcessor::RoomBrightness, brightness);
}

void MultiplayerClient::UpdateAutoBrightness(const bool& automatic) {
  ShareField<uint8_t>(IStateProcessor::UseAutoBrightness, automatic ? 1 : 0);
}

void MultiplayerClient::UpdateConferenceTableID(uint8_t mode) {
  ShareField<uint8_t>(IStateProcessor::FurnitureSettingID, mode);
}

void MultiplayerClient::UpdateChairCount(uint8_t count) {
  ShareField<uint8_t>(IStateProcessor::ChairCount, count);
}

void MultiplayerClient::UpdateIsMirrorModeEnabled(bool enabled) {
  ShareField<uint8_t>(IStateProcessor::IsMirrorModeEnabled, enabled ? 1 : 0);
}

void MultiplayerClient::UpdateSpinData(bool spin) {
  ShareField<uint8_t>(IStateProcessor::SpinData, spin ? 1 : 0);
}

void MultiplayerClient::UpdateCutMeshes(bool cut) {
  ShareField<uint8_t>(IStateProcessor::CutMeshes, cut ? 1 : 0);
}

void MultiplayerClient::UpdateMeshCutDistance(float distance) {
  ShareField<float>(IStateProcessor::MeshCutDistance, distance);
}

void MultiplayerClient::UpdateHandleTransforms(const glm::mat4& left, const glm::mat4& right) {
  if (!NarrationAllowsUserRecord()) return;
  ShareFixed(IStateProcessor::HandleTransforms, Encode(SharedSlot(false), left, right));
}

void MultiplayerClient::UpdateToolNames(const std::string& left, const std::string& right) {
  if (!NarrationAllowsUserRecord()) return;
  if (!WritesLocally()) {
    QueueRecord(IStateProcessor::ToolNames, Encode(static_cast<int32_t>(m_userSlot), left, right));
  } else if (m_worldState) {
    ApplyLocally(IStateProcessor::ToolNames, Encode(SharedSlot(true), left, right));
  }
}

void MultiplayerClient::UpdateHardwareType(uint8_t type) {
  ShareFixed(IStateProcessor::HardwareType, Encode(SharedSlot(false), type));
}

void MultiplayerClient::UpdateAreLeftRadialMenusOpen(const bool& open) {
  if (!WritesLocally())
    QueueRecord(IStateProcessor::AreLeftRadialMenusOpen, Encode(static_cast<int32_t>(m_userSlot), open));
}

void MultiplayerClient::UpdateAreRightRadialMenusOpen(const bool& open) {
  if (!WritesLocally())
    QueueRecord(IStateProcessor::AreRightRadialMenusOpen, Encode(static_cast<int32_t>(m_userSlot), open));
}

void MultiplayerClient::UpdateLeftRadialSelection(uint8_t section) { UpdateRadialSelection(false, section); }

void MultiplayerClient::UpdateRightRadialSelection(uint8_t section) { UpdateRadialSelection(true, section); }

void MultiplayerClient::UpdateRadialSelection(bool right, uint8_t section) {
  ShareFixed(right ? IStateProcessor::RightRadialMenuSelection : IStateProcessor::LeftRadialMenuSelection,
             Encode(SharedSlot(true), section));
}

void MultiplayerClient::UpdateCutplaneAngleOffset(float offset) {
  ShareFixed(IStateProcessor::CutplaneAngleOffset, Encode(SharedSlot(true), offset));
}
