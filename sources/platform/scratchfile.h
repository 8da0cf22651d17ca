// A private temporary file for data that is set aside while a long write runs
// (it does not fit the memory budget). It has no name in its folder, so it
// goes with the process even after a crash; positional reads and writes may
// come from any thread, and ranges no longer needed give their disk space
// back. The kernel keeps recently written pages cached while memory is free,
// without counting them against the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

class ScratchFile {
 public:
  // A new file in `folder`, readable by the owner only; null (with the reason
  // in `why`) when it cannot be made.
  static std::unique_ptr<ScratchFile> Create(const std::string& folder, std::string* why = nullptr);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // All bytes or false (a full disk, a size limit), with the reason in `why`.
  bool WriteAt(uint64_t offset, const void* data, size_t bytes, std::string* why = nullptr);
  bool ReadAt(uint64_t offset, void* data, size_t bytes, std::string* why = nullptr);
  // Gives the disk space of a range back where the file system can; the range
  // then reads as zeros. Best effort.
  void Discard(uint64_t offset, uint64_t bytes);

 private:
  explicit ScratchFile(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

}  // namespace Platform
