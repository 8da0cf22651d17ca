// QX::IFile: the byte stream behind every QX::FileHandle.
//
// One interface over a file on disk (QX::StdioFile) and over buffers in memory
// (QX::MemoryFile, MemoryFileAppenable, MemoryFileNoCopy), so that the same
// reading and writing code runs on all of them. Streams are not copied: they
// are shared through QX::FileHandle, and the last handle destroys the stream.
//
// Positions and sizes are 64-bit byte counts. Seek, Tell, GetSize and Read are
// const but move or consult the position, which each stream keeps as mutable
// state: one stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace QX {

class IFile {
 public:
  // The values are stable: the bindings expose them as constants.
  enum MODE {
    FILE_READ = 0,           // "rb"
    FILE_WRITE = 1,          // "wb": creates or empties
    FILE_APPEND = 2,         // "ab"
    FILE_APPEND_PLUS = 3,    // "a+b"
    FILE_READ_UPDATE = 4,    // "r+b"
    FILE_WRITE_UPDATE = 5,   // "w+b": creates or empties
    FILE_APPEND_UPDATE = 6,  // "a+b": reads anywhere, writes at the end
  };

  IFile() = default;
  IFile(const IFile&) = delete;
  IFile& operator=(const IFile&) = delete;
  virtual ~IFile() = default;

  // First byte of an in-memory stream; null for a disk file.
  virtual const char* GetPointerConst() const = 0;
  virtual char* GetPointer() = 0;
  // A disk file's descriptor, for positioned reads that leave the stream's
  // position alone; -1 for other streams.
  virtual int GetDescriptor() const { return -1; }

  // Opens a disk file; the path is UTF-8. Memory files answer false.
  virtual bool Open(const std::string& path, MODE mode) = 0;
  // The same with a wide (UTF-32) path.
  bool Open(const std::wstring& path, MODE mode);

  // True when the stream has something behind it (an open file, a buffer).
  virtual bool Valid() const = 0;

  // Sets the position, in bytes from the start.
  virtual void Seek(size_t position) const = 0;
  virtual size_t Tell() const = 0;
  virtual size_t GetSize() const = 0;

  // Reads up to count bytes at the position and stores the number delivered
  // in done when given; true when all count bytes were delivered.
  virtual bool Read(char* buffer, size_t count, size_t* done = nullptr) const = 0;
  // Writes wide data; count is a number of BYTES.
  virtual bool Write(const wchar_t* data, size_t count) = 0;
  // Writes count bytes at the position; true when all were written.
  virtual bool Write(const char* data, size_t count) = 0;

  // Pushes buffered output.
  virtual void Flush() {}
  // Pushes buffered output and makes what was written durable (on disk, not
  // only in the system's cache). Memory streams have nothing to push: true.
  virtual bool Sync() { return true; }
  // For long appends: puts bytes [begin, end), just written, on the disk
  // while writing goes on (never waiting for it) and lets the system's cache
  // drop them once they are there, so that a closing Sync has little left to
  // wait for and the written file does not crowd out the cache.
  virtual void WriteBehind(size_t begin, size_t end) {
    (void)begin;
    (void)end;
  }
};

}  // namespace QX
