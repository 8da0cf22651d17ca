/*
 * Checks the conversions between CP437, Latin-1, Windows-1252, UTF-8 and wide strings. Python's
 * codecs serve as the oracle: a script prints or writes the expected mapping, the test loads it
 * and compares it with the functions value by value. The remaining tests fix what happens to input
 * that has no valid conversion, where the functions differ: some print a message and return
 * nothing, one throws, and others fall back or stay silent.
 */
#include "qxframework/qxcommon/stringencoding.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "support/python.h"
#include "support/temphome.h"

namespace {

// The count form of the constructor keeps byte 0 as a string of length one.
std::string Byte(int value) { return std::string(1, static_cast<char>(value)); }

// Reads "byte value" lines printed by an oracle into a 256-entry table.
std::vector<int> ParseTable(const std::string& output) {
  // Bytes the oracle does not mention stay -1, and at() throws on a key outside the table.
  std::vector<int> table(256, -1);
  std::istringstream lines(output);
  int byte = 0, value = 0;
  while (lines >> byte >> value) table.at(byte) = value;
  return table;
}

}  // namespace

// Python's cp437 codec decodes 0x14 and 0x15 as control characters; ZIP names
// written on Windows use the glyphs of those bytes (pilcrow, section sign), so
// the table keeps them and the oracle states them explicitly.
TEST(CodePage437, BothMapsAgreeWithPythonsCodecForEveryByte) {
  // The script prints both directions in one list, with 256 added to the Latin-1 keys to tell them
  // apart. A character with no counterpart keeps its byte: 0x81 decodes to U+00FC and prints "129
  // 252", while 0xB0 decodes to a box character beyond Latin-1 and prints "176 176".
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
glyphs = {0x14: 0xB6, 0x15: 0xA7}
for b in range(256):
    c = ord(bytes([b]).decode('cp437'))
    print(b, glyphs.get(b, c if b >= 0x80 and c < 0x100 else b))
inverse = {v: k for k, v in glyphs.items()}
for v in range(256):
    try:
        e = chr(v).encode('cp437')[0]
    except UnicodeEncodeError:
        e = v
    print(256 + v, inverse.get(v, e))
)");
  ASSERT_ORACLE_OK(oracle);
  std::vector<int> toLatin1(256, -1), toCP437(256, -1);
  std::istringstream lines(oracle.output);
  int key = 0, value = 0;
  while (lines >> key >> value) (key < 256 ? toLatin1.at(key) : toCP437.at(key - 256)) = value;

  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(CP437ToLatin1(Byte(b)), Byte(toLatin1[b])) << "cp437 byte " << b;
    EXPECT_EQ(Latin1ToCP437(Byte(b)), Byte(toCP437[b])) << "latin-1 byte " << b;
  }
  // Two maps that invert each other need the same number of pairs.
  EXPECT_EQ(s_cp437ToLatin1.size(), 55u);
  EXPECT_EQ(s_latin1ToCP437.size(), 55u);
}

TEST(CodePage437, SubstitutesBytewiseAndRoundTripsTheSharedCharacters) {
  EXPECT_EQ(CP437ToLatin1("\x81\x41\xB0"), "\xFC\x41\xB0");  // 0xB0 is box drawing: no pair
  EXPECT_EQ(Latin1ToCP437("\xE9"), "\x82");
  EXPECT_EQ(Latin1ToCP437("A"), "A");
  // The explicit length keeps the zero byte, which must not end the conversion.
  EXPECT_EQ(CP437ToLatin1(std::string("a\0b", 3)), std::string("a\0b", 3));
  std::string keys;
  // Only the mapped bytes can make the round trip. 0xB0, for one, passes unchanged into Latin-1,
  // where it is the degree sign, and would come back as 0xF8.
  for (const auto& pair : s_cp437ToLatin1) keys.push_back(static_cast<char>(pair.first));
  EXPECT_EQ(Latin1ToCP437(CP437ToLatin1(keys)), keys);
}

TEST(StringEncoding, EveryCodePointClassRoundTrips) {
  const struct {
    const wchar_t* wide;
    const char* utf8;
  } cases[] = {
      {L"", ""},
      {L"plain ascii/path.tif", "plain ascii/path.tif"},
      {L"\u00E9\u00B5m", "\xC3\xA9\xC2\xB5m"},              // two bytes
      {L"\u20AC\uE000\uFFFD\uFFFF", "\xE2\x82\xAC\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF"},  // three
      {L"\U00010000\U0001F600\U0010FFFF", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},  // four
  };
  for (const auto& c : cases) {
    const std::wstring wide = c.wide;
    const std::string utf8 = c.utf8;
    EXPECT_EQ(WStringToUTF8(wide), utf8);
    EXPECT_EQ(UTF8ToWString(utf8), wide);
    EXPECT_EQ(UTF8CStringToWString(utf8.c_str()), wide);
    EXPECT_EQ(WStringToString(wide), utf8);  // narrow strings are UTF-8
    EXPECT_EQ(StringToWString(utf8), wide);
    EXPECT_EQ(StringToUTF8(utf8), utf8);
    EXPECT_EQ(UTF8ToString(utf8), utf8);
  }
  EXPECT_EQ(UTF8ToWString("\xF0\x9F\x98\x80").size(), 1u);  // not cut to 16 bits, no surrogates
  // One element holding the full value requires a 32-bit wchar_t.
  EXPECT_EQ(static_cast<uint32_t>(UTF8ToWString("\xF0\x9F\x98\x80")[0]), 0x1F600u);
}

TEST(StringEncoding, AllScalarValuesEncodeAsPythonDoes) {
  vxtest::TempDir dir;
  const std::string path = dir.File("all.utf8");
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys
text = ''.join(chr(c) for c in range(1, 0x110000) if not 0xD800 <= c <= 0xDFFF)
open(sys.argv[1], 'wb').write(text.encode('utf-8'))
)",
                                     {path}));
  std::wstring all;
  // Runs over the same range as the script: zero and the surrogates are left out, as surrogates
  // have no UTF-8 form.
  for (uint32_t c = 1; c < 0x110000; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(static_cast<wchar_t>(c));
  const std::string expected = vxtest::ReadFile(path);
  // Plain comparisons inside EXPECT_TRUE avoid printing strings of several megabytes on a
  // mismatch.
  EXPECT_TRUE(WStringToUTF8(all) == expected);
  EXPECT_TRUE(UTF8ToWString(expected) == all);
}

TEST(StringEncoding, InvalidUTF8IsReportedAndGivesNothing) {
  const char* invalid[] = {
      "\xC3",              // truncated
      "a\x80",             // lone continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  for (const char* text : invalid) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(UTF8ToWString(text), L"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad conversion\n");
    // The C string variant throws where the std::string variant above reports and returns an empty
    // string.
    EXPECT_THROW(UTF8CStringToWString(text), std::range_error);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UTF8ToString(text), "");
    // Ends the capture and drops the text; a second capture of the same stream cannot begin while
    // one is open.
    testing::internal::GetCapturedStderr();
  }
}

TEST(StringEncoding, WideValuesWithoutUTF8FormGiveNothing) {
  const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                             static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
  for (wchar_t c : invalid) {
    // The valid prefix shows that one bad value discards the whole result and not just itself.
    const std::wstring text = std::wstring(L"ok") + c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(WStringToUTF8(text), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad conversion\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(WStringToString(text), "");  // silently
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Narrow text from Windows programs arrives in their ANSI code page.
TEST(StringEncoding, NarrowTextThatIsNotUTF8ReadsAsWindows1252) {
  EXPECT_EQ(StringToWString("\xB5m"), L"\u00B5m");
  EXPECT_EQ(StringToUTF8("\xB5m"), "\xC2\xB5m");
  // A lone 0xE9 at the end is an incomplete UTF-8 sequence, so the whole text is read as
  // Windows-1252 and the byte becomes U+00E9.
  EXPECT_EQ(StringToUTF8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(StringToUTF8("\xC2\xB5m"), "\xC2\xB5m");  // valid UTF-8 stays as it is
  EXPECT_EQ(StringToUTF8(""), "");

  // Windows-1252 leaves a few bytes undefined; for these the byte value itself is expected. So
  // 0x80 gives 0x20AC, but 0x81 stays 0x81.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
for b in range(128, 256):
    try:
        print(b, ord(bytes([b]).decode('cp1252')))
    except UnicodeDecodeError:
        print(b, b)
)");
  ASSERT_ORACLE_OK(oracle);
  const std::vector<int> expected = ParseTable(oracle.output);
  for (int b = 128; b < 256; ++b) {
    const std::wstring wide = StringToWString(Byte(b));
    // Guards the access to the first element below.
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(static_cast<int>(wide[0]), expected[b]) << "byte " << b;
  }
}

TEST(StringEncoding, NullCStringGivesEmpty) {
  EXPECT_EQ(UTF8CStringToWString(nullptr), L"");
}
