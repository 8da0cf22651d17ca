// StateSync::LargeRecordStore: the values of the shared world state whose
// size varies (project names, per-user string lists, annotation lists,
// rasters), as 29 sections serialised back to back in one byte stream, so the
// whole store travels as one byte string while one section can be replaced in
// place. Section i runs from offsets[i] to offsets[i + 1], the last one to the
// end of the stream; an empty section holds no value (a reader then leaves
// its output as it was).
//
// Values use the serialiser's encoding (a string is an int32 length and its
// bytes, a list an int32 count and its elements, a map an int32 count and
// key and value of each entry); a new store holds each section's default.
//
// Bytes from peers are untrusted: reading a section that does not hold a
// valid value throws the serialiser's std::runtime_error, and no count or
// length is believed beyond the section's own bytes.
//
// Copies and assignments copy the stream (it is a plain byte string): two
// stores never share one, so a write through one cannot move the sections
// under the other's offsets.
//
// Threads: no lock; the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxfilesystem/serialiser.h"

namespace Annotation {
struct OnionPointSeries;
}

// One segment painted on the tablet's whiteboard, in board texels (row 0 at
// the top): 36 bytes, as shared in a session.
struct WhiteboardStroke {
  glm::ivec2 from{0};
  glm::ivec2 to{0};
  glm::ivec4 colour{0};  // 0-255 per channel
  float radius = 0.0f;
};
static_assert(sizeof(WhiteboardStroke) == 36);

// A stroke's serialised form: from, to, colour (eight int32), radius (f32).
inline void WriteRecord(QX::Serialiser& s, const WhiteboardStroke& stroke) {
  s.Write(stroke.from);
  s.Write(stroke.to);
  s.Write(stroke.colour);
  s.Write(stroke.radius);
}
inline void ReadRecord(QX::Serialiser& s, WhiteboardStroke& stroke) {
  s.Read(stroke.from);
  s.Read(stroke.to);
  s.Read(stroke.colour);
  s.Read(stroke.radius);
}

namespace StateSync {

class LargeRecordStore {
 public:
  static constexpr int kSectionCount = 29;
  using Offsets = std::array<uint64_t, kSectionCount>;

  enum Section : int {
    OPENED_PROJECT = 0,
    ATTACHED_PROJECT = 1,
    SHADER_UNIFORMS = 2,
    ATTACHED_SHADER_UNIFORMS = 3,
    TOOL_NAMES_FIRST = 4,
    TOOL_NAMES_SECOND = 5,
    USER_GEOMETRY = 6,
    COUNTING_POINTS = 7,
    COUNTING_POINT_COLOR_MAP = 8,
    ARROW_DECORATIONS = 9,
    BOX_DECORATIONS = 10,
    USER_NAMES = 11,
    USER_AFFILIATIONS = 12,
    WHITEBOARD_STROKES = 13,
    ANGLE_MEASUREMENTS = 14,
    LENGTH_MEASUREMENTS = 15,
    SURFACE_TAG_OPACITIES = 16,
    MASK_STROKES = 17,
    TRANSFER_FUNCTION_COLORS = 18,
    TRANSFER_FUNCTION_OPACITY = 19,
    INDEPENDENT_MESH_TRANSFORMS = 20,
    PALETTE_HASH = 21,
    PALETTE_RASTER = 22,
    ATTACHED_PALETTE_RASTER = 23,
    ATTACHED_PALETTE_HASH = 24,
    MULTI_TRACKING_SERIES = 25,
    USER_AVATAR_URLS = 26,
    DRAWING_POINTS = 27,
    LABELS = 28,
  };
  // The tool names per user slot: the first list is the left hand's.
  static constexpr int LEFT_TOOL_NAMES = TOOL_NAMES_FIRST;
  static constexpr int RIGHT_TOOL_NAMES = TOOL_NAMES_SECOND;

  // Every section holds its default.
  LargeRecordStore();

  // Replaces the value of a section and moves the later sections.
  void Write(int section, const std::string& value);
  void Write(int section, const std::vector<std::string>& value);
  // Reads a section's value; an empty section leaves value as it was.
  // Throws std::runtime_error when the bytes hold no such value.
  void Read(int section, std::string& value) const;
  void ReadStringList(int section, std::vector<std::string>& value) const;

  // Any other value the serialiser writes (maps such as tag opacities or
  // mesh transforms, lists of records).
  template <typename T>
  void Write(int section, const T& value) {
    WriteBytes(section, Serialise(value));
  }
  // Reads into a fresh value and replaces value only when the whole section
  // read: a bad section throws and leaves value as it was.
  template <typename T>
  void Read(int section, T& value) const {
    const size_t size = GetSectionSize(section);
    if (size == 0) return;
    T read{};
    QX::Deserialise(SectionView(section, size), read);
    value = std::move(read);
  }

  // Lists of records that lie in memory exactly as in the stream (packed,
  // little-endian), copied as one block: large lists are shared every edit.
  template <typename T>
  void WritePacked(int section, const std::vector<T>& list) {
    static_assert(std::is_standard_layout_v<T>);
    WritePackedBytes(section, list.data(), list.size(), sizeof(T));
  }
  // Makes a section a packed list of count elements (the count written) and
  // returns where their bytes go, so a received list is copied straight in;
  // the caller fills all of them before the store is read again.
  char* ResizePacked(int section, size_t count, size_t elementSize);
  // Whole or not at all, like Read; throws when the count runs past the bytes.
  template <typename T>
  void ReadPacked(int section, std::vector<T>& list) const {
    static_assert(std::is_standard_layout_v<T>);
    const char* data = nullptr;
    const size_t count = PackedCount(section, sizeof(T), data);
    if (!data) return;
    std::vector<T> read(count);
    if (count) std::memcpy(static_cast<void*>(read.data()), data, count * sizeof(T));
    list = std::move(read);
  }

  // The whiteboard strokes of section 13 (whole or not at all; throws like
  // ReadPacked on a damaged section).
  void ReadWhiteboardStrokes(std::vector<WhiteboardStroke>& strokes) const {
    ReadPacked(WHITEBOARD_STROKES, strokes);
  }

  // The onion series map of a section (int32 count, then key and series
  // record of each entry) merged into series: an empty section leaves it as
  // it was; a key already there keeps its entry, which takes the read
  // positions and colour, loses its grab handle and is marked dirty. Whole
  // or not at all: a damaged section throws and changes nothing.
  void ReadOnionSeriesMap(int section, std::map<int, Annotation::OnionPointSeries>& series) const;

  size_t GetSectionSize(int section) const;
  // The whole stream, and the start of each section in it.
  const std::string& GetBytes() const { return m_stream; }
  uint64_t GetOffset(int section) const { return m_offsets[static_cast<size_t>(section)]; }

  // Whether offsets can delimit sections of a stream of size bytes: none
  // decreases and none passes the end.
  static bool ValidOffsets(const Offsets& offsets, uint64_t size);
  // Takes a whole stream and its section starts (which must be valid) as
  // read from a serialised store.
  void Adopt(const Offsets& offsets, std::string bytes);

 private:
  // Replaces a section's bytes with the given ones.
  void WriteBytes(int section, const std::string& bytes);
  template <typename T>
  static std::string Serialise(const T& value) {
    QX::FileHandle file = NewStream();
    QX::Serialise(file, value);
    return std::string(file.GetPointerConst(), file.GetSize());
  }
  static QX::FileHandle NewStream();
  QX::FileHandle SectionView(int section, size_t size) const;
  void WritePackedBytes(int section, const void* data, size_t count, size_t elementSize);
  // The element count of a packed list and its first byte; data stays null
  // for an empty section. Throws when the count does not fit the bytes.
  size_t PackedCount(int section, size_t elementSize, const char*& data) const;
  // Whether section names one of the 29 (asserted).
  static bool ValidSection(int section);

  Offsets m_offsets{};
  std::string m_stream;
};

}  // namespace StateSync
