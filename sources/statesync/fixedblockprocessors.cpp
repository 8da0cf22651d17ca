/*
 * Applies change records 201 to 265 to the fixed block, a flat run of bytes in the WorldState. The
 * table kFields says for each type where its value goes, how it is laid out and which processor
 * class handles it; AllFixedProcessors turns each row into one object, and FixedBlockProcessor
 * finds it by type. UpdateState reads the payload into a local buffer, works out the target offset
 * and copies through StoreField. The processors keep no state between records; only the bit masks
 * are read back from the block and changed.
 */
#include "statesync/fixedblockprocessors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <utility>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace StateSync {

namespace {

using Field = FixedBlockField;
using Family = FixedBlockField::Family;
using Kind = FixedBlockField::Kind;
using Rec = IStateProcessor;
using W = WorldState;

constexpr bool kGlobalScope = true;
constexpr bool kUserScope = false;
constexpr bool kSignedSlot = true;
// The two ends give the size of the processor array and the index of a type in it: 201 goes to 0
// and 265 to 64, so the types between them must stay without gaps.
constexpr uint32_t kFirstFixedType = Rec::ProjectTransformation;
constexpr uint32_t kLastFixedType = Rec::HardwareType;
constexpr size_t kSharedPlanes = 10;
// The largest payload read in one transfer: a slot and two matrices.
constexpr size_t kMaxFixedPayload = 4 + 128;

// Where each record's value goes, in type order.
constexpr std::array<Field, 65> kFields = {{
    {Rec::ProjectTransformation, kGlobalScope, Family::GuardedMatrix, Kind::Mat4, W::PROJECT_TRANSFORMATION},
    {Rec::AttachedProjectTransformation, kGlobalScope, Family::GuardedMatrix, Kind::Mat4,
     W::ATTACHED_PROJECT_TRANSFORMATION},
    {Rec::Cutplanes, kGlobalScope, Family::CutPlanes, Kind::Vec4, W::CUTPLANES},
    {Rec::HeadTransform, kUserScope, Family::UserEntry, Kind::Mat4, W::HEAD_TRANSFORM},
    {Rec::HandleTransforms, kUserScope, Family::UserEntry, Kind::Mat4Pair, W::HANDLE_TRANSFORMS_FIRST, false,
     W::HANDLE_TRANSFORMS_SECOND},
    {Rec::ShaderVariant, kGlobalScope, Family::Value, Kind::Int32, W::SHADER_VARIANT},
    {Rec::AttachedShaderVariant, kGlobalScope, Family::Value, Kind::Int32, W::ATTACHED_SHADER_VARIANT},
    {Rec::ShaderRenderID, kGlobalScope, Family::Value, Kind::Int32, W::SHADER_RENDER_ID},
    {Rec::AttachedShaderRenderID, kGlobalScope, Family::Value, Kind::Int32, W::ATTACHED_SHADER_RENDER_ID},
    {Rec::ColorMatrix, kGlobalScope, Family::Value, Kind::IVec4, W::COLOR_MATRIX},
    {Rec::AttachedColorMatrix, kGlobalScope, Family::Value, Kind::IVec4, W::ATTACHED_COLOR_MATRIX},
    {Rec::ColorPalette, kGlobalScope, Family::Value, Kind::Int32, W::COLOR_PALETTE},
    {Rec::AttachedColorPalette, kGlobalScope, Family::Value, Kind::Int32, W::ATTACHED_COLOR_PALETTE},
    {Rec::CountingPointUniqueID, kGlobalScope, Family::Value, Kind::Int32, W::COUNTING_POINT_UNIQUE_ID},
    {Rec::ROI, kGlobalScope, Family::Value, Kind::Vec3Pair, W::ROI},
    {Rec::MeshTransformation, kGlobalScope, Family::Value, Kind::Mat4, W::MESH_TRANSFORMATION},
    {Rec::AttachedMeshTransformation, kGlobalScope, Family::Value, Kind::Mat4,
     W::ATTACHED_MESH_TRANSFORMATION},
    {Rec::UserColors, kUserScope, Family::UserEntry, Kind::Int32, W::USER_COLORS},
    {Rec::ShouldClearWhiteboard, kGlobalScope, Family::Value, Kind::Bool, W::SHOULD_CLEAR_WHITEBOARD},
    {Rec::AreMenusOpen, kUserScope, Family::Value, Kind::UInt32, W::ARE_MENUS_OPEN},
    {Rec::SurfaceGlobalOpacity, kGlobalScope, Family::Value, Kind::Float, W::SURFACE_GLOBAL_OPACITY},
    {Rec::UserEmotions, kUserScope, Family::UserEntry, Kind::UInt8, W::USER_EMOTIONS},
    {Rec::ConfettiBuffer, kUserScope, Family::UserEntry, Kind::Confetti, W::CONFETTI_BUFFER},
    {Rec::IsRoomOn, kGlobalScope, Family::Value, Kind::Bool, W::IS_ROOM_ON},
    {Rec::SkyboxID, kGlobalScope, Family::Value, Kind::Int32, W::SKYBOX_ID},
    {Rec::NarrationState, kGlobalScope, Family::Value, Kind::UInt8, W::NARRATION_STATE},
    {Rec::InactiveUsers, kUserScope, Family::UserEntry, Kind::Bool, W::INACTIVE_USERS},
    {Rec::MutedUsers, kUserScope, Family::UserBit, Kind::Bool, W::MUTED_USERS},
    {Rec::PartyMode, kUserScope, Family::Value, Kind::Double, W::PARTY_MODE},
    {Rec::RoiLocked, kGlobalScope, Family::Value, Kind::Bool, W::ROI_LOCKED},
    {Rec::NarrationMenuState, kGlobalScope, Family::Value, Kind::UInt16, W::NARRATION_MENU_STATE},
    {Rec::NarrationMenuTransform, kGlobalScope, Family::Value, Kind::Mat4, W::NARRATION_MENU_TRANSFORM},
    {Rec::NarrationViewerPosition, kGlobalScope, Family::Value, Kind::Vec3, W::NARRATION_VIEWER_POSITION},
    {Rec::NarrationViewerLookDirection, kGlobalScope, Family::Value, Kind::Vec3,
     W::NARRATION_VIEWER_LOOK_DIRECTION},
    {Rec::RoomBrightness, kGlobalScope, Family::Value, Kind::Float, W::ROOM_BRIGHTNESS},
    {Rec::UseAutoBrightness, kGlobalScope, Family::Value, Kind::Bool, W::USE_AUTO_BRIGHTNESS},
    {Rec::MVDTransformation, kGlobalScope, Family::Value, Kind::Mat4, W::MVD_TRANSFORMATION},
    {Rec::MVDAxisIndex, kGlobalScope, Family::Value, Kind::IVec4, W::MVD_AXIS_INDEX},
    {Rec::AreLeftRadialMenusOpen, kUserScope, Family::UserBit, Kind::Bool, W::ARE_LEFT_RADIAL_MENUS_OPEN,
     kSignedSlot},
    {Rec::AreRightRadialMenusOpen, kUserScope, Family::UserBit, Kind::Bool, W::ARE_RIGHT_RADIAL_MENUS_OPEN,
     kSignedSlot},
    {Rec::OverlapMasks, kGlobalScope, Family::Value, Kind::Bool, W::OVERLAP_MASKS},
    {Rec::CutMeshes, kGlobalScope, Family::Value, Kind::Bool, W::CUT_MESHES},
    {Rec::MeshCutDistance, kGlobalScope, Family::Value, Kind::Float, W::MESH_CUT_DISTANCE},
    {Rec::TimepointID, kGlobalScope, Family::Value, Kind::UInt32, W::TIMEPOINT_ID},
    {Rec::AttachedTimepointID, kGlobalScope, Family::Value, Kind::UInt32, W::ATTACHED_TIMEPOINT_ID},
    {Rec::IsMoviePlaying, kGlobalScope, Family::Value, Kind::Bool, W::IS_MOVIE_PLAYING},
    {Rec::IsAttachedMoviePlaying, kGlobalScope, Family::Value, Kind::Bool, W::IS_ATTACHED_MOVIE_PLAYING},
    {Rec::FrameHz, kGlobalScope, Family::Value, Kind::UInt8, W::FRAME_HZ},
    {Rec::AttachedFrameHz, kGlobalScope, Family::Value, Kind::UInt8, W::ATTACHED_FRAME_HZ},
    {Rec::MultiTrackingHash, kGlobalScope, Family::Value, Kind::Text65, W::MULTI_TRACKING_HASH},
    {Rec::FurnitureSettingID, kGlobalScope, Family::Value, Kind::UInt8, W::FURNITURE_SETTING_ID},
    {Rec::ChairCount, kGlobalScope, Family::Value, Kind::UInt8, W::CHAIR_COUNT},
    {Rec::UserAvatarVersions, kUserScope, Family::UserEntry, Kind::UInt8, W::USER_AVATAR_VERSIONS},
    {Rec::UserAudioBufferMeans, kUserScope, Family::UserEntry, Kind::Int32, W::USER_AUDIO_BUFFER_MEANS},
    {Rec::RayCasterTransform, kGlobalScope, Family::Value, Kind::Mat4, W::RAY_CASTER_TRANSFORM},
    {Rec::IsRayCasterSaved, kGlobalScope, Family::Value, Kind::Bool, W::IS_RAY_CASTER_SAVED},
    {Rec::DroneCameraTransform, kGlobalScope, Family::Value, Kind::Mat4, W::DRONE_CAMERA_TRANSFORM},
    {Rec::MVDSource, kGlobalScope, Family::Value, Kind::UInt8, W::MVD_SOURCE},
    {Rec::IsShowingMasks, kGlobalScope, Family::Value, Kind::Int32, W::IS_SHOWING_MASKS},
    {Rec::RightRadialMenuSelection, kUserScope, Family::UserEntry, Kind::UInt8,
     W::RIGHT_RADIAL_MENU_SELECTION, kSignedSlot},
    {Rec::LeftRadialMenuSelection, kUserScope, Family::UserEntry, Kind::UInt8, W::LEFT_RADIAL_MENU_SELECTION,
     kSignedSlot},
    {Rec::IsMirrorModeEnabled, kGlobalScope, Family::Value, Kind::Bool, W::IS_MIRROR_MODE_ENABLED},
    {Rec::SpinData, kGlobalScope, Family::Value, Kind::Bool, W::SPIN_DATA},
    {Rec::CutplaneAngleOffset, kUserScope, Family::UserEntry, Kind::Float, W::CUTPLANE_ANGLE_OFFSET},
    {Rec::HardwareType, kUserScope, Family::UserEntry, Kind::UInt8, W::HARDWARE_TYPE},
}};

// The bytes one entry of a per-user array takes in the block.
size_t EntryBytes(Kind kind) {
  // This is the distance between two slots, which can be larger than the bytes sent. Kinds not
  // named here lie packed, so their distance is the payload size.
  switch (kind) {
    case Kind::Confetti:
      // Nine bytes arrive, a double and a bool, but an entry is padded to 16. Slot 3 therefore
      // starts at 48 and not at 27.
      return 16;
    case Kind::Mat4Pair:
      return 64;  // each matrix in an array of its own
    default:
      return PayloadBytes(kind);
  }
}

// Reads one value of the kind through the typed readers: only for a payload
// cut short, whose error then names the field type that ran short.
void ReadTyped(QX::Serialiser& in, Kind kind) {
  auto floats = [&](int n) {
    for (int i = 0; i < n; ++i) {
      float value = 0;
      in.Read(value);
    }
  };
  // The fields read here must add up to PayloadBytes of the same kind. If they came to less, the
  // typed pass could succeed on a short payload and ReadWholePayload would end in its own fallback
  // error.
  switch (kind) {
    case Kind::Bool: {
      bool value = false;
      in.Read(value);
      break;
    }
    case Kind::UInt8: {
      uint8_t value = 0;
      in.Read(value);
      break;
    }
    case Kind::UInt16: {
      uint16_t value = 0;
      in.Read(value);
      break;
    }
    case Kind::Int32: {
      int32_t value = 0;
      in.Read(value);
      break;
    }
    case Kind::UInt32: {
      uint32_t value = 0;
      in.Read(value);
      break;
    }
    case Kind::Float:
      floats(1);
      break;
    case Kind::Double: {
      double value = 0;
      in.Read(value);
      break;
    }
    case Kind::Vec3:
      floats(3);
      break;
    case Kind::Vec3Pair:
      floats(6);
      break;
    case Kind::Vec4:
      floats(4);
      break;
    case Kind::IVec4: {
      glm::ivec4 value;
      in.Read(value);
      break;
    }
    case Kind::Mat4:
      floats(16);
      break;
    case Kind::Mat4Pair:
      floats(32);
      break;
    case Kind::Confetti:
      ReadTyped(in, Kind::Double);
      ReadTyped(in, Kind::Bool);
      break;
    case Kind::Text65: {
      std::array<char, 65> value;
      in.Read(value);
      break;
    }
  }
}

// Reads a payload's bytes in one transfer (these records arrive every frame
// from every user). A stream that runs short is read again through the
// typed readers of the payload's fields, which throw the error naming the
// one that ran short; nothing of the payload has reached the block then.
template <typename Typed>
void ReadWholePayload(QX::Serialiser& in, void* out, size_t bytes, Typed typed) {
  QX::FileHandle& file = in.GetFile();
  size_t done = 0;
  if (file.Read(static_cast<char*>(out), bytes, &done)) return;
  // Goes back over the bytes the failed read did take, so the typed pass starts at the first field
  // again. With 20 of a matrix's 64 bytes left, done is 20; five floats then read well and the
  // sixth throws.
  file.Seek(file.Tell() - done);
  typed();
  QX::ThrowIOError("Read", 159);  // not reached: the typed reads ran short too
}

// The slot of a per-user payload: an int32 or a u32 on the wire, both taken
// as unsigned (so -1 names no slot).
Kind SlotKind(const Field& field) {
  // Used only in the typed pass, to pick the reader that reports a short slot; the raw path copies
  // the same four bytes either way.
  return field.signedSlot ? Kind::Int32 : Kind::UInt32;
}

// The raw read copies the byte as sent, while a C++ bool in memory must hold 0 or 1, so a 7 is
// stored as 1. Confetti has its bool after the eight bytes of the double. Other kinds pass
// unchanged.
void NormaliseBools(Kind kind, uint8_t* value) {
  if (kind == Kind::Bool) value[0] = value[0] != 0 ? 1 : 0;
  if (kind == Kind::Confetti) value[8] = value[8] != 0 ? 1 : 0;
}

// The one place here that writes the block. The offset counts from the start of the block and
// already includes the slot, so callers do the slot arithmetic first.
void StoreField(WorldState* target, size_t offset, const void* bytes, size_t count) {
  uint8_t* block = target->GetFixedBlock();
  VXASSERT(block && offset + count <= WorldState::kFixedBlockSize,
           "A change record's field %zu (%zu bytes) is outside the fixed block.", offset, count);
  if (block && offset + count <= WorldState::kFixedBlockSize) std::memcpy(block + offset, bytes, count);
}

// Handles the rows with a single value and no slot in the payload. Base decides only the answer of
// IsGlobalState, which is how AreMenusOpen and PartyMode can be user-scoped here although their
// records name no slot.
template <typename Base>
class ValueProcessor final : public Base {
 public:
  explicit ValueProcessor(const Field& field) : m_field(field), m_bytes(PayloadBytes(field.kind)) {}

  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    uint8_t value[kMaxFixedPayload];
    ReadWholePayload(in, value, m_bytes, [&] { ReadTyped(in, m_field.kind); });
    NormaliseBools(m_field.kind, value);
    StoreField(target, m_field.offset, value, m_bytes);
  }

 private:
  const Field m_field;
  size_t m_bytes;
};

// Keeps the placement in the block when the sixteen floats received are all zero. The payload is
// read in full in that case too, so the stream stands at the next record. A negative zero counts
// as zero in the comparison.
class GuardedMatrixProcessor final : public IStateProcessorGlobal {
 public:
  explicit GuardedMatrixProcessor(const Field& field) : m_field(field) {}

  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    float values[16];
    ReadWholePayload(in, values, sizeof(values), [&] { ReadTyped(in, Kind::Mat4); });
    // An all-zero matrix (a closed project's) never replaces a placement.
    if (std::any_of(std::begin(values), std::end(values), [](float v) { return v != 0.0f; }))
      StoreField(target, m_field.offset, values, sizeof(values));
  }

 private:
  const Field m_field;
};

// Takes a list of variable length into a field of fixed length. The stages run in the order count,
// kept planes, surplus, store, so that a record cut short in its surplus throws before a plane has
// changed. The count itself is not stored.
class CutPlanesProcessor final : public IStateProcessorGlobal {
 public:
  explicit CutPlanesProcessor(const Field& field) : m_field(field) {}

  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    int32_t count = 0;
    ReadWholePayload(in, &count, sizeof(count), [&] { ReadTyped(in, Kind::Int32); });
    // The list reader's refusal of a negative count.
    if (count < 0) QX::ThrowIOError("ReadInt", 191);
    // With a count of 12, kept is 10 and 160 bytes are read here, leaving 32 to skip; with a count
    // of 3, kept is 3 and nothing is left over. The bound keeps the read inside planes.
    const size_t kept = std::min(static_cast<size_t>(count), kSharedPlanes);
    glm::vec4 planes[kSharedPlanes];
    ReadWholePayload(in, planes, kept * sizeof(glm::vec4), [&] {
      for (size_t i = 0; i < kept; ++i) ReadTyped(in, Kind::Vec4);
    });
    // Planes beyond the field's ten are consumed unread, but must be there.
    const size_t dropped = (static_cast<size_t>(count) - kept) * sizeof(glm::vec4);
    if (dropped > 0) {
      QX::FileHandle& file = in.GetFile();
      // The surplus is measured against what is left before the seek, so a list cut short is
      // reported as an error rather than skipped over.
      if (in.Remaining() < dropped) {
        file.Seek(file.Tell() + in.Remaining());
        QX::ThrowIOError("ReadFloat", 239);
      }
      file.Seek(file.Tell() + dropped);
    }
    // Fewer than ten: the planes not named keep their values.
    StoreField(target, m_field.offset, planes, kept * sizeof(glm::vec4));
  }

 private:
  const Field m_field;
};

// Stores one user's value in an array with an entry for each slot. The slot travels in front of
// the value, and both are read in one transfer before the slot is looked at.
class UserEntryProcessor final : public IStateProcessorUser {
 public:
  explicit UserEntryProcessor(const Field& field)
      : m_field(field), m_bytes(PayloadBytes(field.kind)), m_stride(EntryBytes(field.kind)) {}

  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    uint8_t bytes[kMaxFixedPayload];
    // A slot out of range still has its value read: the record ends there.
    ReadWholePayload(in, bytes, 4 + m_bytes, [&] {
      ReadTyped(in, SlotKind(m_field));
      ReadTyped(in, m_field.kind);
    });
    uint32_t slot = 0;
    std::memcpy(&slot, bytes, 4);
    // One unsigned comparison covers both ends: -1 arrives as 4294967295 and is turned away like
    // 32. Returning is enough, since the payload is already consumed.
    if (slot >= static_cast<uint32_t>(WorldState::kUserSlots)) return;
    uint8_t* value = bytes + 4;
    NormaliseBools(m_field.kind, value);
    // The two matrices sit side by side in the payload but in separate arrays in the block. For
    // slot 2 the first 64 bytes go to offset + 128 and the next 64 to second + 128.
    if (m_field.kind == Kind::Mat4Pair) {
      StoreField(target, m_field.offset + 64 * size_t{slot}, value, 64);
      StoreField(target, m_field.second + 64 * size_t{slot}, value + 64, 64);
    } else {
      // Stride and size differ for Confetti: slot 2 begins at offset + 32, nine bytes are written,
      // and the seven bytes of padding stay as they were.
      StoreField(target, m_field.offset + m_stride * size_t{slot}, value, m_bytes);
    }
  }

 private:
  const Field m_field;
  size_t m_bytes;
  size_t m_stride;
};

// Every slot names a bit, slot 33 that of slot 1: peers rely on the mask
// following these records, and the server binds a user's records to the
// sender's own slot.
class UserBitProcessor final : public IStateProcessorUser {
 public:
  explicit UserBitProcessor(const Field& field) : m_field(field) {}

  void UpdateState(WorldState* target, QX::FileHandle payload) override {
    QX::Serialiser in(std::move(payload), false, true);
    uint8_t bytes[5];
    ReadWholePayload(in, bytes, sizeof(bytes), [&] {
      ReadTyped(in, SlotKind(m_field));
      ReadTyped(in, Kind::Bool);
    });
    uint32_t slot = 0;
    std::memcpy(&slot, bytes, 4);
    // The remainder keeps the shift count below 32; shifting a 32-bit value by 32 or more is
    // undefined in C++.
    const uint32_t bit = uint32_t{1} << (slot % 32);
    // The mask is shared by the users, so it is read, changed in one bit and written back whole.
    // This relies on records being applied to a target by one thread at a time; otherwise one
    // user's change could overwrite another's.
    uint32_t mask = target->Read<uint32_t>(m_field.offset);
    // Any non-zero byte sets the bit, so no normalising is needed. With mask 5 and slot 2, true
    // leaves 5 and false gives 1.
    mask = bytes[4] != 0 ? (mask | bit) : (mask & ~bit);
    StoreField(target, m_field.offset, &mask, sizeof(mask));
  }

 private:
  const Field m_field;
};

IStateProcessor* MakeFixedProcessor(const Field& field) {
  switch (field.family) {
    // Only this family looks at the row's global flag; for the others the flag in the table has to
    // agree with the base class of the processor created here.
    case Family::Value:
      if (field.global) return new ValueProcessor<IStateProcessorGlobal>(field);
      return new ValueProcessor<IStateProcessorUser>(field);
    case Family::GuardedMatrix:
      return new GuardedMatrixProcessor(field);
    case Family::CutPlanes:
      return new CutPlanesProcessor(field);
    case Family::UserEntry:
      return new UserEntryProcessor(field);
    case Family::UserBit:
      return new UserBitProcessor(field);
  }
  return nullptr;
}

using FixedProcessors = std::array<IStateProcessor*, kLastFixedType - kFirstFixedType + 1>;
// 265 - 201 + 1 is 65. Together with the duplicate check in AllFixedProcessors this leaves no type
// without a processor: 65 rows, each in a place of its own, fill 65 places.
static_assert(kFields.size() == std::tuple_size_v<FixedProcessors>, "one row per fixed-block type");

// Made once, on first use (the register is built while the library loads),
// and never destroyed: records may still arrive while the process ends.
const FixedProcessors& AllFixedProcessors() {
  // C++ runs the initialiser of a function-local static once, even if several threads arrive
  // together; the others wait for it.
  static const FixedProcessors processors = [] {
    FixedProcessors made{};
    for (const Field& field : kFields) {
      IStateProcessor*& slot = made[field.type - kFirstFixedType];
      VXASSERT(!slot, "Fixed-block type %u has two rows.", static_cast<unsigned>(field.type));
      if (!slot) slot = MakeFixedProcessor(field);
    }
    return made;
  }();
  return processors;
}

}  // namespace

std::span<const FixedBlockField> FixedBlockFields() {
  return kFields;
}

// Size on the wire, which for Confetti is 8 + 1 and not the 16 of its entry in the block. The
// switch has no default, so a compiler can point out a kind added without a size; the 0 at the end
// is for values outside the enumerators.
size_t PayloadBytes(FixedBlockField::Kind kind) {
  switch (kind) {
    case Kind::Bool:
    case Kind::UInt8:
      return 1;
    case Kind::UInt16:
      return 2;
    case Kind::Int32:
    case Kind::UInt32:
    case Kind::Float:
      return 4;
    case Kind::Double:
      return 8;
    case Kind::Vec3:
      return 12;
    case Kind::Vec3Pair:
      return 24;
    case Kind::Vec4:
    case Kind::IVec4:
      return 16;
    case Kind::Mat4:
      return 64;
    case Kind::Mat4Pair:
      return 128;
    case Kind::Confetti:
      return 9;
    case Kind::Text65:
      return 65;
  }
  return 0;
}

IStateProcessor* FixedBlockProcessor(uint32_t type) {
  // Checked before the subtraction, which would wrap for a type below 201. Types such as 400 or
  // 526 get null here.
  if (type < kFirstFixedType || type > kLastFixedType) return nullptr;
  return AllFixedProcessors()[type - kFirstFixedType];
}

}  // namespace StateSync
