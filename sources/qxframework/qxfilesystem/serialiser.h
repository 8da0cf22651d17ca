// Typed binary records on a QX::FileHandle.
//
// Encoding: fields concatenated without tags, padding or alignment; every
// primitive is its little-endian image in its own width (bool: one byte 0/1);
// a signed 32-bit count before every vector and map (map entries in ascending
// key order), a signed 32-bit byte length before every string; pairs, glm
// vectors and matrices (column by column), fixed-size arrays and records
// (their fields in order) add nothing of their own. A Raster is its type and
// size as four int32 followed by its GetDataSize() voxel bytes; the payload of
// another FileHandle is its byte count as uint64 followed by its bytes. Readers
// read exactly what writers wrote, in the same order.
//
// A failed read or write throws std::runtime_error("IO Error. Failed on <op>
// in QXSerialisation.h line <n>"): the fields before it stay written or read.
// Every transfer is checked (a short read of voxels or payload is an error)
// and counts and lengths read from the stream are refused when they are
// negative or larger than the rest of the stream could hold, before anything
// is allocated for them.
//
// A record type takes part through two functions found by argument-dependent
// lookup:
//   void WriteRecord(QX::Serialiser&, const T&);
//   void ReadRecord(QX::Serialiser&, T&);
//
// A serialiser is built on the stack for one job over a copy of the caller's
// handle, so it moves the caller's position. One thread at a time.
#pragma once

#include <array>
#include <cstddef>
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

class Raster;
struct StrokeRecord;
struct WhiteboardStroke;
namespace Annotation {
struct DrawingNode;
}
namespace StateSync {
class LargeRecordStore;
}
struct UDPPacketHeader;

namespace QX {

class Serialiser;

// Throws the stream's std::runtime_error for a failed operation, for readers
// of formats built from these primitives that check more than they do.
[[noreturn]] void ThrowIOError(const char* operation, int line);

template <typename T>
concept WritableRecord = requires(Serialiser& serialiser, const T& value) { WriteRecord(serialiser, value); };
template <typename T>
concept ReadableRecord = requires(Serialiser& serialiser, T& value) { ReadRecord(serialiser, value); };

namespace detail {

// The fewest bytes one value of T takes in the stream; bounds counts read.
template <typename T>
struct EncodedMin {
  static constexpr size_t value = std::is_arithmetic_v<T> ? sizeof(T) : 1;
};
template <>
struct EncodedMin<std::string> {
  static constexpr size_t value = 4;
};
template <typename T, typename A>
struct EncodedMin<std::vector<T, A>> {
  static constexpr size_t value = 4;
};
template <typename K, typename V, typename C, typename A>
struct EncodedMin<std::map<K, V, C, A>> {
  static constexpr size_t value = 4;
};
template <typename A, typename B>
struct EncodedMin<std::pair<A, B>> {
  static constexpr size_t value = EncodedMin<A>::value + EncodedMin<B>::value;
};
template <typename T, size_t N>
struct EncodedMin<std::array<T, N>> {
  static constexpr size_t value = N == 0 ? 1 : N * EncodedMin<T>::value;
};
template <glm::length_t L, typename T, glm::qualifier Q>
struct EncodedMin<glm::vec<L, T, Q>> {
  static constexpr size_t value = L * sizeof(T);
};
template <glm::length_t C, glm::length_t R, typename T, glm::qualifier Q>
struct EncodedMin<glm::mat<C, R, T, Q>> {
  static constexpr size_t value = C * R * sizeof(T);
};
template <>
struct EncodedMin<::Raster> {
  static constexpr size_t value = 16;
};
template <>
struct EncodedMin<FileHandle> {
  static constexpr size_t value = 8;
};

}  // namespace detail

class Serialiser {
 public:
  // (true, false) writes, (false, true) reads. The handle is shared, not copied.
  Serialiser(const FileHandle& file, bool writing, bool reading)
      : m_file(file), m_writing(writing), m_reading(reading) {}
  // The same over a handle the caller gives up (no second reference taken).
  Serialiser(FileHandle&& file, bool writing, bool reading)
      : m_file(std::move(file)), m_writing(writing), m_reading(reading) {}

  const FileHandle& GetFile() const { return m_file; }
  FileHandle& GetFile() { return m_file; }
  bool IsWriting() const { return m_writing; }
  bool IsReading() const { return m_reading; }

  void Write(uint8_t value);
  void Write(int8_t value);
  void Write(char value);
  void Write(int16_t value);
  void Write(uint16_t value);
  void Write(int32_t value);
  void Write(uint32_t value);
  void Write(int64_t value);
  void Write(uint64_t value);
  void Write(float value);
  void Write(double value);
  void Write(bool value);
  void Write(const char* value) = delete;  // would silently write a bool
  void Write(const std::string& value);
  void Write(const glm::ivec2& value);
  void Write(const glm::ivec4& value);
  void Write(const glm::vec2& value);
  void Write(const glm::vec3& value);
  void Write(const glm::vec4& value);
  void Write(const glm::mat4& value);
  void Write(const ::Raster& value);
  // The other handle's payload: its size, then its bytes from position 0.
  void Write(const FileHandle& payload);

  template <typename A, typename B>
  void Write(const std::pair<A, B>& value) {
    Write(value.first);
    Write(value.second);
  }
  template <typename T, typename Alloc>
  void Write(const std::vector<T, Alloc>& value) {
    WriteCount(value.size());
    for (const auto& element : value) Write(element);
  }
  template <typename K, typename V, typename C, typename A>
  void Write(const std::map<K, V, C, A>& value) {
    WriteCount(value.size());
    for (const auto& [key, element] : value) {
      Write(key);
      Write(element);
    }
  }
  template <typename T, size_t N>
  void Write(const std::array<T, N>& value) {
    for (const T& element : value) Write(element);
  }
  template <typename T, size_t N>
  void Write(const T (&value)[N]) {
    for (const T& element : value) Write(element);
  }
  template <WritableRecord T>
  void Write(const T& value) {
    WriteRecord(*this, value);
  }

  void Read(uint8_t& value);
  void Read(int8_t& value);
  void Read(char& value);
  void Read(int16_t& value) = delete;  // the format has no signed 16-bit read
  void Read(uint16_t& value);
  void Read(int32_t& value);
  void Read(uint32_t& value);
  void Read(int64_t& value);
  void Read(uint64_t& value);
  void Read(float& value);
  void Read(double& value);
  // Any non-zero byte reads as true.
  void Read(bool& value);
  void Read(std::string& value);
  void Read(glm::ivec2& value);
  void Read(glm::ivec4& value);
  void Read(glm::vec2& value);
  void Read(glm::vec3& value);
  void Read(glm::vec4& value);
  void Read(glm::mat4& value);
  // Replaces the raster by one of the stored type and size holding the stored voxels.
  void Read(::Raster& value);
  // Writes the stored payload into target from its position 0; target is left
  // behind the copied bytes, and keeps bytes beyond them. A payload of 0 bytes
  // leaves target untouched.
  void Read(FileHandle& target);

  template <typename A, typename B>
  void Read(std::pair<A, B>& value) {
    Read(value.first);
    Read(value.second);
  }
  // Elements up to the count are overwritten in place, new ones value-initialised.
  template <typename T, typename Alloc>
  void Read(std::vector<T, Alloc>& value) {
    value.resize(ReadCount(detail::EncodedMin<T>::value, sizeof(T)));
    for (size_t i = 0; i < value.size(); ++i) {
      if constexpr (std::is_same_v<T, bool>) {
        bool element = false;
        Read(element);
        value[i] = element;
      } else {
        Read(value[i]);
      }
    }
  }
  // Entries the stream names are inserted or overwritten; others stay.
  template <typename K, typename V, typename C, typename A>
  void Read(std::map<K, V, C, A>& value) {
    const size_t count =
        ReadCount(detail::EncodedMin<K>::value + detail::EncodedMin<V>::value, sizeof(K) + sizeof(V));
    for (size_t i = 0; i < count; ++i) {
      K key{};
      V element{};
      Read(key);
      Read(element);
      value[std::move(key)] = std::move(element);
    }
  }
  template <typename T, size_t N>
  void Read(std::array<T, N>& value) {
    for (T& element : value) Read(element);
  }
  template <typename T, size_t N>
  void Read(T (&value)[N]) {
    for (T& element : value) Read(element);
  }
  template <ReadableRecord T>
  void Read(T& value) {
    ReadRecord(*this, value);
  }

  // Moves length bytes between data and the stream: read when the reading
  // flag is set, write otherwise. Throws when not all bytes moved.
  void TransferBytes(void* data, size_t length);

  // Bytes between the position and the end of the stream.
  size_t Remaining() const;

 private:
  void WriteCount(size_t count);
  // Reads a count; refuses a negative one, and one larger than the rest of
  // the stream could hold when that many elements would take much memory.
  size_t ReadCount(size_t encodedMin, size_t elementMemory);

  FileHandle m_file;
  bool m_writing;
  bool m_reading;
};

// Writes value at the handle's position; the handle stands behind it after.
template <typename T>
void Serialise(const FileHandle& file, const T& value) {
  Serialiser serialiser(file, true, false);
  serialiser.Write(value);
}

// Reads value at the handle's position; the handle stands behind it after.
template <typename T>
void Deserialise(const FileHandle& file, T& value) {
  Serialiser serialiser(file, false, true);
  serialiser.Read(value);
}

}  // namespace QX

namespace QXSerialisation {

// One Raster at the handle's position (type, three sizes, voxel bytes), as
// the serialiser writes and reads it; the handle stands behind it after.
void WriteRaster(const QX::FileHandle& file, const ::Raster& raster);
void ReadRaster(const QX::FileHandle& file, ::Raster& raster);
// The string writer behind the serialiser's string writes.
void WriteString(QX::Serialiser& serialiser, const std::string& value);
// The free string reader (its failures name ReadInt 191 and ReadByte 183).
void ReadString(const QX::FileHandle& file, std::string& value);
// The serialiser's reader of a string vector.
void ReadStringList(QX::Serialiser& serialiser, std::vector<std::string>& value);
// Point lists: an int32 count, then the float32 components of each element.
// A list shorter than its count fails on ReadFloat 239, a missing count on
// ReadInt 191.
void WriteVec2List(QX::Serialiser& serialiser, const std::vector<glm::vec2>& value);
void WriteVec4List(QX::Serialiser& serialiser, const std::vector<glm::vec4>& value);
void ReadVec2List(QX::Serialiser& serialiser, std::vector<glm::vec2>& value);
void ReadVec4List(QX::Serialiser& serialiser, std::vector<glm::vec4>& value);
// The 30-byte datagram header after the magic, field by field (defined with
// the wire format in network/packet.cpp). A short stream fails on the field
// it stops in, e.g. ReadUInt 199.
void ReadUDPPacketHeader(const QX::FileHandle& file, UDPPacketHeader& header);

// The typed writes and reads of change-record payloads: each runs a fresh
// serialiser over a copy of the handle, so it works at the handle's position
// and moves it on, and throws the serialiser's error on failure.
void WriteByte(const QX::FileHandle& file, uint8_t value);
void WriteBool(const QX::FileHandle& file, bool value);
void WriteUInt16(const QX::FileHandle& file, uint16_t value);
void WriteInt(const QX::FileHandle& file, int32_t value);
void WriteUInt(const QX::FileHandle& file, uint32_t value);
void WriteUInt64(const QX::FileHandle& file, uint64_t value);
void WriteDouble(const QX::FileHandle& file, double value);
// A confetti stream's value: its f64, then its bool.
void WriteConfetti(const QX::FileHandle& file, const std::pair<double, bool>& confetti);
void WriteVec4List(const QX::FileHandle& file, const std::vector<glm::vec4>& value);
// One mask stroke (84 bytes): position and radius (four f32), the flags
// (u32), the rotation's four columns.
void WriteMaskStroke(const QX::FileHandle& file, const StrokeRecord& stroke);
// One whiteboard stroke (36 bytes); the list: an int32 count, then strokes.
void WriteWhiteboardStroke(const QX::FileHandle& file, const WhiteboardStroke& stroke);
void ReadWhiteboardStrokes(const QX::FileHandle& file, std::vector<WhiteboardStroke>& strokes);
// One drawing point (50 bytes): ten f32, one u16, two int32.
void WriteDrawingPoint(const QX::FileHandle& file, const Annotation::DrawingNode& node);
// A world state's large-record store in its section form (u64 count, the
// u64 offsets, the u64 size, the bytes). Reading refuses a form the store
// cannot take with a log line and false, keeping the store.
bool ReadWorldStateSections(const QX::FileHandle& file, StateSync::LargeRecordStore& store);
void WriteWorldStateSections(const QX::FileHandle& file, const StateSync::LargeRecordStore& store);

}  // namespace QXSerialisation
