// MinHeap: a binary min-heap of slot (or node) numbers whose keys live in an
// array owned by someone else (the use stamps of a block cache).
//
// Keys are compared as unsigned 64-bit numbers, so the "not cached" and
// "pending" stamps sort after every use stamp. A slot may be pushed more than
// once; whoever pops checks the slot's current state. Keys may change while
// entries are in the heap: RestoreOrder rebuilds the order from the current
// keys before a pop that must see them.
//
// Threads: every member takes the heap's own mutex. The key array is read
// under it, so writers of keys hold their own lock while the heap reads (the
// block caches take their cache mutex, then the heap's).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace ProjectIO {

class MinHeap {
 public:
  MinHeap() = default;
  explicit MinHeap(const std::vector<int64_t>* keys) : m_keys(keys) {}
  MinHeap(const MinHeap&) = delete;
  MinHeap& operator=(const MinHeap&) = delete;

  // Keys the heap on another array and empties it.
  void SetKeys(const std::vector<int64_t>* keys);
  // Appends x and sifts it up; a position outside the key array is reported
  // ("Invalid position") and not pushed.
  void Push(uint64_t x);
  // Takes the top into x: the last entry moves to the top and sifts down.
  // False when empty.
  bool Pop(uint64_t& x);
  // Rebuilds the heap order from the current keys (bottom-up).
  void RestoreOrder();
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  void Clear();

 private:
  uint64_t Key(uint64_t x) const { return static_cast<uint64_t>((*m_keys)[static_cast<size_t>(x)]); }
  void SiftUp(size_t i);
  // Moves entry i down while a child has a strictly smaller key; on equal
  // children the left one is taken.
  void SiftDown(size_t i);

  const std::vector<int64_t>* m_keys = nullptr;  // guarded by m_mutex
  std::vector<uint64_t> m_heap;                  // guarded by m_mutex
  mutable std::mutex m_mutex;
};

}  // namespace ProjectIO
