// Flat lookup structures behind SWCManager: a trace of a million points
// would otherwise need several million small tree nodes, which dominate both
// the load and the edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/swcmanager/swcgraph.h"

namespace SWCP::detail {

// Vertex id -> position in the vertex list. Ids that fill most of a range
// (the usual case: new points count up from the largest id) sit in a plain
// table; scattered ids go to an open-addressing hash table.
class IdPositions {
 public:
  void clear();
  // Every vertex's id; of two vertices with one id the later one counts.
  void Build(const std::vector<Vertex>& vertices);
  // The position, or -1.
  int Find(int64_t id) const;
  // Adds the id or moves it to another position.
  void Set(int64_t id, int position);
  void Erase(int64_t id);
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  // The largest id held; only when not empty.
  int64_t Largest() const;

 private:
  void ToHash();
  void GrowHash(size_t capacity);
  size_t Slot(int64_t id) const;
  void HashSet(int64_t id, int position);

  size_t m_size = 0;
  bool m_dense = true;
  // Dense: m_table[k] is the position of id m_base + k or -1; its last entry
  // is never -1.
  int64_t m_base = 0;
  std::vector<int32_t> m_table;
  // Hash: linear probing, removal by shifting back (no tombstones).
  std::vector<int64_t> m_ids;
  std::vector<int32_t> m_positions;  // -1: free slot
  size_t m_mask = 0;
  int64_t m_largest = 0;
};

// One end of an edge as its vertex sees it: the edge's position in the edge
// lists and the position of the vertex at the other end.
struct Link {
  int32_t edge;
  int32_t other;
};

// The links of one vertex in edge-list order. Up to three are kept inline,
// which covers most points of a trace (leaves, chain points, branch points).
class LinkList {
 public:
  LinkList() = default;
  LinkList(const LinkList& other);
  LinkList(LinkList&& other) noexcept;
  LinkList& operator=(const LinkList& other);
  LinkList& operator=(LinkList&& other) noexcept;
  ~LinkList() { Free(); }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  Link* begin() { return Data(); }
  Link* end() { return Data() + m_size; }
  const Link* begin() const { return Data(); }
  const Link* end() const { return Data() + m_size; }
  Link& operator[](size_t i) { return Data()[i]; }
  const Link& operator[](size_t i) const { return Data()[i]; }

  void reserve(size_t capacity);
  void push_back(Link link);
  void erase(Link* at);
  void clear();

 private:
  static constexpr uint32_t kInline = 3;
  Link* Data() { return m_capacity > kInline ? m_heap : m_inline; }
  const Link* Data() const { return m_capacity > kInline ? m_heap : m_inline; }
  void Free();

  uint32_t m_size = 0;
  uint32_t m_capacity = kInline;
  union {
    Link m_inline[kInline];
    Link* m_heap;
  };
};

}  // namespace SWCP::detail
