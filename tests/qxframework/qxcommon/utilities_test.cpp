/*
 * Checks general helpers: Base64, SHA-256, wildcard matching, IPv4 text, clocks, integer powers,
 * octree tables and line splitting. Where a trusted implementation exists, the same bytes go
 * through it and through the helper, using the base64 and sha256sum tools or Python's hashlib. The
 * other tests use tables of literal cases chosen around the edges of each function. Input data is
 * generated deterministically, so a failure can be repeated.
 */
#include "qxframework/qxcommon/utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <map>
#include <climits>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/messagebox.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Deterministic bytes that do not repeat in any short period.
std::string PseudoRandomBytes(size_t size, uint64_t seed) {
  // A xorshift generator: each step depends only on the previous state. The seed must not be zero,
  // since zero shifts and combines to zero forever and every byte would be the same.
  std::string bytes(size, '\0');
  uint64_t state = seed;
  for (char& b : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Hash(const std::string& bytes) { return sha256(bytes); }

// First whitespace-separated word of a tool's output.
std::string FirstWord(const std::string& text) {
  // sha256sum prints the digest followed by the file name, so the first word is the digest. Empty
  // output gives an empty string.
  std::istringstream in(text);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

TEST(Base64, EncodesAndDecodesLikeTheBase64Tool) {
  vxtest::TempDir dir;
  // The sizes cover each remainder modulo 3, which decides the padding, and the region of 57
  // bytes, which encode to 76 characters, the tool's default line width.
  for (size_t size : {0, 1, 2, 3, 4, 5, 6, 57, 58, 59, 1000, 1001, 1002}) {
    const std::string bytes = PseudoRandomBytes(size, 7 + size);
    const std::string path = dir.File("data" + std::to_string(size));
    vxtest::WriteFile(path, bytes);
    // With -w0 the tool neither wraps nor ends its output with a newline, so it can be compared
    // directly.
    const vxtest::ProcessResult tool = vxtest::RunProcess({"base64", "-w0", path});
    ASSERT_EQ(tool.exitCode, 0) << tool.output;
    const std::string encoded = Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), int(size));
    EXPECT_EQ(encoded, tool.output) << size << " bytes";
    EXPECT_EQ(Base64Decode(encoded), bytes) << size << " bytes";
  }
}

TEST(Base64, Cases) {
  const auto encode = [](const std::string& s) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  };
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("a"), "YQ==");
  // A negative length counts as no data.
  EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>("a"), -1), "");

  // Each character carries 6 bits and only complete bytes are returned. "YW!j" stops after two
  // characters, so 12 bits give "a" and 4 bits are dropped; the single "Z" left over in "YWJjZ"
  // holds too few bits for a byte.
  const struct {
    const char* text;
    const char* decoded;
  } decodes[] = {
      {"YWI=", "ab"},     {"YW!j", "a"},       // stops at the foreign character
      {"YWJjZA", "abcd"}, {"YWJjZGU", "abcde"}, // unpadded final groups
      {"YWJjZ", "abc"},                         // a single leftover character gives nothing
      {"YWJj\nZA==", "abc"}, {"", ""},           {"=YWJj", ""},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& c : decodes) EXPECT_EQ(Base64Decode(c.text), c.decoded) << c.text;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the marker byte and the 8-byte length, so
  // padding spills into a second block.
  EXPECT_EQ(Hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Hash(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the padding boundaries, fed whole and in uneven pieces.
TEST(Sha256, EveryLengthAndPieceSizeMatchesPython) {
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import hashlib
data = bytes((i * 7 + 3) & 255 for i in range(300))
for n in range(301):
    print(hashlib.sha256(data[:n]).hexdigest())
)");
  ASSERT_ORACLE_OK(oracle);
  std::string data(300, '\0');
  // Has to follow the same formula as the script, or every digest would differ.
  for (int i = 0; i < 300; ++i) data[size_t(i)] = char((i * 7 + 3) & 255);
  std::istringstream expected(oracle.output);
  for (unsigned n = 0; n <= 300; ++n) {
    std::string digest;
    ASSERT_TRUE(expected >> digest);
    EXPECT_EQ(sha256(reinterpret_cast<const unsigned char*>(data.data()), n), digest) << n << " bytes";
    // 55 bytes is the longest message whose padding fits in one block; 63, 64 and 65 leave the
    // internal buffer just short of, at and just past a block boundary.
    for (unsigned piece : {1u, 55u, 63u, 64u, 65u}) {
      SHA256 hash;
      // Each digest needs init first, then any number of updates, then final. For n = 0 no update
      // happens at all.
      hash.init();
      for (unsigned done = 0; done < n; done += piece)
        hash.update(reinterpret_cast<const unsigned char*>(data.data()) + done, std::min(piece, n - done));
      unsigned char raw[SHA256::DIGEST_SIZE];
      hash.final(raw);
      char hex[2 * SHA256::DIGEST_SIZE + 1];
      // Every call writes two digits and a terminator, and the next call overwrites that
      // terminator; the last one lands in the extra byte of the array.
      for (unsigned i = 0; i < SHA256::DIGEST_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02x", raw[i]);
      EXPECT_EQ(hex, digest) << n << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, HundredMebibytesMatchSha256sum) {
  vxtest::TempDir dir;
  const std::string path = dir.File("big.bin");
  const std::string bytes = PseudoRandomBytes(100u << 20, 12345);
  vxtest::WriteFile(path, bytes);
  const vxtest::ProcessResult tool = vxtest::RunProcess({"sha256sum", path});
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  EXPECT_EQ(sha256(reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size())), FirstWord(tool.output));

  // The file form hashes from the start and puts the position back.
  QX::FileHandle file(new QX::StdioFile());
  ASSERT_TRUE(file.Open(path, QX::IFile::FILE_READ));
  // An arbitrary position away from the start, so that the checks below can tell hashing from the
  // start apart from hashing from here.
  file.Seek(777);
  EXPECT_EQ(sha256(file, unsigned(bytes.size())), FirstWord(tool.output));
  EXPECT_EQ(file.Tell(), 777u);
  // The count limits how much is read, and the hash still begins at byte 0 although the position
  // is 777.
  EXPECT_EQ(sha256(file, 1000), sha256(bytes.substr(0, 1000)));
}

TEST(Wildcards, MatchTable) {
  // In WildCmp "*" covers any run, including an empty one, and "?" exactly one character. In
  // WildDigit "*" covers digits only and "?" is an ordinary character, so "img7.tif" fits
  // "img?.tif" only in the first.
  const struct {
    const char* text;
    const char* pattern;
    bool cmp;    // WildCmp
    bool digit;  // WildDigit
  } cases[] = {
      {"abc", "a*c", true, false},
      {"ac", "a?c", false, false},
      {"", "*", true, true},
      {"", "", true, true},
      {"a", "", false, false},
      {"", "?", false, false},
      {"abc", "abc", true, true},
      {"abc", "ABC", false, false},  // case-sensitive
      {"abc", "*", true, false},
      {"abc", "a**", true, false},
      {"abbbc", "a*b*c", true, false},
      {"abc", "a*d", false, false},
      {"img0042.tif", "img*.tif", true, true},
      {"imgA.tif", "img*.tif", true, false},
      {"img.tif", "img*.tif", true, true},  // an empty digit run
      {"img?.tif", "img?.tif", true, true},  // "?" matches itself in WildDigit
      {"img7.tif", "img?.tif", true, false},
      {"t12_z034.png", "t*_z*.png", true, true},
      {"t12_zx34.png", "t*_z*.png", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildCmp(c.text, c.pattern), c.cmp) << c.text << " / " << c.pattern;
    EXPECT_EQ(WildDigit(c.text, c.pattern), c.digit) << c.text << " / " << c.pattern;
  }
}

TEST(Wildcards, CaptureTheSpanOfOneStar) {
  const struct {
    bool digitsOnly;
    const char* text;
    const char* pattern;
    // Stars count from 0, left to right: in "a*b*c" against "a1b22c", star 0 covers "1" and star 1
    // covers "22".
    int star;
    const char* covered;
  } cases[] = {
      {false, "abbc", "a*c", 0, "bb"},
      {false, "a1b22c", "a*b*c", 1, "22"},
      {false, "a1b22c", "a*b*c", 0, "1"},
      {false, "abc", "abc*", 0, ""},
      {true, "img0042.tif", "img*.tif", 0, "0042"},
      {true, "t12_z034.png", "t*_z*.png", 1, "034"},
  };
  for (const auto& c : cases) {
    const char* first = nullptr;
    const char* last = nullptr;
    const bool matched = c.digitsOnly ? WildDigit(c.text, c.pattern, c.star, first, last)
                                      : WildCmp(c.text, c.pattern, c.star, first, last);
    ASSERT_TRUE(matched) << c.text;
    // Even an empty span, as for "abc*" against "abc", has to return real pointers that are equal
    // to each other.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    // The span is half open: last points just behind the final covered character.
    EXPECT_EQ(std::string(first, last), c.covered) << c.text << " / " << c.pattern << " star " << c.star;
  }
}

TEST(IPv4, TextAndValue) {
  const struct {
    const char* text;
    uint32_t value;
    const char* back;
  } cases[] = {
      {"192.168.1.20", 0xC0A80114u, "192.168.1.20"},
      {"0.0.0.0", 0u, "0.0.0.0"},
      {"255.255.255.255", 0xFFFFFFFFu, "255.255.255.255"},
      {"127.0.0.1", 0x7F000001u, "127.0.0.1"},
      {"256.1.2.3", 0x00010203u, "0.1.2.3"},  // truncated to 8 bits
      {"10.x.7.99999999999999", 0x0A0007FFu, nullptr},  // non-digits give 0; huge numbers keep 8 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str2ip(c.text), c.value) << c.text;
    if (c.back) {
      EXPECT_EQ(ip2str(c.value), c.back);
    }
  }
}

TEST(Time, TimestampIsCurrentUTC) {
  // The clock is read on both sides of the call, so the stamp can be checked without assuming how
  // long the call takes.
  const std::time_t before = std::time(nullptr);
  const std::string stamp = GetCurrentTimestamp();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  std::tm parsed{};
  std::istringstream in(stamp);
  in >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%SZ");
  ASSERT_FALSE(in.fail()) << stamp;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const std::time_t seconds = timegm(&parsed);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(Time, ClocksAreMonotonicAndAgree) {
  const auto steadyUs = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // The order of these reads matters: the checks below depend on each value being taken no earlier
  // than the one before it.
  const int64_t us0 = GetTimeUs();
  const int64_t ms0 = GetTimeMs();
  const int64_t reference = steadyUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t us1 = GetTimeUs();
  const int64_t ms1 = GetTimeMs();
  const int64_t us2 = GetTimeUs();
  EXPECT_GE(us1 - us0, 20000);
  // A wide upper bound that tolerates a busy machine but still catches a wrong unit.
  EXPECT_LT(us1 - us0, 5000000);
  // Leaves one millisecond for rounding to whole milliseconds.
  EXPECT_GE(ms1 - ms0, 19);
  // One clock: the milliseconds lie between the microseconds read around them.
  EXPECT_GE(ms1, us1 / 1000);
  EXPECT_LE(ms1, us2 / 1000);
  // Same origin as the steady clock: no scaled product that could overflow.
  EXPECT_NEAR(double(us0), double(reference), 1e6);
}

TEST(IntegerPower, Table) {
  // Overflow is expected to wrap to 32 bits: 2^31 becomes INT_MIN and 2^32 becomes 0. Any base to
  // the power 0 gives 1, including 0 itself.
  const struct {
    int base, exp, expected;
  } cases[] = {{3, 4, 81}, {2, 31, INT_MIN}, {5, 0, 1}, {0, 0, 1}, {7, 1, 7},
               {-2, 3, -8}, {2, 32, 0}, {-3, 2, 9}, {10, 9, 1000000000}};
  for (const auto& c : cases) EXPECT_EQ(ipow(c.base, c.exp), c.expected) << c.base << "^" << c.exp;
}

TEST(IntegerPower, NegativeExponentAssertsAndReturns) {
  // The handler answers the assertion's message box at once, so the test does not wait for a user.
  // The earlier handler is kept and put back after the calls.
  const Platform::MessageBoxHandler previous =
      Platform::SetMessageBoxHandler([](const Platform::MessageBoxRequest&) { return int(Platform::IDCANCEL); });
  vxtest::LogCapture capture;
  testing::internal::CaptureStdout();
  // After the assertion the function still returns the integer part of the true value: 1/2 gives
  // 0, while 1 and -1 keep magnitude 1.
  EXPECT_EQ(ipow(2, -1), 0);
  EXPECT_EQ(ipow(1, -3), 1);
  EXPECT_EQ(ipow(-1, -3), -1);
  testing::internal::GetCapturedStdout();
  Platform::SetMessageBoxHandler(previous);
  EXPECT_TRUE(capture.Contains("exp >= 0"));
  EXPECT_TRUE(capture.Contains("Exponent of ipow must be > 0"));
}

TEST(FillTable, OctreeLevels) {
  // Nodes are numbered level by level, so the children of node n are 8n + 1 to 8n + 8. Each entry
  // holds the x, y and z position and, last, the level; the final argument of FillTable bounds the
  // node numbers.
  std::map<int, glm::ivec4> table;
  FillTable(8, table, 0, 0, glm::ivec3(0), 9);
  ASSERT_EQ(table.size(), 9u);
  EXPECT_EQ(table[0], glm::ivec4(0, 0, 0, 0));
  // The child number supplies one bit per axis, x lowest: child 5 is binary 101 and sits at (1, 0,
  // 1).
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table[i + 1], glm::ivec4(i & 1, (i >> 1) & 1, (i >> 2) & 1, 1)) << i;

  table.clear();
  // 73 is 1 + 8 + 64, three complete levels. A child's position is twice its parent's plus its own
  // octant, so the last child of (1, 1, 1) is at (3, 3, 3).
  FillTable(8, table, 0, 0, glm::ivec3(0), 73);
  EXPECT_EQ(table.size(), 73u);
  EXPECT_EQ(table[9], glm::ivec4(0, 0, 0, 2));   // first child of node 1
  EXPECT_EQ(table[17], glm::ivec4(2, 0, 0, 2));  // first child of node 2 at (1, 0, 0)
  EXPECT_EQ(table[72], glm::ivec4(3, 3, 3, 2));  // last child of node 8 at (1, 1, 1)

  table.clear();
  // Filled in advance to show that an existing entry is overwritten.
  table[5] = glm::ivec4(9);
  FillTable(0, table, 5, 3, glm::ivec3(1, 2, 3), 100);  // no children
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table[5], glm::ivec4(1, 2, 3, 3));

  table.clear();
  // Eight octants use up the three bits, so child index 8 gets -1000 on every axis. The limit of
  // 10 admits nodes 0 to 9 and ends the recursion there.
  FillTable(9, table, 0, 0, glm::ivec3(0), 10);  // the ninth child has no octant
  EXPECT_EQ(table[9], glm::ivec4(-1000, -1000, -1000, 1));
}

TEST(SplitLines, LineEndsOfBothKindsAndNoTrailingEmptyLine) {
  // A carriage return is dropped only directly before a newline or at the end of the text, so the
  // one inside "a\rb" survives. A final newline closes its line without opening another, whereas
  // leading newlines each produce an empty line.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"\n\nx\r\n", {"", "", "x"}},
      {"only\r", {"only"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(SplitLines(text), lines) << text;
}
