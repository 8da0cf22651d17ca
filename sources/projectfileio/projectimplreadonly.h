// ProjectImplReadOnly: what the read-only back ends (Imaris files, MouseLight
// trees) share: no conversion, a block cache filled by loads on workers of
// the back end's own, and a RAM budget whose reserver evicts the block that
// entered the cache first.
//
// A derived back end queues its loads on its own workers and runs each
// through RunLoad. Its destructor calls BeginClosing, stops its workers, and
// only then lets its members go: loads refer to the back end by pointer, so
// the destructor never runs on a worker and no load outlives the back end.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "projectfileio/detail/blockcache.h"
#include "projectfileio/projectimplinterface.h"

namespace ProjectIO {

class ProjectImplReadOnly : public ProjectImplInterface {
 public:
  ~ProjectImplReadOnly() override;

  // A reserver whose refresh callback is UpdateCacheSize and whose purge
  // callback is FreeBlock, limited to two thirds of the available memory.
  void InitMemoryReservation() override;
  // Nothing is ever written: Init and FinalizeConversion do nothing, AddBlock
  // answers false and GetBlockSynchronous an empty raster.
  void Init(DataType dataType, Channels channels, glm::ivec3 blockSize, int frameCount, int pyramidHeight) override;
  bool AddBlock(Raster block, int frame, int blockId, MemoryReservation reservation, bool keepInCache) override;
  Raster GetBlockSynchronous(int frame, int blockId, MemoryReservation reservation, bool keepInCache = true) override;
  void FinalizeConversion() override;
  // Evicts the block that entered the cache first; nothing when none is cached.
  void FreeBlock() override;
  void UpdateCacheSize() override;
  MemoryReserver GetReserver() override;
  std::string GetProjectHash() override { return {}; }
  // The budget share of (reserved plus available) memory, within the limits.
  uint64_t GetCacheSize() override;
  void SetMinCacheSize(uint64_t bytes) override { m_cache.SetMinCacheSize(bytes); }
  void SetMaxCacheSize(uint64_t bytes) override { m_cache.SetMaxCacheSize(bytes); }
  uint64_t GetMaxCacheSize() override { return m_cache.GetMaxCacheSize(); }
  // False once the block could not be read (in any frame).
  bool DoesBlockExist(int blockId) override;

  // For tests: whether a load of the block is queued or running.
  bool IsLoadPending(int frame, int blockId) { return m_cache.IsPending(frame, blockId); }

 protected:
  // budgetPercent: the share of memory that GetCacheSize gives the cache.
  explicit ProjectImplReadOnly(unsigned budgetPercent);

  // The cached block, or -1 when nothing is to be loaded; otherwise the slot
  // to load, now pending (never once Terminate or closing has begun).
  int RequestLoad(int frame, int blockId, bool load, Raster& cached);
  // After queuing a load: a queue stopped meanwhile dropped it (or keeps it
  // for no worker), so the slot must not stay pending.
  void AfterQueuing(int slot);
  // One load on a worker: still wanted? reserve `reserveBytes` (before any
  // lock), read, then cache the block with the raster's share of the
  // reservation, or mark it missing when the read gives no block or the
  // reservation can never be granted.
  void RunLoad(int slot, int frame, int blockId, uint64_t reserveBytes, const std::function<bool()>& stillWanted,
               const std::function<Raster()>& read);
  // Terminate's part: loads are stopped by then; pending slots are freed.
  void LoadsStopped();
  // The destructor's first step; it stops the derived back end's workers next.
  void BeginClosing();

  detail::BlockCache m_cache;
  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_closing{false};

 private:
  struct Link;

  unsigned m_budgetPercent;
  std::shared_ptr<Link> m_link;
  MemoryReserver m_reserver{[] {}, [] {}};
  std::mutex m_reserverMutex;  // guards replacing m_reserver
};

}  // namespace ProjectIO
