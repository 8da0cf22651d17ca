/*
 * Publishes the local user's changes to the shared world state: a setter finds its table row at
 * compile time, ActFor turns the row and the session state into drop, write locally or send, and
 * the value is then encoded. Local writes go to the world state through ApplyLocally or a direct
 * call. Sent records are a four-byte type followed by the payload, appended to the shared pending
 * datagram when small and sent in fragments when large. Room in that datagram must be asked for
 * through CheckUpdatePacketSize before anything is written to it. PublishAvatar runs a group of
 * these setters once per tick.
 */
#include "multiplayer/multiplayerclient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include <glm/mat4x4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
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
  // Appended into reserved room: a large list is not zeroed first.
  std::string bytes;
  // The byte count below is taken straight from the vector's memory, so this form holds only while
  // a ColorPoint occupies exactly kColorPointBytes, with no padding between points.
  bytes.reserve(4 + points.size() * Annotation::kColorPointBytes);
  // The count leads as an int32 in the machine's byte order. An empty list therefore still gives a
  // payload, of four zero bytes.
  const int32_t count = static_cast<int32_t>(points.size());
  bytes.append(reinterpret_cast<const char*>(&count), 4);
  bytes.append(reinterpret_cast<const char*>(points.data()), points.size() * Annotation::kColorPointBytes);
  return bytes;
}

// The serialiser's bytes of the values, one after the other.
template <typename... T>
std::string Encode(const T&... values) {
  // The plain pointer is kept beside the handle because the bytes are read back through it at the
  // end. They are copied into the string while the handle is still in scope, so the result does
  // not depend on the file.
  auto* file = new MemoryFileAppenable();
  QX::FileHandle handle(file, std::string());
  // The comma fold below writes the values from left to right, so the argument order at the call
  // is the byte order of the record. Swapping two arguments changes the format for the reader.
  QX::Serialiser serialiser(handle, true, false);
  (serialiser.Write(values), ...);
  return std::string(file->GetPointerConst(), file->GetSize());
}

// The serialiser's bytes of one value written by a named form.
template <typename T>
std::string Written(void (*write)(const QX::FileHandle&, const T&), const T& value) {
  // Serves types whose record form is a free function instead of a Serialiser::Write overload; T
  // must match the function's parameter exactly, as it is deduced from both arguments.
  auto* file = new MemoryFileAppenable();
  QX::FileHandle handle(file, std::string());
  write(handle, value);
  return std::string(file->GetPointerConst(), file->GetSize());
}

// Values whose serialised form is their memory: copied without allocating.
template <typename T>
struct RawForm : std::bool_constant<std::is_arithmetic_v<T>> {};
// Listing a type here makes Publish send its memory as it is, while a local write of the same
// value still goes through Encode. Both must give the same bytes, so add a type only when the
// serialiser writes exactly its memory.
template <glm::length_t L, typename T, glm::qualifier Q>
struct RawForm<glm::vec<L, T, Q>> : std::true_type {};
template <glm::length_t C, glm::length_t R, typename T, glm::qualifier Q>
struct RawForm<glm::mat<C, R, T, Q>> : std::true_type {};
// The whole array is copied, all N characters, with no length in front.
template <size_t N>
struct RawForm<std::array<char, N>> : std::true_type {};

// The setters' table. Setters without a record name their field's offset.
struct RecordTypes : IStateProcessor {
  // These constants let VX_ROW name a rotation setter like the others. They are field offsets and
  // not record types, so they must not reach a record; the rotation setters use them just to find
  // their row.
  static constexpr uint32_t RotationCount = StateSync::WorldState::ROTATION_COUNT;
  static constexpr uint32_t RotationDirection = StateSync::WorldState::ROTATION_DIRECTION;
  static constexpr uint32_t RotationPoint = StateSync::WorldState::ROTATION_POINT;
};

using Row = MultiplayerClient::SetterRecord;
using Path = MultiplayerClient::RecordPath;
using Narration = MultiplayerClient::NarrationRule;
using Local = MultiplayerClient::LocalWrite;
// The one-letter suffixes are what the path column of setterrecords.def holds: the macro below
// pastes them onto kPath_ to name the constant.
constexpr Path kPath_S = Path::Small;
constexpr Path kPath_L = Path::Large;
constexpr Path kPath_T = Path::Stream;
constexpr Path kPath_N = Path::NoRecord;

// One VX_SETTER_RECORD line of the included file becomes one row, its setter name turned into a
// string for FindRow. A setter that publishes several records has a row for each, as UpdateROI has
// three.
constexpr Row kSetterRecords[] = {
#define VX_SETTER_RECORD(setter, type, path, payload, narration, local) \
  Row{#setter, RecordTypes::type, kPath_##path, payload, Narration::narration, Local::local},
#include "multiplayer/setterrecords.def"
#undef VX_SETTER_RECORD
};

// A string comparison that can run at compile time. With "ab" and "abc" the loop stops at the end
// of the first, and the last test compares the zero with 'c', giving false.
constexpr bool Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// A setter's row, found while compiling: a setter missing from the table
// does not compile.
consteval const Row& FindRow(const char* setter, uint32_t type) {
  // Name and type must both match: the name alone would not tell UpdateROI's three rows apart, and
  // a rotation offset may equal the number of a real record type.
  for (const Row& row : kSetterRecords)
    if (row.type == type && Same(row.setter, setter)) return row;
  // Reaching a throw during constant evaluation ends it, which is what turns a missing row into a
  // compile error.
  throw "setter missing from setterrecords.def";
}
// Gives a reference into the constexpr table, which lives as long as the program, so setters may
// keep it in a local reference. Both arguments must be written out as names, since one is made
// into a string.
#define VX_ROW(setter, type) FindRow(#setter, RecordTypes::type)

}  // namespace

std::span<const MultiplayerClient::SetterRecord> MultiplayerClient::SetterRecords() { return kSetterRecords; }

// Decides what a setter call does, for the state at this moment. The narration rules come first
// and can only stop a call; what passes them is then judged by one column of the row, local or
// path, depending on the mode.
MultiplayerClient::SetterAct MultiplayerClient::ActFor(const SetterRecord& row) const {
  if (m_isNarrationPlaying) {
    if (row.narration == NarrationRule::Ignored) return SetterAct::Nothing;
    if (row.narration == NarrationRule::ConnectedOrPaused && m_state != Connected && m_state != Paused)
      return SetterAct::Nothing;
  }
  // Outside a session the path column is not looked at, and in a session the local column is not.
  // A row with NoRecord can thus still write locally, and one with LocalWrite::None can still
  // send.
  if (WritesLocally()) return row.local == LocalWrite::None ? SetterAct::Nothing : SetterAct::Local;
  return row.path == RecordPath::NoRecord ? SetterAct::Nothing : SetterAct::Send;
}

// SlotArg is a placeholder in a setter's argument list; this overload replaces it with the int32
// slot at the moment of encoding, so setters need not know which slot applies.
int32_t MultiplayerClient::SlotValue(const SetterRecord& row, SlotArg) const {
  return SharedSlot(row.local == LocalWrite::OwnSlot);
}

// Appends one record to the pending datagram. The payload comes without its type, whose four bytes
// count towards the limit: a payload of kMaxSmallRecord - 4 bytes is the longest that stays small.
void MultiplayerClient::SendSmall(uint32_t type, const char* payload, size_t size) {
  if (4 + size > kMaxSmallRecord) {
    // No datagram holds it; every peer joins fragments, so it leaves as a
    // large record rather than failing the caller (the tick sends the
    // user's settings every frame).
    if (m_oversizeLogged.insert(type).second)
      LogMessage(LOG_WARNING, "C: A change record of type %u is %zu bytes; it is sent in fragments.", type,
                 4 + size);
    // SendLarge puts the type in front itself, so it gets the payload alone. The warning above is
    // logged once per type, because insert reports true just for the first record of that type.
    SendLarge(type, std::string(payload, size));
    return;
  }
  // The room is asked for type and payload together before either is written, so that the two
  // writes land in the same datagram.
  CheckUpdatePacketSize(4 + size);
  m_pendingDatagram.Write(reinterpret_cast<const char*>(&type), 4);
  m_pendingDatagram.Write(payload, size);
}

// Builds the record in a file of its own, as header, type and payload, and hands it over to be cut
// into fragments. It can be of any length the memory allows.
void MultiplayerClient::SendLarge(uint32_t type, const std::string& payload) {
  // A fresh datagram, whose magic and header lead the record.
  CheckUpdatePacketSize(Network::kMaxSessionDatagram + 1);
  // Asking for one byte more than a datagram can hold, as the call above does, is a request the
  // pending datagram cannot meet, however empty it is. The header copied below must be that of the
  // fresh datagram, so this order matters.
  QX::FileHandle record(new MemoryFileAppenable());
  record.Write(m_packetBuffer.data(), Network::kDatagramHeaderBytes);
  record.Write(reinterpret_cast<const char*>(&type), 4);
  record.Write(payload.data(), payload.size());
  WritePendingPacketFragments(record, false);
}

// The common way from a setter to the session or the local state. The values are encoded after
// ActFor has decided, so a dropped call costs no serialising. Argument types matter: they set the
// width and order of the record's fields, which is why setters cast their values before calling.
template <typename... T>
void MultiplayerClient::Publish(const SetterRecord& row, const T&... values) {
  const auto type = static_cast<IStateProcessor::Types>(row.type);
  switch (ActFor(row)) {
    case SetterAct::Nothing:
      return;
    case SetterAct::Local:
      // The local payload has no type in front, as the type goes along as its own argument.
      ApplyLocally(type, Encode(SlotValue(row, values)...));
      return;
    case SetterAct::Send:
      break;
  }
  // A large row takes the fragments whatever its values are. Otherwise the argument types choose:
  // when all are raw forms or the slot, the record's size is known at compile time; a single
  // string, vector or map sends the whole call to the serialiser branch.
  if (row.path == RecordPath::Large) {
    SendLarge(row.type, Encode(SlotValue(row, values)...));
  } else if constexpr (((RawForm<T>::value || std::is_same_v<T, SlotArg>) && ...)) {
    // The per-frame records: type and payload copied into place at once,
    // no allocation.
    constexpr size_t size = 4 + ((std::is_same_v<T, SlotArg> ? sizeof(int32_t) : sizeof(T)) + ...);
    // For a slot and a mat4, as in UpdateHeadTransform, size is 4 + 4 + 64 = 72; for
    // UpdateConfetti it is 4 + 4 + 8 + 1 = 17. The slot counts as an int32, whatever the size of
    // SlotArg itself.
    static_assert(size <= kMaxSmallRecord, "a fixed-size small record fits a datagram");
    std::array<char, size> bytes;
    std::memcpy(bytes.data(), &row.type, 4);
    size_t at = 4;
    // Fields are packed without padding, so they may be unaligned and are copied with memcpy. For
    // UpdateConfetti the type is at 0, the slot at 4, the double at 8 and the bool at 16, which
    // leaves at at 17, the size computed above.
    const auto put = [&](const auto& value) {
      const auto v = SlotValue(row, value);
      std::memcpy(bytes.data() + at, &v, sizeof(v));
      at += sizeof(v);
    };
    (put(values), ...);
    CheckUpdatePacketSize(size);
    m_pendingDatagram.Write(bytes.data(), size);
  } else {
    // The length is known just after encoding, so SendSmall decides whether the record fits or
    // must leave in fragments.
    const std::string payload = Encode(SlotValue(row, values)...);
    SendSmall(row.type, payload.data(), payload.size());
  }
}

// Applies a payload to the local world state as though it were a record. Without a world state, or
// without the fixed block for a value that lives there, the value is dropped and not queued for
// later.
void MultiplayerClient::ApplyLocally(IStateProcessor::Types type, const std::string& payload) {
  if (!m_worldState) return;
  // Fixed-block values wait for the block; sections live in the store.
  if (!m_worldState->HasFixedBlock() && StateSync::FixedBlockProcessor(type)) return;
  // No dirty flag: nothing came from the session.
  StateSync::ApplyLocalRecord(*m_worldState, type, payload);
}

// The slot written into per-user values. In a session it is m_userSlot unchanged, which is
// negative until a slot is given. Outside one, a user slot of 3 gives 3 when ownSlotAlone is true
// and 0 when it is false, and a slot of -1 gives 0 in both cases.
int32_t MultiplayerClient::SharedSlot(bool ownSlotAlone) const {
  if (!WritesLocally()) return m_userSlot;
  // Outside a session the slot is -1: the entry of slot 0 stands for the user.
  return ownSlotAlone && m_userSlot >= 0 && m_userSlot < StateSync::WorldState::kUserSlots ? m_userSlot : 0;
}

// ---------------------------------------------------------------------------
// The setters, in the table's order of kinds: fixed-block values, per-user
// values, large records, and the special cases.

void MultiplayerClient::UpdateProjectTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateProjectTransform, ProjectTransformation), transform);
}

void MultiplayerClient::UpdateAttachedProjectTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateAttachedProjectTransform, AttachedProjectTransformation), transform);
}

void MultiplayerClient::UpdateMeshTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateMeshTransform, MeshTransformation), transform);
}

void MultiplayerClient::UpdateAttachedMeshTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateAttachedMeshTransform, AttachedMeshTransformation), transform);
}

void MultiplayerClient::UpdateDroneCameraTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateDroneCameraTransform, DroneCameraTransform), transform);
}

void MultiplayerClient::UpdateIsRoomOn(int on) {
  // Any non-zero value becomes 1, so -1 and 2 both mean on. The cast also makes the field one
  // byte; passing the int itself would make it four.
  Publish(VX_ROW(UpdateIsRoomOn, IsRoomOn), static_cast<uint8_t>(on != 0 ? 1 : 0));
}

void MultiplayerClient::UpdateShaderVariant(int variant) {
  // The cast fixes the field at four bytes, independent of the platform's int.
  Publish(VX_ROW(UpdateShaderVariant, ShaderVariant), static_cast<int32_t>(variant));
}

void MultiplayerClient::UpdateAttachedShaderVariant(int variant) {
  Publish(VX_ROW(UpdateAttachedShaderVariant, AttachedShaderVariant), static_cast<int32_t>(variant));
}

void MultiplayerClient::UpdateShaderRenderID(int id) {
  Publish(VX_ROW(UpdateShaderRenderID, ShaderRenderID), static_cast<int32_t>(id));
}

void MultiplayerClient::UpdateAttachedShaderRenderID(int id) {
  Publish(VX_ROW(UpdateAttachedShaderRenderID, AttachedShaderRenderID), static_cast<int32_t>(id));
}

void MultiplayerClient::UpdateColorMatrix(const glm::ivec4& ids) { Publish(VX_ROW(UpdateColorMatrix, ColorMatrix), ids); }

void MultiplayerClient::UpdateAttachedColorMatrix(const glm::ivec4& ids) {
  Publish(VX_ROW(UpdateAttachedColorMatrix, AttachedColorMatrix), ids);
}

void MultiplayerClient::UpdateColorPalette(int palette) {
  Publish(VX_ROW(UpdateColorPalette, ColorPalette), static_cast<int32_t>(palette));
}

void MultiplayerClient::UpdateAttachedColorPalette(int palette) {
  Publish(VX_ROW(UpdateAttachedColorPalette, AttachedColorPalette), static_cast<int32_t>(palette));
}

void MultiplayerClient::UpdateCountingPointUniqueID(int id) {
  Publish(VX_ROW(UpdateCountingPointUniqueID, CountingPointUniqueID), static_cast<int32_t>(id));
}

void MultiplayerClient::UpdateTimepointID(uint32_t frame) { Publish(VX_ROW(UpdateTimepointID, TimepointID), frame); }

void MultiplayerClient::UpdateAttachedTimepointID(uint32_t frame) {
  Publish(VX_ROW(UpdateAttachedTimepointID, AttachedTimepointID), frame);
}

void MultiplayerClient::UpdateIsMoviePlaying(bool playing) {
  Publish(VX_ROW(UpdateIsMoviePlaying, IsMoviePlaying), playing);
}

void MultiplayerClient::UpdateIsAttachedMoviePlaying(bool playing) {
  Publish(VX_ROW(UpdateIsAttachedMoviePlaying, IsAttachedMoviePlaying), playing);
}

void MultiplayerClient::UpdateFrameHz(uint8_t index) { Publish(VX_ROW(UpdateFrameHz, FrameHz), index); }

void MultiplayerClient::UpdateAttachedFrameHz(uint8_t index) {
  Publish(VX_ROW(UpdateAttachedFrameHz, AttachedFrameHz), index);
}

void MultiplayerClient::UpdateRayCasterTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateRayCasterTransform, RayCasterTransform), transform);
}

void MultiplayerClient::UpdateIsRayCasterSaved(bool saved) {
  Publish(VX_ROW(UpdateIsRayCasterSaved, IsRayCasterSaved), saved);
}

void MultiplayerClient::UpdateMVDSource(uint8_t source) { Publish(VX_ROW(UpdateMVDSource, MVDSource), source); }

void MultiplayerClient::UpdateMVDAxisIndex(const glm::ivec4& axes) {
  Publish(VX_ROW(UpdateMVDAxisIndex, MVDAxisIndex), axes);
}

void MultiplayerClient::UpdateMVDTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateMVDTransform, MVDTransformation), transform);
}

void MultiplayerClient::UpdateSkyboxID(int value) {
  Publish(VX_ROW(UpdateSkyboxID, SkyboxID), static_cast<int32_t>(value));
}

void MultiplayerClient::UpdateRoomBrightnessValue(const float& brightness) {
  // Publish takes its values by const reference and deduces plain float here, so the value still
  // counts as a raw form and is copied as four bytes.
  Publish(VX_ROW(UpdateRoomBrightnessValue, RoomBrightness), brightness);
}

void MultiplayerClient::UpdateAutoBrightness(const bool& automatic) {
  Publish(VX_ROW(UpdateAutoBrightness, UseAutoBrightness), automatic);
}

void MultiplayerClient::UpdateConferenceTableID(uint8_t mode) {
  Publish(VX_ROW(UpdateConferenceTableID, FurnitureSettingID), mode);
}

void MultiplayerClient::UpdateChairCount(uint8_t count) { Publish(VX_ROW(UpdateChairCount, ChairCount), count); }

void MultiplayerClient::UpdateIsMirrorModeEnabled(bool enabled) {
  Publish(VX_ROW(UpdateIsMirrorModeEnabled, IsMirrorModeEnabled), enabled);
}

void MultiplayerClient::UpdateSpinData(bool spin) { Publish(VX_ROW(UpdateSpinData, SpinData), spin); }

void MultiplayerClient::UpdateCutMeshes(bool cut) { Publish(VX_ROW(UpdateCutMeshes, CutMeshes), cut); }

void MultiplayerClient::UpdateMeshCutDistance(float distance) {
  Publish(VX_ROW(UpdateMeshCutDistance, MeshCutDistance), distance);
}

void MultiplayerClient::UpdateSurfaceGlobalOpacity(float opacity) {
  Publish(VX_ROW(UpdateSurfaceGlobalOpacity, SurfaceGlobalOpacity), opacity);
}

void MultiplayerClient::UpdateShowHideMasks(int show) {
  // The int goes out as given, without the reduction to 0 or 1 that UpdateIsRoomOn makes.
  Publish(VX_ROW(UpdateShowHideMasks, IsShowingMasks), static_cast<int32_t>(show));
}

void MultiplayerClient::UpdatePartyMode(double timestamp) { Publish(VX_ROW(UpdatePartyMode, PartyMode), timestamp); }

void MultiplayerClient::UpdateNarrationMenuState(uint16_t state) {
  Publish(VX_ROW(UpdateNarrationMenuState, NarrationMenuState), state);
}

void MultiplayerClient::UpdateNarrationMenuTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateNarrationMenuTransform, NarrationMenuTransform), transform);
}

void MultiplayerClient::UpdateNarrationState(uint8_t state) {
  Publish(VX_ROW(UpdateNarrationState, NarrationState), state);
}

void MultiplayerClient::UpdateNarrationViewerPosition(const glm::vec3& position) {
  Publish(VX_ROW(UpdateNarrationViewerPosition, NarrationViewerPosition), position);
}

void MultiplayerClient::UpdateNarrationViewerLookDirection(const glm::vec3& direction) {
  Publish(VX_ROW(UpdateNarrationViewerLookDirection, NarrationViewerLookDirection), direction);
}

void MultiplayerClient::UpdateShouldClearWhiteboard(bool clear) {
  Publish(VX_ROW(UpdateShouldClearWhiteboard, ShouldClearWhiteboard), clear);
}

// Acts in a session alone: a call that ActFor would write locally returns here without touching
// the world state. Publish is not used because the stroke's form comes from its own write
// function.
void MultiplayerClient::UpdateWhiteboardStrokes(const WhiteboardStroke& stroke) {
  const SetterRecord& row = VX_ROW(UpdateWhiteboardStrokes, WhiteboardStrokes);
  if (ActFor(row) != SetterAct::Send) return;
  const std::string payload = Written(&QXSerialisation::WriteWhiteboardStroke, stroke);
  SendSmall(row.type, payload.data(), payload.size());
}

void MultiplayerClient::UpdateRoiMask(const StrokeRecord& stroke) {
  const SetterRecord& row = VX_ROW(UpdateRoiMask, MaskStrokes);
  if (ActFor(row) != SetterAct::Send) return;
  // A stroke too long for one datagram is moved to fragments by SendSmall, so its length needs no
  // check here.
  const std::string payload = Written(&QXSerialisation::WriteMaskStroke, stroke);
  SendSmall(row.type, payload.data(), payload.size());
}

void MultiplayerClient::UpdateDrawingPoints(const Annotation::DrawingNode& node) {
  Publish(VX_ROW(UpdateDrawingPoints, DrawingPoints), SlotArg{}, node);
}

void MultiplayerClient::UpdateAreMenusOpen(uint32_t mask, bool open) {
  // Only a slot has a bit; a shift by -1 or 32 would be undefined.
  if (m_userSlot >= 0 && m_userSlot < 32) {
    // With slot 3 the bit is 8: opening turns a mask of 1 into 9, closing turns 9 back into 1. The
    // record holds the whole mask, so the other users' bits go out just as the caller passed them.
    const uint32_t bit = uint32_t(1) << m_userSlot;
    mask = open ? (mask | bit) : (mask & ~bit);
  }
  // Without a usable slot the mask is published unchanged.
  Publish(VX_ROW(UpdateAreMenusOpen, AreMenusOpen), mask);
}

// Publishes three separate records. ActFor is asked for each row, so the box, the lock and the
// overlap flag may follow different rules in the table.
void MultiplayerClient::UpdateROI(const std::pair<glm::vec3, glm::vec3>& box, bool locked, bool overlapMasks) {
  Publish(VX_ROW(UpdateROI, ROI), box.first, box.second);
  Publish(VX_ROW(UpdateROI, RoiLocked), locked);
  Publish(VX_ROW(UpdateROI, OverlapMasks), overlapMasks);
}

void MultiplayerClient::UpdateMultiTrackingHash(const std::string& digest) {
  // At most 64 characters: the field keeps its terminating zero.
  std::array<char, kMultiTrackingHashBytes> field{};
  // The field starts as zeros, so a short digest is followed by zeros up to the full length, and a
  // digest of 70 characters loses its last 6. The whole field is sent in either case.
  std::memcpy(field.data(), digest.data(), std::min(digest.size(), kMultiTrackingHashBytes - 1));
  Publish(VX_ROW(UpdateMultiTrackingHash, MultiTrackingHash), field);
}

// The vector is changed when the act is Send: the caller gets it back with exactly
// kSharedCutPlanes entries. In the other cases it is left as it was.
void MultiplayerClient::UpdateCutplanes(std::vector<glm::vec4>& planes) {
  const SetterRecord& row = VX_ROW(UpdateCutplanes, Cutplanes);
  const SetterAct act = ActFor(row);
  if (act == SetterAct::Send) {
    // Missing planes are filled with zero vectors and surplus ones cut off, so the record carries
    // the same number of planes whatever the caller gave.
    planes.resize(kSharedCutPlanes, glm::vec4(0.0f));
    Publish(row, planes);
  } else if (act == SetterAct::Local) {
    // The planes given, at most as many as the field holds; the others stay.
    const std::vector<glm::vec4> given(planes.begin(),
                                       planes.begin() + static_cast<long>(std::min(planes.size(), kSharedCutPlanes)));
    ApplyLocally(IStateProcessor::Cutplanes, Encode(given));
  }
}

// Per-user values: the slot leads the payload.

void MultiplayerClient::UpdateHeadTransform(const glm::mat4& transform) {
  Publish(VX_ROW(UpdateHeadTransform, HeadTransform), SlotArg{}, transform);
}

void MultiplayerClient::UpdateHandleTransforms(const glm::mat4& left, const glm::mat4& right) {
  // Left goes before right, and nothing in the payload marks which is which: 4 + 4 + 64 + 64 = 136
  // bytes with type and slot.
  Publish(VX_ROW(UpdateHandleTransforms, HandleTransforms), SlotArg{}, left, right);
}

void MultiplayerClient::UpdateConfetti(const std::pair<double, bool>& confetti) {
  Publish(VX_ROW(UpdateConfetti, ConfettiBuffer), SlotArg{}, confetti.first, confetti.second);
}

void MultiplayerClient::UpdateAvatarEmotion(uint8_t emotion) {
  Publish(VX_ROW(UpdateAvatarEmotion, UserEmotions), SlotArg{}, emotion);
}

void MultiplayerClient::UpdateHardwareType(uint8_t type) {
  Publish(VX_ROW(UpdateHardwareType, HardwareType), SlotArg{}, type);
}

void MultiplayerClient::UpdateCutplaneAngleOffset(float offset) {
  Publish(VX_ROW(UpdateCutplaneAngleOffset, CutplaneAngleOffset), SlotArg{}, offset);
}

void MultiplayerClient::UpdateLeftRadialSelection(uint8_t section) { UpdateRadialSelection(false, section); }

void MultiplayerClient::UpdateRightRadialSelection(uint8_t section) { UpdateRadialSelection(true, section); }

// The two branches cannot be merged into one call with a chosen type, because the row must be
// found at compile time. The rows carry the names of the two public setters, not of this one.
void MultiplayerClient::UpdateRadialSelection(bool right, uint8_t section) {
  if (right) {
    Publish(VX_ROW(UpdateRightRadialSelection, RightRadialMenuSelection), SlotArg{}, section);
  } else {
    Publish(VX_ROW(UpdateLeftRadialSelection, LeftRadialMenuSelection), SlotArg{}, section);
  }
}

void MultiplayerClient::UpdateAreLeftRadialMenusOpen(const bool& open) {
  Publish(VX_ROW(UpdateAreLeftRadialMenusOpen, AreLeftRadialMenusOpen), SlotArg{}, open);
}

void MultiplayerClient::UpdateAreRightRadialMenusOpen(const bool& open) {
  Publish(VX_ROW(UpdateAreRightRadialMenusOpen, AreRightRadialMenusOpen), SlotArg{}, open);
}

void MultiplayerClient::UpdateToolNames(const std::string& left, const std::string& right) {
  // Strings have no fixed size, so this takes the serialiser branch of Publish, and very long
  // names leave in fragments.
  Publish(VX_ROW(UpdateToolNames, ToolNames), SlotArg{}, left, right);
}

void MultiplayerClient::UpdateUserName(const std::string& name) {
  Publish(VX_ROW(UpdateUserName, UserNames), SlotArg{}, name);
}

void MultiplayerClient::UpdateUserAffiliation(const std::string& affiliation) {
  Publish(VX_ROW(UpdateUserAffiliation, UserAffiliations), SlotArg{}, affiliation);
}

void MultiplayerClient::UpdateUserColor(int argb) {
  Publish(VX_ROW(UpdateUserColor, UserColors), SlotArg{}, static_cast<int32_t>(argb));
}

void MultiplayerClient::UpdateIsMuted() {
  // Before the first world state there is no slot to mute.
  if (m_userSlot < 0) return;
  // The value comes from m_isMuted, so the flag must be set before the call.
  Publish(VX_ROW(UpdateIsMuted, MutedUsers), SlotArg{}, m_isMuted);
}

void MultiplayerClient::UpdateUserAvatarInfo(const std::string& url, uint8_t version, bool asSlotZero) {
  // The slot is passed as a plain int32 in place of SlotArg, so the rule of SharedSlot does not
  // apply. The layout stays that of the other per-user values: four bytes of slot, then the value.
  const int32_t slot = asSlotZero ? 0 : m_userSlot;
  Publish(VX_ROW(UpdateUserAvatarInfo, UserAvatarURLs), slot, url);
  Publish(VX_ROW(UpdateUserAvatarInfo, UserAvatarVersions), slot, version);
}

void MultiplayerClient::UpdateUserGeometry(const std::string& text) {
  // The two acts use different forms: the record carries slot and text, while the local state
  // takes the text directly and not through ApplyLocally, hence its own null check.
  const SetterRecord& row = VX_ROW(UpdateUserGeometry, UserGeometry);
  const SetterAct act = ActFor(row);
  if (act == SetterAct::Send) {
    Publish(row, SlotArg{}, text);
  } else if (act == SetterAct::Local && m_worldState) {
    // Alone the list is the local user's text in slot 0, the rest empty.
    m_worldState->SetLocalUserGeometry(text);
  }
}

// No record: the auto-rotation is the local world state's alone.

void MultiplayerClient::UpdateRotationCount(int count) {
  // Writes the field directly by its offset. As this goes past ApplyLocally, the checks for a
  // world state and for its fixed block are made here; without them the write would have no block
  // to go to. The same holds for the two setters below.
  if (ActFor(VX_ROW(UpdateRotationCount, RotationCount)) == SetterAct::Local && m_worldState &&
      m_worldState->HasFixedBlock())
    m_worldState->Write<int32_t>(StateSync::WorldState::ROTATION_COUNT, count);
}

void MultiplayerClient::UpdateRotationDirection(const glm::vec3& direction) {
  if (ActFor(VX_ROW(UpdateRotationDirection, RotationDirection)) == SetterAct::Local && m_worldState &&
      m_worldState->HasFixedBlock())
    m_worldState->Write<glm::vec3>(StateSync::WorldState::ROTATION_DIRECTION, direction);
}

void MultiplayerClient::UpdateRotationPoint(const glm::vec3& point) {
  if (ActFor(VX_ROW(UpdateRotationPoint, RotationPoint)) == SetterAct::Local && m_worldState &&
      m_worldState->HasFixedBlock())
    m_worldState->Write<glm::vec3>(StateSync::WorldState::ROTATION_POINT, point);
}

// Large records: the section's form.

void MultiplayerClient::UpdateCountingPoints(const std::vector<Annotation::ColorPoint>& points) {
  // Bypasses Publish so that the points are copied as one block. The payload is built inside the
  // branches, so a call that does nothing copies no points.
  const SetterRecord& row = VX_ROW(UpdateCountingPoints, CountingPoints);
  const SetterAct act = ActFor(row);
  if (act == SetterAct::Send) SendLarge(row.type, PointsPayload(points));
  if (act == SetterAct::Local) ApplyLocally(IStateProcessor::CountingPoints, PointsPayload(points));
}

void MultiplayerClient::UpdateCountingPointColorMap(const std::map<int, int>& counts) {
  // The whole map is sent on each call, not the difference from the last one, and an empty map is
  // published like any other. The list setters below work the same way.
  Publish(VX_ROW(UpdateCountingPointColorMap, CountingPointColorMap), counts);
}

void MultiplayerClient::UpdateArrowDecorations(const std::vector<Annotation::Arrow>& arrows) {
  Publish(VX_ROW(UpdateArrowDecorations, ArrowDecorations), arrows);
}

void MultiplayerClient::UpdateBoxDecorations(const std::vector<Annotation::Box>& boxes) {
  Publish(VX_ROW(UpdateBoxDecorations, BoxDecorations), boxes);
}

void MultiplayerClient::UpdateAngleMeasurements(const std::vector<Annotation::AngleAnchor>& angles) {
  Publish(VX_ROW(UpdateAngleMeasurements, AngleMeasurements), angles);
}

void MultiplayerClient::UpdateLengthMeasurements(const std::vector<std::vector<Annotation::Anchor>>& measurements) {
  Publish(VX_ROW(UpdateLengthMeasurements, LengthMeasurements), measurements);
}

void MultiplayerClient::UpdateLabels(const std::vector<Annotation::PlacedLabelInfo>& labels) {
  Publish(VX_ROW(UpdateLabels, Labels), labels);
}

void MultiplayerClient::UpdateMultiTrackingSeries(const std::map<int, Annotation::OnionPointSeries>& series) {
  Publish(VX_ROW(UpdateMultiTrackingSeries, MultiTrackingSeries), series);
}

void MultiplayerClient::UpdateShaderUniforms(const std::string& json) {
  Publish(VX_ROW(UpdateShaderUniforms, ShaderUniforms), json);
}

void MultiplayerClient::UpdateAttachedShaderUniforms(const std::string& json) {
  Publish(VX_ROW(UpdateAttachedShaderUniforms, AttachedShaderUniforms), json);
}

void MultiplayerClient::UpdateNewColorPalette(const std::string& name) {
  Publish(VX_ROW(UpdateNewColorPalette, PaletteHash), name);
}

void MultiplayerClient::UpdateNewAttachedColorPalette(const std::string& name) {
  Publish(VX_ROW(UpdateNewAttachedColorPalette, AttachedPaletteHash), name);
}

void MultiplayerClient::UpdateRasterPalette(const Raster& raster) {
  Publish(VX_ROW(UpdateRasterPalette, PaletteRaster), raster);
}

void MultiplayerClient::UpdateAttachedRasterPalette(const Raster& raster) {
  Publish(VX_ROW(UpdateAttachedRasterPalette, AttachedPaletteRaster), raster);
}

void MultiplayerClient::UpdateTransferFunctionColors(const std::vector<std::pair<float, glm::vec3>>& points) {
  Publish(VX_ROW(UpdateTransferFunctionColors, TransferFunctionColors), points);
}

void MultiplayerClient::UpdateTransferFunctionOpacity(const std::vector<std::pair<float, float>>& points) {
  Publish(VX_ROW(UpdateTransferFunctionOpacity, TransferFunctionOpacity), points);
}

void MultiplayerClient::UpdateSurfaceTagOpacities(const std::map<std::string, float>& opacities) {
  Publish(VX_ROW(UpdateSurfaceTagOpacities, SurfaceTagOpacities), opacities);
}

// One call carries one mesh: its name and its matrix, not the whole set.
void MultiplayerClient::UpdateMeshTransforms(const std::string& mesh, const glm::mat4& transform) {
  // Alone the record's processor erases the entry of the identity.
  Publish(VX_ROW(UpdateMeshTransforms, IndependentMeshTransforms), mesh, transform);
}

void MultiplayerClient::UpdateOpenedProject(const std::string& name) {
  const SetterRecord& row = VX_ROW(UpdateOpenedProject, OpenedProject);
  // While recording, the project's name is noted for the recording, but just when the record is
  // really sent, so a call stopped by the narration rules leaves no trace. The name "\n" is not
  // noted, though it is still published.
  if (m_state == Recording && ActFor(row) == SetterAct::Send && name != "\n") m_recordedProjects.insert(name);
  Publish(row, name);
}

void MultiplayerClient::UpdateAttachedProject(const std::string& name) {
  const SetterRecord& row = VX_ROW(UpdateAttachedProject, AttachedProject);
  // Notes the name in the same collection as UpdateOpenedProject, under the same conditions.
  if (m_state == Recording && ActFor(row) == SetterAct::Send && name != "\n") m_recordedProjects.insert(name);
  Publish(row, name);
}

// Chooses among four routes by state, in this order: the local world state, a name-only record,
// the stream link, and the queue. The recording test comes before the link test, so a recording
// gets the name alone even when a stream link is up.
void MultiplayerClient::UpdateSupplementalImage(const std::string& name, const QX::FileHandle& image) {
  const SetterAct act = ActFor(VX_ROW(UpdateSupplementalImage, SupplementalImage));
  if (act == SetterAct::Nothing) return;
  if (act == SetterAct::Local) {
    if (m_worldState) m_worldState->SetSupplementalImage(name, image);
  } else if (m_state == Recording || !image.Valid()) {
    // A recording keeps the name only; it is written at once, after the
    // records queued before it.
    std::string record(4, '\0');
    const uint32_t type = IStateProcessor::SupplementalImage;
    std::memcpy(record.data(), &type, 4);
    // An eight-byte zero follows the name where the image would otherwise stand.
    record += Encode(name, uint64_t{0});
    if (m_state == Recording && m_recording.Valid()) {
      // The oversized request closes the pending datagram first. Without it, records already
      // waiting there would end up behind this chunk.
      CheckUpdatePacketSize(Network::kMaxSessionDatagram + 1);
      AppendChunk(record.data(), record.size());
    } else {
      // Taken for an invalid image outside a recording, or when the recording file is not valid.
      // QueueRecord gets the type as an argument, so the payload is encoded without it.
      QueueRecord(IStateProcessor::SupplementalImage, Encode(name, uint64_t{0}));
    }
  } else if (m_tcp && m_linkSlot >= 0) {
    // Images go over the stream link, whole.
    std::string record(4, '\0');
    // SendStreamRecord takes one finished block, so here the type has to be put in front by hand.
    const uint32_t type = IStateProcessor::SupplementalImage;
    std::memcpy(record.data(), &type, 4);
    record += Encode(name, image);
    SendStreamRecord(record);
  } else {
    // With no stream link or no link slot, the name and the whole image are queued as an ordinary
    // record.
    QueueRecord(IStateProcessor::SupplementalImage, Encode(name, image));
  }
}

// The tick's avatar step: what others see of the local user, every frame.
void MultiplayerClient::PublishAvatar() {
  // The settings are read anew on each call and published without comparing them with the last
  // values, so a changed setting shows at the next tick.
  UpdateUserName(ConfigManager::GetVariable<std::string>("avatarName"));
  UpdateUserAffiliation(ConfigManager::GetVariable<std::string>("avatarAffiliation"));
  UpdateUserColor(ConfigManager::GetVariable<int>("avatarColorARGB"));
  UpdateIsMuted();
  // The version is cut to one byte, so 257 would go out as 1. The false selects the user's own
  // slot instead of slot 0.
  UpdateUserAvatarInfo(ConfigManager::GetVariable<std::string>("avatarGlbURL"),
                       static_cast<uint8_t>(ConfigManager::GetVariable<int>("avatarGlbVersion")), false);
}

