/*
 * Keeps a shared scene as one packed block of fixed fields plus a store of variable-size sections,
 * and converts both to and from streams. A single table of runs drives WriteFixed and ReadFixed,
 * so the two directions agree on field order and on which groups a version carries. Reset has to
 * come first, since it creates the blocks that the accessors, readers and writers work on. The
 * key-frame list strings both forms together for each frame, and its reader builds everything
 * aside before it touches the caller's map. Getters for texts and slots bring peer data to 32
 * entries or check the slot before indexing.
 */
#include "statesync/worldstate.h"

#include <array>
#include <cstdlib>
#include <exception>

#include <glm/mat4x4.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace StateSync {

namespace {

// One run of the field-by-field form: bytes of the block written as they lie
// (every field is little-endian in both), or bools written as 0 or 1.
struct FormRun {
  // A later group N travels only when the block's version is at least N, so a version 5 block
  // sends groups 1 to 5 and nothing after.
  int group;  // 1: the base group, always written
  uint16_t offset;
  uint16_t length;
  // With bools set, length counts flags, and each flag is one byte of the block.
  bool bools;
};

// The form's fields in their order (not memory order).
std::vector<FormRun> MakeFixedForm() {
  using W = WorldState;
  // The order of these pushes is the stream layout: moving, resizing or regrouping a run makes
  // existing streams unreadable. The base group has to stay first, because ReadFixed takes the
  // version from it before it meets any later group. A new field needs a new group at the end and
  // a higher kFixedBlockVersion, or readers of the older form would lose step.
  std::vector<FormRun> runs;
  auto bytes = [&](int group, size_t offset, size_t length) {
    runs.push_back({group, static_cast<uint16_t>(offset), static_cast<uint16_t>(length), false});
  };
  auto bools = [&](int group, size_t offset, size_t count) {
    runs.push_back({group, static_cast<uint16_t>(offset), static_cast<uint16_t>(count), true});
  };
  bytes(1, W::SERVER_TICK, 4);
  bytes(1, W::USER_COUNT, 4);
  bytes(1, W::PROJECT_TRANSFORMATION, 128);  // and the attached one
  // Cut planes, head and hand transforms, the fifteen shader and palette
  // ints, ROI, rotation and version lie in form order.
  bytes(1, W::CUTPLANES, W::MESH_TRANSFORMATION - W::CUTPLANES);
  bytes(2, W::MESH_TRANSFORMATION, 128);
  bytes(3, W::USER_COLORS, 128);
  bools(4, W::SHOULD_CLEAR_WHITEBOARD, 1);
  bytes(4, W::ARE_MENUS_OPEN, 4);
  bytes(5, W::SURFACE_GLOBAL_OPACITY, 4);
  bytes(6, W::USER_EMOTIONS, 32);
  // Each entry sends 9 of its 16 bytes. The 7 left out, times 32 slots, are the 224 bytes by which
  // the form (7980) is smaller than the block (8204).
  for (size_t slot = 0; slot < W::kUserSlots; ++slot) {
    // The f64 and the flag of each 16-byte entry; its 7 unused bytes stay home.
    bytes(7, W::CONFETTI_BUFFER + 16 * slot, 8);
    bools(7, W::CONFETTI_BUFFER + 16 * slot + 8, 1);
  }
  bools(8, W::IS_ROOM_ON, 1);
  bytes(8, W::SKYBOX_ID, 4);
  bytes(9, W::NARRATION_STATE, 1);
  bools(9, W::INACTIVE_USERS, 32);
  bytes(10, W::MUTED_USERS, 12);  // and PartyMode
  bools(11, W::ROI_LOCKED, 1);
  bytes(11, W::NARRATION_MENU_STATE, 66);  // and NarrationMenuTransform
  bytes(12, W::NARRATION_VIEWER_POSITION, 24);
  bytes(13, W::ROOM_BRIGHTNESS, 4);
  bools(13, W::USE_AUTO_BRIGHTNESS, 1);
  bytes(14, W::MVD_TRANSFORMATION, 80);  // and MVDAxisIndex
  bytes(15, W::ARE_LEFT_RADIAL_MENUS_OPEN, 8);
  bools(15, W::OVERLAP_MASKS, 1);
  bools(16, W::CUT_MESHES, 1);
  bytes(16, W::MESH_CUT_DISTANCE, 4);
  bytes(17, W::TIMEPOINT_ID, 8);
  bools(17, W::IS_MOVIE_PLAYING, 2);
  bytes(17, W::FRAME_HZ, 2);
  bytes(18, W::MULTI_TRACKING_HASH, 65);
  bytes(19, W::FURNITURE_SETTING_ID, 1);
  bytes(20, W::CHAIR_COUNT, 1);
  bytes(21, W::USER_AVATAR_VERSIONS, 32);
  bools(22, W::IS_MIRROR_MODE_ENABLED, 1);
  bytes(23, W::USER_AUDIO_BUFFER_MEANS, 128);
  bytes(24, W::RAY_CASTER_TRANSFORM, 64);
  bools(24, W::IS_RAY_CASTER_SAVED, 1);
  bytes(25, W::DRONE_CAMERA_TRANSFORM, 64);
  // This byte lies directly before MVD_TRANSFORMATION in the block but belongs to a later group,
  // so a version 14 form carries the transform without it.
  bytes(26, W::MVD_SOURCE, 1);
  bytes(27, W::LEFT_RADIAL_MENU_SELECTION, 64);  // and the right one
  bytes(27, W::IS_SHOWING_MASKS, 4);
  bools(27, W::SPIN_DATA, 1);
  bytes(28, W::CUTPLANE_ANGLE_OFFSET, 128);
  bytes(28, W::HARDWARE_TYPE, 32);
  return runs;
}

const std::vector<FormRun>& FixedForm() {
  static const std::vector<FormRun> runs = MakeFixedForm();
  return runs;
}

// The bytes Reset writes, built once.
const std::array<uint8_t, WorldState::kFixedBlockSize>& DefaultBlock() {
  // Fields not put below stay zero. That includes the head, hand and mesh matrices, which
  // therefore start as zero matrices and not as identities.
  static const std::array<uint8_t, WorldState::kFixedBlockSize> block = [] {
    std::array<uint8_t, WorldState::kFixedBlockSize> b{};
    auto put = [&](size_t offset, const auto& value) { std::memcpy(b.data() + offset, &value, sizeof(value)); };
    glm::mat4 project(1.0f);
    project[3][3] = 1.2f;
    put(WorldState::PROJECT_TRANSFORMATION, project);
    put(WorldState::ATTACHED_PROJECT_TRANSFORMATION, project);
    // Covers the 14 ints from offset 6440 up to 6496; the counting point's id at 6496 is excluded
    // and stays 0.
    for (size_t offset = WorldState::SHADER_VARIANT; offset < WorldState::COUNTING_POINT_UNIQUE_ID; offset += 4)
      put(offset, int32_t{-1});
    put(WorldState::VERSION, WorldState::kFixedBlockVersion);
    // Only slot 0 gets a colour; the other 31 stay 0.
    put(WorldState::USER_COLORS, uint32_t{0xFFDDDDDDu});
    put(WorldState::IS_ROOM_ON, uint8_t{1});
    put(WorldState::SKYBOX_ID, int32_t{-1});
    put(WorldState::ROOM_BRIGHTNESS, 1.0f);
    put(WorldState::USE_AUTO_BRIGHTNESS, uint8_t{1});
    put(WorldState::IS_SHOWING_MASKS, int32_t{1});
    put(WorldState::DRONE_CAMERA_TRANSFORM, glm::mat4(1.0f));
    for (size_t slot = 0; slot < WorldState::kUserSlots; ++slot) b[WorldState::HARDWARE_TYPE + slot] = 6;
    return b;
  }();
  return block;
}

// A growable memory file adopting a copy of the bytes (zeros when bytes is null).
QX::FileHandle NewBlockFile(const void* bytes, size_t size) {
  char* data = static_cast<char*>(bytes ? std::malloc(size) : std::calloc(size, 1));
  if (data && bytes) std::memcpy(data, bytes, size);
  return QX::FileHandle(new MemoryFileAppenable(data, size), std::string());
}

// The fewest bytes a key frame takes: key, base group, an empty section form, hold.
constexpr size_t kMinKeyFrameBytes = 4 + 6556 + 16 + 4;

}  // namespace

WorldState::WorldState() = default;

// The state comes back without blocks until someone calls Reset on it, and all callers share the
// one object.
WorldState& WorldState::GlobalDefault() {
  // Never destroyed: records may still be diverted while the process ends.
  static WorldState* state = new WorldState();
  return *state;
}

// The active and fresh-state flags are left as they were; only the dirty flag is cleared.
void WorldState::Reset() {
  // New files: copies that share the old blocks keep them.
  m_fixedBlock = NewBlockFile(DefaultBlock().data(), kFixedBlockSize);
  // 32 records of 2720 bytes and the trailing int32 make 87044 zeroed bytes for each state that is
  // reset.
  m_audioBlock = NewBlockFile(nullptr, kAudioBlockSize);
  m_largeRecords = LargeRecordStore();
  SetSupplementalImage(std::string(), QX::FileHandle());
  m_dirty = false;
}

// Reset gives the clone its own files, and the bytes are then copied into them, so later field
// writes on either side stay apart. A source without a fixed block yields a plain default state.
// The dirty, active and fresh-state flags are not carried over.
WorldState WorldState::Clone() const {
  WorldState clone;
  clone.Reset();
  if (const uint8_t* block = GetFixedBlock()) std::memcpy(clone.GetFixedBlock(), block, kFixedBlockSize);
  clone.m_largeRecords = m_largeRecords;
  return clone;
}

const uint8_t* WorldState::GetFixedBlock() const {
  return m_fixedBlock.Valid() ? reinterpret_cast<const uint8_t*>(m_fixedBlock.GetPointerConst()) : nullptr;
}

// Fetch the pointer again after Reset or InstallFixedBlock: both swap the file behind
// m_fixedBlock, and an older pointer no longer refers to this state's block.
uint8_t* WorldState::GetFixedBlock() {
  return m_fixedBlock.Valid() ? reinterpret_cast<uint8_t*>(m_fixedBlock.GetPointer()) : nullptr;
}

const uint8_t* WorldState::GetAudioBlock() const {
  return m_audioBlock.Valid() ? reinterpret_cast<const uint8_t*>(m_audioBlock.GetPointerConst()) : nullptr;
}

uint8_t* WorldState::GetAudioBlock() {
  return m_audioBlock.Valid() ? reinterpret_cast<uint8_t*>(m_audioBlock.GetPointer()) : nullptr;
}

// Only the length is checked. The version inside the bytes is taken as it comes and from then on
// decides which groups WriteFixed sends. The store, the audio block and the dirty flag are not
// touched.
bool WorldState::InstallFixedBlock(std::string_view raw) {
  if (raw.size() != kFixedBlockSize) {
    LOG_WITH_POSITION(LOG_ERROR, "A world state's fixed block of %zu bytes is refused; it has %zu.", raw.size(),
                      kFixedBlockSize);
    return false;
  }
  m_fixedBlock = NewBlockFile(raw.data(), raw.size());
  return true;
}

// Returns the start of the block, not the field, so callers add the offset themselves. The width
// is compared with what is left after the offset because a sum could wrap: offset 8200 with width
// 8 leaves 4 bytes and is refused. On null, Read returns a zero value and Write does nothing.
const uint8_t* WorldState::CheckedField(size_t offset, size_t width) const {
  const uint8_t* block = GetFixedBlock();
  VXASSERT(block && offset <= kFixedBlockSize && width <= kFixedBlockSize - offset,
           "World state field %zu (%zu bytes) is outside the fixed block.", offset, width);
  if (!block || offset > kFixedBlockSize || width > kFixedBlockSize - offset) return nullptr;
  return block;
}

void WorldState::WriteFixed(QX::Serialiser& out) const {
  const uint8_t* block = GetFixedBlock();
  VXASSERT(block, "A world state without a fixed block cannot be written.");
  if (!block) return;
  const int32_t version = GetVersion();
  for (const FormRun& run : FixedForm()) {
    // The base group goes out even at version 0 or below, so a reader always finds the version
    // field that tells it which groups follow.
    if (run.group > 1 && run.group > version) continue;
    if (run.bools) {
      for (size_t i = 0; i < run.length; ++i) out.Write(block[run.offset + i] != 0);
    } else {
      // TransferBytes serves both directions and takes a mutable pointer, hence the cast; here the
      // bytes are only the source.
      out.TransferBytes(const_cast<uint8_t*>(block + run.offset), run.length);
    }
  }
}

// Groups above the stream's version keep what the block held, so reading a version 10 form leaves
// the fields of groups 11 to 28 alone. For a version 30 form, groups 29 and 30 stay unread in the
// stream, and the caller must compare GetVersion with kFixedBlockVersion before reading on.
void WorldState::ReadFixed(QX::Serialiser& in) {
  uint8_t* block = GetFixedBlock();
  VXASSERT(block, "A world state without a fixed block cannot be read into.");
  if (!block) return;
  // Read into a copy: a form cut short leaves the block as it was.
  std::array<uint8_t, kFixedBlockSize> read;
  std::memcpy(read.data(), block, kFixedBlockSize);
  int32_t version = 0;
  for (const FormRun& run : FixedForm()) {
    if (run.group > 1) {
      // By the first later group the whole base group has been read, so this is the stream's
      // version and not the one the block had before.
      if (version == 0) std::memcpy(&version, read.data() + VERSION, 4);
      if (run.group > version) continue;
    }
    if (run.bools) {
      for (size_t i = 0; i < run.length; ++i) {
        bool value = false;
        in.Read(value);
        read[run.offset + i] = value ? 1 : 0;
      }
    } else {
      in.TransferBytes(read.data() + run.offset, run.length);
    }
  }
  // The only write to the block. It goes into the existing file, so copies that share the file see
  // the new fields too, unlike after InstallFixedBlock.
  std::memcpy(block, read.data(), kFixedBlockSize);
}

// With 29 sections, 8 + 232 + 8 = 248 bytes precede the store's stream.
void WorldState::WriteSections(QX::Serialiser& out, const LargeRecordStore& store) {
  out.Write(uint64_t{LargeRecordStore::kSectionCount});
  for (int section = 0; section < LargeRecordStore::kSectionCount; ++section) out.Write(store.GetOffset(section));
  const std::string& bytes = store.GetBytes();
  out.Write(uint64_t{bytes.size()});
  out.TransferBytes(const_cast<char*>(bytes.data()), bytes.size());
}

bool WorldState::ReadSections(QX::Serialiser& in, LargeRecordStore& store) {
  uint64_t count = 0;
  in.Read(count);
  // Has to come before the loop below, which indexes a fixed array by the stream's count.
  if (count > LargeRecordStore::kSectionCount) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read this WorldState, which is from a newer version of Voxenta");
    return false;
  }
  LargeRecordStore::Offsets offsets{};
  for (size_t section = 0; section < count; ++section) in.Read(offsets[section]);
  uint64_t size = 0;
  in.Read(size);
  // Sections an older writer did not have start at the end: they are empty.
  for (size_t section = count; section < offsets.size(); ++section) offsets[section] = size;
  const size_t left = in.Remaining();
  // Checked before the buffer is allocated, so a claimed size cannot ask for more memory than the
  // stream has bytes.
  if (size > left) {
    LOG_WITH_POSITION(LOG_ERROR, "A world state's sections claim %llu bytes where %zu are left; refused.",
                      static_cast<unsigned long long>(size), left);
    return false;
  }
  if (!LargeRecordStore::ValidOffsets(offsets, size)) {
    LOG_WITH_POSITION(LOG_ERROR, "A world state's section offsets decrease or pass its %llu bytes; refused.",
                      static_cast<unsigned long long>(size));
    // Past the bytes, so a reader of what follows stays in step.
    in.GetFile().Seek(in.GetFile().Tell() + static_cast<size_t>(size));
    return false;
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  in.TransferBytes(bytes.data(), bytes.size());
  // The store changes only here, after every check and read has succeeded.
  store.Adopt(offsets, std::move(bytes));
  return true;
}

// Frames go out in ascending key order. Each state needs a fixed block: without one WriteFixed
// writes nothing, while the sections and the hold still follow, and a reader would lose step.
void WorldState::WriteKeyFrameList(QX::Serialiser& out, const std::map<int32_t, WorldStateKeyFrame>& frames) {
  out.Write(static_cast<int32_t>(frames.size()));
  for (const auto& [key, frame] : frames) {
    out.Write(key);
    frame.state.WriteFixed(out);
    WriteSections(out, frame.state.GetLargeRecordStore());
    out.Write(frame.hold);
  }
}

bool WorldState::ReadKeyFrameList(QX::Serialiser& in, std::map<int32_t, WorldStateKeyFrame>& frames, bool* newer) {
  if (newer) *newer = false;
  int32_t count = 0;
  in.Read(count);
  // A frame takes at least 4 + 6556 + 16 + 4 = 6580 bytes, the 16 being a section count and a size
  // that are both 0. With 13159 bytes left, a count of 2 is therefore refused before any state is
  // built.
  if (count < 0 || static_cast<size_t>(count) > in.Remaining() / kMinKeyFrameBytes) {
    LOG_WITH_POSITION(LOG_ERROR, "A key-frame list of %d world states does not fit its %zu bytes; refused.", count,
                      in.Remaining());
    return false;
  }
  std::map<int32_t, WorldStateKeyFrame> read;
  for (int32_t i = 0; i < count; ++i) {
    int32_t key = 0;
    in.Read(key);
    WorldState state;
    // Gives the state its blocks, and default values for the groups an older frame does not carry.
    state.Reset();
    state.ReadFixed(in);
    // Its later groups were not read and would be lost by the next save.
    if (state.GetVersion() > kFixedBlockVersion) {
      LOG_WITH_POSITION(LOG_ERROR,
                        "Cannot read these key frames: world state version %d is from a newer version of Voxenta",
                        state.GetVersion());
      if (newer) *newer = true;
      return false;
    }
    const size_t sectionsAt = in.GetFile().Tell();
    if (!ReadSections(in, state.m_largeRecords)) {
      if (newer) {
        uint64_t sections = 0;
        // ReadSections reports only failure, so the count is read again to tell a newer form from
        // a damaged one. The stream then stands just after that count, not after the list.
        in.GetFile().Seek(sectionsAt);
        in.Read(sections);
        *newer = sections > LargeRecordStore::kSectionCount;
      }
      return false;
    }
    int32_t hold = 0;
    in.Read(hold);
    // A key that occurs twice in the list keeps its last frame.
    WorldStateKeyFrame& frame = read[key];
    frame.state = std::move(state);
    frame.hold = hold;
  }
  // Merging last means that a refusal or an exception part way leaves the caller's map untouched.
  // Frames under keys the list does not name stay.
  for (auto& [key, frame] : read) frames[key] = std::move(frame);
  return true;
}

// The result has exactly 32 entries, which SetUserGeometry relies on when it indexes by slot. A
// list of 5 gains 27 empty texts, and one of 40 loses its last 8.
std::vector<std::string> WorldState::GetUserGeometry() const {
  std::vector<std::string> texts;
  try {
    m_largeRecords.ReadStringList(LargeRecordStore::USER_GEOMETRY, texts);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The user-geometry list is damaged: %s", error.what());
    // The read may have filled some entries before it threw; a partial list is not passed on.
    texts.clear();
  }
  // A peer's list of another length names no slot beyond the 32.
  texts.resize(kUserSlots);
  return texts;
}

void WorldState::SetLocalUserGeometry(const std::string& text) {
  std::vector<std::string> texts(kUserSlots);
  texts[0] = text;
  m_largeRecords.Write(LargeRecordStore::USER_GEOMETRY, texts);
}

// Rewrites the whole section from the list as read, so a damaged section is replaced by one
// holding just this text. The dirty flag is not set; that is left to the caller.
void WorldState::SetUserGeometry(int slot, const std::string& text) {
  if (slot < 0 || slot >= kUserSlots) {
    LOG_WITH_POSITION(LOG_WARNING, "User geometry for slot %d is outside the %d user slots; ignored.", slot,
                      kUserSlots);
    return;
  }
  std::vector<std::string> texts = GetUserGeometry();
  texts[static_cast<size_t>(slot)] = text;
  m_largeRecords.Write(LargeRecordStore::USER_GEOMETRY, texts);
}

// Matrices are 64 bytes apart: slot 3 of the right hand is read at 4392 + 192 = 4584. The slot
// test matters because CheckedField guards only the block's ends, and left slot 32 would land on
// the right hand's slot 0.
glm::mat4 WorldState::GetHandTransform(int slot, bool right) const {
  if (slot < 0 || slot >= kUserSlots) return glm::mat4(1.0f);
  return Read<glm::mat4>((right ? RIGHT_HAND_TRANSFORMS : LEFT_HAND_TRANSFORMS) + 64 * static_cast<size_t>(slot));
}

uint8_t WorldState::GetRadialSelection(int slot, bool right) const {
  if (slot < 0 || slot >= kUserSlots) return 0;
  return Read<uint8_t>((right ? RIGHT_RADIAL_MENU_SELECTION : LEFT_RADIAL_MENU_SELECTION) + static_cast<size_t>(slot));
}

// Without the slot test, slot 32 would read offset 7849, which is the mirror-mode flag.
uint8_t WorldState::GetUserAvatarVersion(int slot) const {
  if (slot < 0 || slot >= kUserSlots) return 0;
  return Read<uint8_t>(USER_AVATAR_VERSIONS + static_cast<size_t>(slot));
}

// Position in the list is the user slot, and slots without a URL come back as empty strings.
std::vector<std::string> WorldState::GetUserAvatarURLs() const {
  std::vector<std::string> urls;
  try {
    m_largeRecords.ReadStringList(LargeRecordStore::USER_AVATAR_URLS, urls);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The avatar URL list is damaged: %s", error.what());
    urls.clear();
  }
  // A peer's list of another length names no slot beyond the 32.
  urls.resize(kUserSlots);
  return urls;
}

}  // namespace StateSync

namespace QXSerialisation {

// For callers that hold a file handle and need the section form alone. False means the form was
// refused and the store is as before.
bool ReadWorldStateSections(const QX::FileHandle& file, StateSync::LargeRecordStore& store) {
  QX::Serialiser in(file, false, true);
  return StateSync::WorldState::ReadSections(in, store);
}

void WriteWorldStateSections(const QX::FileHandle& file, const StateSync::LargeRecordStore& store) {
  QX::Serialiser out(file, true, false);
  StateSync::WorldState::WriteSections(out, store);
}

}  // namespace QXSerialisation
