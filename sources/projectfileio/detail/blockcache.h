// BlockCache: the block cache of the read-only back ends (Imaris files and
// MouseLight trees), which cut or load every block on demand on workers of
// their own and keep it in memory under the back end's RAM budget.
//
// A slot (id + frame x nodes per frame) is not cached, load pending, or
// cached with the use stamp it got when it entered the cache; the stamp never
// changes while the block stays, so eviction follows load order, not use. A
// block whose read failed is missing: it is never queued again and the back
// end reports it absent, so the octree driver draws a coarser one instead.
// Only pending, cached and missing slots take memory: a tree of many levels
// costs nothing for the blocks nobody asked for.
//
// Threads: every member may be called from any thread; one mutex guards the
// slots, the stamps and the missing set, and is taken before the heap's own.
// No raster is released under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "foundation/voxels/raster.h"
#include "projectfileio/index.h"
#include "projectfileio/minheap.h"

namespace ProjectIO::detail {

class BlockCache {
 public:
  BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Sizes the cache for `frames` frames of a tree of the given K and height
  // and empties it. False (reported) when the slots cannot be numbered in int32.
  bool Reset(int treeK, int frames, int height);
  int GetNodesPerFrame();

  // What GetBlock does with a request: the cached block (a copy sharing its
  // voxels), or, when `load` and the block is neither pending nor missing,
  // the slot to read (now load pending). Outside the tree: nothing.
  struct Request {
    Raster cached;
    int slot = -1;  // >= 0: the caller queues a read of this slot
  };
  Request Lookup(int frame, int blockId, bool load);

  // The read was not wanted or was dropped: the slot may be queued again.
  void Unpend(int slot);
  // Every pending slot back to not cached (the readers were stopped).
  void UnpendAll();
  // The read arrived: the block enters the cache with the next stamp.
  void Insert(int slot, const Raster& raster);
  // The block could not be read: never queued again, reported absent.
  void MarkMissing(int slot);
  // False once the block of that id failed in any frame.
  bool IsPresent(int blockId);

  // Evicts the block that entered the cache first; false when none is cached.
  bool EvictOldest();
  // Drops every cached block.
  void Clear();

  // percent % of (used + available) bytes, limited to the maximum, then
  // raised to the minimum (the minimum wins when they conflict).
  uint64_t Budget(uint64_t used, uint64_t available, unsigned percent) const;
  void SetMinCacheSize(uint64_t bytes) { m_minCacheSize = bytes; }
  void SetMaxCacheSize(uint64_t bytes) { m_maxCacheSize = bytes; }
  uint64_t GetMaxCacheSize() const { return m_maxCacheSize.load(); }

  // For tests: the state of a slot's stamp.
  bool IsPending(int frame, int blockId);

 private:
  struct Slot {
    int64_t stamp = BLOCK_NOT_CACHED;  // BLOCK_LOAD_PENDING or the use stamp
    Raster raster;
    int entry = -1;  // the heap entry of a cached block
  };

  // Under m_mutex; -1 outside the tree.
  int SlotOf(int frame, int blockId) const;

  std::mutex m_mutex;
  std::unordered_map<int, Slot> m_slots;  // pending and cached slots; guarded by m_mutex
  std::set<int> m_missingSlots;           // guarded by m_mutex
  int m_nodesPerFrame = 0;                // guarded by m_mutex
  int m_frames = 0;                       // guarded by m_mutex
  int64_t m_stampCounter = 0;             // guarded by m_mutex
  // One heap entry per cached block, keyed by its stamp (free entries hold
  // BLOCK_NOT_CACHED); guarded by m_mutex.
  std::vector<int64_t> m_entryStamps;
  std::vector<int> m_entrySlots;
  std::vector<int> m_freeEntries;
  MinHeap m_heap;
  std::atomic<uint64_t> m_minCacheSize{0};
  std::atomic<uint64_t> m_maxCacheSize{uint64_t(1) << 40};
};

}  // namespace ProjectIO::detail
