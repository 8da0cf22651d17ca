/*
 * Converts text by two separate routes: decoding between UTF-8 and wide strings, and swapping
 * single bytes between code pages through 256-entry tables. The two Try functions do the checked
 * decoding and encoding, and the public converters around them differ in how they treat a failure:
 * fall back to Windows-1252, return empty, report, or throw. StringToUTF8 and UTF8ToString chain
 * two of these converters through a wide string.
 */
#include "qxframework/qxcommon/stringencoding.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <utf8.h>

// Bytes 0x14 and 0x15 are taken in their graphic forms (pilcrow and section
// sign), as Windows writes those characters into ZIP names.
const std::map<unsigned char, unsigned char> s_cp437ToLatin1 = {
    {0x14, 0xB6}, {0x15, 0xA7}, {0x80, 0xC7}, {0x81, 0xFC}, {0x82, 0xE9}, {0x83, 0xE2}, {0x84, 0xE4},
    {0x85, 0xE0}, {0x86, 0xE5}, {0x87, 0xE7}, {0x88, 0xEA}, {0x89, 0xEB}, {0x8A, 0xE8}, {0x8B, 0xEF},
    {0x8C, 0xEE}, {0x8D, 0xEC}, {0x8E, 0xC4}, {0x8F, 0xC5}, {0x90, 0xC9}, {0x91, 0xE6}, {0x92, 0xC6},
    {0x93, 0xF4}, {0x94, 0xF6}, {0x95, 0xF2}, {0x96, 0xFB}, {0x97, 0xF9}, {0x98, 0xFF}, {0x99, 0xD6},
    {0x9A, 0xDC}, {0x9B, 0xA2}, {0x9C, 0xA3}, {0x9D, 0xA5}, {0xA0, 0xE1}, {0xA1, 0xED}, {0xA2, 0xF3},
    {0xA3, 0xFA}, {0xA4, 0xF1}, {0xA5, 0xD1}, {0xA6, 0xAA}, {0xA7, 0xBA}, {0xA8, 0xBF}, {0xAA, 0xAC},
    {0xAB, 0xBD}, {0xAC, 0xBC}, {0xAD, 0xA1}, {0xAE, 0xAB}, {0xAF, 0xBB}, {0xE1, 0xDF}, {0xE6, 0xB5},
    {0xF1, 0xB1}, {0xF6, 0xF7}, {0xF8, 0xB0}, {0xFA, 0xB7}, {0xFD, 0xB2}, {0xFF, 0xA0},
};

namespace {

// emplace keeps the first key when a value occurs twice. The inverse is exact because the values
// of the source map are all different, and a new pair must keep them so.
std::map<unsigned char, unsigned char> Inverse(const std::map<unsigned char, unsigned char>& map) {
  std::map<unsigned char, unsigned char> inverse;
  for (const auto& [key, value] : map) inverse.emplace(value, key);
  return inverse;
}

using ByteTable = std::array<unsigned char, 256>;

ByteTable MakeTable(const std::map<unsigned char, unsigned char>& map) {
  ByteTable table;
  // Starting from the identity lets bytes without a pair pass unchanged. Two inputs can therefore
  // meet in one output: 0x14 maps to 0xB6, and 0xB6 itself stays 0xB6.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<unsigned char>(i);
  for (const auto& [key, value] : map) table[key] = value;
  return table;
}

std::string Substitute(const std::string& text, const ByteTable& table) {
  std::string result = text;
  // char may be signed, so without the inner cast a byte from 0x80 up could become a negative
  // index.
  for (char& c : result) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
  return result;
}

// Windows-1252 characters of the bytes 0x80 to 0x9F; the five bytes the code
// page leaves undefined keep their C1 control code, as Windows does.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::wstring Windows1252ToWString(const std::string& text) {
  std::wstring result;
  result.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Outside 0x80 to 0x9F the byte value is already the code point: 0xB5 stays U+00B5, while 0x80
    // becomes U+20AC.
    result.push_back(static_cast<wchar_t>(byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte));
  }
  return result;
}

bool TryUTF8ToWString(const char* begin, const char* end, std::wstring& result) {
  // The unchecked decoder below trusts its input and could read past the end of a truncated
  // sequence, so the whole range is validated first. On failure result is left untouched.
  if (!utf8::is_valid(begin, end)) return false;
  result.clear();
  // The byte count is an upper bound, since a code point takes at least one byte.
  result.reserve(static_cast<size_t>(end - begin));
  utf8::unchecked::utf8to32(begin, end, std::back_inserter(result));
  return true;
}

// wchar_t holds UTF-32 here; anything outside the Unicode scalar values
// (surrogates, above U+10FFFF, negative) has no UTF-8 form.
void ReportBadConversion() {
  std::fputs("bad conversion\n", stderr);
}

}  // namespace

// Must stay below s_cp437ToLatin1: objects in one source are initialised in order of definition,
// and this one reads the other.
const std::map<unsigned char, unsigned char> s_latin1ToCP437 = Inverse(s_cp437ToLatin1);

bool TryWStringToUTF8(const std::wstring& text, std::string& result) {
  static_assert(sizeof(wchar_t) == 4, "wide strings are expected to hold UTF-32");
  result.clear();
  result.reserve(text.size());
  for (wchar_t c : text) {
    const auto cp = static_cast<uint32_t>(c);
    // The cast to unsigned turns negative values into numbers above 0x10FFFF, so one comparison
    // covers both. On this return result holds the part converted so far, which is why the
    // wrappers return a fresh empty string.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    utf8::unchecked::append(cp, std::back_inserter(result));
  }
  return true;
}


std::wstring StringToWString(const std::string& text) {
  std::wstring result;
  // UTF-8 is tried first, so the bytes C3 A9 become one character; they are read as two
  // Windows-1252 characters if the text is invalid elsewhere.
  if (TryUTF8ToWString(text.data(), text.data() + text.size(), result)) return result;
  return Windows1252ToWString(text);
}

std::string WStringToString(const std::wstring& text) {
  std::string result;
  if (!TryWStringToUTF8(text, result)) return {};
  return result;
}

std::string WStringToUTF8(const std::wstring& text) {
  std::string result;
  if (TryWStringToUTF8(text, result)) return result;
  ReportBadConversion();
  return {};
}

std::wstring UTF8ToWString(const std::string& text) {
  std::wstring result;
  if (TryUTF8ToWString(text.data(), text.data() + text.size(), result)) return result;
  ReportBadConversion();
  return {};
}

std::wstring UTF8CStringToWString(const char* text) {
  std::wstring result;
  // A null pointer counts as empty text and does not throw.
  if (!text) return result;
  const std::string_view view(text);
  if (!TryUTF8ToWString(view.data(), view.data() + view.size(), result)) throw std::range_error("bad conversion");
  return result;
}

std::string StringToUTF8(const std::string& text) {
  // Also repairs Windows-1252 input: a lone byte B5 comes out as C2 B5. The wide text made here
  // holds just scalar values, so the second step has nothing to reject.
  return WStringToUTF8(StringToWString(text));
}

std::string UTF8ToString(const std::string& text) {
  // Unlike StringToUTF8 there is no Windows-1252 fallback; invalid input is reported and gives an
  // empty string.
  return WStringToString(UTF8ToWString(text));
}

std::string CP437ToLatin1(const std::string& text) {
  // Built on the first call; later calls cost one array lookup per byte.
  static const ByteTable table = MakeTable(s_cp437ToLatin1);
  return Substitute(text, table);
}

std::string Latin1ToCP437(const std::string& text) {
  static const ByteTable table = MakeTable(s_latin1ToCP437);
  return Substitute(text, table);
}
