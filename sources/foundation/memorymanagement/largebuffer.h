// Heap buffers for block-sized data (tens of MiB and more).
//
// Large buffers are mapped from the kernel and aligned to 2 MiB, not taken
// from malloc: its arenas keep freed memory resident. Freed large buffers are
// kept for reuse, up to 1 GiB or a sixteenth of the physical memory,
// whichever is less, and otherwise given back to the system at once. Small
// ones come from the ordinary heap.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// Null when the memory is not available. zeroFill clears every byte.
std::shared_ptr<unsigned char> AllocateLargeBuffer(size_t bytes, bool zeroFill);

// Raw memory of at least kLargeMemoryMinimum bytes from the same kept
// buffers, for allocators that know their sizes: null when the memory is not
// available. Give it back with the bytes that were taken.
constexpr size_t kLargeMemoryMinimum = size_t(4) << 20;
void* TakeLargeMemory(size_t bytes);
void GiveLargeMemory(void* data, size_t bytes);

// Asks for huge pages behind the whole 2 MiB pages of memory the caller has
// allocated but not yet touched (a std::vector after reserve, say). A hint:
// nothing changes for the caller when it is not taken.
void AdviseHugePages(void* data, size_t bytes);

// Faults in the whole pages of [data, data + bytes) writable, in one call
// into the kernel rather than one fault per page, leaving their contents
// alone. False when the kernel cannot (the pages then fault in on first
// write, as usual).
bool PopulatePages(void* data, size_t bytes);

// Reserves room for count items, backed by huge pages where it is large.
template <typename T>
void ReserveLarge(std::vector<T>& list, size_t count) {
  if (count <= list.capacity()) return;
  list.reserve(count);
  AdviseHugePages(list.data(), count * sizeof(T));
}

// While one lives, freed buffers are kept for reuse only up to the smallest
// cap alive (kept buffers stay resident): work that promised a memory budget
// sets one. Buffers kept beyond it are freed at once.
class LargeBufferKeepCap {
 public:
  explicit LargeBufferKeepCap(size_t bytes);
  ~LargeBufferKeepCap();
  LargeBufferKeepCap(const LargeBufferKeepCap&) = delete;
  LargeBufferKeepCap& operator=(const LargeBufferKeepCap&) = delete;

 private:
  size_t m_bytes;
};
