// Small shared helpers: splitting and trimming, line splitting, Base64, SHA-256 digests, wildcard matching, IPv4
// texts, UTC timestamps, interval clocks, integer powers and the coordinate
// table of an implicit tree. All functions are reentrant; a SHA256 object is
// fed by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace QX {
class FileHandle;
}

// Every element is a finite number (no NaN or infinity).
bool IsFinite(const glm::mat4& m);

// The pieces between separators, empty ones kept: "a,,b" gives "a", "", "b"
// and "" gives one empty piece.
std::vector<std::string> Split(const std::string& text, char separator);
// The text without leading and trailing white space.
std::string Trim(const std::string& text);

// The lines of a text without their line ends ("\n" or "\r\n"); a final line
// end starts no further line.
std::vector<std::string> SplitLines(const std::string& text);

// Standard alphabet, "=" padding, no line breaks. A negative length encodes nothing.
std::string Base64Encode(const unsigned char* bytes, int length);
// Decodes up to the first "=" or foreign character; the rest is ignored.
std::string Base64Decode(const std::string& text);

// SHA-256 (FIPS 180-4): init, update any number of times, final.
class SHA256 {
 public:
  static constexpr unsigned DIGEST_SIZE = 32;

  void init();
  void update(const unsigned char* message, unsigned length);
  // Pads and writes the DIGEST_SIZE digest bytes; call init before reusing the object.
  void final(unsigned char* digest);

 private:
  static constexpr unsigned BLOCK_SIZE = 64;
  void Transform(const unsigned char* blocks, size_t blockCount);

  uint32_t m_h[8] = {};
  uint64_t m_totalBytes = 0;
  unsigned m_partialLength = 0;
  unsigned char m_partial[BLOCK_SIZE] = {};
};

// The digest as 64 lower-case hexadecimal digits.
std::string sha256(const std::string& text);
std::string sha256(const unsigned char* bytes, unsigned length);
// Over the first length bytes of the file; the file's position is restored.
std::string sha256(QX::FileHandle file, unsigned length);

// Byte-wise, case-sensitive wildcard match: "?" is any one character, "*" any
// run. The capturing form also reports the span [first, last) of the text that
// the star with index starIndex (counted from 0) covered; first must be null
// on entry.
bool WildCmp(const char* text, const char* pattern);
bool WildCmp(const char* text, const char* pattern, int starIndex, const char*& first, const char*& last);
// Like WildCmp, but "*" matches a run of decimal digits only and "?" only itself.
bool WildDigit(const char* text, const char* pattern);
bool WildDigit(const char* text, const char* pattern, int starIndex, const char*& first, const char*& last);

// Dotted IPv4 text and its 32-bit value (first number in the most significant byte).
uint32_t str2ip(const std::string& text);
std::string ip2str(uint32_t address);

// The current UTC time as "2024-03-05T09:07:03Z".
std::string GetCurrentTimestamp();

// Monotonic clocks with an arbitrary origin, for measuring intervals.
int64_t GetTimeUs();
int64_t GetTimeMs();

// base to the power exp in wrapping 32-bit arithmetic; a negative
// exponent asserts and gives the truncated quotient 1 / base^-exp.
int ipow(int base, int exp);

// Fills table[index] = (position, depth) and, while childCount * index + 1 is
// below limit, recurses into the children childCount * index + 1 ... of an
// implicit tree, each at 2 * position plus its octant offset.
void FillTable(int childCount, std::map<int, glm::ivec4>& table, int index, int depth, glm::ivec3 position,
               int limit);
