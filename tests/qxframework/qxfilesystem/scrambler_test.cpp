/*
 * Checks an XOR keystream scrambler against a Python implementation and against its own stream
 * rules. Reproducible random buffers are scrambled in place, while the plain bytes go through a
 * temporary folder to the oracle script, which gets the same key or seed words. Other tests
 * scramble zero-filled buffers, so the result is the keystream itself, or compare the state words
 * left after a call, which pins how many steps it took.
 */
#include "qxframework/qxfilesystem/scrambler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/python.h"
#include "support/temphome.h"

namespace {

// One generator draw gives one byte, its low 8 bits, so the same length and seed give the same
// buffer on every run.
std::string RandomBytes(size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// The keystream is a fixed transformation: an independent implementation
// written from the definition must give the same bytes.
TEST(Scrambler, MatchesIndependentImplementationForKeysAndLengths) {
  vxtest::TempDir dir;
  const std::vector<std::string> keys = {"", "archive password", "\xC2\xB5m key"};
  const std::vector<size_t> lengths = {0, 1, 7, 8, 13, 16, 1000, 4099};
  for (const std::string& key : keys) {
    for (size_t length : lengths) {
      SCOPED_TRACE("key '" + key + "' length " + std::to_string(length));
      // The seed varies with both inputs, yet a failure can be repeated: length 13 with the
      // 16-byte key uses seed 29.
      const std::string plain = RandomBytes(length, static_cast<unsigned>(length + key.size()));
      std::string ours = plain;
      QX::ScrambleWithKey(ours.data(), ours.size(), key.c_str());
      vxtest::WriteFile(dir.File("plain"), plain);
      const auto result = vxtest::RunOracle(
          "scrambler.py", {"key", Hex(QX::kDefaultScrambleSeeds.first), Hex(QX::kDefaultScrambleSeeds.second),
                           key, dir.File("plain"), dir.File("theirs")});
      ASSERT_ORACLE_OK(result);
      EXPECT_EQ(ours, vxtest::ReadFile(dir.File("theirs")));
      // An empty buffer equals its scrambled form, so a difference can only be asked for from one
      // byte up.
      if (length > 0) {
        EXPECT_NE(ours, plain);
      }
      // The second call starts the same stream again, and XOR with equal bytes cancels out.
      QX::ScrambleWithKey(ours.data(), ours.size(), key.c_str());
      EXPECT_EQ(ours, plain);
    }
  }
}

TEST(Scrambler, SeedWordsMatchIndependentImplementation) {
  vxtest::TempDir dir;
  const std::string plain = RandomBytes(77, 5);
  std::string ours = plain;
  QX::ScrambleWithSeed(ours.data(), ours.size(), 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
  vxtest::WriteFile(dir.File("plain"), plain);
  ASSERT_ORACLE_OK(vxtest::RunOracle("scrambler.py", {"seed", Hex(0x0123456789ABCDEFull), Hex(0xFEDCBA9876543210ull),
                                                      dir.File("plain"), dir.File("theirs")}));
  EXPECT_EQ(ours, vxtest::ReadFile(dir.File("theirs")));
}

TEST(Scrambler, TailBytesTakeOneMoreOutput) {
  // 13 bytes: one output for bytes 0-7, a second for 8-12; the stream is the
  // same as the first 13 bytes of a 16-byte buffer.
  std::string thirteen(13, '\0'), sixteen(16, '\0');
  QX::KeystreamState a{1, 2}, b{1, 2}, twoSteps{1, 2};
  QX::XorKeystream(thirteen.data(), thirteen.size(), a);
  QX::XorKeystream(sixteen.data(), sixteen.size(), b);
  EXPECT_EQ(thirteen, sixteen.substr(0, 13));
  std::string eight(8, '\0');
  QX::XorKeystream(eight.data(), eight.size(), twoSteps);  // one word plus the tail step
  // 13 bytes take one full word and a tail step; 8 bytes take one word and a tail step that covers
  // no bytes. Both end two steps on.
  EXPECT_EQ(a.s0, twoSteps.s0);
  EXPECT_EQ(a.s1, twoSteps.s1);

  // Length 0 changes nothing but still advances the state by one step.
  QX::KeystreamState empty{1, 2};
  QX::XorKeystream(nullptr, 0, empty);
  EXPECT_FALSE(empty.s0 == 1 && empty.s1 == 2);
}

TEST(Scrambler, SplitCallsRestartTheStream) {
  const std::string plain = RandomBytes(64, 9);
  std::string whole = plain, split = plain;
  QX::ScrambleWithKey(whole.data(), whole.size(), "k");
  QX::ScrambleWithKey(split.data(), 32, "k");
  // This call begins again at stream byte 0, whereas the single call used stream bytes 32 to 63
  // for the same data.
  QX::ScrambleWithKey(split.data() + 32, 32, "k");
  EXPECT_EQ(whole.substr(0, 32), split.substr(0, 32));
  EXPECT_NE(whole.substr(32), split.substr(32));
}

TEST(Scrambler, ZeroSeedWordsLeaveDataUnchanged) {
  const std::string plain = RandomBytes(29, 3);
  std::string data = plain;
  QX::ScrambleWithSeed(data.data(), data.size(), 0, 0);
  EXPECT_EQ(data, plain);
}

TEST(Scrambler, OtherSeedsGiveOtherStream) {
  std::string a(16, '\0'), b(16, '\0');
  QX::ScrambleWithKey(a.data(), a.size(), "key");
  QX::ScrambleWithKey(b.data(), b.size(), "key", QX::ScrambleSeeds{1, 2});
  EXPECT_NE(a, b);
}

TEST(KeystreamXor, ChunkedStreamEqualsOneCall) {
  const std::string plain = RandomBytes(1000, 11);
  std::mt19937 rng(4);
  for (size_t total : {size_t{0}, size_t{8}, size_t{13}, size_t{1000}}) {
    for (int round = 0; round < 20; ++round) {
      std::string whole = plain.substr(0, total), chunked = whole;
      QX::KeystreamState state = QX::KeystreamFromKey("pw");
      QX::XorKeystream(whole.data(), whole.size(), state);
      QX::KeystreamXor stream(QX::KeystreamFromKey("pw"));
      size_t done = 0;
      while (done < total) {
        // The draw is 0 to 19, so chunks may be empty, start inside an 8-byte word or span several
        // words.
        const size_t n = std::min<size_t>(total - done, rng() % 20);
        stream.Apply(chunked.data() + done, n);
        done += n;
      }
      // Finish has to come after the last chunk, as it returns the state that one whole call
      // leaves. With total 0 the loop is skipped and Finish alone must match the empty call's
      // step.
      const QX::KeystreamState end = stream.Finish();
      ASSERT_EQ(chunked, whole) << "total " << total;
      EXPECT_EQ(end.s0, state.s0);
      EXPECT_EQ(end.s1, state.s1);
    }
  }
}
