#include "foundation/memorymanagement/largebuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

std::shared_ptr<unsigned char> AllocateLargeBuffer(size_t bytes, bool zeroFill) {
  if (bytes < 2 * kHugePage) {
    unsigned char* p = zeroFill ? new (std::nothrow) unsigned char[bytes]() : new (std::nothrow) unsigned char[bytes];
    if (!p) return nullptr;
    return std::shared_ptr<unsigned char>(p, std::default_delete<unsigned char[]>());
  }
  const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) return nullptr;
  // Advice only: without huge pages the buffer still works.
  ::madvise(p, rounded, MADV_HUGEPAGE);
  if (zeroFill) std::memset(p, 0, bytes);
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(p), [](unsigned char* q) { std::free(q); });
}
