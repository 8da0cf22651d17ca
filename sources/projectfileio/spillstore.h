// SpillStore: bytes that a long write sets aside for a while (compressed
// pieces of blocks still being filled, halves of blocks waiting for their
// parent). They stay in memory while a budget allows and go to temporary
// files beside the project otherwise; the files are made when first needed
// and have no name, so nothing is left behind. Each thread sets its bytes
// aside in one of several files: a file's writes and freed ranges wait for
// each other in the kernel, and one file for every worker made the thread
// that writes the project wait behind the workers' writes. Freed ranges give
// their space back on a thread of the store's own, for the same reason.
//
// Threads: every member may be called from any thread. A failed file write
// is kept (HasFailed, GetError) so that the owner can end its work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform {
class ScratchFile;
}

namespace ProjectIO {

class SpillStore;

// A range of one of the temporary files; its disk space goes back when the
// last handle to it goes.
struct SpillRange {
  SpillRange(std::shared_ptr<SpillStore> store, int file, uint64_t offset, uint64_t size)
      : store(std::move(store)), file(file), offset(offset), size(size) {}
  ~SpillRange();
  SpillRange(const SpillRange&) = delete;
  SpillRange& operator=(const SpillRange&) = delete;

  // Bytes [at, at + n) of the range; false (the store failed) when they
  // cannot be transferred or lie outside the range.
  bool Write(uint64_t at, const void* data, size_t n) const;
  bool Read(uint64_t at, void* data, size_t n) const;

  std::shared_ptr<SpillStore> store;
  int file = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class SpillStore : public std::enable_shared_from_this<SpillStore> {
 public:
  // `folder` receives the temporary files; `memoryBudget` bytes may be held.
  static std::shared_ptr<SpillStore> Create(std::filesystem::path folder, uint64_t memoryBudget);
  ~SpillStore();

  uint64_t GetMemoryBudget() const { return m_budget; }
  // A buffer of n bytes whose size counts against the budget while it
  // lives; null when the budget cannot take it (or there is no memory).
  std::shared_ptr<unsigned char> TryHold(size_t n);
  // n bytes of the calling thread's file; null when the files cannot be made.
  std::shared_ptr<SpillRange> Allocate(uint64_t n);
  // Allocate and write in one step.
  std::shared_ptr<SpillRange> Put(const void* data, size_t n);

  bool HasFailed() const { return m_failed.load(); }
  std::string GetError() const;
  uint64_t GetHeldBytes() const { return m_held.load(); }
  // Bytes ever written to the files.
  uint64_t GetSpilledBytes() const { return m_spilled.load(); }

 private:
  friend struct SpillRange;
  SpillStore(std::filesystem::path folder, uint64_t memoryBudget);
  static constexpr int kFiles = 8;
  bool Write(int file, uint64_t offset, const void* data, size_t n);
  bool Read(int file, uint64_t offset, void* data, size_t n);
  void Discard(int file, uint64_t offset, uint64_t n);
  void RunDiscards();
  void Failed(const std::string& why);
  bool OpenFiles();

  const std::filesystem::path m_folder;
  const uint64_t m_budget;
  std::atomic<uint64_t> m_held{0};
  std::atomic<uint64_t> m_ends[kFiles] = {};  // next free offset of each file
  std::atomic<uint64_t> m_spilled{0};
  std::atomic<bool> m_failed{false};
  mutable std::mutex m_mutex;  // guards the files' creation and m_error
  std::unique_ptr<Platform::ScratchFile> m_files[kFiles];
  std::atomic<bool> m_filesReady{false};  // set once every file is made
  struct Freed {
    int file;
    uint64_t offset, size;
  };
  std::mutex m_freedMutex;  // guards what follows
  std::condition_variable m_freedWake;
  std::vector<Freed> m_freed;  // not yet given back
  bool m_stopping = false;
  std::thread m_discarder;  // not joinable: freed ranges are given back at once
  std::string m_error;
};

}  // namespace ProjectIO
