/*
 * Keeps block rasters by slot, a number made from frame and block id, and decides who loads an
 * absent one. Lookup returns the cached raster, or marks the slot pending and gives its number to
 * one caller, which settles the load with Insert, MarkMissing or Unpend. A cached slot also owns
 * an index into the stamp and slot arrays, from which the heap chooses what EvictOldest drops. One
 * mutex guards the maps, arrays and heap; Reset sets the tree shape that slot numbers depend on.
 */
#include "projectfileio/detail/blockcache.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "qxframework/qxassert.h"

namespace ProjectIO::detail {

namespace {

bool IsUseStamp(int64_t stamp) { return stamp < BLOCK_LOAD_PENDING; }

}  // namespace

// The heap reads its keys through this pointer, so the vector may grow or be cleared but must stay
// the same object.
BlockCache::BlockCache() { m_heap.SetKeys(&m_entryStamps); }

bool BlockCache::Reset(int treeK, int frames, int height) {
  // Slots are int32: the tree and the frames are checked before anything is numbered.
  int64_t nodes = 0, width = 1;
  const bool shape = (treeK == 4 || treeK == 8) && height >= 0 && height <= 9 && frames >= 0;
  // Sums the levels: K 4 and height 2 give 1 + 4 + 16 = 21 nodes. K 8 and height 9 give 153391689,
  // so 14 frames still fit an int32 and 15 are refused.
  for (int level = 0; shape && level <= height; ++level, width *= treeK) nodes += width;
  if (!shape || nodes * int64_t(frames) > INT32_MAX) {
    LOG_WITH_POSITION(LOG_ERROR, "A block tree of K %d, height %d and %d frames has too many blocks.", treeK, height,
                      frames);
    return false;
  }
  // Declared outside the locked block, so the old rasters are freed after the mutex is released. A
  // refused shape returns earlier and leaves the cache as it was.
  std::unordered_map<int, Slot> released;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    released.swap(m_slots);
    m_missingSlots.clear();
    m_entryStamps.clear();
    m_entrySlots.clear();
    m_freeEntries.clear();
    m_heap.Clear();
    m_nodesPerFrame = int(nodes);
    m_frames = frames;
  }
  return true;
}

int BlockCache::GetNodesPerFrame() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nodesPerFrame;
}

// Reads the tree shape without locking, so callers hold m_mutex. With 21 nodes per frame, block 5
// of frame 2 is slot 47.
int BlockCache::SlotOf(int frame, int blockId) const {
  if (frame < 0 || frame >= m_frames || blockId < 0 || blockId >= m_nodesPerFrame) return -1;
  return int(int64_t(blockId) + int64_t(frame) * m_nodesPerFrame);
}

BlockCache::Request BlockCache::Lookup(int frame, int blockId, bool load) {
  Request request;
  std::lock_guard<std::mutex> lock(m_mutex);
  const int slot = SlotOf(frame, blockId);
  if (slot < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Block %d of frame %d is outside the project's block tree.", blockId, frame);
    return request;
  }
  const auto found = m_slots.find(slot);
  if (found != m_slots.end()) {
    if (IsUseStamp(found->second.stamp)) request.cached = found->second.raster;
    return request;  // cached, or pending
  }
  // The pending mark stops a second caller from loading the same block. A missing slot is not
  // requested again; the caller gets neither raster nor slot.
  if (load && m_missingSlots.count(slot) == 0) {
    m_slots[slot].stamp = BLOCK_LOAD_PENDING;
    request.slot = slot;
  }
  return request;
}

void BlockCache::Unpend(int slot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_slots.find(slot);
  // Erases the slot just while it is pending, so a raster inserted in the meantime stays.
  if (found != m_slots.end() && found->second.stamp == BLOCK_LOAD_PENDING) m_slots.erase(found);
}

void BlockCache::UnpendAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_slots.begin(); it != m_slots.end();)
    it = it->second.stamp == BLOCK_LOAD_PENDING ? m_slots.erase(it) : std::next(it);
}

void BlockCache::Insert(int slot, const Raster& raster) {
  // Declared before the lock and therefore destroyed after it: the old raster is freed with the
  // mutex released.
  Raster replaced;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot < 0 || slot >= m_nodesPerFrame * m_frames) return;
  Slot& entry = m_slots[slot];
  replaced = std::move(entry.raster);
  entry.raster = raster;
  entry.stamp = m_stampCounter++;
  // A negative index means the slot is not in the heap yet. An index freed by EvictOldest is used
  // before the arrays grow.
  if (entry.entry < 0) {
    if (m_freeEntries.empty()) {
      entry.entry = int(m_entryStamps.size());
      m_entryStamps.push_back(BLOCK_NOT_CACHED);
      m_entrySlots.push_back(slot);
    } else {
      entry.entry = m_freeEntries.back();
      m_freeEntries.pop_back();
    }
    // The stamp must be in place before Push, because the heap orders entries by it.
    m_entryStamps[size_t(entry.entry)] = entry.stamp;
    m_entrySlots[size_t(entry.entry)] = slot;
    m_heap.Push(uint64_t(entry.entry));
  } else {
    m_entryStamps[size_t(entry.entry)] = entry.stamp;  // the heap reorders before it pops
  }
}

void BlockCache::MarkMissing(int slot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (slot < 0 || slot >= m_nodesPerFrame * m_frames) return;
  m_missingSlots.insert(slot);
  const auto found = m_slots.find(slot);
  // A raster already cached for the slot is left alone; just the pending mark goes.
  if (found != m_slots.end() && found->second.stamp == BLOCK_LOAD_PENDING) m_slots.erase(found);
}

bool BlockCache::IsPresent(int blockId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int slot : m_missingSlots)
    if (m_nodesPerFrame > 0 && slot % m_nodesPerFrame == blockId) return false;
  return true;
}

bool BlockCache::EvictOldest() {
  Raster evicted;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heap.RestoreOrder();
    uint64_t entry = 0;
    if (!m_heap.Pop(entry)) return false;
    const int slot = m_entrySlots[size_t(entry)];
    const auto found = m_slots.find(slot);
    if (found != m_slots.end()) {
      evicted = std::move(found->second.raster);
      m_slots.erase(found);
    }
    m_entryStamps[size_t(entry)] = BLOCK_NOT_CACHED;
    // The index is free for the next Insert, which keeps the arrays from growing with every
    // eviction.
    m_freeEntries.push_back(int(entry));
  }
  return true;  // the raster, and with it its reservation, goes here
}

void BlockCache::Clear() {
  std::vector<Raster> released;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_slots.begin(); it != m_slots.end();) {
    // Pending slots survive, so running loads can still be settled. They have no heap index yet,
    // so emptying the arrays below leaves none dangling.
    if (!IsUseStamp(it->second.stamp)) {
      ++it;
      continue;
    }
    released.push_back(std::move(it->second.raster));
    it = m_slots.erase(it);
  }
  m_heap.Clear();
  m_entryStamps.clear();
  m_entrySlots.clear();
  m_freeEntries.clear();
}

uint64_t BlockCache::Budget(uint64_t used, uint64_t available, unsigned percent) const {
  const uint64_t total = used + available;
  // Dividing first avoids overflow on large totals: 250 at 50 percent is 2 * 50 + 50 * 50 / 100 =
  // 125. The minimum is applied last and wins over the maximum.
  uint64_t budget = total / 100 * percent + total % 100 * percent / 100;
  budget = std::min(budget, m_maxCacheSize.load());
  return std::max(budget, m_minCacheSize.load());
}

bool BlockCache::IsPending(int frame, int blockId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int slot = SlotOf(frame, blockId);
  const auto found = m_slots.find(slot);
  return slot >= 0 && found != m_slots.end() && found->second.stamp == BLOCK_LOAD_PENDING;
}

}  // namespace ProjectIO::detail
