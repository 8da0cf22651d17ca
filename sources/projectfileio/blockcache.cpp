#include "projectfileio/detail/blockcache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "qxframework/qxassert.h"

namespace ProjectIO::detail {

namespace {

bool IsUseStamp(int64_t stamp) { return stamp < BLOCK_LOAD_PENDING; }

// The largest slot count the index is sized for (its own limit).
constexpr int64_t kMaxSlots = int64_t(1) << 30;

}  // namespace

BlockCache::BlockCache() { m_heap.SetKeys(&m_index.GetStamps()); }

bool BlockCache::Reset(int treeK, int frames, int height) {
  // The slot arithmetic is int32: the tree and the frames are checked first.
  int64_t nodes = 0, width = 1;
  const bool shape = (treeK == 4 || treeK == 8) && height >= 0 && height <= 9 && frames >= 0;
  for (int level = 0; shape && level <= height; ++level, width *= treeK) nodes += width;
  if (!shape || nodes * int64_t(frames) >= kMaxSlots) {
    LOG_WITH_POSITION(LOG_ERROR, "A block tree of K %d, height %d and %d frames is too large to be cached.", treeK,
                      height, frames);
    return false;
  }
  std::vector<Raster> released;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    released.swap(m_index.GetCachedRasters());
    m_index = BlockIndex();
    if (frames > 0) m_index.Reserve(treeK, frames, height);
    m_index.ResizeCache();
    m_heap.SetKeys(&m_index.GetStamps());
    m_frames = frames;
    m_missingSlots.clear();
  }
  return true;
}

int BlockCache::GetNodesPerFrame() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_index.GetNodesPerFrame();
}

int BlockCache::SlotOf(int frame, int blockId) const {
  const int nodes = m_index.GetNodesPerFrame();
  if (frame < 0 || frame >= m_frames || blockId < 0 || blockId >= nodes) return -1;
  const int64_t slot = int64_t(blockId) + int64_t(frame) * nodes;
  return slot < int64_t(m_index.GetSlotCount()) ? int(slot) : -1;
}

BlockCache::Request BlockCache::Lookup(int frame, int blockId, bool load) {
  Request request;
  std::lock_guard<std::mutex> lock(m_mutex);
  const int slot = SlotOf(frame, blockId);
  if (slot < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Block %d of frame %d is outside the project's block tree.", blockId, frame);
    return request;
  }
  int64_t& stamp = m_index.GetStamps()[size_t(slot)];
  if (IsUseStamp(stamp)) {
    request.cached = m_index.GetCachedRasters()[size_t(slot)];
  } else if (load && stamp != BLOCK_LOAD_PENDING && m_missingSlots.count(slot) == 0) {
    stamp = BLOCK_LOAD_PENDING;
    request.slot = slot;
  }
  return request;
}

void BlockCache::Unpend(int slot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot < 0 || size_t(slot) >= m_index.GetStamps().size()) return;
  int64_t& stamp = m_index.GetStamps()[size_t(slot)];
  if (stamp == BLOCK_LOAD_PENDING) stamp = BLOCK_NOT_CACHED;
}

void BlockCache::UnpendAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int64_t& stamp : m_index.GetStamps())
    if (stamp == BLOCK_LOAD_PENDING) stamp = BLOCK_NOT_CACHED;
}

void BlockCache::Insert(int slot, const Raster& raster) {
  Raster replaced;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot < 0 || size_t(slot) >= m_index.GetStamps().size()) return;
  replaced = std::move(m_index.GetCachedRasters()[size_t(slot)]);
  m_index.GetStamps()[size_t(slot)] = m_stampCounter++;
  m_index.GetCachedRasters()[size_t(slot)] = raster;
  m_heap.Push(uint64_t(slot));
}

void BlockCache::MarkMissing(int slot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot < 0 || size_t(slot) >= m_index.GetStamps().size()) return;
  m_missingSlots.insert(slot);
  int64_t& stamp = m_index.GetStamps()[size_t(slot)];
  if (stamp == BLOCK_LOAD_PENDING) stamp = BLOCK_NOT_CACHED;
}

bool BlockCache::IsPresent(int blockId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int nodes = m_index.GetNodesPerFrame();
  for (int slot : m_missingSlots)
    if (nodes > 0 && slot % nodes == blockId) return false;
  return true;
}

bool BlockCache::EvictOldest() {
  Raster evicted;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heap.RestoreOrder();
    uint64_t slot = 0;
    // Entries of slots evicted since they were pushed are skipped.
    for (;;) {
      if (!m_heap.Pop(slot)) return false;
      int64_t& stamp = m_index.GetStamps()[size_t(slot)];
      if (!IsUseStamp(stamp)) continue;
      evicted = std::move(m_index.GetCachedRasters()[size_t(slot)]);
      m_index.GetCachedRasters()[size_t(slot)] = Raster();
      stamp = BLOCK_NOT_CACHED;
      break;
    }
  }
  return true;  // the raster, and with it its reservation, goes here
}

void BlockCache::Clear() {
  std::vector<Raster> released;
  std::lock_guard<std::mutex> lock(m_mutex);
  released.swap(m_index.GetCachedRasters());
  m_index.GetCachedRasters().resize(released.size());
  for (int64_t& stamp : m_index.GetStamps())
    if (IsUseStamp(stamp)) stamp = BLOCK_NOT_CACHED;
  m_heap.Clear();
}

uint64_t BlockCache::Budget(uint64_t used, uint64_t available, unsigned percent) const {
  uint64_t budget = (used + available) / 100 * percent + (used + available) % 100 * percent / 100;
  budget = std::min(budget, m_maxCacheSize.load());
  return std::max(budget, m_minCacheSize.load());
}

bool BlockCache::IsPending(int frame, int blockId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int slot = SlotOf(frame, blockId);
  return slot >= 0 && m_index.GetStamps()[size_t(slot)] == BLOCK_LOAD_PENDING;
}

}  // namespace ProjectIO::detail
