/*
 * Converts numbers, bools and glm types to and from text without depending on the process locale.
 * A scalar number is parsed straight from the stored text, while vectors, quaternions and matrices
 * are first split into words and parsed into a flat float array, which is then copied into the glm
 * type. Writing goes the other way through the same flat layout, so the component order in a
 * ToString has to stay equal to the order in the matching Read.
 */
#include "qxframework/qxparameterreader.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "qxframework/qxassert.h"

namespace QX {

namespace {

// The C library's conversions follow LC_NUMERIC; settings files always use
// "." so conversions go through a private C locale object instead.
locale_t CLocale() {
  // A local static is initialised once even when several threads arrive together. The object is
  // never freed, so it stays valid for conversions that run during exit.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Parses in 64 bits and clamps, so "3000000000" becomes 2147483647 instead of wrapping to a
// negative number. Parsing stops at the first character that does not fit: "12.7" gives 12.
int ParseInt(const char* text) {
  const long long parsed = strtoll_l(text, nullptr, 10, CLocale());
  if (parsed > INT_MAX) return INT_MAX;
  if (parsed < INT_MIN) return INT_MIN;
  return static_cast<int>(parsed);
}

// A comma ends the number, so "0,5" reads as 0 under every process locale.
float ParseFloat(const char* text) {
  return static_cast<float>(strtod_l(text, nullptr, CLocale()));
}

// Writes all N elements, which lets callers pass an uninitialised array. With N = 3, "1 2" gives
// 1, 2, 0; a word that does not start with a number also gives 0.
template <size_t N>
void ReadComponents(const std::string& text, float (&out)[N]) {
  const std::vector<std::string> tokens = ParameterReader::Tokenize(text);
  for (size_t i = 0; i < N; ++i) out[i] = i < tokens.size() ? ParseFloat(tokens[i].c_str()) : 0.0f;
}

void AppendFloat(std::string& out, float value) {
  // The largest float has 39 digits before the point; with sign, point and six decimals that is 47
  // characters, so the conversion always fits.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value), std::chars_format::fixed, 6);
  // to_chars writes no terminating zero, so the end of the text comes from the returned pointer.
  out.append(buffer, result.ptr);
}

template <size_t N>
std::string JoinFloats(const float (&values)[N]) {
  std::string out;
  // Only an estimate: "0.500000" and its separator take 9 characters, and longer numbers simply
  // make the string grow.
  out.reserve(N * 10);
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ' ';
    AppendFloat(out, values[i]);
  }
  return out;
}

}  // namespace

void ParameterReader::Read(int& value) const {
  value = ParseInt(m_string.c_str());
}

void ParameterReader::Read(float& value) const {
  value = ParseFloat(m_string.c_str());
}

void ParameterReader::Read(bool& value) const {
  const bool isTrue = m_string == "True" || m_string == "1";
  const bool known = isTrue || m_string == "False" || m_string == "0";
  VXASSERT(known, "Wrong string value for Bool variable. Got %s, expected \"True\" or \"False\"",
           m_string.c_str());
  value = isTrue;
}

void ParameterReader::Read(glm::vec2& value) const {
  float c[2];
  ReadComponents(m_string, c);
  value = glm::vec2(c[0], c[1]);
}

void ParameterReader::Read(glm::vec3& value) const {
  float c[3];
  ReadComponents(m_string, c);
  value = glm::vec3(c[0], c[1], c[2]);
}

void ParameterReader::Read(glm::vec4& value) const {
  float c[4];
  ReadComponents(m_string, c);
  value = glm::vec4(c[0], c[1], c[2], c[3]);
}

void ParameterReader::Read(glm::quat& value) const {
  float c[4];
  ReadComponents(m_string, c);
  value.w = c[0];
  value.x = c[1];
  value.y = c[2];
  value.z = c[3];
}

void ParameterReader::Read(glm::mat3& value) const {
  float c[9];
  ReadComponents(m_string, c);
  // Token 5, for example, lands in column 1, row 2, since 1 * 3 + 2 = 5.
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) value[col][row] = c[col * 3 + row];
}

void ParameterReader::Read(glm::mat4& value) const {
  float c[16];
  ReadComponents(m_string, c);
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) value[col][row] = c[col * 4 + row];
}

int ParameterReader::GetTokenCount() const {
  return static_cast<int>(Tokenize(m_string).size());
}

std::vector<std::string> ParameterReader::Tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < n && !IsSpace(text[i])) ++i;
    // After trailing whitespace start equals n, and this test keeps an empty word out: " a  b "
    // gives just "a" and "b".
    if (i > start) tokens.emplace_back(text, start, i - start);
  }
  return tokens;
}

std::string ParameterReader::ToString(int value) {
  return std::to_string(value);
}

std::string ParameterReader::ToString(float value) {
  std::string out;
  AppendFloat(out, value);
  return out;
}

std::string ParameterReader::ToString(bool value) {
  return value ? "True" : "False";
}

std::string ParameterReader::ToString(const glm::vec2& value) {
  const float c[2] = {value.x, value.y};
  return JoinFloats(c);
}

std::string ParameterReader::ToString(const glm::vec3& value) {
  const float c[3] = {value.x, value.y, value.z};
  return JoinFloats(c);
}

std::string ParameterReader::ToString(const glm::vec4& value) {
  const float c[4] = {value.x, value.y, value.z, value.w};
  return JoinFloats(c);
}

std::string ParameterReader::ToString(const glm::quat& value) {
  const float c[4] = {value.w, value.x, value.y, value.z};
  return JoinFloats(c);
}

std::string ParameterReader::ToString(const glm::mat3& value) {
  float c[9];
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) c[col * 3 + row] = value[col][row];
  return JoinFloats(c);
}

std::string ParameterReader::ToString(const glm::mat4& value) {
  float c[16];
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) c[col * 4 + row] = value[col][row];
  return JoinFloats(c);
}

}  // namespace QX
