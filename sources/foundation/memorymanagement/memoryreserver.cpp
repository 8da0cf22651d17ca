/*
 * Counts reserved bytes against a limit under one mutex, and makes requests that do not fit purge
 * and then wait. MakeReservation goes through Reserve, which adds the bytes; the record's
 * destructor hands them back through Release, either to the budget or, for a carved reservation,
 * into the parent record. Releases and limit changes bump a generation counter that waiting
 * requests watch. The hook and the purge function run with the mutex free, because they may come
 * back into Release or SetLimit on the same thread.
 */
#include "foundation/memorymanagement/memoryreserver.h"

#include <chrono>

#include "profiler/profiler.h"
#include "qxframework/qxassert.h"

namespace {

// A waiting request purges again at this interval even when nothing was released.
constexpr std::chrono::milliseconds kPurgeInterval(10);

}  // namespace

// Leaves the limit as it is. No earlier reservation may still be out, since its Release would
// subtract bytes that are no longer counted.
void MemoryReserverImpl::Reset(std::function<void()> hook, std::function<void()> purge) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used = 0;
    Profiler::GetInstance()->SetReservedRAM(0);
  }
  m_hook = std::move(hook);
  m_purge = std::move(purge);
}

bool MemoryReserverImpl::Reserve(uint64_t bytes) {
  m_hook();
  std::unique_lock<std::mutex> lock(m_mutex);
  bool purged = false;
  std::chrono::steady_clock::time_point lastPurge;
  for (;;) {
    if (bytes >= m_limit) {
      // Not even an empty budget could take it: waiting would never end.
      const uint64_t additionalSpace = bytes;
      const uint64_t cacheSize = m_limit;
      lock.unlock();
      VXASSERT(additionalSpace < cacheSize, "Critical error. Trying to allocate more memory than allowed");
      return false;
    }
    // With a limit of 100 and 60 used, 39 bytes fit and 40 do not. Testing m_used first keeps the
    // subtraction from wrapping when the limit was lowered below the use.
    if (m_used < m_limit && bytes < m_limit - m_used) {
      m_used += bytes;
      Profiler::GetInstance()->SetReservedRAM(m_used);
      return true;
    }
    // The first miss purges at once. Other threads may reserve or release while the lock is free,
    // so the fit is tested again before any wait.
    if (!purged || std::chrono::steady_clock::now() - lastPurge >= kPurgeInterval) {
      lock.unlock();
      m_purge();
      lock.lock();
      purged = true;
      lastPurge = std::chrono::steady_clock::now();
      continue;
    }
    // Wake on a release or a limit change; purge again when the interval is up.
    const uint64_t seen = m_generation;
    ++m_waiters;
    // The generation was read under the lock that the wait gives up, so a release after the fit
    // test cannot be missed. A timeout goes round the loop and purges.
    m_changed.wait_until(lock, lastPurge + kPurgeInterval, [&] { return m_generation != seen; });
    --m_waiters;
  }
}

void MemoryReserverImpl::SetLimit(uint64_t bytes) {
  uint64_t used;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = bytes;
    ++m_generation;
    if (m_waiters > 0) m_changed.notify_all();
    if (m_used <= m_limit) return;
    used = m_used;
  }
  // For a limit of 100 and a use of 300, a purge down to 200 is followed by another; if that also
  // leaves 200, the loop ends above the limit.
  for (;;) {
    m_purge();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_used <= m_limit) return;
    // Nothing more is cached: the rest comes back as reservations go, and
    // requests wait for it meanwhile.
    if (m_used >= used) return;
    used = m_used;
  }
}

void MemoryReserverImpl::Release(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_used -= bytes;
  ++m_generation;
  Profiler::GetInstance()->SetReservedRAM(m_used);
  // Wakes all of them, because a small request may fit where a larger one must go on waiting.
  if (m_waiters > 0) m_changed.notify_all();
}

uint64_t MemoryReserverImpl::GetLimit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_limit;
}

uint64_t MemoryReserverImpl::GetUsed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_used;
}

MemoryReservationImpl::~MemoryReservationImpl() {
  // The bytes go back before the accounting is dropped. Carve 30 from 100 and drop the parent's
  // handle first: the child refills the parent record from 70 to 100, and letting go of it then
  // returns all 100.
  if (m_reservationSize != 0 && m_accounting) m_accounting->Release(m_reservationSize);
  m_reservationSize = 0;
  m_accounting.reset();
}

void ParentReservationImpl::Release(uint64_t bytes) {
  m_parent->m_reservationSize += bytes;
}

MemoryReservation::MemoryReservation() : m_impl(std::make_shared<MemoryReservationImpl>()) {}

MemoryReservation MemoryReservation::SplitOff(uint64_t size) {
  VXASSERT(m_impl->m_reservationSize != 0 || size == 0, "Uninitialized MemoryReservation was used!");
  if (size > m_impl->m_reservationSize) {
    if (m_impl->m_reservationSize != 0) {
      VXASSERT(size <= m_impl->m_reservationSize, "Initial reservation happened to be not enough.");
    }
    // Moving more than is held would wrap the remaining size.
    return MemoryReservation();
  }
  // Allocated before the size is reduced, so a failed allocation leaves this reservation whole.
  auto split = std::make_shared<MemoryReservationImpl>(size, m_impl->m_accounting);
  m_impl->m_reservationSize -= size;
  return MemoryReservation(std::move(split));
}

MemoryReservation MemoryReservation::MakeAReservation(uint64_t size) {
  VXASSERT(m_impl->m_reservationSize != 0, "Uninitialized MemoryReservation was used!");
  VXASSERT(size <= m_impl->m_reservationSize, "Initial reservation happened to be not enough.");
  if (m_impl->m_reservationSize == 0 || size > m_impl->m_reservationSize) return MemoryReservation();
  auto child = std::make_shared<MemoryReservationImpl>(size, std::make_shared<ParentReservationImpl>(m_impl));
  // The budget's use does not change: the carved bytes were counted when the parent was granted.
  m_impl->m_reservationSize -= size;
  return MemoryReservation(std::move(child));
}

MemoryReserver::MemoryReserver(std::function<void()> hook, std::function<void()> purge)
    : m_impl(std::make_shared<MemoryReserverImpl>()) {
  m_impl->Reset(std::move(hook), std::move(purge));
}

void MemoryReserver::SetRAMLimit(uint64_t bytes) {
  m_impl->SetLimit(bytes);
  Profiler::GetInstance()->SetCacheSize(bytes);
}

uint64_t MemoryReserver::GetRAMLimit() const {
  return m_impl->GetLimit();
}

uint64_t MemoryReserver::GetRAMUsed() const {
  return m_impl->GetUsed();
}

MemoryReservation MemoryReserver::MakeReservation(uint64_t bytes) {
  Profiler* profiler = Profiler::GetInstance();
  const uint32_t thread = GetProfilerThreadId();
  // The record exists before the bytes are counted, so nothing can fail
  // between counting them and handing them to their owner.
  auto record = std::make_shared<MemoryReservationImpl>(0, m_impl);
  // Covers the whole call, hook and purge included, and is put back on both ways out.
  profiler->SetThreadState(thread, Profiler::Throttled);
  bool granted = false;
  try {
    granted = m_impl->Reserve(bytes);
  } catch (...) {
    profiler->SetThreadState(thread, Profiler::Working);
    throw;
  }
  profiler->SetThreadState(thread, Profiler::Working);
  if (!granted) return MemoryReservation();
  record->m_reservationSize = bytes;
  return MemoryReservation(std::move(record));
}
