// The binary delta codec against the patch format (docs/binary_delta_format.md),
// an independent reader and writer of it (tests/oracles/bdelta.py), a plain
// edit-distance table, hostile patches in guarded buffers and an allocator
// that fails on request.
#include "multiplayer/bdelta.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "multiplayer/detail/bdeltainternal.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Going through std::string means a C string literal ends at its first zero byte, so byte tables
// that contain zeros are written as brace lists instead.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const Bytes& bytes) {
  std::string text;
  // Room for two digits, the space and the terminating zero that snprintf writes.
  char two[4];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof(two), "%02X ", byte);
    text += two;
  }
  return text;
}

// What an operation handed back: its result and the bytes of its buffer.
struct Output {
  int result = -100;
  Bytes bytes;
  // Tells an empty result that still has a buffer from no buffer at all; `bytes` is empty in both
  // cases.
  bool null = true;
};

// Takes ownership of a buffer the codec handed out: copies its bytes and frees it with std::free,
// which matches the std::realloc behind AllocationWatch. A null buffer must come with length 0.
Output Take(int result, uint8_t* data, size_t length) {
  Output output;
  output.result = result;
  output.null = data == nullptr;
  if (data) {
    // Reads one byte past `length`, so a returned buffer must hold length + 1 bytes even when the
    // result is empty.
    EXPECT_EQ(data[length], 0) << "terminating zero";
    output.bytes.assign(data, data + length);
    std::free(data);
  } else {
    EXPECT_EQ(length, 0u);
  }
  return output;
}

Output Checked(const Bytes& old, const Bytes& now, size_t budget = kBDeltaSearchBudget) {
  uint8_t* patch = nullptr;
  // A nonzero start value: a call that hands back no buffer and forgets to clear the length fails
  // the zero check in Take.
  size_t length = 99;
  const int result = BDeltaDiffChecked(old.data(), old.size(), now.data(), now.size(), &patch, &length, budget);
  return Take(result, patch, length);
}

// Takes raw pointers so that a test can pass memory whose end it controls, as the hostile patch
// test does with GuardedBytes.
Output Patch(const uint8_t* old, size_t oldLength, const uint8_t* patch, size_t patchLength) {
  uint8_t* bytes = nullptr;
  size_t length = 99;
  const int result = BDeltaPatch(old, oldLength, patch, patchLength, &bytes, &length);
  return Take(result, bytes, length);
}

Output Patch(const Bytes& old, const Bytes& patch) { return Patch(old.data(), old.size(), patch.data(), patch.size()); }

Output Diff(const Bytes& old, const Bytes& now, size_t budget = kBDeltaSearchBudget) {
  BDeltaBuffer out;
  Output output;
  // The buffer object keeps ownership here, so nothing goes through Take. The bytes are copied out
  // before `out` is destroyed, and `null` is derived from the size, so a failed diff has to leave
  // the buffer empty to count as null.
  output.result = BDeltaDiff(old.data(), old.size(), now.data(), now.size(), out, budget);
  output.bytes.assign(out.Data(), out.Data() + out.Size());
  output.null = out.Size() == 0;
  return output;
}

// The edits an op stream makes: bytes inserted plus bytes of the old string
// not copied.
size_t EditsOf(const Bytes& ops, size_t oldLength) {
  size_t inserted = 0;
  size_t copied = 0;
  // Starts at 1 to step over the format byte. There are no bounds checks, so the caller must pass
  // a complete, valid op stream.
  for (size_t at = 1; at < ops.size();) {
    // The low two bits are the kind of op, the upper six the number of length bytes that follow,
    // highest byte first. 0x05 0x02 is kind 1 with one length byte: a copy of 2.
    const unsigned kind = ops[at] & 3u;
    const unsigned count = ops[at] >> 2;
    ++at;
    // No length bytes means a length of 1, so a single-byte copy or skip is one byte long.
    size_t length = count ? 0 : 1;
    for (unsigned i = 0; i < count; ++i) length = (length << 8) | ops[at++];
    if (kind == BDELTA_LITERAL) {
      inserted += length;
      at += length;
    } else if (kind == BDELTA_COPY) {
      copied += length;
    }
  }
  // Deletions are worked out from what was not copied, since a skip at the end is left out of the
  // stream. For abc to abd, 0B 05 02 02 03 64 copies 2 and inserts 1, which gives 1 + 3 - 2 = 2
  // edits.
  return inserted + oldLength - copied;
}

// Insertions plus deletions of a shortest edit script, from the longest
// common subsequence.
size_t EditDistance(const Bytes& a, const Bytes& b) {
  // Two rows of the table are enough, because a cell needs the row above and the cell to its left.
  // Column 0 stays zero in both rows, standing for an empty prefix of `b`.
  std::vector<size_t> previous(b.size() + 1, 0);
  std::vector<size_t> current(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j)
      current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
    // The finished row becomes the one above. After the last swap the answer is therefore in
    // `previous`, which is also right for an empty `a`: still all zeros.
    std::swap(previous, current);
  }
  // Bytes outside the common subsequence are deleted from `a` or inserted from `b`. For abc and
  // abd the subsequence is 2 long, so 3 + 3 - 2 * 2 = 2.
  return a.size() + b.size() - 2 * previous[b.size()];
}

// A small alphabet gives strings with many repeated bytes and so many equally short edit scripts.
// `alphabet` must not be 0, as it is used as a divisor.
Bytes RandomBytes(std::mt19937& random, size_t length, unsigned alphabet = 256) {
  Bytes bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % alphabet);
  return bytes;
}

// A world state's fixed block as a session fills it: the defaults, with
// transforms and values set here and there.
Bytes WorldBlock(std::mt19937& random) {
  StateSync::WorldState world;
  world.Reset();
  Bytes block(world.GetFixedBlock(), world.GetFixedBlock() + StateSync::WorldState::kFixedBlockSize);
  for (int i = 0; i < 40; ++i) {
    // Leaves room for the 64 bytes written below. The offset need not be a multiple of 4, which is
    // why the floats go in through memcpy.
    const size_t at = random() % (block.size() - 64);
    for (size_t j = 0; j < 64; j += 4) {
      const float value = static_cast<float>(random() % 2000) / 7.0f;
      std::memcpy(block.data() + at + j, &value, 4);
    }
  }
  return block;
}

// The block with `runs` runs of `length` changed bytes.
Bytes Edited(std::mt19937& random, Bytes block, int runs, int length) {
  for (int run = 0; run < runs; ++run) {
    // The block must be longer than `length`: with equal sizes this divides by zero, and with a
    // shorter block the subtraction wraps around.
    const size_t at = random() % (block.size() - static_cast<size_t>(length));
    // The value is 1 to 255, never 0, so a run changes every byte it covers. Runs may overlap, and
    // a second one can turn a byte back, so runs * length is the most that can differ.
    for (int j = 0; j < length; ++j) block[at + static_cast<size_t>(j)] ^= static_cast<uint8_t>(1 + random() % 255);
  }
  return block;
}

// The large-record store's stream with a few sections filled: one store
// from `sizes`, and one with section `changed` of `changedSize` bytes.
Bytes StoreBytes(const std::vector<size_t>& sizes, int changed, size_t changedSize, uint32_t seed) {
  StateSync::LargeRecordStore store;
  for (int section = 0; section < static_cast<int>(sizes.size()); ++section) {
    // `changed` of -1 matches no section and gives the plain store.
    const size_t size = section == changed ? changedSize : sizes[static_cast<size_t>(section)];
    // A generator for each section keeps the text of a section independent of the sizes of the
    // others. With the same seed, two stores differ in the text of the changed section alone, and
    // its shorter text is a prefix of the longer one.
    std::mt19937 text(seed + static_cast<uint32_t>(section));
    std::string value(size, ' ');
    for (char& c : value) c = static_cast<char>('a' + text() % 26);
    store.Write(section, value);
  }
  const std::string& bytes = store.GetBytes();
  return Bytes(bytes.begin(), bytes.end());
}

// Bytes at the very end of a readable page, the next page unreadable: any
// read past them faults, sanitizer or not.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and adds one, so that empty input still has a readable page in
    // front of the guard. With 4096-byte pages, 600 bytes give 8192 readable bytes and a mapping
    // of 12288.
    const size_t readable = (bytes.size() + page - 1) / page * page + page;
    m_size = readable + page;
    m_map = static_cast<uint8_t*>(mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(m_map, MAP_FAILED);
    EXPECT_EQ(mprotect(m_map + readable, page, PROT_NONE), 0);
    // Puts the last byte directly before the guard page; in the same example the data starts at
    // offset 8192 - 600 = 7592. For empty input the pointer is the start of the guard page itself,
    // so reading even one byte faults.
    m_data = m_map + readable - bytes.size();
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(m_data, bytes.data(), bytes.size());
    m_length = bytes.size();
  }
  ~GuardedBytes() { munmap(m_map, m_size); }
  // The destructor unmaps the pages, so a copy would unmap them twice.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const uint8_t* Data() const { return m_data; }
  size_t Size() const { return m_length; }

 private:
  uint8_t* m_map = nullptr;
  size_t m_size = 0;
  uint8_t* m_data = nullptr;
  size_t m_length = 0;
};

// The codec's allocations while in scope: counted, the largest request
// kept, and every one after the first `allowed` failing.
class AllocationWatch {
 public:
  // The hook is a plain function without an object, so the counters are static and a new watch
  // resets them. Use one watch at a time; a second one alive would share and clear the first one's
  // numbers.
  explicit AllocationWatch(size_t allowed = std::numeric_limits<size_t>::max()) {
    s_allowed = allowed;
    s_calls = 0;
    s_largest = 0;
    m_previous = BDeltaInternal::SetReallocate(&Reallocate);
  }
  // Puts back the hook that was there before, so watches must end in the reverse order of their
  // creation.
  ~AllocationWatch() { BDeltaInternal::SetReallocate(m_previous); }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
  size_t Calls() const { return s_calls; }
  size_t Largest() const { return s_largest; }

 private:
  static void* Reallocate(void* block, size_t size) {
    // Recorded before the refusal, so a request that is turned down still counts towards the
    // largest size and the number of calls.
    s_largest = std::max<size_t>(s_largest, size);
    // Compares the count before this call: with `allowed` 1 the first call sees 0 and passes, the
    // second sees 1 and fails. As with realloc, the old block stays valid on failure.
    if (s_calls++ >= s_allowed) return nullptr;
    return std::realloc(block, size);
  }
  static inline std::atomic<size_t> s_allowed{0};
  static inline std::atomic<size_t> s_calls{0};
  static inline std::atomic<size_t> s_largest{0};
  BDeltaInternal::Reallocate m_previous = nullptr;
};

TEST(BDelta, DiffAndCheckedDiffGiveTheFormatsVectors) {
  const struct {
    const char* name;
    Bytes old;
    Bytes now;
    Bytes diff;
    // The op stream is used when it is shorter than the literal patch, and a tie goes to the
    // literal. For AB both take three bytes, so the literal 0A 41 42 is expected; for ABC it is 3
    // against 4 and the ops stay.
    Bytes checked;
  } cases[] = {
      // Equal strings: one copy; the checked diff keeps it once it is not
      // longer than the string.
      {"equal, 1 byte", Text("A"), Text("A"), {0x0B, 0x01}, {0x0A, 'A'}},
      {"equal, 2 bytes", Text("AB"), Text("AB"), {0x0B, 0x05, 0x02}, {0x0A, 'A', 'B'}},
      {"equal, 3 bytes", Text("ABC"), Text("ABC"), {0x0B, 0x05, 0x03}, {0x0B, 0x05, 0x03}},
      {"abc to abd", Text("abc"), Text("abd"), {0x0B, 0x05, 0x02, 0x02, 0x03, 0x64}, {0x0A, 0x61, 0x62, 0x64}},
      // A skip at the end is never written.
      {"empty new", Text("abc"), {}, {0x0B}, {0x0A}},
      {"both empty", {}, {}, {0x0B}, {0x0A}},
      {"empty old", {}, Text("xy"), {0x0B, 0x07, 0x02, 'x', 'y'}, {0x0A, 'x', 'y'}},
      {"insert, not shorter", Text("abcdef"), Text("abcXYdef"),
       {0x0B, 0x05, 0x03, 0x07, 0x02, 'X', 'Y', 0x05, 0x03}, Text("\x0A" "abcXYdef")},
      {"insert, shorter", Text("abcdefgh"), Text("abcdXYefgh"),
       {0x0B, 0x05, 0x04, 0x07, 0x02, 'X', 'Y', 0x05, 0x04}, {0x0B, 0x05, 0x04, 0x07, 0x02, 'X', 'Y', 0x05, 0x04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Output diff = Diff(c.old, c.now);
    EXPECT_EQ(diff.result, BDELTA_OK);
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(Hex(diff.bytes), Hex(c.diff));
    const Output checked = Checked(c.old, c.now);
    EXPECT_EQ(checked.result, BDELTA_OK);
    EXPECT_EQ(Hex(checked.bytes), Hex(c.checked));
    for (const Bytes* patch : {&diff.bytes, &checked.bytes}) {
      const Output patched = Patch(c.old, *patch);
      EXPECT_EQ(patched.result, BDELTA_OK);
      EXPECT_FALSE(patched.null) << "an empty result is still a buffer";
      EXPECT_EQ(patched.bytes, c.now);
    }
  }
}

TEST(BDelta, LengthsUseTheFewestLengthBytes) {
  const struct {
    size_t length;
    // The first byte is the number of length bytes times 4, plus 1 for a copy. Length 255 fits in
    // one byte (05 FF); 256 needs two, so 2 * 4 + 1 = 9 and then 01 00.
    Bytes copyOp;
  } cases[] = {
      {1, {0x01}},
      {2, {0x05, 0x02}},
      {255, {0x05, 0xFF}},
      {256, {0x09, 0x01, 0x00}},
      {65535, {0x09, 0xFF, 0xFF}},
      {65536, {0x0D, 0x01, 0x00, 0x00}},
      {16777215, {0x0D, 0xFF, 0xFF, 0xFF}},
      {16777216, {0x11, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Diffing a string against itself gives a single copy of the whole length, so the patch is the
    // format byte followed by just the encoding under test.
    const Bytes same(c.length, 0x5A);
    Bytes expected{0x0B};
    expected.insert(expected.end(), c.copyOp.begin(), c.copyOp.end());
    const Output diff = Diff(same, same);
    ASSERT_EQ(diff.result, BDELTA_OK);
    EXPECT_EQ(Hex(diff.bytes), Hex(expected));
    EXPECT_EQ(Patch(same, diff.bytes).bytes, same);
  }
}

TEST(BDelta, PatchResultsOfTheFormat) {
  const Bytes old = Text("xyz");
  const struct {
    const char* name;
    // The reader takes length bytes the diff would not write: 09 00 03 is a copy of 3 with a
    // leading zero. In the last row 02 skips x, 05 02 copies yz and 03 adds the exclamation mark.
    Bytes patch;
    // A stream that is malformed or cut short is invalid; one that is well formed but runs past
    // the three old bytes does not fit.
    int result;
    Bytes output;
  } cases[] = {
      {"empty patch", {}, BDELTA_INVALID_PATCH, {}},
      {"unknown first byte", {0x0C, 0x01}, BDELTA_INVALID_PATCH, {}},
      {"literal patch", {0x0A, 'n', 'e', 'w'}, BDELTA_OK, Text("new")},
      {"empty literal patch", {0x0A}, BDELTA_OK, {}},
      {"no ops", {0x0B}, BDELTA_OK, {}},
      {"copy 5 of 3 bytes", {0x0B, 0x05, 0x05}, BDELTA_PATCH_DOES_NOT_FIT, {}},
      {"skip 4 of 3 bytes", {0x0B, 0x06, 0x04}, BDELTA_PATCH_DOES_NOT_FIT, {}},
      {"length byte missing", {0x0B, 0x05}, BDELTA_INVALID_PATCH, {}},
      {"op byte 0x14", {0x0B, 0x14, 0, 0, 0, 0, 1}, BDELTA_INVALID_PATCH, {}},
      {"op bits clear", {0x0B, 0x04, 0x01}, BDELTA_INVALID_PATCH, {}},
      {"literal cut off", {0x0B, 0x07, 0x05, 'a'}, BDELTA_INVALID_PATCH, {}},
      {"copy of length 0", {0x0B, 0x05, 0x00}, BDELTA_OK, {}},
      {"two length bytes", {0x0B, 0x09, 0x00, 0x03}, BDELTA_OK, Text("xyz")},
      {"skip, copy, literal", {0x0B, 0x02, 0x05, 0x02, 0x03, '!'}, BDELTA_OK, Text("yz!")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Output patched = Patch(old, c.patch);
    EXPECT_EQ(patched.result, c.result);
    // A buffer comes back exactly when the patch succeeds, also when the output is empty.
    EXPECT_EQ(patched.null, c.result != BDELTA_OK);
    EXPECT_EQ(patched.bytes, c.output);
  }
}

TEST(BDelta, HostilePatchesGiveTwoOrThreeWithinTheirBuffers) {
  std::mt19937 random(150);
  const Bytes block = RandomBytes(random, 600);
  const Bytes edited = Edited(random, block, 5, 6);
  const Bytes valid = Checked(block, edited).bytes;
  // The damage below is meant for ops. In a literal patch, changing a byte after the first would
  // merely give other output.
  ASSERT_EQ(valid[0], kBDeltaOpStream);

  std::vector<std::pair<Bytes, Bytes>> cases;  // old, patch
  // Every op byte alone after the op-stream byte.
  for (int op = 0; op < 256; ++op) cases.push_back({{}, {kBDeltaOpStream, static_cast<uint8_t>(op)}});
  // Every patch of one byte.
  for (int first = 0; first < 256; ++first) cases.push_back({block, {static_cast<uint8_t>(first)}});
  // Every cut of a valid patch.
  for (size_t cut = 0; cut < valid.size(); ++cut) cases.push_back({block, Bytes(valid.begin(), valid.begin() + cut)});
  // Literals claiming gigabytes; copies and skips far past the old string.
  cases.push_back({block, {0x0B, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}});
  // 0F is a literal with three length bytes: it claims 0x400000 bytes, 4 MiB, and brings one.
  cases.push_back({block, {0x0B, 0x0F, 0x40, 0x00, 0x00, 'a'}});
  cases.push_back({block, {0x0B, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}});
  // Skips 0x80000000 bytes and then copies one. A position that were moved before being checked
  // could wrap round to somewhere inside the old string.
  cases.push_back({block, {0x0B, 0x12, 0x80, 0x00, 0x00, 0x00, 0x01}});
  cases.push_back({block, {0x0B, 0x09, 0x02, 0x58, 0x01}});  // copy all 600, then one more
  // Random damage to a valid patch.
  for (int i = 0; i < 3000; ++i) {
    Bytes patch = valid;
    switch (random() % 4) {
      case 0:
        patch[random() % patch.size()] = static_cast<uint8_t>(random());
        break;
      case 1:
        // Shorter than the whole patch by at least one byte, and possibly empty.
        patch.resize(random() % patch.size());
        break;
      case 2:
        // Positions start at 1, so the format byte stays and the op reader gets to see the damage.
        patch.insert(patch.begin() + static_cast<long>(1 + random() % (patch.size() - 1)),
                     static_cast<uint8_t>(random()));
        break;
      default:
        // Gives 0x0C to 0x0F or 0x1C to 0x1F. Read as an op byte, that asks for three or seven
        // length bytes, so the bytes after it are taken for a length or the count itself is out of
        // range.
        patch[1 + random() % (patch.size() - 1)] = static_cast<uint8_t>(0x0C | (random() % 0x14));
        break;
    }
    cases.push_back({block, patch});
  }

  int failures = 0;
  for (const auto& [oldBytes, patchBytes] : cases) {
    // Old string and patch sit in guarded mappings of their own, so reading past the end of either
    // one faults.
    const GuardedBytes old(oldBytes);
    const GuardedBytes patch(patchBytes);
    // Made anew for each case, which sets the counters back to zero.
    AllocationWatch watch;
    const Output patched = Patch(old.Data(), old.Size(), patch.Data(), patch.Size());
    SCOPED_TRACE("patch " + Hex(Bytes(patchBytes.begin(), patchBytes.begin() + std::min<size_t>(patchBytes.size(), 12))));
    ASSERT_TRUE(patched.result == BDELTA_OK || patched.result == BDELTA_INVALID_PATCH ||
                patched.result == BDELTA_PATCH_DOES_NOT_FIT)
        << patched.result;
    // An output byte comes either from a literal in the patch or from an old byte that is copied
    // at most once, because copies move forward through the old string.
    EXPECT_LE(patched.bytes.size(), old.Size() + patch.Size());
    // Nothing is allocated for a claim, only for bytes that are there.
    EXPECT_LE(watch.Largest(), 2 * (old.Size() + patch.Size()) + 16);
    if (patched.result != BDELTA_OK) {
      ++failures;
      EXPECT_TRUE(patched.null);
      // Zero calls means the whole patch is judged before any output buffer is requested.
      EXPECT_EQ(watch.Calls(), 0u) << "a refused patch allocates nothing";
    }
  }
  // The 256 lone op bytes fail against their empty old string, as the loop below spells out, so
  // the bound needs more than 256 further failures from the other cases.
  EXPECT_GT(failures, 512);
  // Against an empty old string no lone op fits: it is cut off, invalid, or
  // a copy or skip past the end.
  for (int op = 0; op < 256; ++op) {
    // Any count above 0 is invalid here because the length bytes are missing, and a literal
    // because its byte is. That leaves 0x01 and 0x02, a copy and a skip of one byte, which do not
    // fit.
    const bool invalid = (op & 3) == 0 || (op >> 2) > 0 || (op & 3) == BDELTA_LITERAL;
    EXPECT_EQ(Patch(Bytes{}, Bytes{kBDeltaOpStream, static_cast<uint8_t>(op)}).result,
              invalid ? BDELTA_INVALID_PATCH : BDELTA_PATCH_DOES_NOT_FIT)
        << "op byte " << op;
  }
}

TEST(BDelta, TheDiffFindsAShortestEditScript) {
  std::mt19937 random(17);
  for (int i = 0; i < 3000; ++i) {
    // One to four different bytes and strings under 40 long: cheap for the quadratic table, yet
    // full of competing matches that a search could choose wrongly.
    const unsigned alphabet = 1 + random() % 4;
    const Bytes old = RandomBytes(random, random() % 40, alphabet);
    const Bytes now = random() % 2 ? RandomBytes(random, random() % 40, alphabet)
                                   : Edited(random, old.size() > 4 ? old : Bytes(8, 1), 1 + random() % 3, 1);
    SCOPED_TRACE(Hex(old) + "-> " + Hex(now));
    const Output diff = Diff(old, now);
    ASSERT_EQ(diff.result, BDELTA_OK);
    ASSERT_EQ(Patch(old, diff.bytes).bytes, now);
    // The scripts themselves may differ where several are equally short, so the number of edits is
    // compared and not the ops.
    ASSERT_EQ(EditsOf(diff.bytes, old.size()), EditDistance(old, now));
  }
}

// The seeded property run: our patches applied by the oracle's reader, its
// patches applied by ours, and damaged patches judged alike by both.
TEST(BDelta, TenThousandPairsAgreeWithTheOracle) {
  std::mt19937 random(20261217);
  std::vector<std::pair<Bytes, Bytes>> pairs;
  const Bytes worldBlock = WorldBlock(random);
  for (int i = 0; i < 2000; ++i) {
    const Bytes old = i % 10 == 0 ? WorldBlock(random) : Edited(random, worldBlock, 1 + static_cast<int>(random() % 4), 4);
    pairs.push_back({old, Edited(random, old, 1 + static_cast<int>(random() % 8), 1 + static_cast<int>(random() % 8))});
  }
  for (int i = 0; i < 2000; ++i) {
    std::vector<size_t> sizes(6 + random() % 10);
    for (size_t& size : sizes) size = random() % 400;
    const int changed = static_cast<int>(random() % sizes.size());
    // Grows the section by 1 to 80 bytes, or cuts it to a half, a third or a quarter. A section of
    // size 0 stays empty when cut, which makes an unchanged pair.
    const size_t now = random() % 2 ? sizes[static_cast<size_t>(changed)] + 1 + random() % 80
                                    : sizes[static_cast<size_t>(changed)] / (2 + random() % 3);
    const uint32_t seed = static_cast<uint32_t>(random());
    pairs.push_back({StoreBytes(sizes, -1, 0, seed), StoreBytes(sizes, changed, now, seed)});
  }
  for (int i = 0; i < 5000; ++i) {
    const unsigned alphabet = i % 3 == 0 ? 256 : 2 + random() % 8;
    const Bytes old = RandomBytes(random, random() % 300, alphabet);
    // Runs can be 8 bytes long and Edited needs a longer block than that, so old strings under 9
    // bytes get an unrelated partner.
    const Bytes now = random() % 2 || old.size() < 9 ? RandomBytes(random, random() % 300, alphabet)
                                                    : Edited(random, old, 1 + static_cast<int>(random() % 6), 1 + static_cast<int>(random() % 8));
    pairs.push_back({old, now});
  }
  for (int i = 0; i < 1000; ++i) {
    const Bytes some = RandomBytes(random, 1 + random() % 100);
    // Takes turns between an empty old string, an empty new string and both empty.
    pairs.push_back(i % 3 == 0 ? std::pair{Bytes{}, some} : i % 3 == 1 ? std::pair{some, Bytes{}} : std::pair{Bytes{}, Bytes{}});
  }
  ASSERT_EQ(pairs.size(), 10000u);

  std::string records;
  // A field is a 4-byte length in the machine's byte order followed by the bytes.
  const auto put = [&records](const Bytes& bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    records.append(reinterpret_cast<const char*>(&length), 4);
    records.append(bytes.begin(), bytes.end());
  };
  for (const auto& [old, now] : pairs) {
    const Output patch = Checked(old, now);
    ASSERT_EQ(patch.result, BDELTA_OK);
    // The literal patch is the new string plus one byte, and the checked diff must not exceed it.
    ASSERT_LE(patch.bytes.size(), now.size() + 1);
    ASSERT_EQ(Patch(old, patch.bytes).bytes, now);
    Bytes hostile = patch.bytes;
    // A patch of one byte is overwritten and not cut. The overwrite can hit on the same value, so
    // some of these patches are still valid; what counts is that both readers judge them alike.
    if (random() % 2 && hostile.size() > 1)
      hostile.resize(random() % hostile.size());
    else
      hostile[random() % hostile.size()] = static_cast<uint8_t>(random());
    const Output judged = Patch(old, hostile);
    put(old);
    put(now);
    put(patch.bytes);
    put(hostile);
    // The result goes in as a bare 4-byte integer with no length before it. The fields of a
    // record, old, new, patch, damaged patch, result and output, must keep this order for the
    // oracle.
    records.append(reinterpret_cast<const char*>(&judged.result), 4);
    put(judged.bytes);
  }
  vxtest::TempDir folder;
  {
    // The inner block closes the file, and so flushes it, before the oracle opens it.
    std::ofstream file(folder.File("pairs"), std::ios::binary);
    file.write(records.data(), static_cast<std::streamsize>(records.size()));
  }
  const vxtest::ProcessResult oracle = vxtest::RunOracle("bdelta.py", {"check", folder.File("pairs"), folder.File("theirs")});
  ASSERT_ORACLE_OK(oracle);
  // Makes sure the oracle went through all the records and did not stop early with a good exit
  // code.
  EXPECT_NE(oracle.output.find("pairs=10000"), std::string::npos) << oracle.output;

  std::ifstream file(folder.File("theirs"), std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string theirs((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t at = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_LE(at + 4, theirs.size());
    uint32_t length = 0;
    std::memcpy(&length, theirs.data() + at, 4);
    // The length comes from the file, so it is checked against the bytes left before a patch is
    // built from it.
    ASSERT_LE(at + 4 + length, theirs.size());
    const Bytes patch(theirs.begin() + static_cast<long>(at + 4), theirs.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
    const Output patched = Patch(pairs[i].first, patch);
    ASSERT_EQ(patched.result, BDELTA_OK) << "pair " << i;
    ASSERT_EQ(patched.bytes, pairs[i].second) << "pair " << i;
  }
  // No bytes may be left over after the last pair.
  EXPECT_EQ(at, theirs.size());
}

TEST(BDelta, PatchSizesBesideXdelta3) {
  std::mt19937 random(64);
  const Bytes block = WorldBlock(random);
  const Bytes sparse = Edited(random, block, 8, 8);
  // Section 3, of 2000 bytes, is the one changed below: it grows to 2400 or shrinks to 1200.
  const std::vector<size_t> sizes{120, 300, 40, 2000, 75, 900};
  const struct {
    const char* name;
    Bytes old;
    Bytes now;
  } cases[] = {
      {"world block, 64 bytes changed in 8 runs", block, sparse},
      {"world block, 1 byte changed", block, Edited(random, block, 1, 1)},
      {"world block, unchanged", block, block},
      {"record store, one section grown", StoreBytes(sizes, -1, 0, 5), StoreBytes(sizes, 3, 2400, 5)},
      {"record store, one section shrunk", StoreBytes(sizes, -1, 0, 5), StoreBytes(sizes, 3, 1200, 5)},
      {"unrelated 4 KB", RandomBytes(random, 4096), RandomBytes(random, 4096)},
  };
  // The goal: a block with 64 changed bytes in 8 runs in under 300 bytes.
  EXPECT_LT(Checked(block, sparse).bytes.size(), 300u);

  // The comparison is optional. Without the tool the column shows a dash, and the size goal and
  // the round trips are still checked.
  const bool haveXdelta = access("/usr/bin/xdelta3", X_OK) == 0;
  vxtest::TempDir folder;
  std::printf("%-42s %8s %8s %8s\n", "pair", "new", "ours", "xdelta3");
  for (const auto& c : cases) {
    const Output ours = Checked(c.old, c.now);
    ASSERT_EQ(ours.result, BDELTA_OK);
    ASSERT_EQ(Patch(c.old, ours.bytes).bytes, c.now);
    std::string theirs = "-";
    if (haveXdelta) {
      for (const auto& [name, bytes] : {std::pair{"old", &c.old}, std::pair{"new", &c.now}}) {
        // The stream closes at the end of each pass, so both files are complete when the tool
        // runs.
        std::ofstream file(folder.File(name), std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      }
      // All cases share one folder, so -f is needed to overwrite the delta of the case before.
      const vxtest::ProcessResult run = vxtest::RunProcess(
          {"/usr/bin/xdelta3", "-e", "-f", "-s", folder.File("old"), folder.File("new"), folder.File("delta")});
      EXPECT_EQ(run.exitCode, 0) << run.output;
      // Opened at its end, so that tellg gives the file size.
      std::ifstream delta(folder.File("delta"), std::ios::binary | std::ios::ate);
      theirs = std::to_string(static_cast<long long>(delta.tellg()));
    }
    std::printf("%-42s %8zu %8zu %8s\n", c.name, c.now.size(), ours.bytes.size(), theirs.c_str());
  }
  if (!haveXdelta) std::printf("xdelta3 is not installed (scripts/install-deps.sh installs it)\n");
}

TEST(BDelta, AllocationFailureGivesOneWithNoBuffer) {
  std::mt19937 random(3);
  const Bytes block = RandomBytes(random, 8204);
  const Bytes edited = Edited(random, block, 8, 8);
  const Bytes opStream = Checked(block, edited).bytes;
  ASSERT_EQ(opStream[0], kBDeltaOpStream);
  // 4096 bytes of budget hold 1024 search entries, enough for 43 edits (44 * 45 / 2 = 990). Going
  // from 8204 bytes to 300 takes at least 7904 deletions, so the search gives up and the literal
  // patch comes back.
  const Bytes literal = Checked(block, RandomBytes(random, 300), 4096).bytes;
  ASSERT_EQ(literal[0], kBDeltaLiteralPatch);

  const struct {
    const char* name;
    // One signature for all four operations; a case ignores the inputs it has no use for. The
    // lambdas capture nothing, so they convert to a plain function pointer.
    Output (*run)(const Bytes& block, const Bytes& edited, const Bytes& opStream, const Bytes& literal);
    Bytes expected;
  } cases[] = {
      {"checked diff", [](const Bytes& b, const Bytes& e, const Bytes&, const Bytes&) { return Checked(b, e); },
       opStream},
      {"diff", [](const Bytes& b, const Bytes& e, const Bytes&, const Bytes&) { return Diff(b, e); }, opStream},
      {"patch with ops", [](const Bytes& b, const Bytes&, const Bytes& o, const Bytes&) { return Patch(b, o); },
       edited},
      {"literal patch", [](const Bytes& b, const Bytes&, const Bytes&, const Bytes& l) { return Patch(b, l); },
       Bytes(literal.begin() + 1, literal.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int refused = 0;
    // Lets one more allocation through on each pass until the operation gives its full result, so
    // each allocation on the way gets its turn to fail.
    for (size_t allowed = 0;; ++allowed) {
      // Ends the loop if the expected result never comes.
      ASSERT_LT(allowed, 100u);
      Output output;
      {
        // The watch ends with this block, so the Patch call that checks a fallback further down
        // has all the memory it needs.
        AllocationWatch watch(allowed);
        output = c.run(block, edited, opStream, literal);
      }
      if (output.result == BDELTA_OUT_OF_MEMORY) {
        ++refused;
        EXPECT_TRUE(output.null);
        EXPECT_TRUE(output.bytes.empty());
        continue;
      }
      ASSERT_EQ(output.result, BDELTA_OK) << "after " << allowed << " allocations";
      if (output.bytes == c.expected) break;
      // Memory ran out in the checked diff's search: the literal patch.
      EXPECT_EQ(output.bytes[0], kBDeltaLiteralPatch);
      EXPECT_EQ(Patch(block, output.bytes).bytes, edited);
    }
    EXPECT_GT(refused, 0);
  }
}

TEST(BDelta, AFailedVerificationIsLoggedAndAnsweredWithTheLiteralPatch) {
  const Bytes old = Text("the old bytes of a state");
  const Bytes now = Text("the new bytes of a state");
  Bytes literal{kBDeltaLiteralPatch};
  literal.insert(literal.end(), now.begin(), now.end());
  const struct {
    const char* name;
    // The right stream copies 4 bytes, skips the 3 of the old word, inserts 3 and copies the last
    // 17. The wrong one copies all 24 old bytes: the right length, but the old content.
    Bytes ops;
    // The last row is too long and is turned down without a log line, although it would not patch
    // back either: the size is settled before the stream is tried.
    bool logged;
    Bytes patch;
  } cases[] = {
      {"right", {0x0B, 0x05, 0x04, 0x06, 0x03, 0x07, 0x03, 'n', 'e', 'w', 0x05, 0x11}, false,
       {0x0B, 0x05, 0x04, 0x06, 0x03, 0x07, 0x03, 'n', 'e', 'w', 0x05, 0x11}},
      {"wrong bytes", {0x0B, 0x05, 0x18}, true, literal},
      {"too short", {0x0B, 0x05, 0x04}, true, literal},
      {"invalid", {0x0B, 0x00}, true, literal},
      {"does not fit", {0x0B, 0x05, 0x30}, true, literal},
      {"longer than the new string", Bytes(now.size() + 1, 0x01), false, literal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::LogCapture log;
    uint8_t* patch = nullptr;
    size_t length = 0;
    const int result = BDeltaInternal::ChooseOpStreamOrLiteral(old.data(), old.size(), now.data(), now.size(),
                                                               c.ops.data(), c.ops.size(), &patch, &length);
    const Output output = Take(result, patch, length);
    EXPECT_EQ(output.result, BDELTA_OK);
    EXPECT_EQ(Hex(output.bytes), Hex(c.patch));
    EXPECT_EQ(log.Contains("does not patch back"), c.logged) << log.Text();
  }
  // Memory running out while the stream is checked: result 1.
  AllocationWatch watch(1);
  uint8_t* patch = nullptr;
  size_t length = 0;
  // The same stream that succeeded above, so the one thing that can go wrong is the second
  // allocation, which the watch refuses.
  const Bytes right = cases[0].ops;
  EXPECT_EQ(BDeltaInternal::ChooseOpStreamOrLiteral(old.data(), old.size(), now.data(), now.size(), right.data(),
                                                    right.size(), &patch, &length),
            BDELTA_OUT_OF_MEMORY);
  // A failed call leaves a null pointer and length 0, so the caller has nothing to free.
  EXPECT_EQ(patch, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(BDelta, InputsOfTwoGigabytesTogetherAreRefused) {
  // Nothing is read: a one-byte buffer stands for all of them.
  const uint8_t one = 0;
  // With the largest size_t a plain sum wraps: most + 1 is 0 and would look small. The limit has
  // to hold without relying on that sum.
  const size_t most = std::numeric_limits<size_t>::max();
  const std::pair<size_t, size_t> lengths[] = {
      {0x7FFFFFFF, 0}, {0, 0x7FFFFFFF}, {0x40000000, 0x3FFFFFFF}, {most, 1}, {1, most}, {most, most}};
  for (const auto& [oldLength, newLength] : lengths) {
    BDeltaBuffer out;
    // The lengths claim far more than the single byte behind the pointers, so the refusal must
    // come before any read.
    EXPECT_EQ(BDeltaDiff(&one, oldLength, &one, newLength, out), BDELTA_INPUT_TOO_LARGE) << oldLength << " " << newLength;
    EXPECT_EQ(out.Size(), 0u);
  }
  // The checked diff answers with the literal patch; the old string (address
  // space, never touched) is not read.
  const size_t oldLength = 0x7FFFFFFF - 3;
  // Read-only and without reserved swap, so nearly 2 GiB of address space costs next to no memory
  // as long as nobody touches it.
  void* old = mmap(nullptr, oldLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(old, MAP_FAILED);
  const Bytes now = Text("four");
  uint8_t* patch = nullptr;
  size_t length = 0;
  const int result =
      BDeltaDiffChecked(static_cast<const uint8_t*>(old), oldLength, now.data(), now.size(), &patch, &length);
  const Output output = Take(result, patch, length);
  munmap(old, oldLength);
  EXPECT_EQ(output.result, BDELTA_OK);
  EXPECT_EQ(Hex(output.bytes), Hex(Bytes{0x0A, 'f', 'o', 'u', 'r'}));
}

TEST(BDelta, TheSearchStaysWithinItsMemoryBudget) {
  std::mt19937 random(64);
  // Two unrelated 64 KB strings: stopped at the default budget, answered
  // with the literal patch.
  const Bytes old = RandomBytes(random, 65536);
  const Bytes now = RandomBytes(random, 65536);
  {
    AllocationWatch watch;
    EXPECT_EQ(Diff(old, now).result, BDELTA_DISTANCE_TOO_LARGE);
    EXPECT_LE(watch.Largest(), kBDeltaSearchBudget);
  }
  {
    AllocationWatch watch;
    const Output checked = Checked(old, now);
    EXPECT_EQ(checked.result, BDELTA_OK);
    // The format byte and the whole new string, 65537 bytes.
    EXPECT_EQ(checked.bytes.size(), now.size() + 1);
    EXPECT_EQ(checked.bytes[0], kBDeltaLiteralPatch);
    EXPECT_LE(watch.Largest(), kBDeltaSearchBudget);
  }
  // The rows of a search with D edits hold (D + 1) (D + 2) / 2 entries of 4
  // bytes: a budget of exactly that is enough, one byte less is not.
  const Bytes block = RandomBytes(random, 2000);
  const Bytes edited = Edited(random, block, 6, 5);
  const Output diff = Diff(block, edited);
  ASSERT_EQ(diff.result, BDELTA_OK);
  // Counted from the script the diff found, which the test against the edit-distance table holds
  // to be a shortest one; the search needs rows for exactly that many edits.
  const size_t edits = EditsOf(diff.bytes, block.size());
  // Row d has d + 1 entries. For 2 edits that is 1 + 2 + 3 = 6 entries, or 24 bytes.
  const size_t needed = (edits + 1) * (edits + 2) / 2 * 4;
  // At the exact budget the same script must come out, not just any valid one.
  EXPECT_EQ(Diff(block, edited, needed).bytes, diff.bytes);
  EXPECT_EQ(Diff(block, edited, needed - 1).result, BDELTA_DISTANCE_TOO_LARGE);
  const Output checked = Checked(block, edited, needed - 1);
  EXPECT_EQ(checked.bytes[0], kBDeltaLiteralPatch);
  EXPECT_EQ(Patch(block, checked.bytes).bytes, edited);
}

TEST(BDelta, OutputBuffersDoubleAndPatchesAllocateOnce) {
  AllocationWatch watch;
  BDeltaBuffer buffer;
  std::vector<size_t> capacities;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(buffer.Append(static_cast<uint8_t>(i)));
    if (capacities.empty() || capacities.back() != buffer.Capacity()) capacities.push_back(buffer.Capacity());
  }
  // The buffer starts at 16 and doubles when full; 1000 bytes do not fit in 512, so it ends at
  // 1024 after seven allocations.
  EXPECT_EQ(capacities, (std::vector<size_t>{16, 32, 64, 128, 256, 512, 1024}));
  EXPECT_EQ(watch.Calls(), capacities.size());

  // A patch of 2000 ops gets its output in one allocation.
  std::mt19937 random(9);
  const Bytes old = RandomBytes(random, 6000);
  Bytes ops{kBDeltaOpStream};
  Bytes expected;
  for (int i = 0; i < 1000; ++i) {
    // Copies three old bytes and adds one literal, four output bytes for four patch bytes. The
    // literal is `i` modulo 256.
    ops.insert(ops.end(), {0x05, 0x03, 0x03, static_cast<uint8_t>(i)});
    expected.insert(expected.end(), old.begin() + 3 * i, old.begin() + 3 * i + 3);
    expected.push_back(static_cast<uint8_t>(i));
  }
  // The watch has already counted the growth of the first buffer, so the difference is taken.
  const size_t before = watch.Calls();
  EXPECT_EQ(Patch(old, ops).bytes, expected);
  // The output is 4000 bytes; growing by doubling from 16 would take nine allocations. A single
  // one means the size is worked out from the ops first.
  EXPECT_EQ(watch.Calls() - before, 1u);

  // Ops append to what a buffer holds.
  BDeltaBuffer out;
  ASSERT_TRUE(out.Append(Text("pre").data(), 3));
  // BDeltaApplyOps takes the ops without the format byte, hence the + 1. It must write after the
  // three bytes already there and not start over.
  EXPECT_EQ(BDeltaApplyOps(old.data(), old.data() + old.size(), ops.data() + 1, ops.data() + ops.size(), out),
            BDELTA_OK);
  EXPECT_EQ(out.Size(), 3 + expected.size());
  EXPECT_EQ(0, std::memcmp(out.Data() + 3, expected.data(), expected.size()));
}

}  // namespace
