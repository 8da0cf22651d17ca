// SpillStore: bytes that a long write sets aside for a while (compressed
// pieces of blocks still being filled, halves of blocks waiting for their
// parent). They stay in memory while a budget allows and go to a temporary
// file beside the project otherwise; the file is made when first needed and
// has no name, so nothing is left behind.
//
// Threads: every member may be called from any thread. A failed file write
// is kept (HasFailed, GetError) so that the owner can end its work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace Platform {
class ScratchFile;
}

namespace ProjectIO {

class SpillStore;

// A range of the temporary file; its disk space goes back when the last
// handle to it goes.
struct SpillRange {
  SpillRange(std::shared_ptr<SpillStore> store, uint64_t offset, uint64_t size)
      : store(std::move(store)), offset(offset), size(size) {}
  ~SpillRange();
  SpillRange(const SpillRange&) = delete;
  SpillRange& operator=(const SpillRange&) = delete;

  // Bytes [at, at + n) of the range; false (the store failed) when they
  // cannot be transferred or lie outside the range.
  bool Write(uint64_t at, const void* data, size_t n) const;
  bool Read(uint64_t at, void* data, size_t n) const;

  std::shared_ptr<SpillStore> store;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class SpillStore : public std::enable_shared_from_this<SpillStore> {
 public:
  // `folder` receives the temporary file; `memoryBudget` bytes may be held.
  static std::shared_ptr<SpillStore> Create(std::filesystem::path folder, uint64_t memoryBudget);
  ~SpillStore();

  uint64_t GetMemoryBudget() const { return m_budget; }
  // A buffer of n bytes whose size counts against the budget while it
  // lives; null when the budget cannot take it (or there is no memory).
  std::shared_ptr<unsigned char> TryHold(size_t n);
  // n bytes of the file; null when the file cannot be made.
  std::shared_ptr<SpillRange> Allocate(uint64_t n);
  // Allocate and write in one step.
  std::shared_ptr<SpillRange> Put(const void* data, size_t n);

  bool HasFailed() const { return m_failed.load(); }
  std::string GetError() const;
  uint64_t GetHeldBytes() const { return m_held.load(); }
  // Bytes ever written to the file.
  uint64_t GetSpilledBytes() const { return m_spilled.load(); }

 private:
  friend struct SpillRange;
  SpillStore(std::filesystem::path folder, uint64_t memoryBudget);
  bool Write(uint64_t offset, const void* data, size_t n);
  bool Read(uint64_t offset, void* data, size_t n);
  void Discard(uint64_t offset, uint64_t n);
  void Failed(const std::string& why);
  bool OpenFile();

  const std::filesystem::path m_folder;
  const uint64_t m_budget;
  std::atomic<uint64_t> m_held{0};
  std::atomic<uint64_t> m_end{0};      // next free offset of the file
  std::atomic<uint64_t> m_spilled{0};
  std::atomic<bool> m_failed{false};
  mutable std::mutex m_mutex;          // guards m_file's creation and m_error
  std::unique_ptr<Platform::ScratchFile> m_file;
  std::atomic<Platform::ScratchFile*> m_fileReady{nullptr};
  std::string m_error;
};

}  // namespace ProjectIO
