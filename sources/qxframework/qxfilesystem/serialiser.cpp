/*
 * Moves typed values between memory and a file handle, and turns each failed transfer into an
 * exception with a fixed operation name and number. Composite values break down into calls on the
 * primitive overloads, which end in WriteValue or ReadValue; strings, voxels and payloads move as
 * blocks after their length or header. Sizes taken from the stream are compared with Remaining()
 * before large allocations. The free functions at the end wrap the same Serialiser, so they
 * produce the same bytes, and they work on the caller's position because the handles share it.
 */
#include "qxframework/qxfilesystem/serialiser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundation/voxels/raster.h"

namespace QX {

// The line number is a literal chosen by the caller and part of the message, not a position in
// this source. A failed uint8_t write, for example, reports WriteByte and 54.
void ThrowIOError(const char* operation, int line) {
  throw std::runtime_error(std::string("IO Error. Failed on ") + operation + " in QXSerialisation.h line " +
                           std::to_string(line));
}

namespace {

// Above this many bytes of memory a count is checked against the stream
// before anything is allocated; smaller ones fail on their first short read.
constexpr size_t kCheckedAllocation = 256 * 1024;
// Payload copies between disk streams go through a buffer of this size.
constexpr size_t kCopyChunk = 1 << 20;

[[noreturn]] void Fail(const char* operation, int line) {
  ThrowIOError(operation, line);
}

// The type of the argument decides how many bytes go out, so callers must pass exactly the width
// the format wants. The bytes are the value's memory image, so the little-endian encoding relies
// on a little-endian host.
template <typename T>
void WriteValue(FileHandle& file, T value, const char* operation, int line) {
  if (!file.Write(reinterpret_cast<const char*>(&value), sizeof(T))) Fail(operation, line);
}

template <typename T>
void ReadValue(const FileHandle& file, T& value, const char* operation, int line) {
  if (!file.Read(reinterpret_cast<char*>(&value), sizeof(T))) Fail(operation, line);
}

// Failures of the raw transfers name the operations of the byte-wise string
// transfers, the nearest the message vocabulary has.
void WriteRaw(FileHandle& file, const void* data, size_t length) {
  // An empty block succeeds without touching the handle, so data may be null when length is 0.
  if (length > 0 && !file.Write(static_cast<const char*>(data), length)) Fail("WriteByte", 70);
}

void ReadRaw(const FileHandle& file, void* data, size_t length) {
  if (length > 0 && !file.Read(static_cast<char*>(data), length)) Fail("Read", 159);
}

// stride x height x depth of a raster header; false when the type is unknown,
// a size negative, or the product exceeds limit.
bool RasterDataSize(int32_t type, const glm::ivec3& size, size_t limit, size_t& dataSize) {
  const size_t bytesPerVoxel = ::Raster::GetBytesPerVoxel(static_cast<::Raster::DataType>(type));
  if (bytesPerVoxel == 0 || size.x < 0 || size.y < 0 || size.z < 0) return false;
  // Each row is padded to a multiple of 4 bytes: 5 voxels of 3 bytes make 15, and (15 + 3) / 4 * 4
  // gives 16. The arithmetic is 64-bit because the product may not fit the int32 size.
  const uint64_t stride = (static_cast<uint64_t>(size.x) * bytesPerVoxel + 3) / 4 * 4;
  const uint64_t rows = static_cast<uint64_t>(size.y) * static_cast<uint64_t>(size.z);
  // Dividing the limit avoids an overflow in stride * rows. With a limit of 100 and a stride of 16
  // at most 6 rows pass, since 7 would need 112 bytes. A stride of 0 skips the division and gives
  // a data size of 0.
  if (stride != 0 && rows > limit / stride) return false;
  dataSize = static_cast<size_t>(stride * rows);
  return true;
}

}  // namespace

void Serialiser::Write(uint8_t value) { WriteValue(m_file, value, "WriteByte", 54); }
void Serialiser::Write(int8_t value) { WriteValue(m_file, value, "WriteByte", 62); }
void Serialiser::Write(char value) { WriteValue(m_file, value, "WriteByte", 70); }
void Serialiser::Write(int16_t value) { WriteValue(m_file, value, "WriteInt16", 94); }
void Serialiser::Write(uint16_t value) { WriteValue(m_file, value, "WriteUInt16", 102); }
void Serialiser::Write(int32_t value) { WriteValue(m_file, value, "WriteInt", 78); }
void Serialiser::Write(uint32_t value) { WriteValue(m_file, value, "WriteUInt", 86); }
void Serialiser::Write(int64_t value) { WriteValue(m_file, value, "WriteInt64", 110); }
void Serialiser::Write(uint64_t value) { WriteValue(m_file, value, "WriteUInt64", 118); }
void Serialiser::Write(float value) { WriteValue(m_file, value, "WriteFloat", 126); }
void Serialiser::Write(double value) { WriteValue(m_file, value, "WriteDouble", 134); }
// Converted to uint8_t so that the stream gets one byte of exactly 0 or 1, whatever the size of
// bool.
void Serialiser::Write(bool value) { WriteValue(m_file, static_cast<uint8_t>(value ? 1 : 0), "WriteBool", 142); }

void Serialiser::Write(const std::string& value) { QXSerialisation::WriteString(*this, value); }

void Serialiser::Write(const glm::ivec2& value) {
  Write(int32_t{value.x});
  Write(int32_t{value.y});
}

void Serialiser::Write(const glm::ivec4& value) {
  for (int i = 0; i < 4; ++i) Write(int32_t{value[i]});
}

void Serialiser::Write(const glm::vec3& value) {
  for (int i = 0; i < 3; ++i) Write(value[i]);
}

void Serialiser::Write(const glm::vec2& value) {
  for (int i = 0; i < 2; ++i) Write(value[i]);
}

void Serialiser::Write(const glm::vec4& value) {
  for (int i = 0; i < 4; ++i) Write(value[i]);
}

void Serialiser::Write(const glm::mat4& value) {
  // Indexing a glm matrix yields a column, so this goes through the vec4 overload and puts out 16
  // floats column by column.
  for (int column = 0; column < 4; ++column) Write(value[column]);
}

void Serialiser::Write(const ::Raster& value) {
  const glm::ivec3 size = value.GetSize();
  Write(int32_t{value.GetDataType()});
  Write(int32_t{size.x});
  Write(int32_t{size.y});
  Write(int32_t{size.z});
  // All voxel bytes go out in one block from the first scan line, which requires the rows and
  // slices to lie contiguously, row padding included.
  if (value.GetDataSize() > 0) WriteRaw(m_file, value.GetScanLinePtr(0, 0), value.GetDataSize());
}

void Serialiser::Write(const FileHandle& payload) {
  const size_t count = payload.GetSize();
  Write(uint64_t{count});
  if (count == 0) return;
  // This moves the payload's own position. It stays at 0 when the payload is in memory, and ends
  // behind the last byte when it is copied in chunks.
  payload.Seek(0);
  if (const char* memory = payload.GetPointerConst()) {
    WriteRaw(m_file, memory, count);
    return;
  }
  std::vector<char> buffer(std::min(count, kCopyChunk));
  for (size_t copied = 0; copied < count;) {
    // The last chunk is cut to what is left: 2,500,000 bytes go as two chunks of 1,048,576 and one
    // of 402,848.
    const size_t chunk = std::min(buffer.size(), count - copied);
    ReadRaw(payload, buffer.data(), chunk);
    WriteRaw(m_file, buffer.data(), chunk);
    copied += chunk;
  }
}

void Serialiser::Read(uint8_t& value) { ReadValue(m_file, value, "ReadByte", 175); }
void Serialiser::Read(int8_t& value) { ReadValue(m_file, value, "ReadByte", 167); }
void Serialiser::Read(char& value) { ReadValue(m_file, value, "ReadByte", 183); }
void Serialiser::Read(uint16_t& value) { ReadValue(m_file, value, "ReadUInt16", 215); }
void Serialiser::Read(int32_t& value) { ReadValue(m_file, value, "ReadInt", 191); }
void Serialiser::Read(uint32_t& value) { ReadValue(m_file, value, "ReadUInt", 199); }
void Serialiser::Read(int64_t& value) { ReadValue(m_file, value, "ReadInt64", 223); }
void Serialiser::Read(uint64_t& value) { ReadValue(m_file, value, "ReadUInt64", 231); }
void Serialiser::Read(float& value) { ReadValue(m_file, value, "ReadFloat", 239); }
void Serialiser::Read(double& value) { ReadValue(m_file, value, "ReadDouble", 247); }

void Serialiser::Read(bool& value) {
  // Read as a byte first, because storing a value other than 0 or 1 directly in a bool would be
  // undefined behaviour.
  uint8_t byte = 0;
  ReadValue(m_file, byte, "ReadBool", 255);
  value = byte != 0;
}

void Serialiser::Read(std::string& value) {
  int32_t length = 0;
  ReadValue(m_file, length, "ReadInt", 152);
  // A length the stream cannot hold fails as its characters' read would.
  if (length < 0) Fail("Read", 159);
  const size_t n = static_cast<size_t>(length);
  // Up to 256 KiB the string may be allocated unchecked, as the read below then reports the
  // shortage. A larger length must fit the rest of the stream before memory is taken for it.
  if (n > kCheckedAllocation && n > Remaining()) Fail("Read", 159);
  // In memory the characters are copied once, without filling the string first.
  if (const char* memory = m_file.GetPointerConst(); memory && n > 0) {
    // Needed for short lengths too: assign copies straight from memory, so no Read call would
    // notice running past the end.
    if (n > Remaining()) Fail("Read", 159);
    const size_t position = m_file.Tell();
    value.assign(memory + position, n);
    // The direct copy did not move the position, so it is advanced by hand for the next field.
    m_file.Seek(position + n);
    return;
  }
  value.resize(n);
  if (n > 0 && !m_file.Read(value.data(), n)) Fail("Read", 159);
}

void Serialiser::Read(glm::ivec2& value) {
  Read(value.x);
  Read(value.y);
}

void Serialiser::Read(glm::ivec4& value) {
  for (int i = 0; i < 4; ++i) Read(value[i]);
}

void Serialiser::Read(glm::vec2& value) {
  for (int i = 0; i < 2; ++i) Read(value[i]);
}

void Serialiser::Read(glm::vec3& value) {
  for (int i = 0; i < 3; ++i) Read(value[i]);
}

void Serialiser::Read(glm::vec4& value) {
  for (int i = 0; i < 4; ++i) Read(value[i]);
}

void Serialiser::Read(glm::mat4& value) {
  for (int column = 0; column < 4; ++column) Read(value[column]);
}

void Serialiser::Read(::Raster& value) {
  int32_t type = 0;
  glm::ivec3 size(0);
  Read(type);
  Read(size.x);
  Read(size.y);
  Read(size.z);
  // The header is checked before anything is allocated for it: a known type,
  // sizes that are not negative, and voxel bytes the stream really holds.
  size_t dataSize = 0;
  // With the largest size_t as limit this refuses only bad headers and sizes that cannot be
  // represented; the next check compares the size with the stream.
  if (!RasterDataSize(type, size, std::numeric_limits<size_t>::max(), dataSize)) Fail("ReadInt", 191);
  if (dataSize > Remaining()) Fail("Read", 159);
  ::Raster raster = ::Raster::ConstructEmpty(static_cast<::Raster::DataType>(type), size);
  // The raster's own size must agree with the computed one, otherwise the read below could overrun
  // its buffer or leave part of it unfilled.
  if (raster.GetDataSize() != dataSize) Fail("Read", 159);
  if (dataSize > 0) ReadRaw(m_file, raster.GetScanLinePtr(0, 0), dataSize);
  // Assigned last, so a failure at any earlier step leaves the caller's raster as it was.
  value = std::move(raster);
}

void Serialiser::Read(FileHandle& target) {
  uint64_t count = 0;
  Read(count);
  if (count == 0) return;
  // Never copy beyond the end of this stream.
  if (count > Remaining()) Fail("Read", 159);
  // The cast cannot lose bits, because count was just found to be no larger than a size_t.
  const size_t n = static_cast<size_t>(count);
  // Placed after the checks, so a refused count leaves target untouched. A failure during the
  // chunked copy, however, leaves the chunks already written in target.
  target.Seek(0);
  if (const char* memory = m_file.GetPointerConst()) {
    const size_t position = m_file.Tell();
    WriteRaw(target, memory + position, n);
    m_file.Seek(position + n);
    return;
  }
  std::vector<char> buffer(std::min(n, kCopyChunk));
  for (size_t copied = 0; copied < n;) {
    const size_t chunk = std::min(buffer.size(), n - copied);
    ReadRaw(m_file, buffer.data(), chunk);
    WriteRaw(target, buffer.data(), chunk);
    copied += chunk;
  }
}

void Serialiser::TransferBytes(void* data, size_t length) {
  // The reading flag alone decides the direction, so reading wins if both flags are set.
  if (m_reading) ReadRaw(m_file, data, length);
  else WriteRaw(m_file, data, length);
}

size_t Serialiser::Remaining() const {
  const size_t size = m_file.GetSize();
  const size_t position = m_file.Tell();
  // A position beyond the end gives 0; the plain unsigned subtraction would wrap to a huge number
  // and let any count pass.
  return size > position ? size - position : 0;
}

void Serialiser::WriteCount(size_t count) {
  // The prefix is a signed 32-bit number, so a count above 2,147,483,647 is refused before
  // anything is written.
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) Fail("WriteInt", 78);
  Write(static_cast<int32_t>(count));
}

size_t Serialiser::ReadCount(size_t encodedMin, size_t elementMemory) {
  int32_t count = 0;
  Read(count);
  if (count < 0) Fail("ReadInt", 191);
  const size_t n = static_cast<size_t>(count);
  // Both limits are divisions, so a large count cannot overflow a product. For vec4 elements, 16
  // bytes both in memory and encoded, counts up to 16,384 pass unchecked; a count of 20,000 with
  // 100,000 bytes left is refused, since only 6,250 would fit. encodedMin must not be 0, while an
  // elementMemory of 0 is raised to 1.
  if (n > kCheckedAllocation / std::max<size_t>(elementMemory, 1) && n > Remaining() / encodedMin)
    Fail("ReadInt", 191);
  return n;
}

}  // namespace QX

namespace QXSerialisation {

void WriteRaster(const QX::FileHandle& file, const ::Raster& raster) { QX::Serialise(file, raster); }

void ReadRaster(const QX::FileHandle& file, ::Raster& raster) { QX::Deserialise(file, raster); }

// The member overload for strings forwards here. It does not recurse, because only the int32
// length goes back through Write and the characters go directly to the file.
void WriteString(QX::Serialiser& serialiser, const std::string& value) {
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) QX::Fail("WriteInt", 78);
  serialiser.Write(static_cast<int32_t>(value.size()));
  // One write for the whole string: the bytes are those of one write per byte.
  if (!value.empty() && !serialiser.GetFile().Write(value.data(), value.size()))
    QX::Fail("WriteByte", 70);
}

void ReadString(const QX::FileHandle& file, std::string& value) {
  // The serialiser reads the length and the caller's handle reads the characters. This works
  // because both share one position, which then stands behind the length.
  QX::Serialiser serialiser(file, false, true);
  int32_t length = 0;
  serialiser.Read(length);
  if (length < 0) QX::Fail("ReadByte", 183);
  const size_t n = static_cast<size_t>(length);
  if (n > QX::kCheckedAllocation && n > serialiser.Remaining()) QX::Fail("ReadByte", 183);
  // The string is resized before its characters arrive, so its old content is lost even if the
  // read then fails.
  value.resize(n);
  if (n > 0 && !file.Read(value.data(), n)) QX::Fail("ReadByte", 183);
}

// Elements go through the member string read, so a short one is reported as ReadInt 152 or Read
// 159, not with the numbers of ReadString.
void ReadStringList(QX::Serialiser& serialiser, std::vector<std::string>& value) { serialiser.Read(value); }

// The vector template writes the count and then each point: three vec2 take 4 + 3 * 8 = 28 bytes,
// and an empty list just the 4 of its count.
void WriteVec2List(QX::Serialiser& serialiser, const std::vector<glm::vec2>& value) { serialiser.Write(value); }
void WriteVec4List(QX::Serialiser& serialiser, const std::vector<glm::vec4>& value) { serialiser.Write(value); }
void ReadVec2List(QX::Serialiser& serialiser, std::vector<glm::vec2>& value) { serialiser.Read(value); }
void ReadVec4List(QX::Serialiser& serialiser, std::vector<glm::vec4>& value) { serialiser.Read(value); }

namespace {

// T comes from the wrapper's parameter type and selects the Write overload, so changing a
// wrapper's parameter type changes the bytes in the stream.
template <typename T>
void WriteOne(const QX::FileHandle& file, const T& value) {
  QX::Serialiser serialiser(file, true, false);
  serialiser.Write(value);
}

}  // namespace

void WriteByte(const QX::FileHandle& file, uint8_t value) { WriteOne(file, value); }
void WriteBool(const QX::FileHandle& file, bool value) { WriteOne(file, value); }
void WriteUInt16(const QX::FileHandle& file, uint16_t value) { WriteOne(file, value); }
void WriteInt(const QX::FileHandle& file, int32_t value) { WriteOne(file, value); }
void WriteUInt(const QX::FileHandle& file, uint32_t value) { WriteOne(file, value); }
void WriteUInt64(const QX::FileHandle& file, uint64_t value) { WriteOne(file, value); }
void WriteDouble(const QX::FileHandle& file, double value) { WriteOne(file, value); }
// The pair adds nothing of its own: 8 bytes for the double and 1 for the bool, 9 in all.
void WriteConfetti(const QX::FileHandle& file, const std::pair<double, bool>& confetti) { WriteOne(file, confetti); }
// Gives the same bytes as the overload taking a Serialiser, for callers that hold just a handle.
void WriteVec4List(const QX::FileHandle& file, const std::vector<glm::vec4>& value) { WriteOne(file, value); }

}  // namespace QXSerialisation
