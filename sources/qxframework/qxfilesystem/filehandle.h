// QX::FileHandle: the value passed around for an open file.
//
// A handle is a shared reference to a QX::IFile stream plus the path it was
// opened under (UTF-8; empty for memory streams without a name). Copies share
// the stream and its position; the stream is destroyed (a disk file closed)
// when the last handle goes. Every member except Valid needs a non-empty
// handle. Handles are plain values: one stream is used by one thread at a time.
//
// Compressed block layout (WriteCompressed / ReadCompressed), little-endian:
//   int32 N   N > 0: N bytes of one LZ4 block (no frame) follow, decoding to
//             exactly the caller's size; N = -1 (or 0): the raw bytes follow.
// The uncompressed size is not stored: both sides know it from context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qxframework/qxfilesystem/ifile.h"

namespace QX {

class FileHandle {
 public:
  // The LZ4 block input limit; block operations refuse sizes at or above it.
  static constexpr size_t kMaxBlockSize = 0x7E000000;

  FileHandle() = default;
  // Takes ownership of file.
  explicit FileHandle(IFile* file, const std::string& path = {});
  FileHandle(IFile* file, const std::wstring& path);

  const std::string& GetPath() const { return m_path; }

  const char* GetPointerConst() const;
  // See IFile::GetDescriptor; -1 for an empty handle.
  int GetDescriptor() const { return m_file ? m_file->GetDescriptor() : -1; }
  char* GetPointer();
  bool Open(const std::string& path, IFile::MODE mode);
  bool Open(const std::wstring& path, IFile::MODE mode);
  // False for an empty handle.
  bool Valid() const { return m_file && m_file->Valid(); }
  void Seek(size_t position) const;
  size_t Tell() const;
  size_t GetSize() const;
  bool Read(char* buffer, size_t count, size_t* done = nullptr) const;
  bool Write(const char* data, size_t count);
  // count is in bytes.
  bool Write(const wchar_t* data, size_t count);
  void Flush();
  // Flush, then make the written bytes durable; false when that fails.
  bool Sync();
  // See IFile::WriteBehind.
  void WriteBehind(size_t begin, size_t end);

  // Native (little-endian) fixed-width values, one Read or Write each.
  bool ReadByte(int8_t& value) const { return ReadValue(value); }
  bool ReadInt(int32_t& value) const { return ReadValue(value); }
  bool ReadUInt(uint32_t& value) const { return ReadValue(value); }
  bool ReadInt16(int16_t& value) const { return ReadValue(value); }
  bool ReadUInt16(uint16_t& value) const { return ReadValue(value); }
  bool ReadInt64(int64_t& value) const { return ReadValue(value); }
  bool ReadUInt64(uint64_t& value) const { return ReadValue(value); }
  bool ReadFloat(float& value) const { return ReadValue(value); }
  bool ReadDouble(double& value) const { return ReadValue(value); }
  // Any non-zero byte reads as true.
  bool ReadBool(bool& value) const;

  bool WriteByte(int8_t value) { return WriteValue(value); }
  bool WriteInt(int32_t value) { return WriteValue(value); }
  bool WriteUInt(uint32_t value) { return WriteValue(value); }
  bool WriteInt16(int16_t value) { return WriteValue(value); }
  bool WriteUInt16(uint16_t value) { return WriteValue(value); }
  bool WriteInt64(int64_t value) { return WriteValue(value); }
  bool WriteUInt64(uint64_t value) { return WriteValue(value); }
  bool WriteFloat(float value) { return WriteValue(value); }
  bool WriteDouble(double value) { return WriteValue(value); }
  bool WriteBool(bool value) { return WriteValue(static_cast<uint8_t>(value ? 1 : 0)); }

  // Reads an int32 length n, then n bytes. A negative n, or one beyond the
  // bytes left in the stream, is a broken record: false, string untouched.
  bool ReadString(std::string& value) const;
  // Writes the bytes only: no length, no terminator (text output).
  bool WriteString(const std::string& value);

  // Writes one block (layout above) compressed with LZ4 HC level 9, or raw when
  // that does not shrink the data. Returns the result of the last write.
  bool WriteCompressed(const char* data, size_t size);
  // Reads one block into exactly size bytes of destination. False when a read
  // fails or the stored block is broken; never writes past size bytes nor
  // reads past the stored block. done receives the bytes delivered.
  bool ReadCompressed(char* destination, size_t size, size_t* done = nullptr) const;

  // The whole content, whatever the position; the position is kept.
  std::string ReadAll() const;

 private:
  template <typename T>
  bool ReadValue(T& value) const {
    return Read(reinterpret_cast<char*>(&value), sizeof(T));
  }
  template <typename T>
  bool WriteValue(T value) {
    return Write(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  // Bytes between the position and the end.
  size_t Remaining() const;

  std::shared_ptr<IFile> m_file;
  std::string m_path;
};

}  // namespace QX
