// Fixed-width little-endian transfers for the project store's file formats and
// metadata values. A failed transfer throws std::runtime_error with the text
// "IO Error. Failed on <Op> in QXSerialisation.h line <n>", the wording every
// reader of these formats reports; callers at the boundary catch it.
//
// Values are written and read in the stream's native order; the supported
// hosts are little-endian.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxfilesystem/filehandle.h"

namespace ProjectIO::detail {

[[noreturn]] void ThrowIOError(const char* operation, int line);

// A read-only stream over the caller's bytes (not copied; keep them alive).
QX::FileHandle ViewOf(const std::string& bytes);
QX::FileHandle ViewOf(const char* data, size_t size);
// An empty growable in-memory stream for writing.
QX::FileHandle NewMemoryFile();

int32_t ReadInt(const QX::FileHandle& file);
uint32_t ReadUInt(const QX::FileHandle& file);
uint64_t ReadUInt64(const QX::FileHandle& file);
void WriteInt(QX::FileHandle& file, int32_t value);
void WriteUInt(QX::FileHandle& file, uint32_t value);
void WriteUInt64(QX::FileHandle& file, uint64_t value);

// Typed metadata values (one per type the store keeps).
void Decode(const QX::FileHandle& file, int32_t& value);
void Decode(const QX::FileHandle& file, uint16_t& value);
void Decode(const QX::FileHandle& file, uint64_t& value);
void Decode(const QX::FileHandle& file, float& value);
void Decode(const QX::FileHandle& file, bool& value);
void Decode(const QX::FileHandle& file, glm::ivec2& value);
void Decode(const QX::FileHandle& file, glm::ivec4& value);
void Decode(const QX::FileHandle& file, glm::vec3& value);
void Decode(const QX::FileHandle& file, glm::vec4& value);
void Decode(const QX::FileHandle& file, glm::mat4& value);
void Decode(const QX::FileHandle& file, std::string& value);
void Decode(const QX::FileHandle& file, std::pair<glm::vec3, glm::vec3>& value);
void Decode(const QX::FileHandle& file, std::map<int32_t, int32_t>& value);

void Encode(QX::FileHandle& file, int32_t value);
void Encode(QX::FileHandle& file, uint16_t value);
void Encode(QX::FileHandle& file, uint64_t value);
void Encode(QX::FileHandle& file, float value);
void Encode(QX::FileHandle& file, bool value);
void Encode(QX::FileHandle& file, const glm::ivec2& value);
void Encode(QX::FileHandle& file, const glm::ivec4& value);
void Encode(QX::FileHandle& file, const glm::vec3& value);
void Encode(QX::FileHandle& file, const glm::vec4& value);
void Encode(QX::FileHandle& file, const glm::mat4& value);
void Encode(QX::FileHandle& file, const std::string& value);
void Encode(QX::FileHandle& file, const std::pair<glm::vec3, glm::vec3>& value);
void Encode(QX::FileHandle& file, const std::map<int32_t, int32_t>& value);

// The fewest bytes one encoded item takes (a string: its length).
template <typename T>
constexpr size_t SmallestEncoding() {
  if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
  if constexpr (std::is_same_v<T, std::string>) return 4;
  return 1;
}

// Lists: an int32 count, then the items. The count is checked against the
// bytes left before anything is allocated.
template <typename T>
void Decode(const QX::FileHandle& file, std::vector<T>& value) {
  const int32_t count = ReadInt(file);
  const size_t left = file.GetSize() - file.Tell();
  if (count < 0 || static_cast<size_t>(count) > left / SmallestEncoding<T>()) ThrowIOError("ReadInt", __LINE__);
  value.clear();
  value.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    T item{};
    Decode(file, item);
    value.push_back(std::move(item));
  }
}

template <typename T>
void Encode(QX::FileHandle& file, const std::vector<T>& value) {
  WriteInt(file, static_cast<int32_t>(value.size()));
  for (const T& item : value) Encode(file, item);
}

}  // namespace ProjectIO::detail
