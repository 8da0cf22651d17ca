/*
 * Runs the block loads of a read-only back end and keeps the results in a cache held to a RAM
 * budget. A load starts in RequestLoad, which marks a slot pending; once it is queued,
 * AfterQueuing rechecks for termination, and a worker carries it through RunLoad. The memory
 * reserver calls back through Link to evict blocks or refresh the limit. m_terminated and
 * m_closing turn further requests into plain cache lookups.
 */
#include "projectfileio/projectimplreadonly.h"

#include <exception>
#include <utility>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"

namespace ProjectIO {

// What the reserver's callbacks reach: cut when the back end closes, so a
// reserver copy that outlives it (held by a raster) calls nothing. Recursive:
// the refresh callback may lower the limit, which purges on the same thread.
struct ProjectImplReadOnly::Link {
  std::recursive_mutex mutex;
  ProjectImplReadOnly* impl = nullptr;  // guarded by mutex
};

ProjectImplReadOnly::ProjectImplReadOnly(unsigned budgetPercent)
    : m_budgetPercent(budgetPercent), m_link(std::make_shared<Link>()) {
  m_link->impl = this;
}

// Repeats the derived destructor's call; by then impl is null and the cache is just cleared again.
ProjectImplReadOnly::~ProjectImplReadOnly() { BeginClosing(); }

void ProjectImplReadOnly::BeginClosing() {
  m_closing = true;
  {
    // Waits for a callback running on another thread; later ones find impl null.
    std::lock_guard<std::recursive_mutex> lock(m_link->mutex);
    m_link->impl = nullptr;
  }
  // Cached blocks go first so that a load waiting for memory can finish.
  m_cache.Clear();
}

void ProjectImplReadOnly::InitMemoryReservation() {
  // The callbacks hold the link, not `this`, so a reserver copy may outlive this object.
  std::shared_ptr<Link> link = m_link;
  MemoryReserver reserver(
      [link] {
        std::lock_guard<std::recursive_mutex> lock(link->mutex);
        if (link->impl) link->impl->UpdateCacheSize();
      },
      [link] {
        std::lock_guard<std::recursive_mutex> lock(link->mutex);
        if (link->impl) link->impl->FreeBlock();
      });
  {
    std::lock_guard<std::mutex> lock(m_reserverMutex);
    m_reserver = reserver;
  }
  // Set after m_reserverMutex is released, since a refresh callback locks it again through
  // GetReserver. Dividing first rounds down: 1000 bytes give 333 * 2 = 666.
  reserver.SetRAMLimit(GetSystemMemoryStatus().availablePhysical / 3 * 2);
}

MemoryReserver ProjectImplReadOnly::GetReserver() {
  std::lock_guard<std::mutex> lock(m_reserverMutex);
  return m_reserver;
}

void ProjectImplReadOnly::Init(DataType, Channels, glm::ivec3, int, int) {}

bool ProjectImplReadOnly::AddBlock(Raster, int, int, MemoryReservation, bool) { return false; }

Raster ProjectImplReadOnly::GetBlockSynchronous(int, int, MemoryReservation, bool) { return {}; }

void ProjectImplReadOnly::FinalizeConversion() {}

void ProjectImplReadOnly::FreeBlock() { m_cache.EvictOldest(); }

void ProjectImplReadOnly::UpdateCacheSize() { GetReserver().SetRAMLimit(GetCacheSize()); }

uint64_t ProjectImplReadOnly::GetCacheSize() {
  return m_cache.Budget(GetReserver().GetRAMUsed(), GetSystemMemoryStatus().availablePhysical, m_budgetPercent);
}

bool ProjectImplReadOnly::DoesBlockExist(int blockId) { return m_cache.IsPresent(blockId); }

int ProjectImplReadOnly::RequestLoad(int frame, int blockId, bool load, Raster& cached) {
  // After Terminate or closing a cached block is still returned, but no slot becomes pending.
  detail::BlockCache::Request request = m_cache.Lookup(frame, blockId, load && !m_terminated && !m_closing);
  cached = std::move(request.cached);
  return request.slot;
}

void ProjectImplReadOnly::AfterQueuing(int slot) {
  if (m_terminated) m_cache.Unpend(slot);
}

void ProjectImplReadOnly::LoadsStopped() { m_cache.UnpendAll(); }

// Each return settles the pending slot: Unpend lets the block be requested again, MarkMissing
// records it as unreadable, Insert caches it.
void ProjectImplReadOnly::RunLoad(int slot, int frame, int blockId, uint64_t reserveBytes,
                                  const std::function<bool()>& stillWanted, const std::function<Raster()>& read) {
  if (m_closing) return m_cache.Unpend(slot);
  bool wanted = false;
  try {
    // An empty check counts as wanted; one that throws leaves `wanted` false, so the slot is
    // freed, not marked missing.
    wanted = !stillWanted || stillWanted();
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "Still-wanted check of block %d failed: %s", blockId, error.what());
  }
  if (!wanted) return m_cache.Unpend(slot);
  // Making room may evict cached blocks: no lock is held here.
  MemoryReservation reservation = GetReserver().MakeReservation(reserveBytes);
  if (reservation.GetSize() < reserveBytes) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "Block %d of frame %d of %s needs %llu bytes, more than its cache budget holds; a coarser "
                      "block is shown in its place.",
                      blockId, frame, GetProjectName().c_str(), static_cast<unsigned long long>(reserveBytes));
    return m_cache.MarkMissing(slot);
  }
  // Closing may have begun while the reservation was being made, so it is checked again before the
  // read.
  if (m_closing) return m_cache.Unpend(slot);
  Raster raster;
  try {
    raster = read();
  } catch (const std::exception& error) {
    LogMessage(LOG_ERROR, "Block %d of frame %d of %s: %s", blockId, frame, GetProjectName().c_str(), error.what());
    raster = Raster();
  }
  // A read that threw and one that returned an empty raster end alike here.
  if (!raster.Valid()) return m_cache.MarkMissing(slot);
  raster.AssignMemoryReservation(std::move(reservation));  // the raster's bytes; the rest goes back
  m_cache.Insert(slot, raster);
}

}  // namespace ProjectIO
