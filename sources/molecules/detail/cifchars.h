// Character classes of the CIF reader: tables of 256 entries indexed by the
// byte, shared by the reader's source files.
#pragma once

#include <cstdint>

namespace cifchars {

struct Tables {
  bool white[256] = {};     // space, tab, LF, CR (not the zero byte)
  bool token[256] = {};     // every byte but zero, tab, LF, CR and space
  bool lineEnd[256] = {};   // LF, CR and the zero byte
  bool blank[256] = {};     // space and tab
};

constexpr Tables MakeTables() {
  Tables t;
  for (int i = 0; i < 256; ++i) t.token[i] = true;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) {
    t.white[c] = true;
    t.token[c] = false;
  }
  t.token[0] = false;
  t.lineEnd['\n'] = t.lineEnd['\r'] = t.lineEnd[0] = true;
  t.blank[' '] = t.blank['\t'] = true;
  return t;
}

inline constexpr Tables kTables = MakeTables();

inline bool IsWhite(char c) { return kTables.white[static_cast<unsigned char>(c)]; }
inline bool IsTokenChar(char c) { return kTables.token[static_cast<unsigned char>(c)]; }
inline bool IsLineEnd(char c) { return kTables.lineEnd[static_cast<unsigned char>(c)]; }
// Space or tab: white space inside a line.
inline bool IsBlank(char c) { return kTables.blank[static_cast<unsigned char>(c)]; }

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the first n characters of text equal the lower-case keyword in any
// letter case.
inline bool StartsWithNoCase(const char* text, const char* keyword, int n) {
  for (int i = 0; i < n; ++i)
    if (Lower(text[i]) != keyword[i]) return false;
  return true;
}

}  // namespace cifchars
