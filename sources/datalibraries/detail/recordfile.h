// The binary record files of the script and shader-setting libraries: every
// integer little-endian, a text an int32 byte count and its bytes.
//
// Reading works on the whole file in memory and refuses, with the
// serialiser's error, any count or length the rest of the file cannot hold.
// Writing replaces the file through a synced temporary file beside it, so a
// failed write leaves the old file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace datalibraries::detail {

class RecordReader {
 public:
  explicit RecordReader(const std::string& bytes) : m_bytes(bytes) {}

  int32_t Int();
  uint32_t UInt();
  std::string Text();
  // A count of elements of at least minBytes each that the rest can hold.
  size_t Count(size_t minBytes);
  size_t Left() const { return m_bytes.size() - m_at; }

 private:
  const std::string& m_bytes;
  size_t m_at = 0;
};

class RecordWriter {
 public:
  void Int(int32_t value);
  void UInt(uint32_t value);
  void Text(const std::string& value);
  // Throws the serialiser's error for a list the format cannot count.
  void Count(size_t count);
  const std::string& Bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Reads the whole file. False when it does not exist; throws the
// serialiser's error when it exists but cannot be read.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes);
// Replaces the file's content; false, logged, when nothing was replaced.
bool ReplaceFile(const std::filesystem::path& path, const std::string& bytes);
// Renames a record file that could not be read to a free "<name>.damaged",
// "<name>.damaged2" ... beside it, so that the next save does not replace it.
void SetDamagedFileAside(const std::filesystem::path& path);

}  // namespace datalibraries::detail
