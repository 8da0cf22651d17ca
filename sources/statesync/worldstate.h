// StateSync::WorldState: the shared scene state of a multi-user session.
//
// The fixed block is a packed little-endian record of 8204 bytes (the offsets
// below); every field has its place, and the bytes are what a server sends.
// Beside it lie the audio block (32 voice records of 2720 bytes and a
// trailing int32, never serialised), the supplemental image (never
// serialised) and the large-record store, whose section 6 holds the 32
// user-geometry texts. A default world state has no fixed or audio block:
// its owner calls Reset before any other use.
//
// Copies share the fixed block, the audio block and the image file (handles
// on the same files) and copy the large-record store, so a copy follows later
// field writes but not later store writes; Clone follows neither. A new state
// is installed by replacing the fixed block's file, never by writing into a
// shared one. The store is copied on assignment too: a store that shared its
// stream while keeping its own offsets would read the other's sections at
// wrong places after the other's next write.
//
// Forms that leave the process: the field-by-field form of the fixed block
// (WriteFixed / ReadFixed; fields from group 2 on only up to the block's own
// version), the section form of the store (WriteSections / ReadSections: u64
// count 29, 29 u64 offsets, u64 size, the stream) and the key-frame list
// (int32 count; per key frame the int32 key, both forms, the int32 hold).
// Bytes from peers and files are untrusted: a form with more than 29
// sections, offsets that decrease or pass the size, a size beyond the bytes
// left, or a raw fixed block of another size than 8204 is refused whole with
// a log line, and the old contents are kept. A form cut short throws the
// serialiser's std::runtime_error, also with the old contents kept.
//
// Threads: no lock; a world state is used by one thread at a time (the main
// thread, or the server's own thread for its state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"
#include "statesync/largerecordstore.h"

namespace QX {
class Serialiser;
}

namespace StateSync {

struct WorldStateKeyFrame;

class WorldState {
 public:
  static constexpr size_t kFixedBlockSize = 8204;
  static constexpr int kUserSlots = 32;
  static constexpr int32_t kFixedBlockVersion = 28;
  // The fixed block's field-by-field form at the current version.
  static constexpr size_t kFixedFormSize = 7980;
  // One voice record: 1354 16-bit samples, then its f64 time stamp.
  static constexpr size_t kVoiceSamples = 1354;
  static constexpr size_t kVoiceRecordSize = 2720;
  static constexpr size_t kVoiceTimeOffset = 2712;
  static constexpr size_t kAudioBlockSize = kUserSlots * kVoiceRecordSize + 4;

  // Offsets of the fixed block's fields.
  enum Offset : size_t {
    SERVER_TICK = 0,
    PROJECT_TRANSFORMATION = 4,
    ATTACHED_PROJECT_TRANSFORMATION = 68,
    USER_COUNT = 132,
    CUTPLANES = 136,
    HEAD_TRANSFORM = 296,
    HANDLE_TRANSFORMS_FIRST = 2344,
    HANDLE_TRANSFORMS_SECOND = 4392,
    SHADER_VARIANT = 6440,
    SHADER_RENDER_ID = 6444,
    COLOR_MATRIX = 6448,
    COLOR_PALETTE = 6464,
    ATTACHED_SHADER_VARIANT = 6468,
    ATTACHED_SHADER_RENDER_ID = 6472,
    ATTACHED_COLOR_MATRIX = 6476,
    ATTACHED_COLOR_PALETTE = 6492,
    COUNTING_POINT_UNIQUE_ID = 6496,
    ROI = 6500,
    ROTATION_COUNT = 6524,
    ROTATION_DIRECTION = 6528,
    ROTATION_POINT = 6540,
    VERSION = 6552,
    MESH_TRANSFORMATION = 6556,
    ATTACHED_MESH_TRANSFORMATION = 6620,
    USER_COLORS = 6684,
    SHOULD_CLEAR_WHITEBOARD = 6812,
    ARE_MENUS_OPEN = 6813,
    SURFACE_GLOBAL_OPACITY = 6817,
    USER_EMOTIONS = 6821,
    CONFETTI_BUFFER = 6853,
    IS_ROOM_ON = 7365,
    SKYBOX_ID = 7366,
    NARRATION_STATE = 7370,
    INACTIVE_USERS = 7371,
    MUTED_USERS = 7403,
    PARTY_MODE = 7407,
    ROI_LOCKED = 7415,
    NARRATION_MENU_STATE = 7416,
    NARRATION_MENU_TRANSFORM = 7418,
    NARRATION_VIEWER_POSITION = 7482,
    NARRATION_VIEWER_LOOK_DIRECTION = 7494,
    ROOM_BRIGHTNESS = 7506,
    USE_AUTO_BRIGHTNESS = 7510,
    MVD_SOURCE = 7511,
    MVD_TRANSFORMATION = 7512,
    MVD_AXIS_INDEX = 7576,
    ARE_LEFT_RADIAL_MENUS_OPEN = 7592,
    ARE_RIGHT_RADIAL_MENUS_OPEN = 7596,
    OVERLAP_MASKS = 7600,
    IS_SHOWING_MASKS = 7601,
    CUTPLANE_ANGLE_OFFSET = 7605,
    CUT_MESHES = 7733,
    MESH_CUT_DISTANCE = 7734,
    TIMEPOINT_ID = 7738,
    ATTACHED_TIMEPOINT_ID = 7742,
    IS_MOVIE_PLAYING = 7746,
    IS_ATTACHED_MOVIE_PLAYING = 7747,
    FRAME_HZ = 7748,
    ATTACHED_FRAME_HZ = 7749,
    MULTI_TRACKING_HASH = 7750,
    FURNITURE_SETTING_ID = 7815,
    CHAIR_COUNT = 7816,
    USER_AVATAR_VERSIONS = 7817,
    IS_MIRROR_MODE_ENABLED = 7849,
    USER_AUDIO_BUFFER_MEANS = 7850,
    RAY_CASTER_TRANSFORM = 7978,
    IS_RAY_CASTER_SAVED = 8042,
    DRONE_CAMERA_TRANSFORM = 8043,
    LEFT_RADIAL_MENU_SELECTION = 8107,
    RIGHT_RADIAL_MENU_SELECTION = 8139,
    SPIN_DATA = 8171,
    HARDWARE_TYPE = 8172,
  };
  // Which hand each per-slot field holds: the first controller is the left
  // hand, the second the right.
  static constexpr size_t LEFT_HAND_TRANSFORMS = HANDLE_TRANSFORMS_FIRST;
  static constexpr size_t RIGHT_HAND_TRANSFORMS = HANDLE_TRANSFORMS_SECOND;

  WorldState();
  WorldState(const WorldState&) = default;
  WorldState& operator=(const WorldState&) = default;
  WorldState(WorldState&&) noexcept = default;
  WorldState& operator=(WorldState&&) noexcept = default;

  // The defaults: a new fixed block (version 28), a new zeroed audio block, a
  // new large-record store, no supplemental image, the dirty flag cleared.
  // Copies made before keep the old files.
  void Reset();
  // A reset state holding a copy of this one's fixed block and store; its
  // audio block and image are the fresh ones.
  WorldState Clone() const;
  // The process-wide state that diverted records change and nobody reads;
  // the change-record register resets it when it is built.
  static WorldState& GlobalDefault();

  bool HasFixedBlock() const { return m_fixedBlock.Valid(); }
  // The fixed block's bytes; null before Reset.
  const uint8_t* GetFixedBlock() const;
  uint8_t* GetFixedBlock();
  // The version the block carries (0 before Reset).
  int32_t GetVersion() const { return Read<int32_t>(VERSION); }
  // Installs a received raw block (exactly 8204 bytes) as a new file; other
  // sizes are refused with a log line. Copies keep the block they had.
  bool InstallFixedBlock(std::string_view raw);

  // The 32 voice records and the trailing int32; null before Reset.
  const uint8_t* GetAudioBlock() const;
  uint8_t* GetAudioBlock();

  // The field-by-field form of the fixed block, gated by its version.
  void WriteFixed(QX::Serialiser& out) const;
  // Reads the base group (with the version), then each later group up to that
  // version; later fields keep their values. A version above the current one
  // is read as far as the groups known here. Throws when cut short (the block
  // is then unchanged).
  void ReadFixed(QX::Serialiser& in);
  static void WriteSections(QX::Serialiser& out, const LargeRecordStore& store);
  // Replaces the store's sections; sections beyond a smaller count are empty.
  // False (logged, store unchanged) for a form refused whole.
  static bool ReadSections(QX::Serialiser& in, LargeRecordStore& store);
  // The key-frame list. Reading adds the frames to (or overwrites them in)
  // frames, or, when any frame is refused (a fixed block newer than this
  // program's, a refused section form), logs and adds none: false, with
  // *newer (when given) telling whether a newer fixed block or section form
  // was the reason.
  static void WriteKeyFrameList(QX::Serialiser& out, const std::map<int32_t, WorldStateKeyFrame>& frames);
  static bool ReadKeyFrameList(QX::Serialiser& in, std::map<int32_t, WorldStateKeyFrame>& frames,
                               bool* newer = nullptr);

  // A field of the fixed block; the offset and width must lie inside it.
  template <typename T>
  T Read(size_t offset) const {
    T value{};
    if (const uint8_t* block = CheckedField(offset, sizeof(T))) {
      std::memcpy(static_cast<void*>(&value), block + offset, sizeof(T));
    }
    return value;
  }
  template <typename T>
  void Write(size_t offset, const T& value) {
    if (uint8_t* block = const_cast<uint8_t*>(CheckedField(offset, sizeof(T)))) {
      std::memcpy(block + offset, &value, sizeof(T));
    }
  }

  // The variable-size values (project names, user names, ...).
  LargeRecordStore& GetLargeRecordStore() { return m_largeRecords; }
  const LargeRecordStore& GetLargeRecordStore() const { return m_largeRecords; }

  // The user-geometry texts of section 6, one per user slot (32; all empty
  // when the section is damaged).
  std::vector<std::string> GetUserGeometry() const;
  // Replaces every entry: slot 0 holds text, the others are empty.
  void SetLocalUserGeometry(const std::string& text);
  // Replaces the entry of one slot (0 to 31; others are refused).
  void SetUserGeometry(int slot, const std::string& text);

  // The image a user shows on the room's screen: its name and a handle on
  // its file's bytes, replaced together; an empty name and a handle without
  // a file after Reset. Never serialised.
  const std::string& GetSupplementalImageName() const { return m_supplementalImageName; }
  const QX::FileHandle& GetSupplementalImage() const { return m_supplementalImage; }
  void SetSupplementalImage(const std::string& name, const QX::FileHandle& image) {
    m_supplementalImageName = name;
    m_supplementalImage = image;
  }

  bool IsDirty() const { return m_dirty; }
  void SetDirty(bool dirty) { m_dirty = dirty; }
  // A state was applied this frame (from the session, a narration, a key
  // frame or a card); the frame update clears it.
  bool HasFreshState() const { return m_freshState; }
  void SetHasFreshState(bool fresh) { m_freshState = fresh; }

  // Holds an applied shared or recorded state; set by whoever applies one,
  // cleared by the application when no session and no playback runs.
  bool IsActive() const { return m_active; }
  void SetActive(bool active) { m_active = active; }

  // A user slot's (0-31) hand controller transform in world coordinates;
  // the identity for any other slot.
  glm::mat4 GetHandTransform(int slot, bool right) const;
  // A user slot's (0-31) radial-menu selection of that hand; 0 for any other slot.
  uint8_t GetRadialSelection(int slot, bool right) const;

  // The avatar model of a user slot (0-31): its version byte (0 for any
  // other slot) and the 32 URLs (all empty when the section is damaged).
  uint8_t GetUserAvatarVersion(int slot) const;
  std::vector<std::string> GetUserAvatarURLs() const;

 private:
  // The block when [offset, offset + width) lies inside it, else null (asserted).
  const uint8_t* CheckedField(size_t offset, size_t width) const;

  QX::FileHandle m_fixedBlock;
  QX::FileHandle m_audioBlock;
  std::string m_supplementalImageName;
  QX::FileHandle m_supplementalImage;
  LargeRecordStore m_largeRecords;
  bool m_dirty = false;
  bool m_active = false;
  bool m_freshState = false;
};

// One key frame of the world-state track: the snapshot and how long it holds
// (milliseconds).
struct WorldStateKeyFrame {
  WorldState state;
  int32_t hold = 0;
};

}  // namespace StateSync
