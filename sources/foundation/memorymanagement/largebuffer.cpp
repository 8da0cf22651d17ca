#include "foundation/memorymanagement/largebuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Large buffers are mapped from the kernel and unmapped when freed beyond
// the pool, not taken from malloc: its arenas keep freed memory resident,
// which made a long conversion grow far past its budget.
void* MapAligned(size_t rounded) {
  const size_t length = rounded + kHugePage;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const uintptr_t end = begin + length;
  if (aligned > begin) ::munmap(p, aligned - begin);
  if (end > aligned + rounded) ::munmap(reinterpret_cast<void*>(aligned + rounded), end - (aligned + rounded));
  // No huge-page advice: a conversion's fresh buffers faulted in slower as
  // huge pages where it was timed (a virtual machine that hands free 2 MiB
  // blocks back to its host), and nothing measured gained from them once
  // set-aside data stopped contending for one file. Where the system backs
  // all anonymous memory with huge pages, the alignment lets it.
  return reinterpret_cast<void*>(aligned);
}

void Unmap(void* p, size_t capacity) { ::munmap(p, capacity); }

// Freed large buffers wait here for the next one of about their size: a
// conversion allocates block after block of the same sizes, and fresh memory
// costs a page fault and a kernel clear per page. Bounded; best fit.
class Pool {
 public:
  // exact: only a buffer of just that capacity (its taker gives back what
  // it asked for).
  void* Take(size_t rounded, size_t& capacity, bool exact = false) {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t best = m_free.size();
    const size_t largest = exact ? rounded : rounded + rounded / 4;
    for (size_t i = 0; i < m_free.size(); ++i) {
      const size_t c = m_free[i].second;
      if (c >= rounded && c <= largest && (best == m_free.size() || c < m_free[best].second)) best = i;
    }
    if (best == m_free.size()) return nullptr;
    void* p = m_free[best].first;
    capacity = m_free[best].second;
    m_kept -= capacity;
    m_free.erase(m_free.begin() + std::ptrdiff_t(best));
    return p;
  }

  void Give(void* p, size_t capacity) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_kept + capacity <= LimitLocked()) {
        m_free.emplace_back(p, capacity);
        m_kept += capacity;
        return;
      }
    }
    Unmap(p, capacity);
  }

  void AddCap(size_t bytes) {
    std::vector<std::pair<void*, size_t>> freed;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_caps.insert(bytes);
      // Largest first: the fewest buffers go.
      std::sort(m_free.begin(), m_free.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      while (m_kept > LimitLocked() && !m_free.empty()) {
        freed.push_back(m_free.back());
        m_kept -= m_free.back().second;
        m_free.pop_back();
      }
    }
    for (const auto& [p, capacity] : freed) Unmap(p, capacity);
  }

  void RemoveCap(size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_caps.find(bytes);
    if (it != m_caps.end()) m_caps.erase(it);
  }

  static Pool& Get() {
    static Pool* pool = new Pool;  // never destroyed: buffers may come back during exit
    return *pool;
  }

 private:
  static size_t Limit() {
    static const size_t limit = [] {
      const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
      const size_t physical = pages > 0 && size > 0 ? size_t(pages) * size_t(size) : 0;
      return std::min(size_t(1) << 30, physical / 16);
    }();
    return limit;
  }

  size_t LimitLocked() const { return m_caps.empty() ? Limit() : std::min(Limit(), *m_caps.begin()); }

  std::mutex m_mutex;
  std::vector<std::pair<void*, size_t>> m_free;
  size_t m_kept = 0;
  std::multiset<size_t> m_caps;
};

}  // namespace

std::shared_ptr<unsigned char> AllocateLargeBuffer(size_t bytes, bool zeroFill) {
  if (bytes < 2 * kHugePage) {
    unsigned char* p = zeroFill ? new (std::nothrow) unsigned char[bytes]() : new (std::nothrow) unsigned char[bytes];
    if (!p) return nullptr;
    return std::shared_ptr<unsigned char>(p, std::default_delete<unsigned char[]>());
  }
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  size_t capacity = rounded;
  void* p = Pool::Get().Take(rounded, capacity);
  if (p) {
    if (zeroFill) std::memset(p, 0, bytes);
  } else {
    p = MapAligned(rounded);  // fresh pages read as zeros
    if (!p) return nullptr;
  }
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(p),
                                        [capacity](unsigned char* q) { Pool::Get().Give(q, capacity); });
}

void* TakeLargeMemory(size_t bytes) {
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  size_t capacity = rounded;
  if (void* p = Pool::Get().Take(rounded, capacity, true)) return p;
  return MapAligned(rounded);
}

void GiveLargeMemory(void* data, size_t bytes) {
  if (data) Pool::Get().Give(data, (bytes + kHugePage - 1) & ~(kHugePage - 1));
}

void AdviseHugePages(void* data, size_t bytes) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(uintptr_t{kHugePage} - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool PopulatePages(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  return end <= begin || ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)bytes;
  return false;
#endif
}

LargeBufferKeepCap::LargeBufferKeepCap(size_t bytes) : m_bytes(bytes) { Pool::Get().AddCap(bytes); }

LargeBufferKeepCap::~LargeBufferKeepCap() { Pool::Get().RemoveCap(m_bytes); }
