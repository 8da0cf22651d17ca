#include "online/responsebody.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/memorymanagement/largebuffer.h"
#include "platform/thread.h"

namespace WebUtils {

namespace {

constexpr size_t kInitialCapacity = 256;
// From this size on the buffer asks for huge pages.
constexpr size_t kHugePageThreshold = size_t{8} << 20;
constexpr size_t kLimit = size_t{1} << 62;
// Reservations from this size on are faulted in ahead by a helper thread.
constexpr size_t kPrefaultThreshold = size_t{64} << 20;
constexpr size_t kPrefaultStep = size_t{16} << 20;

void Prefault(char* data, size_t bytes, const std::atomic<bool>* stop) {
  // Steps from the first page boundary, so no page straddles two of them.
  const size_t first = static_cast<size_t>(-reinterpret_cast<uintptr_t>(data) % 4096);
  for (size_t at = first; at < bytes && !stop->load(std::memory_order_relaxed); at += kPrefaultStep) {
    // A kernel that cannot leaves the pages to fault in on first write.
    if (!PopulatePages(data + at, std::min(kPrefaultStep, bytes - at))) return;
  }
}

}  // namespace

ResponseBody::ResponseBody() {
  m_data = static_cast<char*>(std::malloc(kInitialCapacity));
  if (m_data) m_capacity = kInitialCapacity;
}

ResponseBody::~ResponseBody() {
  StopPrefault();
  std::free(m_data);
}

void ResponseBody::StopPrefault() {
  if (!m_prefault.joinable()) return;
  m_stopPrefault.store(true);
  m_prefault.join();
  m_stopPrefault.store(false);
}

bool ResponseBody::Grow(size_t capacity) {
  StopPrefault();  // the buffer may move
  char* grown = static_cast<char*>(std::realloc(m_data, capacity));
  if (!grown) return false;
  m_data = grown;
  m_capacity = capacity;
  if (capacity >= kHugePageThreshold) AdviseHugePages(m_data, m_capacity);
  return true;
}

bool ResponseBody::Reserve(size_t size) {
  if (!m_data || size > kLimit) return false;
  if (size <= m_capacity) return true;
  if (!Grow(size)) return false;
  if (size >= kPrefaultThreshold) {
    // Without a thread (logged) the pages fault in as the bytes arrive.
    m_prefault = Platform::StartThread("vx-prefault", [data = m_data, bytes = m_capacity, stop = &m_stopPrefault] {
      Prefault(data, bytes, stop);
    });
  }
  return true;
}

bool ResponseBody::Write(const char* data, size_t count) {
  if (!m_data || count > kLimit || m_position > kLimit) return false;
  const size_t end = static_cast<size_t>(m_position) + count;
  if (end > m_capacity && !Grow(std::max(end, m_capacity * 2))) return false;
  // A write past the end leaves no stale heap bytes in the gap.
  if (m_position > m_size) std::memset(m_data + m_size, 0, static_cast<size_t>(m_position - m_size));
  if (count > 0) std::memcpy(m_data + m_position, data, count);
  m_position = end;
  if (end > m_size) m_size = end;
  return true;
}

}  // namespace WebUtils
