/*
 * Keeps positions in a vector laid out as a binary tree and looks up their keys at each
 * comparison. The public members take the mutex before calling the sift helpers, which rely on it
 * being held. Push and Pop repair a single path, while RestoreOrder repairs the whole tree after
 * keys have changed.
 */
#include "projectfileio/minheap.h"

#include <utility>

#include "qxframework/qxassert.h"

namespace ProjectIO {

void MinHeap::SetKeys(const std::vector<int64_t>* keys) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keys = keys;
  m_heap.clear();
}

void MinHeap::Push(uint64_t x) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Key indexes the array unchecked, so a bad position has to be stopped here.
  const bool inside = m_keys && x < m_keys->size();
  VXASSERT(inside, "Invalid position");
  if (!inside) return;
  m_heap.push_back(x);
  SiftUp(m_heap.size() - 1);
}

bool MinHeap::Pop(uint64_t& x) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_heap.empty()) return false;
  x = m_heap.front();
  m_heap.front() = m_heap.back();
  m_heap.pop_back();
  if (!m_heap.empty()) SiftDown(0);
  return true;
}

void MinHeap::RestoreOrder() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_heap.size() < 2) return;
  // Starts at the last entry that has a child: with 6 entries, parents 2, 1, 0.
  for (size_t parent = m_heap.size() / 2; parent-- > 0;) SiftDown(parent);
}

size_t MinHeap::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_heap.size();
}

void MinHeap::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_heap.clear();
}

void MinHeap::SiftUp(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    // Equal keys stop the climb.
    if (Key(m_heap[i]) >= Key(m_heap[parent])) break;
    std::swap(m_heap[i], m_heap[parent]);
    i = parent;
  }
}

void MinHeap::SiftDown(size_t i) {
  const size_t n = m_heap.size();
  for (;;) {
    const size_t left = 2 * i + 1, right = left + 1;
    if (left >= n) break;
    size_t child = left;
    if (right < n && Key(m_heap[right]) < Key(m_heap[left])) child = right;
    if (Key(m_heap[child]) >= Key(m_heap[i])) break;
    std::swap(m_heap[i], m_heap[child]);
    i = child;
  }
}

}  // namespace ProjectIO
