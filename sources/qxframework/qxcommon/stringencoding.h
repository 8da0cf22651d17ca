// Conversions between the three forms text takes here: narrow strings (UTF-8
// on this platform, file paths included), wide strings (std::wstring, one
// UTF-32 code point per character) and UTF-8 for JSON, network and host data;
// and the byte maps between code page 437 (ZIP entry names) and ISO-8859-1.
//
// Narrow text that is not valid UTF-8 is read as Windows-1252 bytes, so text
// written by Windows programs in their ANSI code page (the unit "µm" stored as
// B5 6D) still reads right.
//
// All functions are stateless and may be called from any thread.
#pragma once

#include <map>
#include <string>

// Narrow to wide; never fails (invalid UTF-8 is taken as Windows-1252).
std::wstring StringToWString(const std::string& text);
// Wide to narrow; empty when the text holds a value that is no Unicode scalar value.
std::string WStringToString(const std::wstring& text);

// Wide to UTF-8 and back; on an unconvertible input they write "bad conversion"
// to standard error and return an empty string.
std::string WStringToUTF8(const std::wstring& text);
// The same without the report: false when the text holds a value that is no Unicode scalar value.
bool TryWStringToUTF8(const std::wstring& text, std::string& result);
std::wstring UTF8ToWString(const std::string& text);
// Like UTF8ToWString, but throws std::range_error("bad conversion") on bad input.
std::wstring UTF8CStringToWString(const char* text);

// Narrow to UTF-8 (through a wide string) and back.
std::string StringToUTF8(const std::string& text);
std::string UTF8ToString(const std::string& text);

// Byte substitution between code page 437 and ISO-8859-1; bytes without a
// counterpart pass unchanged and the length never changes.
std::string CP437ToLatin1(const std::string& text);
std::string Latin1ToCP437(const std::string& text);

// The 55 pairs of characters both code pages share (code page 437 byte to
// ISO-8859-1 byte), and the exact inverse.
extern const std::map<unsigned char, unsigned char> s_cp437ToLatin1;
extern const std::map<unsigned char, unsigned char> s_latin1ToCP437;
