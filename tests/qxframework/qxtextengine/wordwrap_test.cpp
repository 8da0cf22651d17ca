// Word wrapping on DejaVu Sans 16 px (72 DPI), with widths checked against
// FreeType's Python binding.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <utf8.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qxframework/qxtextengine/dejavufixture.h"
#include "qxframework/qxtextengine/glyphatlas.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtextengine/textpipeline.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

// Wraps strings with the engine and checks the result in three ways: against expected text,
// against the engine's own measured widths, and through a Python script that gets those widths in
// a file. The fixture adds a single style of size 16, which all tests use. Wrapped text marks its
// breaks with "<n>", so tests first split it there and then strip what isn't drawn before
// measuring a line.
const char* const kTooNarrow =
    "TextEngine::GetWordWrappedString failed: maxWidth must accomodate at least 2 characters.";

// Splits at each three-character "<n>". "one two<n>six " is cut at 7 and resumed at 10, giving
// "one two" and "six ". There is always at least one element, so an empty string gives one empty
// line.
std::vector<std::string> Lines(const std::string& wrapped) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = wrapped.find("<n>", start)) != std::string::npos; start = at + 3) {
    lines.push_back(wrapped.substr(start, at - start));
  }
  lines.push_back(wrapped.substr(start));
  return lines;
}

// The line as drawn: without its trailing separator blank and mark-up.
std::string Shown(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::string shown;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '<') {
      // Jumps to the closing bracket, and the loop's increment steps past it: "one
      // x<c#FF0000FF>red</c>y" becomes "one xredy". An unclosed tag drops the rest of the line.
      i = line.find('>', i);
      if (i == std::string::npos) break;
      continue;
    }
    shown.push_back(line[i]);
  }
  return shown;
}

class WordWrapTest : public vxtest::DejaVuTextTest {
 protected:
  void SetUp() override {
    DejaVuTextTest::SetUp();
    // A skip in the base fixture returns only from there, and the engine may not be set up.
    if (IsSkipped()) return;
    m_style = TextEngine::GetInstance().AddStyle("Sixteen", 16, 0, 0);
  }
  int Width(const std::string& text) { return TextEngine::GetInstance().MeasureText(text, glm::ivec4(0), m_style).x; }
  int m_style = 0;
};

// At width 80 "one two" (69) fits and "one two six" (95) doesn't, so the break falls before "six".
// At width 60 "abcde-" (59) fits and "abcdef-" (65) doesn't. The last line keeps a trailing blank,
// while lines before a break mostly lose theirs.
TEST_F(WordWrapTest, BreaksAtBlanksAndHyphenatesWordsWiderThanTheWidth) {
  struct Case {
    const char* name;
    const char* text;
    int width;
    const char* wrapped;
  };
  // Widths at 16 px: "one two six" 95, "one two" 69, "abcde-" 59, "abcdef-" 65.
  const Case cases[] = {
      {"one line ends in a blank", "one two six", 100, "one two six "},
      {"two lines", "one two six", 80, "one two<n>six "},
      {"separators merge, line feeds do not survive", "one \n two  six", 80, "one two<n>six "},
      {"a word wider than the width", "abcdefghijklmnop", 60, "abcde-<n>fghijkl-<n>mnop "},
      {"a line after a hyphenated piece", "x abcdefghijklmnop", 60, "x<n>abcde-<n>fghijkl-<n>mnop "},
      {"a carriage return ends its line", "ab\r cd", 200, "ab\r <n>\n<n>cd "},
      {"a colour tag does not count", "one x<c#FF0000FF>red</c>y", 90, "one x<c#FF0000FF>red</c>y "},
      {"the empty string", "", 100, ""},
  };
  TextEngine& engine = TextEngine::GetInstance();
  const std::string listing = Home() + "/widths.txt";
  FILE* out = std::fopen(listing.c_str(), "w");
  ASSERT_NE(out, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a failure logged by one isn't counted in the next.
    vxtest::LogCapture log;
    const std::string wrapped = engine.GetWordWrappedString(c.text, c.width, m_style);
    EXPECT_EQ(wrapped, c.wrapped);
    EXPECT_EQ(log.Count("failed"), 0) << log.Text();
    if (wrapped.empty()) continue;
    for (const std::string& line : Lines(wrapped)) {
      const std::string shown = Shown(line);
      const int width = Width(shown);
      EXPECT_LE(width, c.width) << line;
      // Lines holding a carriage return or line feed are measured here but left out of the
      // script's list.
      if (shown.find_first_of("\r\n") == std::string::npos) {
        // An empty line is written as "-" so that the first field is never missing.
        std::fprintf(out, "%s %d\n", shown.empty() ? "-" : vxtest::Hex(shown).c_str(), width);
      }
    }
  }
  // Flushes the list before the script reads it.
  std::fclose(out);
  EXPECT_ORACLE_OK(vxtest::RunOracle("labels.py", {"widths", kRegular, "16", listing}));
}

TEST_F(WordWrapTest, WrappingAgainIsServedFromTheRunCache) {
  TextEngine& engine = TextEngine::GetInstance();
  const std::string text = "The quick brown fox jumps over the lazy dog, then hyphenates Donaudampfschifffahrt";
  const std::string first = engine.GetWordWrappedString(text, 120, m_style);
  ASSERT_GT(Lines(first).size(), 2u);
  // The run count and the atlas pen are noted after the first wrap; if either moves during the
  // second, something was laid out or placed anew.
  const size_t runs = engine.GetPipeline()->GetCachedRunCount();
  const glm::ivec2 pen = engine.GetAtlas()->GetPen();
  EXPECT_EQ(engine.GetWordWrappedString(text, 120, m_style), first);
  EXPECT_EQ(engine.GetPipeline()->GetCachedRunCount(), runs);
  EXPECT_EQ(engine.GetAtlas()->GetPen(), pen);  // nothing new uploaded
}

TEST_F(WordWrapTest, NarrowWidthsCutMultibyteWordsBetweenCodepoints) {
  TextEngine& engine = TextEngine::GetInstance();
  // The smallest width at which each line can still take one letter and its hyphen.
  const int oneWithHyphen = 21;  // the widest letter below with "-", at 16 px
  const char* const words[] = {"\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC",  // accented Latin
                               "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8",  // Greek
                               "\xE6\xBC\xA2\xE5\xAD\x97\xE4\xBB\xAE\xE5\x90\x8D"};  // CJK
  for (const char* word : words) {
    for (int width : {oneWithHyphen, 30, 45}) {
      SCOPED_TRACE(std::string(word) + " in " + std::to_string(width));
      const std::string wrapped = engine.GetWordWrappedString(word, width, m_style);
      // A cut inside a character would leave broken UTF-8 on both sides of the "<n>".
      ASSERT_TRUE(utf8::is_valid(wrapped.begin(), wrapped.end()));
      std::string joined;
      for (std::string line : Lines(wrapped)) {
        EXPECT_LE(Width(Shown(line)), width) << line;
        // The blank ends the last line and the hyphen the others. The words contain neither, so
        // removing them and joining the lines must give back the word.
        if (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty() && line.back() == '-') line.pop_back();
        EXPECT_FALSE(line.empty()) << wrapped;
        joined += line;
      }
      EXPECT_EQ(joined, word);
    }
  }
}

TEST_F(WordWrapTest, WidthsTooNarrowForOneCharacterGiveNothing) {
  TextEngine& engine = TextEngine::GetInstance();
  // 12 is positive but still too narrow for a letter with its hyphen; the test above shows that 21
  // is enough.
  for (int width : {1, 0, -40, 12}) {
    for (const char* text : {"one", "two words", " leading", "\xCE\xB1\xCE\xB2"}) {
      SCOPED_TRACE(std::string(text) + " in " + std::to_string(width));
      vxtest::LogCapture log;
      EXPECT_EQ(engine.GetWordWrappedString(text, width, m_style), "");
      // One message per call, however many words the text has.
      EXPECT_EQ(log.Count(kTooNarrow), 1) << log.Text();
      EXPECT_TRUE(log.Contains("File:"));
    }
  }
}

}  // namespace
