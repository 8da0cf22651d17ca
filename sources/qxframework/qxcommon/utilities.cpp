/*
 * Gathers general helpers for text, Base64, SHA-256, wildcards, IPv4 numbers, clocks and small
 * integer and matrix tasks. The sha256 functions drive a SHA256 object through init, then update
 * for each piece, then final; update and final feed whole blocks to Transform, which folds them
 * into the running state. The wildcard functions are all front ends to one recursive matcher, with
 * flags for digit stars and an optional capture. Both Base64 directions take their character order
 * from s_base64Alphabet.
 */
#include "qxframework/qxcommon/utilities.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxfilesystem/filehandle.h"

// ---- Base64 ---------------------------------------------------------------

std::vector<std::string> Split(const std::string& text, char separator) {
  // The result has one part more than there are separators: "a,,b" gives "a", "" and "b", and an
  // empty text gives one empty part.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string Trim(const std::string& text) {
  const char* const blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // The backward search cannot fail, because a non-blank character was found above. For "  ab "
  // first is 2 and the last is 3, so two characters are kept.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> SplitLines(const std::string& text) {
  // Unlike Split, a final newline adds no empty line: "a\r\n\nb\n" gives "a", "" and "b", and an
  // empty text gives no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a further newline the line runs to the end of the text, and start then passes the
    // end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string Base64Encode(const unsigned char* bytes, int length) {
  std::string result;
  if (!bytes || length <= 0) return result;
  const char* alphabet = s_base64Alphabet.c_str();
  const size_t count = static_cast<size_t>(length);
  // Each started group of three bytes takes four characters, so 4 bytes need (4 + 2) / 3 * 4 = 8.
  result.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    result.push_back(alphabet[(group >> 18) & 63]);
    result.push_back(alphabet[(group >> 12) & 63]);
    result.push_back(alphabet[(group >> 6) & 63]);
    result.push_back(alphabet[group & 63]);
  }
  const size_t rest = count - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and "=" fills the group. The single byte 0x4D gives the
    // indices 19 and 16, hence "TQ==".
    uint32_t group = uint32_t(bytes[i]) << 16;
    if (rest == 2) group |= uint32_t(bytes[i + 1]) << 8;
    result.push_back(alphabet[(group >> 18) & 63]);
    result.push_back(alphabet[(group >> 12) & 63]);
    result.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
    result.push_back('=');
  }
  return result;
}

std::string Base64Decode(const std::string& text) {
  // Value of each character; -1 for "=" and every character outside the alphabet.
  static const std::array<int, 256> values = [] {
    std::array<int, 256> table;
    // The table is filled on the first call rather than at load, since the alphabet lives in
    // another source whose initialisation order is not fixed.
    table.fill(-1);
    for (size_t i = 0; i < s_base64Alphabet.size(); ++i) table[static_cast<unsigned char>(s_base64Alphabet[i])] = int(i);
    return table;
  }();

  std::string result;
  result.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int held = 0;
  for (char c : text) {
    const int value = values[static_cast<unsigned char>(c)];
    if (value < 0) break;  // "=" or a foreign character ends the data
    group = (group << 6) | uint32_t(value);
    if (++held == 4) {
      result.push_back(char((group >> 16) & 255));
      result.push_back(char((group >> 8) & 255));
      result.push_back(char(group & 255));
      group = 0;
      held = 0;
    }
  }
  // Two characters carry 12 bits, one byte and four padding bits: "TQ" gives 19 * 64 + 16 = 1232,
  // and 1232 >> 4 is 0x4D. Three carry 18 bits, two bytes and two padding bits. A single leftover
  // character has too few bits for a byte and is dropped.
  if (held == 2) {
    result.push_back(char((group >> 4) & 255));
  } else if (held == 3) {
    result.push_back(char((group >> 10) & 255));
    result.push_back(char((group >> 2) & 255));
  }
  return result;
}

// ---- SHA-256 --------------------------------------------------------------

namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31; for 0 the left shift by 32 would be undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// memcpy allows an unaligned p. The byte swap assumes a little-endian host, here and in
// StoreBigEndian.
inline uint32_t LoadBigEndian(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void StoreBigEndian(unsigned char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace

// One round with the working variables passed in rotated order, so that no
// register moves are needed between rounds.
#define VX_SHA_ROUND(a, b, c, d, e, f, g, h, k, w)                        \
  do {                                                                    \
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) +    \
                        (g ^ (e & (f ^ g))) + (k) + (w);                  \
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) +        \
                        ((a & b) | (c & (a | b)));                        \
    d += t1;                                                              \
    h = t1 + t2;                                                          \
  } while (0)

// Message schedule word i (i >= 16) in a rolling 16-word window.
#define VX_SHA_SCHEDULE(w, i)                                                              \
  (w[(i) & 15] += (Rotr(w[((i) - 2) & 15], 17) ^ Rotr(w[((i) - 2) & 15], 19) ^              \
                   (w[((i) - 2) & 15] >> 10)) +                                            \
                  w[((i) - 7) & 15] +                                                      \
                  (Rotr(w[((i) - 15) & 15], 7) ^ Rotr(w[((i) - 15) & 15], 18) ^            \
                   (w[((i) - 15) & 15] >> 3)))

// Eight rounds shift the roles of the variables by one place each, so after the eighth every
// letter has its own role again and the next group can start with the same list. W is the name of
// a macro that supplies the message word, either loaded or scheduled.
#define VX_SHA_EIGHT(i, W)                                                   \
  VX_SHA_ROUND(a, b, c, d, e, f, g, h, kRoundConstants[(i) + 0], W((i) + 0)); \
  VX_SHA_ROUND(h, a, b, c, d, e, f, g, kRoundConstants[(i) + 1], W((i) + 1)); \
  VX_SHA_ROUND(g, h, a, b, c, d, e, f, kRoundConstants[(i) + 2], W((i) + 2)); \
  VX_SHA_ROUND(f, g, h, a, b, c, d, e, kRoundConstants[(i) + 3], W((i) + 3)); \
  VX_SHA_ROUND(e, f, g, h, a, b, c, d, kRoundConstants[(i) + 4], W((i) + 4)); \
  VX_SHA_ROUND(d, e, f, g, h, a, b, c, kRoundConstants[(i) + 5], W((i) + 5)); \
  VX_SHA_ROUND(c, d, e, f, g, h, a, b, kRoundConstants[(i) + 6], W((i) + 6)); \
  VX_SHA_ROUND(b, c, d, e, f, g, h, a, kRoundConstants[(i) + 7], W((i) + 7))

void SHA256::Transform(const unsigned char* blocks, size_t blockCount) {
  for (size_t n = 0; n < blockCount; ++n, blocks += BLOCK_SIZE) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(blocks + 4 * i);
    // Work on copies, because the old state is still needed for the addition after the last round.
    uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
    uint32_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
#define VX_SHA_LOAD(i) w[i]
// Expanding this changes w: the slot holding word i - 16 is overwritten with word i. Each index
// must therefore be evaluated exactly once and in rising order.
#define VX_SHA_NEXT(i) VX_SHA_SCHEDULE(w, i)
    VX_SHA_EIGHT(0, VX_SHA_LOAD);
    VX_SHA_EIGHT(8, VX_SHA_LOAD);
    VX_SHA_EIGHT(16, VX_SHA_NEXT);
    VX_SHA_EIGHT(24, VX_SHA_NEXT);
    VX_SHA_EIGHT(32, VX_SHA_NEXT);
    VX_SHA_EIGHT(40, VX_SHA_NEXT);
    VX_SHA_EIGHT(48, VX_SHA_NEXT);
    VX_SHA_EIGHT(56, VX_SHA_NEXT);
#undef VX_SHA_LOAD
#undef VX_SHA_NEXT
    // The sum with the previous state chains this block to those before it.
    m_h[0] += a; m_h[1] += b; m_h[2] += c; m_h[3] += d;
    m_h[4] += e; m_h[5] += f; m_h[6] += g; m_h[7] += h;
  }
}

#undef VX_SHA_EIGHT
#undef VX_SHA_SCHEDULE
#undef VX_SHA_ROUND

void SHA256::init() {
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Resets the whole running state, so the same object can hash another message after final.
  std::memcpy(m_h, kInitial, sizeof(m_h));
  m_totalBytes = 0;
  m_partialLength = 0;
}

void SHA256::update(const unsigned char* message, unsigned length) {
  // Also keeps a null message with length 0 away from memcpy.
  if (length == 0) return;
  m_totalBytes += length;
  // Top up the block left over from earlier calls first, as bytes must be hashed in message order.
  // With 6 bytes held and 60 arriving, 58 complete the block and 2 go on to the code below.
  if (m_partialLength > 0) {
    const unsigned take = std::min(length, BLOCK_SIZE - m_partialLength);
    std::memcpy(m_partial + m_partialLength, message, take);
    m_partialLength += take;
    message += take;
    length -= take;
    // The input is used up and the block is still not full.
    if (m_partialLength < BLOCK_SIZE) return;
    Transform(m_partial, 1);
    m_partialLength = 0;
  }
  const size_t whole = length / BLOCK_SIZE;
  if (whole > 0) Transform(message, whole);
  const unsigned rest = length % BLOCK_SIZE;
  std::memcpy(m_partial, message + whole * BLOCK_SIZE, rest);
  // Less than a block is held on return; the top-up above and the padding in final both depend on
  // that.
  m_partialLength = rest;
}

void SHA256::final(unsigned char* digest) {
  const uint64_t bitLength = m_totalBytes * 8;
  unsigned char tail[2 * BLOCK_SIZE] = {};
  std::memcpy(tail, m_partial, m_partialLength);
  // The padding is a 0x80 byte, then zeros, then the message length in bits as a big-endian 64-bit
  // number at the very end.
  tail[m_partialLength] = 0x80;
  // The marker and the length need 9 bytes. With 55 bytes held they fit into one 64-byte block;
  // with 56 a second block is needed.
  const unsigned tailLength = m_partialLength + 9 <= BLOCK_SIZE ? BLOCK_SIZE : 2 * BLOCK_SIZE;
  StoreBigEndian(tail + tailLength - 8, uint32_t(bitLength >> 32));
  StoreBigEndian(tail + tailLength - 4, uint32_t(bitLength));
  Transform(tail, tailLength / BLOCK_SIZE);
  // Writes 32 bytes to digest. The state now includes the padding, so init must run before the
  // object is used again.
  for (int i = 0; i < 8; ++i) StoreBigEndian(digest + 4 * i, m_h[i]);
}

namespace {
std::string ToHex(const unsigned char* digest, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0x4D is written as "4d".
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return text;
}
}  // namespace

std::string sha256(const unsigned char* bytes, unsigned length) {
  SHA256 hash;
  hash.init();
  while (length > 0) {
    const unsigned piece = std::min(length, 65535u);
    hash.update(bytes, piece);
    bytes += piece;
    length -= piece;
  }
  unsigned char digest[SHA256::DIGEST_SIZE];
  hash.final(digest);
  return ToHex(digest, sizeof(digest));
}

std::string sha256(const std::string& text) {
  return sha256(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

std::string sha256(QX::FileHandle file, unsigned length) {
  SHA256 hash;
  hash.init();
  // Hashing starts at the beginning of the file wherever the handle stands, and the position is
  // put back at the end, after a short read as well.
  const size_t position = file.Tell();
  file.Seek(0);
  // One buffer serves all pieces: the first is the largest, as length can just shrink. A length of
  // 100000 is read as 65535 and then 34465 bytes.
  std::vector<unsigned char> piece(std::min(length, 65535u));
  while (length > 0) {
    const unsigned want = std::min(length, 65535u);
    size_t done = 0;
    file.Read(reinterpret_cast<char*>(piece.data()), want, &done);
    hash.update(piece.data(), static_cast<unsigned>(done));
    // A short read ends the loop with a warning, and the digest then covers the bytes that were
    // read.
    if (done < want) {
      LOG_WITH_POSITION(LOG_WARNING, "sha256: %s ended %u bytes early", file.GetPath().c_str(),
                        length - static_cast<unsigned>(done));
      break;
    }
    length -= want;
  }
  file.Seek(position);
  unsigned char digest[SHA256::DIGEST_SIZE];
  hash.final(digest);
  return ToHex(digest, sizeof(digest));
}

// ---- Wildcards ------------------------------------------------------------

namespace {

// Names the star to capture, counted from 0 at the left of the pattern, and points to the caller's
// two pointers that receive its range.
struct StarCapture {
  int index;
  const char** first;
  const char** last;
};

// digitsOnly: the WildDigit rules ("*" is a digit run, "?" is literal).
bool WildMatch(const char* text, const char* pattern, bool digitsOnly, int starCount, StarCapture* capture) {
  for (;;) {
    // The whole text has to match, not just a beginning of it.
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') {
      if (capture && starCount == capture->index) {
        // first is written just while it is null, so the caller must pass it in as null. last
        // follows the star as it grows and ends one past the captured text: "file12.txt" against
        // "file*.txt" captures "12".
        if (!*capture->first) *capture->first = text;
        *capture->last = text;
      }
      // Try the rest of the pattern with the star as short as it is now, including empty, before
      // letting it grow. The next star gets the next number.
      if (WildMatch(text, pattern + 1, digitsOnly, starCount + 1, capture)) return true;
      if (*text == '\0') return false;
      if (digitsOnly && !std::isdigit(static_cast<unsigned char>(*text))) return false;
      ++text;  // the star takes one more character
      continue;
    }
    // The pattern still needs a character here. Remaining stars were handled above, since they can
    // match nothing.
    if (*text == '\0') return false;
    if (*pattern == '?' && !digitsOnly) {
      ++text;
      ++pattern;
      continue;
    }
    if (*pattern != *text) return false;
    ++text;
    ++pattern;
  }
}

}  // namespace

bool WildCmp(const char* text, const char* pattern) {
  return WildMatch(text, pattern, false, 0, nullptr);
}

bool WildCmp(const char* text, const char* pattern, int starIndex, const char*& first, const char*& last) {
  // The capture refers to the caller's pointers, so the matcher writes straight into them, even
  // during attempts that end in no match.
  StarCapture capture{starIndex, &first, &last};
  return WildMatch(text, pattern, false, 0, &capture);
}

bool WildDigit(const char* text, const char* pattern) {
  return WildMatch(text, pattern, true, 0, nullptr);
}

bool WildDigit(const char* text, const char* pattern, int starIndex, const char*& first, const char*& last) {
  StarCapture capture{starIndex, &first, &last};
  return WildMatch(text, pattern, true, 0, &capture);
}

// ---- IPv4 -----------------------------------------------------------------

uint32_t str2ip(const std::string& text) {
  uint32_t address = 0;
  std::string rest = text;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = rest.find('.');
    const std::string part = rest.substr(0, dot);
    rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    // strtoll, not atoi: out-of-range numbers must not be undefined.
    const uint32_t byte = static_cast<uint32_t>(std::strtoll(part.c_str(), nullptr, 10)) & 255u;
    // The first part lands in the top byte, the order that ip2str reads back.
    address |= byte << (8 * (3 - i));
  }
  return address;
}

std::string ip2str(uint32_t address) {
  // Room for four numbers of three digits, three dots and the closing zero.
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", int(address >> 24), int((address >> 16) & 255),
                int((address >> 8) & 255), int(address & 255));
  return text;
}

// ---- Time -----------------------------------------------------------------

std::string GetCurrentTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct, whereas gmtime would share a static one between threads. The
  // result is UTC, as the Z in the format states.
  gmtime_r(&now, &utc);
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%TZ", &utc);
  return std::string(text, length);
}

// steady_clock counts in nanoseconds; converting the duration cannot overflow
// for centuries of uptime.
int64_t GetTimeUs() {
  // A steady clock does not jump when the system time is changed, so differences between two calls
  // measure elapsed time. The value is not a time of day.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t GetTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Integer helpers ------------------------------------------------------

int ipow(int base, int exp) {
  VXASSERT(exp >= 0, "Exponent of ipow must be > 0");
  // A negative exponent means a fraction, cut to an integer: 2 to the -1 gives 0, while a base of
  // 1 or -1 keeps its size and -1 takes its sign from whether exp is odd.
  if (exp < 0) {
    if (base == 1) return 1;
    if (base == -1) return (exp & 1) ? -1 : 1;
    return 0;
  }
  // Unsigned arithmetic wraps like the 32-bit integers it stands for.
  uint32_t result = 1;
  uint32_t factor = static_cast<uint32_t>(base);
  uint32_t remaining = static_cast<uint32_t>(exp);
  // Squares the factor once per bit of the exponent and multiplies it in where the bit is set. For
  // 3 to the 5th (binary 101) the result goes from 3 to 3 * 81 = 243.
  while (remaining != 0) {
    if (remaining & 1) result *= factor;
    remaining >>= 1;
    factor *= factor;
  }
  return static_cast<int>(result);
}

// Numbers a tree level by level in one index range: the children of node n are childCount * n + 1
// up to childCount * n + childCount. With 8 children, node 0 has nodes 1 to 8 and node 1 has 9 to
// 16. Each entry stores the cell position within its level and the depth.
void FillTable(int childCount, std::map<int, glm::ivec4>& table, int index, int depth, glm::ivec3 position,
               int limit) {
  table[index] = glm::ivec4(position, depth);
  // The test looks at the first child and admits or leaves out the children as a group, so with 8
  // children and a limit of 5 the root still gets nodes 1 to 8. The 64-bit product cannot
  // overflow.
  if (childCount <= 0 || int64_t(childCount) * index + 1 >= limit) return;
  for (int i = 0; i < childCount; ++i) {
    // The low three bits of i select the half along x, y and z, so child 5 adds (1, 0, 1). From
    // the ninth child on there is no such cell and the offset is -1000 on each axis.
    const glm::ivec3 offset = i < 8 ? glm::ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1) : glm::ivec3(-1000);
    // Positions double with each level: child 3 of the cell (1, 0, 1) lies at (2, 0, 2) + (1, 1,
    // 0) = (3, 1, 2).
    FillTable(childCount, table, childCount * index + i + 1, depth + 1, 2 * position + offset, limit);
  }
}

bool IsFinite(const glm::mat4& m) {
  // One NaN or infinity among the sixteen elements is enough to fail.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}
