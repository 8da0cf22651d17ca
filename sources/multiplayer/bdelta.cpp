#include "multiplayer/bdelta.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "multiplayer/detail/bdeltainternal.h"
#include "qxframework/qxassert.h"

namespace {

std::atomic<BDeltaInternal::Reallocate> s_reallocate{nullptr};

void* Reallocate(void* block, size_t size) {
  const BDeltaInternal::Reallocate reallocate = s_reallocate.load(std::memory_order_relaxed);
  return reallocate ? reallocate(block, size) : std::realloc(block, size);
}

constexpr size_t kFirstCapacity = 16;
// Old and new lengths together stay below this, so every position of the
// search fits an int32.
constexpr size_t kLengthLimit = 0x7FFFFFFF;

// *out = a copy of the bytes with a terminating zero.
int HandOverCopy(const uint8_t* first, size_t firstLength, const uint8_t* rest, size_t restLength, uint8_t** out,
                 size_t* outLength) {
  if (restLength > std::numeric_limits<size_t>::max() - firstLength - 1) return BDELTA_OUT_OF_MEMORY;
  const size_t length = firstLength + restLength;
  auto* bytes = static_cast<uint8_t*>(Reallocate(nullptr, length + 1));
  if (!bytes) return BDELTA_OUT_OF_MEMORY;
  if (firstLength) std::memcpy(bytes, first, firstLength);
  if (restLength) std::memcpy(bytes + firstLength, rest, restLength);
  bytes[length] = 0;
  *out = bytes;
  *outLength = length;
  return BDELTA_OK;
}

int LiteralPatch(const uint8_t* newBytes, size_t newLength, uint8_t** patch, size_t* patchLength) {
  return HandOverCopy(&kBDeltaLiteralPatch, 1, newBytes, newLength, patch, patchLength);
}

// ---------------------------------------------------------------------------
// Applying ops

// One pass over an op stream: with kWrite false it only checks the ops and
// adds up the output length, so that the output can be had in one piece;
// with kWrite true it writes the output. Both give the same result for the
// same ops.
template <bool kWrite>
int RunOps(const uint8_t* old, const uint8_t* oldEnd, const uint8_t* op, const uint8_t* opEnd, BDeltaBuffer* out,
           size_t* outputLength) {
  size_t total = 0;
  while (op < opEnd) {
    const unsigned opByte = *op++;
    const unsigned kind = opByte & 3u;
    const unsigned lengthBytes = opByte >> 2;
    if (kind == 0 || lengthBytes > 4) return BDELTA_INVALID_PATCH;
    size_t length = 1;
    if (lengthBytes) {
      if (static_cast<size_t>(opEnd - op) < lengthBytes) return BDELTA_INVALID_PATCH;
      length = 0;
      for (unsigned i = 0; i < lengthBytes; ++i) length = (length << 8) | *op++;
    }
    if (kind == BDELTA_LITERAL) {
      if (static_cast<size_t>(opEnd - op) < length) return BDELTA_INVALID_PATCH;
    } else if (static_cast<size_t>(oldEnd - old) < length) {
      return BDELTA_PATCH_DOES_NOT_FIT;
    }
    if (kind == BDELTA_SKIP) {
      old += length;
      continue;
    }
    const uint8_t* from = kind == BDELTA_COPY ? old : op;
    if constexpr (kWrite) {
      if (!out->Reserve(length)) return BDELTA_OUT_OF_MEMORY;
      if (length) std::memcpy(out->End(), from, length);
      out->Grow(length);
    } else {
      total += length;
    }
    (kind == BDELTA_COPY ? old : op) += length;
  }
  if (outputLength) *outputLength = total;
  return BDELTA_OK;
}

// ---------------------------------------------------------------------------
// The search

// The rows of the search: row d holds the furthest x reached on the
// diagonals k = -d, -d + 2, ..., d (k = x - y) with d edits, all rows back to
// back (row d starts at entry d (d + 1) / 2).
class SearchRows {
 public:
  ~SearchRows() { std::free(m_entries); }
  uint32_t* Entries() { return m_entries; }
  // Room for `count` entries, doubling from 16 but never past the budget.
  int Reserve(size_t count, size_t budgetEntries) {
    if (count <= m_capacity) return BDELTA_OK;
    if (count > budgetEntries) return BDELTA_DISTANCE_TOO_LARGE;
    size_t capacity = m_capacity ? m_capacity : std::min(kFirstCapacity, budgetEntries);
    while (capacity < count) capacity = capacity > budgetEntries / 2 ? budgetEntries : capacity * 2;
    auto* entries = static_cast<uint32_t*>(Reallocate(m_entries, capacity * sizeof(uint32_t)));
    if (!entries) return BDELTA_OUT_OF_MEMORY;
    m_entries = entries;
    m_capacity = capacity;
    return BDELTA_OK;
  }

 private:
  uint32_t* m_entries = nullptr;
  size_t m_capacity = 0;
};

inline size_t RowStart(int64_t d) { return static_cast<size_t>(d) * static_cast<size_t>(d + 1) / 2; }

// The x where the run of equal bytes starting at old[x], new[y] ends (x
// itself when there is none, also past either end), compared eight bytes
// at a time. Kept out of line: the search's inner loop needs its registers.
[[gnu::noinline]] int64_t FollowDiagonal(const uint8_t* a, int64_t n, const uint8_t* b, int64_t m, int64_t x,
                                         int64_t y) {
  if (x >= n || y >= m) return x;
  const int64_t limit = std::min(n - x, m - y);
  int64_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t u;
    uint64_t v;
    std::memcpy(&u, a + x + i, 8);
    std::memcpy(&v, b + y + i, 8);
    if (const uint64_t differ = u ^ v) {
      const int first = std::endian::native == std::endian::little ? std::countr_zero(differ)
                                                                    : std::countl_zero(differ);
      return x + i + first / 8;
    }
  }
  while (i < limit && a[x + i] == b[y + i]) ++i;
  return x + i;
}

// The steps into row d from row d - 1: on each diagonal k = 2i - d the
// further of a step down (one new byte) from k + 1 and a step right (one old
// byte) from k - 1 (equal reach means the same x); diagonal -d has only the
// step down, d only the step right. No path goes on from past the old end,
// so such points all count as n + 1, which keeps them within an int32.
void StepsPortable(const uint32_t* __restrict previous, uint32_t* __restrict row, int64_t d, uint32_t pastEnd) {
  for (int64_t i = 1; i < d; ++i) row[i] = std::min(std::max(previous[i - 1] + 1, previous[i]), pastEnd);
}

#if defined(__x86_64__)
// The same eight diagonals at a time: about a third less time for unrelated
// strings, whose search is nearly all steps.
[[gnu::target("avx2")]] void StepsAvx2(const uint32_t* __restrict previous, uint32_t* __restrict row, int64_t d,
                                       uint32_t pastEnd) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i cap = _mm256_set1_epi32(static_cast<int>(pastEnd));
  int64_t i = 1;
  for (; i + 8 <= d; i += 8) {
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + i - 1));
    const __m256i up = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + i));
    const __m256i x = _mm256_min_epu32(_mm256_max_epu32(_mm256_add_epi32(left, one), up), cap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), x);
  }
  for (; i < d; ++i) row[i] = std::min(std::max(previous[i - 1] + 1, previous[i]), pastEnd);
}
const bool s_avx2 = __builtin_cpu_supports("avx2");
#endif

// The run of equal bytes after the step into diagonal i (shift = y - x):
// whether it ends at the end point. row[i] becomes the end of the run.
inline bool FollowStep(const uint8_t* a, int64_t n, const uint8_t* b, int64_t m, uint32_t* row, int64_t i,
                       int64_t shift) {
  int64_t x = row[i];
  if (x < n) {
    // Between unrelated strings most steps land on a mismatch, which one
    // byte decides.
    if (static_cast<uint64_t>(x + shift) >= static_cast<uint64_t>(m) || a[x] != b[x + shift]) return false;
    x = FollowDiagonal(a, n, b, m, x, x + shift);
    row[i] = static_cast<uint32_t>(x);
  }
  return x == n && x + shift == m;
}

// The runs after the steps of row d; returns the first i whose diagonal
// reaches the end point, or -1.
int64_t FollowSteps(const uint8_t* a, int64_t n, const uint8_t* b, int64_t m, uint32_t* row, int64_t d) {
  for (int64_t i = 0; i <= d; ++i)
    if (FollowStep(a, n, b, m, row, i, d - 2 * i)) return i;
  return -1;
}

// Row d of the search from row d - 1: the steps, then the run of equal
// bytes after each. Returns the i whose diagonal reaches the end point, or -1.
int64_t ExtendRow(const uint8_t* a, int64_t n, const uint8_t* b, int64_t m, const uint32_t* __restrict previous,
                  uint32_t* __restrict row, int64_t d) {
  const auto pastEnd = static_cast<uint32_t>(n + 1);
  row[0] = previous[0];
  row[d] = std::min(previous[d - 1] + 1, pastEnd);
#if defined(__x86_64__)
  if (s_avx2)
    StepsAvx2(previous, row, d, pastEnd);
  else
#endif
    StepsPortable(previous, row, d, pastEnd);
  return FollowSteps(a, n, b, m, row, d);
}

// The step that ExtendRow took into diagonal i of row d: down, or right.
inline bool StepsDown(const uint32_t* previous, int64_t i, int64_t d) {
  return i == 0 || (i != d && previous[i - 1] < previous[i]);
}

// Myers' greedy search for the shortest edit script: fills the rows up to
// the edit distance, returned with the diagonal of the end point.
int Search(const uint8_t* a, int32_t n, const uint8_t* b, int32_t m, size_t budget, SearchRows& rows,
           int32_t* distance, int32_t* endDiagonal) {
  const size_t budgetEntries = budget / sizeof(uint32_t);
  if (int result = rows.Reserve(1, budgetEntries)) return result;
  const int64_t prefix = FollowDiagonal(a, n, b, m, 0, 0);
  rows.Entries()[0] = static_cast<uint32_t>(prefix);
  if (prefix == n && prefix == m) {
    *distance = 0;
    *endDiagonal = 0;
    return BDELTA_OK;
  }
  const int64_t most = int64_t{n} + m;
  for (int64_t d = 1; d <= most; ++d) {
    const size_t start = RowStart(d);
    if (int result = rows.Reserve(start + static_cast<size_t>(d) + 1, budgetEntries)) return result;
    uint32_t* entries = rows.Entries();
    const int64_t end = ExtendRow(a, n, b, m, entries + (start - static_cast<size_t>(d)), entries + start, d);
    if (end >= 0) {
      *distance = static_cast<int32_t>(d);
      *endDiagonal = static_cast<int32_t>(2 * end - d);
      return BDELTA_OK;
    }
  }
  return BDELTA_DISTANCE_TOO_LARGE;
}

// ---------------------------------------------------------------------------
// Emitting ops

bool EmitOp(BDeltaBuffer& out, unsigned kind, size_t length, const uint8_t* literal) {
  unsigned lengthBytes = 0;
  if (length > 0xFFFFFF)
    lengthBytes = 4;
  else if (length > 0xFFFF)
    lengthBytes = 3;
  else if (length > 0xFF)
    lengthBytes = 2;
  else if (length > 1)
    lengthBytes = 1;
  if (!out.Reserve(1 + lengthBytes + (literal ? length : 0))) return false;
  uint8_t* at = out.End();
  *at++ = static_cast<uint8_t>(kind | (lengthBytes << 2));
  for (unsigned i = lengthBytes; i-- > 0;) *at++ = static_cast<uint8_t>(length >> (8 * i));
  if (literal) {
    std::memcpy(at, literal, length);
    at += length;
  }
  out.Grow(static_cast<size_t>(at - out.End()));
  return true;
}

// Walks back from the end point through the rows and writes the path as
// ops: a copy of the common prefix, then per edit a skip (right) or a literal
// (down), runs of one kind merged, and a copy for every run of equal bytes.
int EmitPath(const uint8_t* b, SearchRows& rows, int32_t distance, int32_t endDiagonal, BDeltaBuffer& out) {
  const uint32_t* entries = rows.Entries();
  // Per edit, from first to last: the x where the run after it ends, and
  // whether it was a step down.
  constexpr uint32_t kDown = 0x80000000u;
  uint32_t* steps = nullptr;
  if (distance > 0) {
    steps = static_cast<uint32_t*>(Reallocate(nullptr, static_cast<size_t>(distance) * sizeof(uint32_t)));
    if (!steps) return BDELTA_OUT_OF_MEMORY;
  }
  int64_t k = endDiagonal;
  for (int64_t d = distance; d >= 1; --d) {
    const size_t start = RowStart(d);
    const uint32_t* previous = entries + (start - static_cast<size_t>(d));
    const int64_t i = (k + d) / 2;
    const bool down = StepsDown(previous, i, d);
    steps[d - 1] = entries[start + static_cast<size_t>(i)] | (down ? kDown : 0u);
    k += down ? 1 : -1;
  }

  bool ok = out.Append(kBDeltaOpStream);
  const auto prefix = static_cast<int64_t>(entries[0]);
  if (ok && prefix > 0) ok = EmitOp(out, BDELTA_COPY, static_cast<size_t>(prefix), nullptr);
  int64_t x = prefix;
  int64_t y = prefix;
  unsigned pending = 0;  // the kind of the merged op not yet written, 0 for none
  int64_t pendingStart = 0;
  int64_t pendingLength = 0;
  auto flush = [&]() {
    if (!pending) return true;
    const bool written = EmitOp(out, pending, static_cast<size_t>(pendingLength),
                                pending == BDELTA_LITERAL ? b + pendingStart : nullptr);
    pending = 0;
    pendingLength = 0;
    return written;
  };
  for (int32_t s = 0; ok && s < distance; ++s) {
    const bool down = (steps[s] & kDown) != 0;
    const int64_t runEnd = steps[s] & ~kDown;
    const unsigned kind = down ? BDELTA_LITERAL : BDELTA_SKIP;
    if (pending != kind) {
      ok = flush();
      pending = kind;
      pendingStart = y;
    }
    ++pendingLength;
    (down ? y : x) += 1;
    if (ok && runEnd > x) {
      ok = flush() && EmitOp(out, BDELTA_COPY, static_cast<size_t>(runEnd - x), nullptr);
      y += runEnd - x;
      x = runEnd;
    }
  }
  // A skip at the end would change nothing.
  if (ok && pending == BDELTA_LITERAL) ok = flush();
  std::free(steps);
  return ok ? BDELTA_OK : BDELTA_OUT_OF_MEMORY;
}

int ChooseOpStreamOrLiteral(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
                            BDeltaBuffer& ops, uint8_t** patch, size_t* patchLength) {
  if (ops.Size() <= newLength) {
    uint8_t* applied = nullptr;
    size_t appliedLength = 0;
    const int result = BDeltaPatch(oldBytes, oldLength, ops.Data(), ops.Size(), &applied, &appliedLength);
    if (result == BDELTA_OUT_OF_MEMORY) return result;
    const bool same = result == BDELTA_OK && appliedLength == newLength &&
                      (newLength == 0 || std::memcmp(applied, newBytes, newLength) == 0);
    std::free(applied);
    if (same) {
      *patch = ops.Release(patchLength);
      return *patch ? BDELTA_OK : BDELTA_OUT_OF_MEMORY;
    }
    // A fault of the diff: the peer still gets the right bytes, and the
    // server thread goes on.
    LOG_WITH_POSITION(LOG_ERROR,
                      "Binary delta: the op stream of %zu bytes from %zu to %zu bytes does not patch back "
                      "(patch result %d, %zu bytes); sending the new bytes whole",
                      ops.Size(), oldLength, newLength, result, appliedLength);
  }
  return LiteralPatch(newBytes, newLength, patch, patchLength);
}

}  // namespace

// ---------------------------------------------------------------------------
// BDeltaBuffer

BDeltaBuffer::~BDeltaBuffer() { std::free(m_data); }

bool BDeltaBuffer::Reserve(size_t extra) {
  // One byte more for the terminating zero of Release.
  if (extra >= std::numeric_limits<size_t>::max() - m_size) return false;
  const size_t needed = m_size + extra + 1;
  if (needed <= m_capacity) return true;
  size_t capacity = m_capacity ? m_capacity : kFirstCapacity;
  while (capacity < needed) capacity = capacity > std::numeric_limits<size_t>::max() / 2 ? needed : capacity * 2;
  auto* data = static_cast<uint8_t*>(Reallocate(m_data, capacity));
  if (!data) return false;
  m_data = data;
  m_capacity = capacity;
  return true;
}

bool BDeltaBuffer::Append(const uint8_t* bytes, size_t count) {
  if (!Reserve(count)) return false;
  if (count) std::memcpy(m_data + m_size, bytes, count);
  m_size += count;
  return true;
}

void BDeltaBuffer::Truncate(size_t size) {
  if (size < m_size) m_size = size;
}

uint8_t* BDeltaBuffer::Release(size_t* length) {
  *length = 0;
  if (!Reserve(0)) return nullptr;
  uint8_t* data = m_data;
  data[m_size] = 0;
  *length = m_size;
  m_data = nullptr;
  m_size = 0;
  m_capacity = 0;
  return data;
}

// ---------------------------------------------------------------------------
// Operations

int BDeltaApplyOps(const uint8_t* oldBegin, const uint8_t* oldEnd, const uint8_t* opBegin, const uint8_t* opEnd,
                   BDeltaBuffer& out) {
  return RunOps<true>(oldBegin, oldEnd, opBegin, opEnd, &out, nullptr);
}

int BDeltaPatch(const uint8_t* oldBytes, size_t oldLength, const uint8_t* patch, size_t patchLength,
                uint8_t** newBytes, size_t* newLength) {
  *newBytes = nullptr;
  *newLength = 0;
  if (patchLength == 0 || !patch) return BDELTA_INVALID_PATCH;
  if (patch[0] == kBDeltaLiteralPatch) return HandOverCopy(patch + 1, patchLength - 1, nullptr, 0, newBytes, newLength);
  if (patch[0] != kBDeltaOpStream) return BDELTA_INVALID_PATCH;
  const uint8_t* oldEnd = oldBytes + (oldBytes ? oldLength : 0);
  // Check every op and size the output first: a bad patch allocates nothing,
  // and a good one needs one allocation.
  size_t total = 0;
  if (int result = RunOps<false>(oldBytes, oldEnd, patch + 1, patch + patchLength, nullptr, &total)) return result;
  BDeltaBuffer out;
  if (!out.Reserve(total)) return BDELTA_OUT_OF_MEMORY;
  if (int result = BDeltaApplyOps(oldBytes, oldEnd, patch + 1, patch + patchLength, out)) return result;
  *newBytes = out.Release(newLength);
  return *newBytes ? BDELTA_OK : BDELTA_OUT_OF_MEMORY;
}

int BDeltaDiff(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
               BDeltaBuffer& out, size_t searchBudget) {
  if (oldLength >= kLengthLimit || newLength >= kLengthLimit || oldLength + newLength >= kLengthLimit)
    return BDELTA_INPUT_TOO_LARGE;
  const auto n = static_cast<int32_t>(oldLength);
  const auto m = static_cast<int32_t>(newLength);
  SearchRows rows;
  int32_t distance = 0;
  int32_t endDiagonal = 0;
  if (int result = Search(oldBytes, n, newBytes, m, searchBudget, rows, &distance, &endDiagonal)) return result;
  const size_t before = out.Size();
  const int result = EmitPath(newBytes, rows, distance, endDiagonal, out);
  if (result) out.Truncate(before);
  return result;
}

int BDeltaDiffChecked(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
                      uint8_t** patch, size_t* patchLength, size_t searchBudget) {
  *patch = nullptr;
  *patchLength = 0;
  if (newLength > 0) {
    BDeltaBuffer ops;
    if (BDeltaDiff(oldBytes, oldLength, newBytes, newLength, ops, searchBudget) == BDELTA_OK)
      return ChooseOpStreamOrLiteral(oldBytes, oldLength, newBytes, newLength, ops, patch, patchLength);
  }
  return LiteralPatch(newBytes, newLength, patch, patchLength);
}

// ---------------------------------------------------------------------------
// Seams for the tests

namespace BDeltaInternal {

Reallocate SetReallocate(Reallocate reallocate) { return s_reallocate.exchange(reallocate); }

int ChooseOpStreamOrLiteral(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
                            const uint8_t* opStream, size_t opStreamLength, uint8_t** patch, size_t* patchLength) {
  *patch = nullptr;
  *patchLength = 0;
  BDeltaBuffer ops;
  if (!ops.Append(opStream, opStreamLength)) return BDELTA_OUT_OF_MEMORY;
  return ::ChooseOpStreamOrLiteral(oldBytes, oldLength, newBytes, newLength, ops, patch, patchLength);
}

}  // namespace BDeltaInternal
