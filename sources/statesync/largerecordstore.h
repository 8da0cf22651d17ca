// StateSync::LargeRecordStore: the values of the shared world state whose
// size varies (project names, per-user string lists, annotation lists,
// rasters), as 29 sections serialised back to back in one byte stream, so the
// whole store travels as one byte string while one section can be replaced in
// place. Section i runs from offsets[i] to offsets[i + 1], the last one to the
// end of the stream; an empty section holds no value (a reader then leaves
// its output as it was).
//
// Values use the serialiser's encoding (a string is an int32 length and its
// bytes, a list an int32 count and its elements). So far strings and string
// lists are read and written; a new store holds each section's default.
//
// Bytes from peers are untrusted: reading a section that does not hold a
// valid value throws the serialiser's std::runtime_error, and no count or
// length is believed beyond the section's own bytes.
//
// Threads: no lock; the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

namespace StateSync {

class LargeRecordStore {
 public:
  static constexpr int kSectionCount = 29;

  enum Section : int {
    OPENED_PROJECT = 0,
    ATTACHED_PROJECT = 1,
    SHADER_UNIFORMS = 2,
    ATTACHED_SHADER_UNIFORMS = 3,
    TOOL_NAMES_FIRST = 4,
    TOOL_NAMES_SECOND = 5,
    USER_GEOMETRY = 6,
    USER_NAMES = 11,
    USER_AFFILIATIONS = 12,
    SURFACE_TAG_OPACITIES = 16,
    INDEPENDENT_MESH_TRANSFORMS = 20,
    USER_AVATAR_URLS = 26,
    DRAWING_POINTS = 27,
    LABELS = 28,
  };

  // Every section holds its default.
  LargeRecordStore();

  // Replaces the value of a section and moves the later sections.
  void Write(int section, const std::string& value);
  void Write(int section, const std::vector<std::string>& value);
  // Reads a section's value; an empty section leaves value as it was.
  // Throws std::runtime_error when the bytes hold no such value.
  void Read(int section, std::string& value) const;
  void ReadStringList(int section, std::vector<std::string>& value) const;
  // Maps of a name to a float (tag opacities) or to a matrix (mesh
  // transforms); a read replaces the whole map unless the section is empty.
  void Write(int section, const std::map<std::string, float>& value);
  void Write(int section, const std::map<std::string, glm::mat4>& value);
  void Read(int section, std::map<std::string, float>& value) const;
  void Read(int section, std::map<std::string, glm::mat4>& value) const;

  size_t GetSectionSize(int section) const;
  // The whole stream, and the start of each section in it.
  const std::string& GetBytes() const { return m_stream; }
  uint64_t GetOffset(int section) const { return m_offsets[static_cast<size_t>(section)]; }

 private:
  // Replaces a section's bytes with the given ones.
  void WriteBytes(int section, const std::string& bytes);
  // Whether section names one of the 29 (asserted).
  static bool ValidSection(int section);

  std::array<uint64_t, kSectionCount> m_offsets{};
  std::string m_stream;
};

}  // namespace StateSync
