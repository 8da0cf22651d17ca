// Memory figures of the machine and of this process, as the caches and the
// memory budget size themselves from them. Thread-safe; each call reads afresh.
#pragma once

#include <cstdint>

namespace Platform {

// All in bytes except memoryLoad (percent of physical memory in use).
struct MemoryStatus {
  uint64_t memoryLoad = 0;
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
  // Commit capacity: physical memory plus swap.
  uint64_t totalPageFile = 0;
  uint64_t availablePageFile = 0;
  // This process's user address space.
  uint64_t totalVirtual = 0;
  uint64_t availableVirtual = 0;
  uint64_t availableExtendedVirtual = 0;  // always 0
};

// Fills all figures; false (and zeros) when the system cannot report them.
bool QueryMemoryStatus(MemoryStatus* status);

// Private committed bytes of this process (heap, anonymous mappings, stacks).
uint64_t QueryProcessPrivateBytes();

// The C library's allocator keeps at most this many arenas, set when the
// library is loaded unless the user set a limit through the C library's own
// variables (MALLOC_ARENA_MAX, glibc.malloc.arena_max). 0: left as it was.
int GetMallocArenaLimit();

}  // namespace Platform
