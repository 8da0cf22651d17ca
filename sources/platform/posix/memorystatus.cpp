#include "platform/memorystatus.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace Platform {

namespace {

// x86-64 user address space with 4-level page tables.
constexpr uint64_t kUserAddressSpace = uint64_t(1) << 47;

// Reads "Name:   value kB" lines of a /proc file into bytes.
std::map<std::string, uint64_t> ReadKilobyteFields(const char* path) {
  std::map<std::string, uint64_t> fields;
  FILE* file = std::fopen(path, "r");
  if (!file) return fields;
  char line[256];
  while (std::fgets(line, sizeof(line), file)) {
    const char* colon = std::strchr(line, ':');
    if (!colon) continue;
    unsigned long long value = 0;
    char unit[8] = "";
    const int read = std::sscanf(colon + 1, "%llu %7s", &value, unit);
    if (read < 1) continue;
    const uint64_t scale = (read == 2 && std::strcmp(unit, "kB") == 0) ? 1024 : 1;
    fields[std::string(line, static_cast<size_t>(colon - line))] = static_cast<uint64_t>(value) * scale;
  }
  std::fclose(file);
  return fields;
}

uint64_t Field(const std::map<std::string, uint64_t>& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? 0 : it->second;
}

// Workers hand large buffers (blocks, mesh arrays) to one another and to the
// frame thread. With an arena per thread, memory freed into one arena is not
// reused by the threads of the others, so every new buffer costs fresh
// pages and the arenas' heaps grow and shrink around it. A few arenas shared
// by all threads reuse it; with fewer than four, threads that allocate a
// lot at once (a menu rebuilt beside the pool) wait for one another.
constexpr int kMallocArenas = 4;

int LimitMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "glibc.malloc.arena_max"))) return 0;
  return mallopt(M_ARENA_MAX, kMallocArenas) == 1 ? kMallocArenas : 0;
}

// Before any of this library's threads allocates.
const int g_mallocArenaLimit = LimitMallocArenas();

}  // namespace

int GetMallocArenaLimit() { return g_mallocArenaLimit; }

bool QueryMemoryStatus(MemoryStatus* status) {
  *status = MemoryStatus{};
  const auto memInfo = ReadKilobyteFields("/proc/meminfo");
  const uint64_t total = Field(memInfo, "MemTotal");
  if (total == 0) return false;
  // Older kernels lack MemAvailable; free memory is the closest figure there.
  const uint64_t available = memInfo.count("MemAvailable") ? Field(memInfo, "MemAvailable")
                                                            : Field(memInfo, "MemFree");
  status->totalPhysical = total;
  status->availablePhysical = available < total ? available : total;
  status->memoryLoad = (total - status->availablePhysical) * 100 / total;
  status->totalPageFile = total + Field(memInfo, "SwapTotal");
  status->availablePageFile = status->availablePhysical + Field(memInfo, "SwapFree");

  const auto self = ReadKilobyteFields("/proc/self/status");
  const uint64_t mapped = Field(self, "VmSize");
  status->totalVirtual = kUserAddressSpace;
  status->availableVirtual = mapped < kUserAddressSpace ? kUserAddressSpace - mapped : 0;
  return true;
}

uint64_t QueryProcessPrivateBytes() {
  // Writable private mappings and the stack: memory the process has committed,
  // touched or not.
  const auto self = ReadKilobyteFields("/proc/self/status");
  return Field(self, "VmData") + Field(self, "VmStk");
}

}  // namespace Platform
