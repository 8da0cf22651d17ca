#include "qxframework/qxparameterreader.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

using QX::ParameterReader;

namespace {

template <typename T>
T ReadAs(const std::string& text) {
  T value{};
  ParameterReader(text).Read(value);
  return value;
}

}  // namespace

TEST(ParameterReader, IntegersReadThePrefixLikeAtoi) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {" 42 ", 42},
      {"-7.9", -7},
      {"", 0},
      {"12abc", 12},
      {"abc", 0},
      {"+5", 5},
      {"\t\n-3", -3},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAs<int>(c.text), c.expected) << "text: \"" << c.text << "\"";
}

TEST(ParameterReader, FloatsReadThePrefixLikeAtof) {
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"1e3", 1000.0f},     {"0.1.2", 0.1f}, {"abc", 0.0f}, {"", 0.0f},
      {"  -2.5xyz", -2.5f}, {"0x10", 16.0f}, {".5", 0.5f},  {"7.", 7.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAs<float>(c.text), c.expected) << "text: \"" << c.text << "\"";
  EXPECT_TRUE(std::isinf(ReadAs<float>("inf")));
  EXPECT_TRUE(std::isnan(ReadAs<float>("nan")));
}

TEST(ParameterReader, BoolsAcceptExactlyFourFormsAndAssertOnOthers) {
  vxtest::LogCapture log;
  EXPECT_TRUE(ReadAs<bool>("True"));
  EXPECT_TRUE(ReadAs<bool>("1"));
  EXPECT_FALSE(ReadAs<bool>("False"));
  EXPECT_FALSE(ReadAs<bool>("0"));
  EXPECT_FALSE(log.Contains("Wrong string value")) << log.Text();

  for (const char* text : {"true", " True", "yes", ""}) {
    log.Clear();
    EXPECT_FALSE(ReadAs<bool>(text)) << text;
    EXPECT_TRUE(log.Contains(std::string("Wrong string value for Bool variable. Got ") + text +
                             ", expected \"True\" or \"False\""))
        << log.Text();
  }
}

TEST(ParameterReader, VectorsTakeTheirComponentsFromTheFirstTokens) {
  EXPECT_EQ(ReadAs<glm::vec3>("1 2 3 4 5"), glm::vec3(1, 2, 3));
  EXPECT_EQ(ReadAs<glm::vec3>("1\t2\n3"), glm::vec3(1, 2, 3));
  EXPECT_EQ(ReadAs<glm::vec2>("  -1.5   2e1 "), glm::vec2(-1.5f, 20.0f));
  EXPECT_EQ(ReadAs<glm::vec4>("1 2 3 4"), glm::vec4(1, 2, 3, 4));
  // Missing components read as zero.
  EXPECT_EQ(ReadAs<glm::vec3>("1 2"), glm::vec3(1, 2, 0));
  EXPECT_EQ(ReadAs<glm::vec4>(""), glm::vec4(0));
  // A comma does not separate: "1,2" is one token read as 1.
  EXPECT_EQ(ReadAs<glm::vec2>("1,2 3"), glm::vec2(1, 3));

  const glm::quat q = ReadAs<glm::quat>("1 0 0 0");
  EXPECT_EQ(q, glm::quat(1, 0, 0, 0));  // identity, w first
  const glm::quat q2 = ReadAs<glm::quat>("0.5 1 2 3");
  EXPECT_EQ(q2.w, 0.5f);
  EXPECT_EQ(q2.x, 1.0f);
  EXPECT_EQ(q2.y, 2.0f);
  EXPECT_EQ(q2.z, 3.0f);
}

TEST(ParameterReader, MatricesAreColumnMajor) {
  const glm::mat3 m3 = ReadAs<glm::mat3>("1 2 3 4 5 6 7 8 9");
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_EQ(m3[c][r], float(3 * c + r + 1)) << c << "," << r;
  const glm::mat4 m4 = ReadAs<glm::mat4>("0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(m4[c][r], float(4 * c + r)) << c << "," << r;
  EXPECT_EQ(ParameterReader::ToString(m3),
            "1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 9.000000");
}

TEST(ParameterReader, ToStringWritesTheFileForm) {
  EXPECT_EQ(ParameterReader::ToString(-12), "-12");
  EXPECT_EQ(ParameterReader::ToString(0.5f), "0.500000");
  EXPECT_EQ(ParameterReader::ToString(-12.0f), "-12.000000");
  EXPECT_EQ(ParameterReader::ToString(1e-7f), "0.000000");
  EXPECT_EQ(ParameterReader::ToString(-1e-7f), "-0.000000");
  EXPECT_EQ(ReadAs<float>(ParameterReader::ToString(-1e-7f)), 0.0f);
  EXPECT_EQ(ParameterReader::ToString(true), "True");
  EXPECT_EQ(ParameterReader::ToString(false), "False");
  EXPECT_EQ(ParameterReader::ToString(glm::vec3(1, 0.5f, -2)), "1.000000 0.500000 -2.000000");
  EXPECT_EQ(ReadAs<glm::vec3>("1.000000 0.500000 -2.000000"), glm::vec3(1, 0.5f, -2));
  EXPECT_EQ(ParameterReader::ToString(glm::quat(1, 2, 3, 4)), "1.000000 2.000000 3.000000 4.000000");
}

TEST(ParameterReader, FloatTextMatchesPrintfFormat) {
  // Independent check of the "%f" form against Python's formatting of the same floats.
  const float values[] = {0.0f, 1.0f / 3.0f, -2.75f, 123456.789f, 1e-6f, 5e-7f, -4.9e-7f, 1e10f, 3.4e38f};
  std::vector<std::string> args;
  std::string ours;
  for (float v : values) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%a", static_cast<double>(v));
    args.push_back(buffer);
    ours += ParameterReader::ToString(v) + "\n";
  }
  const auto result =
      vxtest::RunPython("import sys\nfor a in sys.argv[1:]: print('%f' % float.fromhex(a))", args);
  ASSERT_ORACLE_OK(result);
  EXPECT_EQ(result.output, ours);
}

TEST(ParameterReader, TokensAreSplitOnAnyWhitespace) {
  EXPECT_EQ(ParameterReader(" one\ttwo\nthree ").GetTokenCount(), 3);
  EXPECT_EQ(ParameterReader("").GetTokenCount(), 0);
  EXPECT_EQ(ParameterReader(" \t\r\n\v\f").GetTokenCount(), 0);
  EXPECT_EQ(ParameterReader::Tokenize("1,2  3\r\n"), (std::vector<std::string>{"1,2", "3"}));
}

TEST(ParameterReader, EveryTypeRoundTripsThroughText) {
  const glm::vec2 v2(-1.5f, 1024.25f);
  const glm::vec3 v3(0.125f, -7.0f, 3e5f);
  const glm::vec4 v4(1, -2, 0.5f, 0.0625f);
  const glm::quat q(0.5f, -0.5f, 0.25f, 0.75f);
  glm::mat3 m3;
  glm::mat4 m4;
  for (int i = 0; i < 16; ++i) m4[i / 4][i % 4] = float(i) * 0.5f - 3.0f;
  for (int i = 0; i < 9; ++i) m3[i / 3][i % 3] = float(i) * 0.25f + 1.0f;
  EXPECT_EQ(ReadAs<int>(ParameterReader::ToString(-2147483647)), -2147483647);
  EXPECT_EQ(ReadAs<float>(ParameterReader::ToString(-0.375f)), -0.375f);
  EXPECT_EQ(ReadAs<bool>(ParameterReader::ToString(true)), true);
  EXPECT_EQ(ReadAs<bool>(ParameterReader::ToString(false)), false);
  EXPECT_EQ(ReadAs<glm::vec2>(ParameterReader::ToString(v2)), v2);
  EXPECT_EQ(ReadAs<glm::vec3>(ParameterReader::ToString(v3)), v3);
  EXPECT_EQ(ReadAs<glm::vec4>(ParameterReader::ToString(v4)), v4);
  EXPECT_EQ(ReadAs<glm::quat>(ParameterReader::ToString(q)), q);
  EXPECT_EQ(ReadAs<glm::mat3>(ParameterReader::ToString(m3)), m3);
  EXPECT_EQ(ReadAs<glm::mat4>(ParameterReader::ToString(m4)), m4);
  EXPECT_EQ(ReadAs<std::string>(" a b "), " a b ");
}

// A comma-decimal LC_NUMERIC must change neither direction.
TEST(ParameterReader, NumbersIgnoreTheProcessLocale) {
  // A locale of our own with only a comma-decimal LC_NUMERIC (other categories
  // default); -c writes it despite the missing categories.
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("comma.src"),
                    "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
  const auto made = vxtest::RunProcess(
      {"/usr/bin/localedef", "-c", "-i", dir.File("comma.src"), "-f", "ANSI_X3.4-1968", dir.File("xx_XX")});
  const char* oldPath = std::getenv("LOCPATH");
  const std::string savedPath = oldPath ? oldPath : "";
  setenv("LOCPATH", dir.Path().c_str(), 1);
  const std::string savedLocale = std::setlocale(LC_NUMERIC, nullptr);
  const bool switched = std::setlocale(LC_NUMERIC, "xx_XX") != nullptr;
  char probe[16] = "";
  std::snprintf(probe, sizeof(probe), "%.1f", 0.5);

  const std::string written = ParameterReader::ToString(glm::vec2(0.5f, -1.25f));
  const float read = ReadAs<float>("0.75");
  const glm::vec3 readVec = ReadAs<glm::vec3>("1.5 2.5 3.5");

  std::setlocale(LC_NUMERIC, savedLocale.c_str());
  if (oldPath)
    setenv("LOCPATH", savedPath.c_str(), 1);
  else
    unsetenv("LOCPATH");
  if (!switched) GTEST_SKIP() << "comma locale not loadable: " << made.output;
  ASSERT_STREQ(probe, "0,5");  // the locale really uses a comma
  EXPECT_EQ(written, "0.500000 -1.250000");
  EXPECT_EQ(read, 0.75f);
  EXPECT_EQ(readVec, glm::vec3(1.5f, 2.5f, 3.5f));
}
