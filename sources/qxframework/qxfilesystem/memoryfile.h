// In-memory QX::IFile streams.
//
// QX::MemoryFile: a fixed-size buffer the stream owns (filled by a copy).
// MemoryFileAppenable: a growable buffer the stream owns; writes at or past
//   the end enlarge it to the next power of two. Pointers from GetPointer and
//   GetPointerConst are valid only until the next write.
// MemoryFileNoCopy: a view over a buffer the caller owns and keeps alive;
//   built over a const buffer it is read-only.
//
// All three read by the same rule: a read that passes the end delivers what
// is left, moves the position to the end and returns false. Fixed-size
// streams refuse a write that would pass the end as a whole.
#pragma once

#include <cstdint>
#include <string>

#include "qxframework/qxfilesystem/ifile.h"

namespace QX {

// Shared by the memory streams: never opened, no wide writes.
class MemoryStreamBase : public IFile {
 public:
  using IFile::Open;
  bool Open(const std::string& path, MODE mode) override { return false; }
  bool Valid() const override { return m_data != nullptr; }
  void Seek(size_t position) const override { m_position = position; }
  size_t Tell() const override { return m_position; }
  size_t GetSize() const override { return m_size; }
  bool Read(char* buffer, size_t count, size_t* done = nullptr) const override;
  bool Write(const wchar_t* data, size_t count) override { return false; }
  using IFile::Write;

 protected:
  // Copies count bytes at the position when they fit inside the size.
  bool WriteInside(const char* data, size_t count);

  char* m_data = nullptr;
  uint64_t m_size = 0;
  mutable uint64_t m_position = 0;
};

class MemoryFile : public MemoryStreamBase {
 public:
  // Allocates size bytes and copies them from source when source is not null
  // (otherwise the content is left as allocated, for the caller to fill).
  // Valid is false when the allocation failed.
  MemoryFile(const char* source, size_t size);
  ~MemoryFile() override;

  const char* GetPointerConst() const override { return m_data; }
  char* GetPointer() override { return m_data; }
  using MemoryStreamBase::Write;
  bool Write(const char* data, size_t count) override { return WriteInside(data, count); }
};

}  // namespace QX

class MemoryFileAppenable : public QX::MemoryStreamBase {
 public:
  // An empty stream with room for 50 bytes.
  MemoryFileAppenable();
  // Adopts data, which must come from malloc/realloc; it is released with free.
  MemoryFileAppenable(char* data, size_t size);
  ~MemoryFileAppenable() override;

  const char* GetPointerConst() const override { return m_data; }
  char* GetPointer() override { return m_data; }
  using MemoryStreamBase::Write;
  // Grows the buffer when the write reaches the end; bytes between an old end
  // and a position seeked past it read as zero. False (and nothing changed)
  // when the buffer cannot grow.
  bool Write(const char* data, size_t count) override;

  size_t GetCapacity() const { return m_capacity; }

 private:
  uint64_t m_capacity = 0;
};

class MemoryFileNoCopy : public QX::MemoryStreamBase {
 public:
  // A writable view: writes go into the caller's buffer, within its size.
  MemoryFileNoCopy(char* data, size_t size);
  // A read-only view: writes are refused.
  MemoryFileNoCopy(const char* data, size_t size);

  const char* GetPointerConst() const override { return m_data; }
  char* GetPointer() override { return nullptr; }
  using MemoryStreamBase::Write;
  bool Write(const char* data, size_t count) override { return m_writable && WriteInside(data, count); }

 private:
  bool m_writable;
};
