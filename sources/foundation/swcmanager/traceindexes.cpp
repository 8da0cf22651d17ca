/*
 * Maps point ids to positions and keeps short lists of links. The id map starts as a plain table
 * indexed by id minus a base and changes to an open-addressed hash with linear probing once the
 * ids are too sparse or fall below the base; only clearing or rebuilding brings the table back. In
 * both forms a negative position marks a free slot, so stored positions must not be negative. The
 * link list uses an inline buffer until it outgrows it and then owns a heap array, and its
 * capacity alone tells which of the two is in use.
 */
#include "foundation/swcmanager/detail/traceindexes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace SWCP::detail {

namespace {

// A table stays dense while it holds at least a quarter of its ids.
bool DenseEnough(uint64_t tableSize, size_t count) { return tableSize <= 4 * uint64_t(count) + 1024; }

}  // namespace

void IdPositions::clear() {
  m_size = 0;
  m_dense = true;
  m_base = 0;
  m_table.clear();
  m_ids.clear();
  m_positions.clear();
  m_mask = 0;
  m_largest = 0;
}

void IdPositions::Build(const std::vector<Vertex>& vertices) {
  clear();
  if (vertices.empty()) return;
  const auto [lowest, highest] = std::minmax_element(vertices.begin(), vertices.end(),
                                                     [](const Vertex& a, const Vertex& b) { return a.id < b.id; });
  // Unsigned subtraction, because the distance between two int64 ids may not fit in int64. The
  // full range would make range + 1 wrap to 0, hence the extra test below. For 100 points the
  // table may span up to 4 * 100 + 1024 = 1424 ids.
  const uint64_t range = uint64_t(highest->id) - uint64_t(lowest->id);
  if (range < uint64_t(-1) && DenseEnough(range + 1, vertices.size())) {
    m_base = lowest->id;
    m_table.assign(size_t(range + 1), -1);
    for (size_t i = 0; i < vertices.size(); ++i) {
      int32_t& slot = m_table[size_t(uint64_t(vertices[i].id) - uint64_t(m_base))];
      // A repeated id is counted once, and its last position wins.
      if (slot < 0) ++m_size;
      slot = int32_t(i);
    }
    return;
  }
  m_dense = false;
  size_t capacity = 16;
  while (capacity < vertices.size() * 2) capacity <<= 1;
  GrowHash(capacity);
  for (size_t i = 0; i < vertices.size(); ++i) HashSet(vertices[i].id, int(i));
}

int IdPositions::Find(int64_t id) const {
  if (m_dense) {
    // An id below the base wraps to a huge number and fails the size test, so one comparison
    // covers both ends.
    const uint64_t k = uint64_t(id) - uint64_t(m_base);
    return k < m_table.size() ? m_table[size_t(k)] : -1;
  }
  if (m_positions.empty()) return -1;
  // Ends without a step limit because HashSet keeps at least half of the slots free.
  for (size_t slot = Slot(id);; slot = (slot + 1) & m_mask) {
    if (m_positions[slot] < 0) return -1;
    if (m_ids[slot] == id) return m_positions[slot];
  }
}

void IdPositions::Set(int64_t id, int position) {
  if (!m_dense) {
    HashSet(id, position);
    return;
  }
  // An emptied table takes the new id as its base, so the old range no longer matters.
  if (m_size == 0) {
    m_table.clear();
    m_base = id;
  }
  const uint64_t k = uint64_t(id) - uint64_t(m_base);
  if (k >= m_table.size()) {
    // The table grows only upwards; an id below the base would mean shifting every entry, so it
    // switches to the hash instead.
    if (id < m_base || !DenseEnough(k + 1, m_size + 1)) {
      ToHash();
      HashSet(id, position);
      return;
    }
    m_table.resize(size_t(k + 1), -1);
  }
  int32_t& slot = m_table[size_t(k)];
  if (slot < 0) ++m_size;
  slot = position;
}

void IdPositions::Erase(int64_t id) {
  if (m_dense) {
    const uint64_t k = uint64_t(id) - uint64_t(m_base);
    if (k >= m_table.size() || m_table[size_t(k)] < 0) return;
    // Free slots at the end are then dropped, so the last slot is always occupied and Largest()
    // can work from the table's size.
    m_table[size_t(k)] = -1;
    --m_size;
    while (!m_table.empty() && m_table.back() < 0) m_table.pop_back();
    return;
  }
  if (m_positions.empty()) return;
  size_t hole = Slot(id);
  while (m_positions[hole] >= 0 && m_ids[hole] != id) hole = (hole + 1) & m_mask;
  if (m_positions[hole] < 0) return;
  m_positions[hole] = -1;
  --m_size;
  // Later entries of the probe run move back into the hole when their home
  // slot does not lie between the hole and them.
  for (size_t next = (hole + 1) & m_mask; m_positions[next] >= 0; next = (next + 1) & m_mask) {
    const size_t home = Slot(m_ids[next]);
    // The second form is for a run that wraps past the end. With 16 slots, hole 14 and next 1, an
    // entry with home 15 or 0 stays, and one with home 14 moves.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    m_ids[hole] = m_ids[next];
    m_positions[hole] = m_positions[next];
    m_positions[next] = -1;
    hole = next;
  }
  // Only losing the largest id costs a scan of all slots. The first survivor must replace the
  // removed id, which is greater than any id left.
  if (id == m_largest && m_size > 0) {
    bool first = true;
    for (size_t slot = 0; slot < m_positions.size(); ++slot) {
      if (m_positions[slot] < 0) continue;
      if (first || m_ids[slot] > m_largest) m_largest = m_ids[slot];
      first = false;
    }
  }
}

int64_t IdPositions::Largest() const {
  return m_dense ? m_base + int64_t(m_table.size()) - 1 : m_largest;
}

void IdPositions::ToHash() {
  std::vector<int32_t> table = std::move(m_table);
  m_table.clear();
  const int64_t base = m_base;
  const size_t count = m_size;
  m_dense = false;
  // HashSet counts the entries again as they are put in.
  m_size = 0;
  size_t capacity = 16;
  while (capacity < (count + 1) * 2) capacity <<= 1;
  // Sized for one entry more than the table held, so the id that caused the switch fits without
  // growing again.
  GrowHash(capacity);
  for (size_t k = 0; k < table.size(); ++k)
    if (table[k] >= 0) HashSet(int64_t(uint64_t(base) + k), table[k]);
}

// The capacity must be a power of two, since the mask is capacity - 1. Entries are placed anew
// because their slots depend on the mask; their ids are distinct, so a free slot is all that is
// looked for.
void IdPositions::GrowHash(size_t capacity) {
  std::vector<int64_t> ids = std::move(m_ids);
  std::vector<int32_t> positions = std::move(m_positions);
  m_ids.assign(capacity, 0);
  m_positions.assign(capacity, -1);
  m_mask = capacity - 1;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] < 0) continue;
    size_t slot = Slot(ids[i]);
    while (m_positions[slot] >= 0) slot = (slot + 1) & m_mask;
    m_ids[slot] = ids[i];
    m_positions[slot] = positions[i];
  }
}

size_t IdPositions::Slot(int64_t id) const {
  // Folds the high bits into the low ones, as the mask keeps only the low bits and regular id
  // patterns would otherwise cluster.
  uint64_t x = uint64_t(id) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return size_t(x ^ (x >> 31)) & m_mask;
}

void IdPositions::HashSet(int64_t id, int position) {
  // Growth is decided before the lookup, so even replacing a position can enlarge the table.
  if ((m_size + 1) * 2 > m_positions.size()) GrowHash(std::max<size_t>(16, m_positions.size() * 2));
  size_t slot = Slot(id);
  while (m_positions[slot] >= 0 && m_ids[slot] != id) slot = (slot + 1) & m_mask;
  if (m_positions[slot] < 0) {
    m_ids[slot] = id;
    // The size test lets the first entry set the largest id, whatever value an earlier erase left
    // behind.
    if (m_size == 0 || id > m_largest) m_largest = id;
    ++m_size;
  }
  m_positions[slot] = position;
}

LinkList::LinkList(const LinkList& other) {
  reserve(other.m_size);
  std::copy(other.begin(), other.end(), Data());
  m_size = other.m_size;
}

// The assignment calls Free() first, so m_capacity must already hold its inline starting value.
LinkList::LinkList(LinkList&& other) noexcept { *this = std::move(other); }

LinkList& LinkList::operator=(const LinkList& other) {
  if (this == &other) return *this;
  clear();
  reserve(other.m_size);
  std::copy(other.begin(), other.end(), Data());
  m_size = other.m_size;
  return *this;
}

LinkList& LinkList::operator=(LinkList&& other) noexcept {
  if (this == &other) return *this;
  Free();
  if (other.m_capacity > kInline) {
    m_heap = other.m_heap;
    m_capacity = other.m_capacity;
    // The array now belongs to this list; the source falls back to its inline buffer, so its
    // Free() does not delete the array.
    other.m_capacity = kInline;
  } else {
    std::copy(other.begin(), other.end(), m_inline);
  }
  m_size = other.m_size;
  other.m_size = 0;
  return *this;
}

void LinkList::reserve(size_t capacity) {
  if (capacity <= m_capacity) return;
  Link* heap = new Link[capacity];
  // The links are copied before Free(), which may delete the storage they are read from.
  std::copy(begin(), end(), heap);
  Free();
  m_heap = heap;
  m_capacity = uint32_t(capacity);
}

// The link is taken by value, so appending one of the list's own elements survives the
// reallocation.
void LinkList::push_back(Link link) {
  if (m_size == m_capacity) reserve(size_t(m_capacity) * 2);
  Data()[m_size++] = link;
}

// Closes the gap by shifting, which keeps the order; at must point to an element, not to end().
void LinkList::erase(Link* at) {
  std::copy(at + 1, end(), at);
  --m_size;
}

// Keeps the storage for reuse.
void LinkList::clear() { m_size = 0; }

void LinkList::Free() {
  if (m_capacity > kInline) delete[] m_heap;
  m_capacity = kInline;
}

}  // namespace SWCP::detail
