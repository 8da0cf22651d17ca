#include "projectfileio/spillstore.h"

#include "foundation/memorymanagement/largebuffer.h"
#include "platform/scratchfile.h"
#include "qxframework/qxassert.h"

namespace ProjectIO {

SpillRange::~SpillRange() {
  if (store) store->Discard(offset, size);
}

bool SpillRange::Write(uint64_t at, const void* data, size_t n) const {
  if (at > size || n > size - at) return false;
  return store->Write(offset + at, data, n);
}

bool SpillRange::Read(uint64_t at, void* data, size_t n) const {
  if (at > size || n > size - at) return false;
  return store->Read(offset + at, data, n);
}

std::shared_ptr<SpillStore> SpillStore::Create(std::filesystem::path folder, uint64_t memoryBudget) {
  return std::shared_ptr<SpillStore>(new SpillStore(std::move(folder), memoryBudget));
}

SpillStore::SpillStore(std::filesystem::path folder, uint64_t memoryBudget)
    : m_folder(std::move(folder)), m_budget(memoryBudget) {}

SpillStore::~SpillStore() = default;

std::shared_ptr<unsigned char> SpillStore::TryHold(size_t n) {
  uint64_t held = m_held.load();
  do {
    if (held + n > m_budget) return nullptr;
  } while (!m_held.compare_exchange_weak(held, held + n));
  std::shared_ptr<unsigned char> data = AllocateLargeBuffer(n, false);
  if (!data) {
    m_held -= n;
    return nullptr;
  }
  // The budget gets the bytes back with the buffer, wherever it goes last.
  std::shared_ptr<SpillStore> self = shared_from_this();
  return std::shared_ptr<unsigned char>(data.get(), [data, self, n](unsigned char*) mutable {
    data.reset();
    self->m_held -= n;
  });
}

bool SpillStore::OpenFile() {
  if (m_fileReady.load()) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) return true;
  if (m_failed) return false;
  std::string why;
  m_file = Platform::ScratchFile::Create(m_folder.string(), &why);
  if (!m_file) {
    m_failed = true;
    m_error = why;
    LogMessage(LOG_ERROR, "%s", why.c_str());
    return false;
  }
  LogMessage(LOG_INFO, "More than %llu MiB to hold: the rest goes to a temporary file in %s.",
             (unsigned long long)(m_budget >> 20), m_folder.string().c_str());
  m_fileReady = m_file.get();
  return true;
}

std::shared_ptr<SpillRange> SpillStore::Allocate(uint64_t n) {
  if (!OpenFile()) return nullptr;
  const uint64_t offset = m_end.fetch_add(n);
  return std::make_shared<SpillRange>(shared_from_this(), offset, n);
}

std::shared_ptr<SpillRange> SpillStore::Put(const void* data, size_t n) {
  std::shared_ptr<SpillRange> range = Allocate(n);
  if (!range || !range->Write(0, data, n)) return nullptr;
  return range;
}

bool SpillStore::Write(uint64_t offset, const void* data, size_t n) {
  Platform::ScratchFile* file = m_fileReady.load();
  std::string why;
  if (!file || !file->WriteAt(offset, data, n, &why)) {
    Failed(file ? why : "no temporary file");
    return false;
  }
  m_spilled += n;
  return true;
}

bool SpillStore::Read(uint64_t offset, void* data, size_t n) {
  Platform::ScratchFile* file = m_fileReady.load();
  std::string why;
  if (!file || !file->ReadAt(offset, data, n, &why)) {
    Failed(file ? why : "no temporary file");
    return false;
  }
  return true;
}

void SpillStore::Discard(uint64_t offset, uint64_t n) {
  if (Platform::ScratchFile* file = m_fileReady.load()) file->Discard(offset, n);
}

void SpillStore::Failed(const std::string& why) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_failed.exchange(true)) return;
  m_error = why;
  LogMessage(LOG_ERROR, "%s in %s", why.c_str(), m_folder.string().c_str());
}

std::string SpillStore::GetError() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

}  // namespace ProjectIO
