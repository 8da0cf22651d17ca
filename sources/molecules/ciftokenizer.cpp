// The CIF reader's lexical layer: tokens, line counting, the line scanner
// that passes over whole lines, and the form of input errors.
#include "molecules/cifreader.h"

#include <cstring>

#include "molecules/detail/cifchars.h"

using cifchars::IsLineEnd;
using cifchars::IsTokenChar;
using cifchars::IsWhite;

const char* CIFTokenName(CIFToken token) {
  switch (token) {
    case CIFToken::StartOfInput: return "Start of intput";
    case CIFToken::DataBlock: return "data_ block";
    case CIFToken::GlobalKeyword: return "global_ keyword";
    case CIFToken::LoopKeyword: return "loop_ keyword";
    case CIFToken::SaveFrame: return "save_ frame";
    case CIFToken::StopKeyword: return "stop_ keyword";
    case CIFToken::DataName: return "data name";
    case CIFToken::DataValue: return "data value";
    case CIFToken::LeftBracket: return "unquoted left square bracket";
    case CIFToken::RightBracket: return "unquoted right square brecket";
    case CIFToken::EndOfInput: return "End of input";
  }
  return "unknown token";
}

std::runtime_error CIFReader::MakeError(const std::string& message, uint64_t line) const {
  return std::runtime_error(message + " near line " + std::to_string(line != 0 ? line : m_line));
}

void CIFReader::ReadRun(const char* start, CIFToken kind) {
  const char* end = start;
  while (IsTokenChar(*end)) ++end;
  m_token = kind;
  m_cursor = end;
  switch (kind) {
    case CIFToken::DataName:
      m_tokenText.assign(start + 1, end);
      m_valueStart = m_tokenText.data();
      m_valueEnd = m_valueStart + m_tokenText.size();
      m_valueInText = true;
      break;
    case CIFToken::DataBlock:
    case CIFToken::SaveFrame:
      m_valueStart = start + 5;
      m_valueEnd = end;
      break;
    default:
      break;
  }
}

void CIFReader::NextToken() {
  if (m_token == CIFToken::EndOfInput) return;
  const char* p = m_cursor;
  for (;;) {
    char c = *p;
    while (IsWhite(c)) {
      if (c == '\n') {
        ++m_line;
      } else if (c == '\r') {
        ++m_line;
        if (p[1] == '\n') ++p;  // CR LF ends one line
      }
      c = *++p;
    }
    if (c != '#') break;
    p += std::strcspn(p, "\r\n");  // a comment runs to its line end
  }
  m_tokenStart = p;
  // Tokens without a value (and values not wanted) leave an empty range at
  // the token, so the range always lies in the buffer or in the token text.
  m_valueInText = false;
  m_valueStart = m_valueEnd = p;
  const char c = *p;
  switch (c) {
    case '\0':
      m_token = CIFToken::EndOfInput;
      m_cursor = p;
      m_valueStart = m_valueEnd = p;
      return;
    case '"':
    case '\'': {
      const char* q = p + 1;
      for (;; ++q) {
        const char d = *q;
        if (IsLineEnd(d)) {
          m_cursor = q;
          throw MakeError("unterminated string");
        }
        // The zero byte is no white space: a quote right at the end of the
        // input closes nothing.
        if (d == c && IsWhite(q[1])) break;
      }
      m_token = CIFToken::DataValue;
      if (m_valuesWanted) {
        m_valueStart = p + 1;
        m_valueEnd = q;
      }
      m_cursor = q + 1;
      return;
    }
    case ';':
      if (p == m_first || p[-1] == '\n' || p[-1] == '\r') {
        m_cursor = p;
        ReadTextField();
        return;
      }
      break;
    case '[':
      m_token = CIFToken::LeftBracket;
      m_cursor = p + 1;
      return;
    case ']':
      m_token = CIFToken::RightBracket;
      m_cursor = p + 1;
      return;
    case '_':
      ReadRun(p, CIFToken::DataName);
      return;
    default:
      break;
  }

  const char* end = p;
  while (IsTokenChar(*end)) ++end;
  const size_t length = static_cast<size_t>(end - p);
  switch (c) {
    case 'd':
    case 'D':
      if (length >= 5 && cifchars::StartsWithNoCase(p, "data_", 5)) return ReadRun(p, CIFToken::DataBlock);
      break;
    case 'g':
    case 'G':
      if (length == 7 && cifchars::StartsWithNoCase(p, "global_", 7)) return ReadRun(p, CIFToken::GlobalKeyword);
      break;
    case 'l':
    case 'L':
      if (length == 5 && cifchars::StartsWithNoCase(p, "loop_", 5)) return ReadRun(p, CIFToken::LoopKeyword);
      break;
    case 's':
    case 'S':
      if (length >= 5 && cifchars::StartsWithNoCase(p, "save_", 5)) return ReadRun(p, CIFToken::SaveFrame);
      if (length == 5 && cifchars::StartsWithNoCase(p, "stop_", 5)) return ReadRun(p, CIFToken::StopKeyword);
      break;
    default:
      break;
  }
  m_token = CIFToken::DataValue;
  m_cursor = end;
  if (m_valuesWanted) {
    m_valueStart = p;
    m_valueEnd = end;
  }
}

// A ';' at the start of a line: the lines up to the next line that begins
// with ';', joined by LF, starting with what follows the opening ';'.
void CIFReader::ReadTextField() {
  if (m_dataBlock.empty()) throw MakeError("string outside of data block");
  const uint64_t firstLine = m_line;
  if (m_valuesWanted) m_tokenText.clear();
  const char* p = m_cursor + 1;
  for (;;) {
    const char* end = p + std::strcspn(p, "\r\n");
    if (m_valuesWanted) m_tokenText.append(p, end);
    if (*end == '\0') {
      m_token = CIFToken::EndOfInput;
      m_cursor = end;
      m_valueStart = m_valueEnd = end;
      m_valueInText = false;
      throw MakeError("incomplete multiline data value", firstLine);
    }
    if (end[0] == '\r' && end[1] == '\n') ++end;
    p = end + 1;
    ++m_line;
    if (*p == ';') break;
    if (m_valuesWanted) m_tokenText.push_back('\n');
  }
  m_token = CIFToken::DataValue;
  m_cursor = p + 1;
  if (m_valuesWanted) {
    m_valueStart = m_tokenText.data();
    m_valueEnd = m_valueStart + m_tokenText.size();
    m_valueInText = true;
  }
}

// Passes over whole lines, recognising only lower-case keywords (and, when
// asked, data names) at the start of a line.
void CIFReader::SkipToKeyword(bool stopAtDataNames) {
  const char* p = m_cursor;
  m_valueInText = false;
  m_valueStart = m_valueEnd = p;
  for (;;) {
    p += std::strcspn(p, "\r\n");
    if (*p == '\0') break;
    if (p[0] == '\r' && p[1] == '\n') ++p;
    ++p;
    ++m_line;
    const char c = *p;
    if (c == '\0') break;
    m_tokenStart = p;
    if (c == ';') {
      // A text field ends at the next line that begins with ';', as the
      // tokenizer reads it, whatever follows on that line.
      const uint64_t firstLine = m_line;
      for (;;) {
        p += std::strcspn(p, "\r\n");
        if (*p == '\0') {
          m_token = CIFToken::EndOfInput;
          m_cursor = p;
          throw MakeError("incomplete multiline data value", firstLine);
        }
        if (p[0] == '\r' && p[1] == '\n') ++p;
        ++p;
        ++m_line;
        if (*p == ';') break;
      }
      continue;
    }
    if (c == '_') {
      if (stopAtDataNames) return ReadRun(p, CIFToken::DataName);
      continue;
    }
    if (std::strncmp(p, "data_", 5) == 0) return ReadRun(p, CIFToken::DataBlock);
    if (std::strncmp(p, "global_", 7) == 0) {
      m_token = CIFToken::GlobalKeyword;
      m_cursor = p + 7;
      return;
    }
    if (std::strncmp(p, "loop_", 5) == 0 && IsWhite(p[5])) {
      m_token = CIFToken::LoopKeyword;
      m_cursor = p + 5;
      return;
    }
    if (std::strncmp(p, "save_", 5) == 0) return ReadRun(p, CIFToken::SaveFrame);
    if (std::strncmp(p, "stop_", 5) == 0 && IsWhite(p[5])) {
      m_token = CIFToken::StopKeyword;
      m_cursor = p + 5;
      return;
    }
  }
  m_token = CIFToken::EndOfInput;
  m_tokenStart = m_cursor = p;
  m_valueStart = m_valueEnd = p;
}
