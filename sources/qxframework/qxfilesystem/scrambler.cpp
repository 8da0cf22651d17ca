/*
 * Derives a generator state from a key or two words and XORs buffers with the generator's output.
 * Both one-shot calls build a fresh state and hand it to XorKeystream, while KeystreamXor keeps a
 * state and a partly used word between chunks. The process-wide seed pair is the one piece of
 * shared data, and a mutex guards it.
 */
#include "qxframework/qxfilesystem/scrambler.h"

#include <bit>
#include <cstring>
#include <mutex>

#include <xxhash.h>

static_assert(std::endian::native == std::endian::little, "words are XORed in little-endian order");

namespace QX {

namespace {

// xorshift128+ with the shift triple 23, 17, 26.
inline uint64_t NextOutput(KeystreamState& state) {
  uint64_t x = state.s0;
  const uint64_t y = state.s1;
  state.s0 = y;
  x ^= x << 23;
  state.s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
  // The output adds the new s1 to the old one, so the state must be updated first.
  return state.s1 + y;
}

std::mutex s_seedsMutex;
ScrambleSeeds s_seeds = kDefaultScrambleSeeds;  // guarded by s_seedsMutex

}  // namespace

ScrambleSeeds GetScrambleSeeds() {
  // Copying under the lock keeps the two seeds a matching pair even while another thread sets
  // them.
  std::lock_guard<std::mutex> lock(s_seedsMutex);
  return s_seeds;
}

void SetScrambleSeeds(const ScrambleSeeds& seeds) {
  std::lock_guard<std::mutex> lock(s_seedsMutex);
  s_seeds = seeds;
}

void XorKeystream(void* buffer, size_t length, KeystreamState& state) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  const size_t words = length / 8;
  for (size_t i = 0; i < words; ++i, bytes += 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    word ^= NextOutput(state);
    std::memcpy(bytes, &word, 8);
  }
  // The tail step is taken even when no bytes remain.
  const uint64_t last = NextOutput(state);
  // The tail uses the low bytes of its word first: with length 11, bytes 8 to 10 take shifts 0, 8
  // and 16.
  for (size_t i = 0; i < length % 8; ++i) bytes[i] ^= static_cast<unsigned char>(last >> (8 * i));
}

void ScrambleWithSeed(void* buffer, size_t length, uint64_t s0, uint64_t s1) {
  KeystreamState state{s0, s1};
  XorKeystream(buffer, length, state);
}

KeystreamState KeystreamFromKey(const char* key, const ScrambleSeeds& seeds) {
  // A null key is hashed as zero bytes, giving the same state as an empty one.
  const size_t length = key ? std::strlen(key) : 0;
  const char* bytes = key ? key : "";
  return KeystreamState{XXH64(bytes, length, seeds.first), XXH64(bytes, length, seeds.second)};
}

void ScrambleWithKey(void* buffer, size_t length, const char* key, const ScrambleSeeds& seeds) {
  KeystreamState state = KeystreamFromKey(key, seeds);
  XorKeystream(buffer, length, state);
}

void KeystreamXor::Apply(void* chunk, size_t length) {
  unsigned char* bytes = static_cast<unsigned char*>(chunk);
  // Finish a word begun by the previous chunk.
  while (length > 0 && m_used < 8) {
    *bytes++ ^= static_cast<unsigned char>(m_word >> (8 * m_used++));
    --length;
  }
  while (length >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    word ^= NextOutput(m_state);
    std::memcpy(bytes, &word, 8);
    bytes += 8;
    length -= 8;
  }
  // The unused bytes of this word wait for the next chunk. Chunks of 5 and 7 bytes draw two words
  // in all, as one 12-byte call does: the second chunk takes bytes 5 to 7 of the first word, then
  // 4 of the next.
  if (length > 0) {
    m_word = NextOutput(m_state);
    m_used = 0;
    while (length > 0) {
      *bytes++ ^= static_cast<unsigned char>(m_word >> (8 * m_used++));
      --length;
    }
  }
}

KeystreamState KeystreamXor::Finish() {
  // A length that is a whole number of words still takes the tail step.
  if (!m_finished && m_used == 8) NextOutput(m_state);
  // Repeated calls return the same state, because the flag stops a second tail step.
  m_finished = true;
  return m_state;
}

}  // namespace QX
