// QX::StdioFile: a QX::IFile over a C stdio stream on a disk file.
//
// Paths are UTF-8; every mode is binary. Files this stream creates are
// private to the user (0600); existing files keep their permissions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "qxframework/qxfilesystem/ifile.h"

namespace QX {

class StdioFile : public IFile {
 public:
  StdioFile();
  // Opens at once, exactly as Open does; check Valid.
  StdioFile(const std::string& path, MODE mode);
  StdioFile(const std::wstring& path, MODE mode);
  ~StdioFile() override;

  const char* GetPointerConst() const override { return nullptr; }
  char* GetPointer() override { return nullptr; }
  int GetDescriptor() const override { return m_file ? fileno(m_file) : -1; }

  using IFile::Open;
  // Closes a stream already open, then opens path. False when the file cannot
  // be opened in that mode or the mode is unknown.
  bool Open(const std::string& path, MODE mode) override;
  bool Valid() const override { return m_file != nullptr; }

  void Seek(size_t position) const override;
  size_t Tell() const override;
  // Leaves the position where it was.
  size_t GetSize() const override;

  bool Read(char* buffer, size_t count, size_t* done = nullptr) const override;
  bool Write(const wchar_t* data, size_t count) override;
  bool Write(const char* data, size_t count) override;
  void Flush() override;
  bool Sync() override;
  void WriteBehind(size_t begin, size_t end) override;

 private:
  // C streams need a seek or flush between a write and a following read (and
  // back); the stream inserts one when the direction changes.
  enum class LastOp { None, Read, Write };
  void SwitchTo(LastOp op) const;
  void Close();

  // Syncs the ranges WriteBehind hands it on a thread of its own.
  class Flusher;

  FILE* m_file = nullptr;
  mutable LastOp m_lastOp = LastOp::None;
  std::unique_ptr<Flusher> m_flusher;  // started by the first WriteBehind
};

// Makes a closed file's bytes, or a folder's entries (a rename or a deletion
// inside it), durable. False when the path cannot be opened or synced.
bool SyncPathToDisk(const std::string& path, bool folder);

// Writes count bytes of the file `from`, starting at offset, at the current
// position of `to`, copied inside the kernel (sendfile). The bytes are always
// copied, never shared with the source as a clone or reflink would be. False
// when the source ends early or a read or write fails.
bool CopyFileBytes(int from, uint64_t offset, uint64_t count, int to);

}  // namespace QX
