// Keystream scrambler: XORs bytes with the output of an xorshift128+ generator
// seeded from a key or from two words. Applying the same call twice restores
// the data. This is obfuscation against casual reading only: the seeds are
// public constants and the keys are held by the program, so it protects
// nothing from anyone who has a copy of either.
//
// Every call starts its keystream afresh: data scrambled in one call must be
// unscrambled in one call over the same bytes. KeystreamXor continues one
// stream across several chunks for callers that cannot hold the whole buffer.
//
// Stateless apart from the state passed in; safe on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QX {

struct KeystreamState {
  uint64_t s0 = 0;
  uint64_t s1 = 0;
};

// The two XXH64 seeds that turn a key into a generator state. Data scrambled
// with one pair is readable only with the same pair, so every user of a key
// must pass the same seeds; these are the defaults of the whole program.
struct ScrambleSeeds {
  uint64_t first;
  uint64_t second;
};
inline constexpr ScrambleSeeds kDefaultScrambleSeeds = {0x5D1A3C7E9B240F61ull, 0xA38E6F0412C7B59Dull};

// The seeds used when a call names none: kDefaultScrambleSeeds unless the
// settings give others (setting "scrambleSeeds", applied at start-up).
ScrambleSeeds GetScrambleSeeds();
void SetScrambleSeeds(const ScrambleSeeds& seeds);

// XORs the buffer in place with the keystream of state; the state advances by
// one step per complete 8-byte word and one more for the 0 to 7 tail bytes.
void XorKeystream(void* buffer, size_t length, KeystreamState& state);
// Starts a state from (s0, s1) and applies XorKeystream.
void ScrambleWithSeed(void* buffer, size_t length, uint64_t s0, uint64_t s1);
// Starts a state from the key's bytes (without its terminating NUL) and applies XorKeystream.
void ScrambleWithKey(void* buffer, size_t length, const char* key,
                     const ScrambleSeeds& seeds = GetScrambleSeeds());

KeystreamState KeystreamFromKey(const char* key, const ScrambleSeeds& seeds = GetScrambleSeeds());

// One keystream applied over consecutive chunks: the bytes come out exactly as
// one XorKeystream call over their concatenation would give them. Finish()
// must follow the last chunk (it takes the trailing generator step).
class KeystreamXor {
 public:
  explicit KeystreamXor(const KeystreamState& state) : m_state(state) {}
  void Apply(void* chunk, size_t length);
  // The state as one XorKeystream call would leave it.
  KeystreamState Finish();

 private:
  KeystreamState m_state;
  uint64_t m_word = 0;     // the output in use for a partial word
  unsigned m_used = 8;     // bytes of m_word already applied (8: none pending)
  bool m_finished = false;
};

}  // namespace QX
