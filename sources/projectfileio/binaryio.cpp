/*
 * Turns integers, floats, glm types, strings and maps into raw bytes in a QX file handle and back.
 * Scalars pass through ReadRaw or WriteRaw, which move sizeof(T) bytes in host byte order and
 * throw on an invalid handle or a failed transfer; the larger types are built from the scalar
 * overloads. The stream carries no type tags, so data must be decoded with the same types, in the
 * same order, as it was encoded. ViewOf and NewMemoryFile supply in-memory handles for these
 * functions.
 */
#include "projectfileio/detail/binaryio.h"

#include <stdexcept>

#include "qxframework/qxfilesystem/memoryfile.h"

namespace ProjectIO::detail {

// Never returns normally, so a caller needs no return or cleanup branch after it.
void ThrowIOError(const char* operation, int line) {
  throw std::runtime_error(std::string("IO Error. Failed on ") + operation + " in QXSerialisation.h line " +
                           std::to_string(line));
}

// The handle refers to the string's own bytes: the string must outlive it and stay unchanged
// meanwhile.
QX::FileHandle ViewOf(const std::string& bytes) { return ViewOf(bytes.data(), bytes.size()); }

QX::FileHandle ViewOf(const char* data, size_t size) {
  // Static, because the handle made for size 0 still holds this address after the function has
  // returned.
  static const char kEmpty = 0;
  // A view needs a non-null pointer to count as a valid stream, even when empty.
  return QX::FileHandle(new MemoryFileNoCopy(size ? data : &kEmpty, size));
}

QX::FileHandle NewMemoryFile() { return QX::FileHandle(new MemoryFileAppenable()); }

namespace {

template <typename T>
T ReadRaw(const QX::FileHandle& file, const char* operation, int line) {
  T value{};
  // Valid() is tested first, so an invalid handle ends in the same exception as a short read.
  if (!file.Valid() || !file.Read(reinterpret_cast<char*>(&value), sizeof(T))) ThrowIOError(operation, line);
  return value;
}

template <typename T>
void WriteRaw(QX::FileHandle& file, T value, const char* operation, int line) {
  if (!file.Valid() || !file.Write(reinterpret_cast<const char*>(&value), sizeof(T))) ThrowIOError(operation, line);
}

}  // namespace

// `__LINE__` is expanded here, so the number in the error tells which type failed, not which
// caller asked for it.
int32_t ReadInt(const QX::FileHandle& file) { return ReadRaw<int32_t>(file, "ReadInt", __LINE__); }
uint32_t ReadUInt(const QX::FileHandle& file) { return ReadRaw<uint32_t>(file, "ReadUInt", __LINE__); }
uint64_t ReadUInt64(const QX::FileHandle& file) { return ReadRaw<uint64_t>(file, "ReadUInt64", __LINE__); }
void WriteInt(QX::FileHandle& file, int32_t value) { WriteRaw(file, value, "WriteInt", __LINE__); }
void WriteUInt(QX::FileHandle& file, uint32_t value) { WriteRaw(file, value, "WriteUInt", __LINE__); }
void WriteUInt64(QX::FileHandle& file, uint64_t value) { WriteRaw(file, value, "WriteUInt64", __LINE__); }

void Decode(const QX::FileHandle& file, int32_t& value) { value = ReadInt(file); }
void Decode(const QX::FileHandle& file, uint16_t& value) { value = ReadRaw<uint16_t>(file, "ReadUInt16", __LINE__); }
void Decode(const QX::FileHandle& file, uint64_t& value) { value = ReadUInt64(file); }
void Decode(const QX::FileHandle& file, float& value) { value = ReadRaw<float>(file, "ReadFloat", __LINE__); }
// Any non-zero byte becomes true; copying such a byte straight into a bool would be undefined
// behaviour.
void Decode(const QX::FileHandle& file, bool& value) { value = ReadRaw<uint8_t>(file, "ReadByte", __LINE__) != 0; }

void Decode(const QX::FileHandle& file, glm::ivec2& value) {
  for (int i = 0; i < 2; ++i) Decode(file, value[i]);
}

void Decode(const QX::FileHandle& file, glm::ivec4& value) {
  for (int i = 0; i < 4; ++i) Decode(file, value[i]);
}

void Decode(const QX::FileHandle& file, glm::mat4& value) {
  // value[c] is a glm column, so the matrix is 16 floats (64 bytes), column after column.
  for (int c = 0; c < 4; ++c) Decode(file, value[c]);
}

void Decode(const QX::FileHandle& file, glm::vec3& value) {
  for (int i = 0; i < 3; ++i) Decode(file, value[i]);
}

void Decode(const QX::FileHandle& file, glm::vec4& value) {
  for (int i = 0; i < 4; ++i) Decode(file, value[i]);
}

void Decode(const QX::FileHandle& file, std::string& value) {
  const int32_t length = ReadInt(file);
  const size_t left = file.GetSize() - file.Tell();
  // Checked before allocating: a damaged length of 2000000000 with 10 bytes left throws instead of
  // claiming that much memory.
  if (length < 0 || static_cast<size_t>(length) > left) ThrowIOError("ReadString", __LINE__);
  // Filled as a local and moved at the end, so `value` keeps its old content when the read fails.
  std::string text(static_cast<size_t>(length), '\0');
  if (length > 0 && !file.Read(text.data(), text.size())) ThrowIOError("ReadString", __LINE__);
  value = std::move(text);
}

void Decode(const QX::FileHandle& file, std::pair<glm::vec3, glm::vec3>& value) {
  Decode(file, value.first);
  Decode(file, value.second);
}

void Decode(const QX::FileHandle& file, std::map<int32_t, int32_t>& value) {
  const int32_t count = ReadInt(file);
  const size_t left = file.GetSize() - file.Tell();
  // An entry takes 8 bytes, two int32 values. With 20 bytes left, a count of 2 passes and 3 throws
  // before `value` is cleared.
  if (count < 0 || static_cast<size_t>(count) > left / 8) ThrowIOError("ReadInt", __LINE__);
  value.clear();
  for (int32_t i = 0; i < count; ++i) {
    // The key needs its own statement: in `value[ReadInt(file)] = ReadInt(file)` the right side
    // runs first and would take the key's bytes. A repeated key keeps its last item.
    const int32_t key = ReadInt(file);
    value[key] = ReadInt(file);
  }
}

// The argument's type picks the stored width: int32_t takes 4 bytes, uint16_t 2 and bool 1.
void Encode(QX::FileHandle& file, int32_t value) { WriteInt(file, value); }
void Encode(QX::FileHandle& file, uint16_t value) { WriteRaw(file, value, "WriteUInt16", __LINE__); }
void Encode(QX::FileHandle& file, uint64_t value) { WriteUInt64(file, value); }
void Encode(QX::FileHandle& file, float value) { WriteRaw(file, value, "WriteFloat", __LINE__); }
void Encode(QX::FileHandle& file, bool value) { WriteRaw(file, uint8_t(value ? 1 : 0), "WriteByte", __LINE__); }

void Encode(QX::FileHandle& file, const glm::ivec2& value) {
  for (int i = 0; i < 2; ++i) Encode(file, value[i]);
}

void Encode(QX::FileHandle& file, const glm::ivec4& value) {
  for (int i = 0; i < 4; ++i) Encode(file, value[i]);
}

void Encode(QX::FileHandle& file, const glm::mat4& value) {
  for (int c = 0; c < 4; ++c) Encode(file, value[c]);
}

void Encode(QX::FileHandle& file, const glm::vec3& value) {
  for (int i = 0; i < 3; ++i) Encode(file, value[i]);
}

void Encode(QX::FileHandle& file, const glm::vec4& value) {
  for (int i = 0; i < 4; ++i) Encode(file, value[i]);
}

void Encode(QX::FileHandle& file, const std::string& value) {
  // The length precedes the bytes and no terminator follows: "abc" takes 4 + 3 = 7 bytes, an empty
  // string just 4.
  WriteInt(file, static_cast<int32_t>(value.size()));
  if (!value.empty() && !file.Write(value.data(), value.size())) ThrowIOError("WriteString", __LINE__);
}

void Encode(QX::FileHandle& file, const std::pair<glm::vec3, glm::vec3>& value) {
  Encode(file, value.first);
  Encode(file, value.second);
}

void Encode(QX::FileHandle& file, const std::map<int32_t, int32_t>& value) {
  WriteInt(file, static_cast<int32_t>(value.size()));
  // std::map iterates in ascending key order, so equal maps give equal bytes.
  for (const auto& [key, item] : value) {
    WriteInt(file, key);
    WriteInt(file, item);
  }
}

}  // namespace ProjectIO::detail
