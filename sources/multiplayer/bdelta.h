// Binary deltas: two byte strings diffed into a compact patch, and the patch
// applied to the old string to give the new one. The server sends world
// states this way; the codec itself knows nothing of world states.
//
// Patch format (docs/binary_delta_format.md): 0x0A and the whole new string
// (a literal patch), or 0x0B and an op stream of copies and skips in the old
// string and literal bytes. The diff finds a shortest edit script with
// Myers' O(ND) search, whose rows stay within a memory budget.
//
// Patches come from peers: BDeltaPatch checks every op against the bytes
// left in the patch and in the old string before it reads or allocates, so
// its output is never longer than old length + patch length.
//
// Buffers handed out (patch, patched string) are allocated here and owned by
// the caller, who frees them with std::free. Each has one terminating zero
// byte after its length. On failure the pointer is null and the length 0.
//
// Threads: every function may run on any thread at once; they share no
// state (the tests' allocation seam aside).
#pragma once

#include <cstddef>
#include <cstdint>

enum BDeltaResult : int {
  BDELTA_OK = 0,
  BDELTA_OUT_OF_MEMORY = 1,
  BDELTA_INVALID_PATCH = 2,      // bad first byte or op byte, length or literal bytes cut off
  BDELTA_PATCH_DOES_NOT_FIT = 3,  // a copy or skip runs past the end of the old string
  // Internal results of BDeltaDiff, which BDeltaDiffChecked answers with a
  // literal patch:
  BDELTA_DISTANCE_TOO_LARGE = -10,  // the search would pass its memory budget
  BDELTA_INPUT_TOO_LARGE = -11,     // old and new lengths together not below 0x7FFFFFFF
};

// First bytes of a patch.
inline constexpr uint8_t kBDeltaLiteralPatch = 0x0A;
inline constexpr uint8_t kBDeltaOpStream = 0x0B;

// Ops, in bits 0-1 of an op byte; bits 2-4 hold the number of big-endian
// length bytes that follow (0 means a length of 1).
enum BDeltaOp : uint8_t { BDELTA_COPY = 1, BDELTA_SKIP = 2, BDELTA_LITERAL = 3 };

// The default memory budget of the diff's search rows: two unrelated 64 KB
// strings then stop after about 2900 edits instead of using gigabytes.
inline constexpr size_t kBDeltaSearchBudget = size_t{16} << 20;

// A growing output: starts with room for 16 bytes and doubles when full.
// Owns its bytes until Release hands them over.
class BDeltaBuffer {
 public:
  BDeltaBuffer() = default;
  ~BDeltaBuffer();
  BDeltaBuffer(const BDeltaBuffer&) = delete;
  BDeltaBuffer& operator=(const BDeltaBuffer&) = delete;

  const uint8_t* Data() const { return m_data; }
  size_t Size() const { return m_size; }
  size_t Capacity() const { return m_capacity; }

  // Room for `extra` more bytes (and the terminating zero), doubling the
  // capacity as often as needed; false when the memory cannot be had.
  bool Reserve(size_t extra);
  // Reserve(extra) must have succeeded.
  uint8_t* End() { return m_data + m_size; }
  void Grow(size_t count) { m_size += count; }
  bool Append(const uint8_t* bytes, size_t count);
  bool Append(uint8_t byte) { return Append(&byte, 1); }
  void Clear() { m_size = 0; }
  // Drops the bytes after the first `size`.
  void Truncate(size_t size);

  // Hands the bytes over with a terminating zero (the caller frees them with
  // std::free); the buffer is empty afterwards. Null when the zero byte
  // needed memory that could not be had.
  uint8_t* Release(size_t* length);

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// The diff the server sends: an op stream when it is not longer than the new
// string and, applied to the old string, gives the new string; otherwise the
// literal patch. *patch and *patchLength receive the patch. Results: 0, or 1
// when memory ran out.
int BDeltaDiffChecked(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
                      uint8_t** patch, size_t* patchLength, size_t searchBudget = kBDeltaSearchBudget);

// Appends the op stream (0x0B and the ops) of a shortest edit script from old
// to new to `out`. Results: 0, 1, -10 (the search rows would need more than
// searchBudget bytes), -11 (inputs too large; nothing is read).
int BDeltaDiff(const uint8_t* oldBytes, size_t oldLength, const uint8_t* newBytes, size_t newLength,
               BDeltaBuffer& out, size_t searchBudget = kBDeltaSearchBudget);

// Applies a patch to the old string; *newBytes and *newLength receive the
// result. Results: 0, 1, 2 (invalid patch), 3 (does not fit the old string).
int BDeltaPatch(const uint8_t* oldBytes, size_t oldLength, const uint8_t* patch, size_t patchLength,
                uint8_t** newBytes, size_t* newLength);

// Runs the ops [opBegin, opEnd) (without the leading 0x0B) over the old
// string [oldBegin, oldEnd), appending to `out`. Results: 0, 1, 2, 3; on
// failure `out` holds what the ops before the failing one wrote.
int BDeltaApplyOps(const uint8_t* oldBegin, const uint8_t* oldEnd, const uint8_t* opBegin, const uint8_t* opEnd,
                   BDeltaBuffer& out);
