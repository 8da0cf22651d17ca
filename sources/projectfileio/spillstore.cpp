/*
 * Hands out budgeted memory buffers and ranges of temporary files, and takes both back through the
 * destructors of what it handed out. The budget and the file ends are atomics, so callers reserve
 * memory or file space without a lock. The files are made on the first Allocate, and every
 * transfer then goes through a SpillRange, which checks its bounds before calling the store. Freed
 * ranges pass through a queue to one worker thread, which merges neighbours. Buffers and ranges
 * each hold a shared_ptr to the store, so it is destroyed only after the last of them.
 */
#include "projectfileio/spillstore.h"

#include <algorithm>

#include "foundation/memorymanagement/largebuffer.h"
#include "platform/scratchfile.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"

namespace ProjectIO {

SpillRange::~SpillRange() {
  if (store) store->Discard(file, offset, size);
}

// Testing `at` first keeps size - at from wrapping below zero. With size 100 and at 60, 40 bytes
// pass and 41 are refused.
bool SpillRange::Write(uint64_t at, const void* data, size_t n) const {
  if (at > size || n > size - at) return false;
  return store->Write(file, offset + at, data, n);
}

bool SpillRange::Read(uint64_t at, void* data, size_t n) const {
  if (at > size || n > size - at) return false;
  return store->Read(file, offset + at, data, n);
}

std::shared_ptr<SpillStore> SpillStore::Create(std::filesystem::path folder, uint64_t memoryBudget) {
  // The constructor is private, which rules out make_shared. The store must be owned by a
  // shared_ptr because TryHold and Allocate call shared_from_this.
  return std::shared_ptr<SpillStore>(new SpillStore(std::move(folder), memoryBudget));
}

SpillStore::SpillStore(std::filesystem::path folder, uint64_t memoryBudget)
    : m_folder(std::move(folder)), m_budget(memoryBudget) {}

SpillStore::~SpillStore() {
  {
    // Set under the mutex so that the worker cannot miss the wake-up between testing m_stopping
    // and going to sleep.
    std::lock_guard<std::mutex> lock(m_freedMutex);
    m_stopping = true;
  }
  m_freedWake.notify_all();
  // What is still to be given back goes with the files.
  if (m_discarder.joinable()) m_discarder.join();
}

std::shared_ptr<unsigned char> SpillStore::TryHold(size_t n) {
  uint64_t held = m_held.load();
  do {
    // A failed exchange reloads `held`, so the limit is tested again against the current total.
    // With a budget of 100 and 70 held, 30 more fit and 31 do not.
    if (held + n > m_budget) return nullptr;
  } while (!m_held.compare_exchange_weak(held, held + n));
  std::shared_ptr<unsigned char> data = AllocateLargeBuffer(n, false);
  if (!data) {
    m_held -= n;
    return nullptr;
  }
  // The budget gets the bytes back with the buffer, wherever it goes last.
  std::shared_ptr<SpillStore> self = shared_from_this();
  // The deleter owns the real buffer. It drops that before lowering m_held, so the budget is not
  // offered again while this handle still keeps the memory.
  return std::shared_ptr<unsigned char>(data.get(), [data, self, n](unsigned char*) mutable {
    data.reset();
    self->m_held -= n;
  });
}

bool SpillStore::OpenFiles() {
  if (m_filesReady.load()) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_filesReady.load()) return true;
  // A failed creation is not retried: later calls end here.
  if (m_failed) return false;
  for (std::unique_ptr<Platform::ScratchFile>& file : m_files) {
    std::string why;
    file = Platform::ScratchFile::Create(m_folder.string(), &why);
    if (!file) {
      // m_mutex is already held, so the error is stored directly; Failed would lock the same mutex
      // again.
      m_failed = true;
      m_error = why;
      LogMessage(LOG_ERROR, "%s", why.c_str());
      return false;
    }
  }
  LogMessage(LOG_INFO, "More than %llu MiB to hold: the rest goes to temporary files in %s.",
             (unsigned long long)(m_budget >> 20), m_folder.string().c_str());
  // The thread is started before m_filesReady is set, because Discard reads m_discarder without a
  // lock once it sees that flag.
  m_discarder = Platform::StartThread("vx-spill", [this] { RunDiscards(); });
  m_filesReady = true;
  return true;
}

void SpillStore::RunDiscards() {
  std::vector<Freed> freed;
  std::unique_lock<std::mutex> lock(m_freedMutex);
  for (;;) {
    m_freedWake.wait(lock, [this] { return m_stopping || !m_freed.empty(); });
    if (m_stopping) return;
    // Taking the whole queue lets the lock go during the slow file calls, so threads that free
    // ranges do not wait for them.
    freed.swap(m_freed);
    lock.unlock();
    // Neighbouring ranges (a file's ranges are taken one after another)
    // give their space back in one call.
    std::sort(freed.begin(), freed.end(),
              [](const Freed& a, const Freed& b) { return a.file != b.file ? a.file < b.file : a.offset < b.offset; });
    // Ranges (0, 4096), (4096, 4096) and (12288, 4096) of one file become two calls: 8192 bytes at
    // 0 and 4096 at 12288.
    for (size_t i = 0; i < freed.size();) {
      Freed run = freed[i];
      for (++i; i < freed.size() && freed[i].file == run.file && freed[i].offset == run.offset + run.size; ++i)
        run.size += freed[i].size;
      m_files[run.file]->Discard(run.offset, run.size);
    }
    freed.clear();
    lock.lock();
  }
}

std::shared_ptr<SpillRange> SpillStore::Allocate(uint64_t n) {
  if (!OpenFiles()) return nullptr;
  // Each thread keeps to one file, so that threads setting bytes aside at
  // the same time mostly write to different files.
  static std::atomic<unsigned> s_threads{0};
  thread_local const int file = int(s_threads.fetch_add(1) % unsigned(kFiles));
  // The atomic add gives each caller a range of its own: with the end at 1000, a request for 300
  // gets 1000 and the next starts at 1300. Ends only grow, so discarded offsets are not handed out
  // again.
  const uint64_t offset = m_ends[file].fetch_add(n);
  return std::make_shared<SpillRange>(shared_from_this(), file, offset, n);
}

std::shared_ptr<SpillRange> SpillStore::Put(const void* data, size_t n) {
  std::shared_ptr<SpillRange> range = Allocate(n);
  // On failure the range goes out of scope and its destructor gives the space back.
  if (!range || !range->Write(0, data, n)) return nullptr;
  return range;
}

bool SpillStore::Write(int index, uint64_t offset, const void* data, size_t n) {
  Platform::ScratchFile* file = m_filesReady.load() ? m_files[index].get() : nullptr;
  std::string why;
  if (!file || !file->WriteAt(offset, data, n, &why)) {
    Failed(file ? why : "no temporary file");
    return false;
  }
  m_spilled += n;
  return true;
}

bool SpillStore::Read(int index, uint64_t offset, void* data, size_t n) {
  Platform::ScratchFile* file = m_filesReady.load() ? m_files[index].get() : nullptr;
  std::string why;
  if (!file || !file->ReadAt(offset, data, n, &why)) {
    Failed(file ? why : "no temporary file");
    return false;
  }
  return true;
}

void SpillStore::Discard(int index, uint64_t offset, uint64_t n) {
  if (!m_filesReady.load() || n == 0) return;
  if (!m_discarder.joinable()) {
    m_files[index]->Discard(offset, n);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_freedMutex);
    m_freed.push_back({index, offset, n});
  }
  m_freedWake.notify_one();
}

void SpillStore::Failed(const std::string& why) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The first failure wins, so follow-up errors do not replace the message that explains it.
  if (m_failed.exchange(true)) return;
  m_error = why;
  LogMessage(LOG_ERROR, "%s in %s", why.c_str(), m_folder.string().c_str());
}

std::string SpillStore::GetError() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

}  // namespace ProjectIO
