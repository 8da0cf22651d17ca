// The CIF reader's fixed-width rows: files in the styled PDBx/mmCIF layout
// put each row of their big tables on one line with every column at the
// same character position, so such rows are cut at the first row's column
// offsets instead of being tokenized. Every row is checked to line up (each
// value starts right after a blank, at its column) before anything is
// handed on, so a row that lost its styling raises instead of giving
// shifted values.
#include "molecules/cifreader.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "molecules/detail/cifchars.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using cifchars::IsBlank;
using cifchars::IsLineEnd;
using cifchars::IsTokenChar;
using cifchars::IsWhite;

namespace {

// A decimal number from the start of a value that is not terminated (it
// ends at the first character that cannot continue it); 0 when none.
// Independent of the user's locale.
float CIFDecimal(const char* value) {
  if (*value == '+') ++value;
  const char* end = value;
  while (IsTokenChar(*end)) ++end;
  float result = 0.0f;
  std::from_chars(value, end, result);
  return result;
}

// The end of the one value in [begin, end) of a fixed-width column, the
// closing quote included; null when the column holds no single value (a
// quote that is not closed, or more than blanks after the value).
const char* CIFColumnValueEnd(const char* begin, const char* end) {
  const char quote = *begin;
  const char* p = begin + 1;
  if (quote == '\'' || quote == '"') {
    // As the tokenizer reads it: the first matching quote followed by white
    // space (or by the end of the line).
    while (p < end && !(*p == quote && (p + 1 == end || IsWhite(p[1])))) ++p;
    if (p == end) return nullptr;
    ++p;
  } else {
    while (p < end && !IsBlank(*p)) ++p;
  }
  for (const char* rest = p; rest < end; ++rest)
    if (!IsBlank(*rest)) return nullptr;
  return p;
}

}  // namespace

void CIFReader::RegisterAuditCategories() {
  RegisterCategory("audit_conform", [this] { ReadAuditConform(); });
  RegisterCategory("audit_syntax", [this] { ReadAuditSyntax(); });
}

void CIFReader::ReadAuditConform() {
  std::string name;
  float version = 0.0f;
  std::vector<ColumnHandler> handlers;
  try {
    handlers.emplace_back(FindColumn("dict_name", false),
                          ColumnHandler::RangeCallback([&name](const char* b, const char* e) { name.assign(b, e); }));
    handlers.emplace_back(FindColumn("dict_version", false),
                          ColumnHandler::ValueCallback([&version](const char* v) { version = CIFDecimal(v); }));
  } catch (const std::runtime_error&) {
    return;
  }
  ParseRow(handlers);
  if (name == "mmcif_pdbx.dic" && version > 4.0f) {
    m_styled = true;
    AddFixedWidthCategory("atom_site");
    AddFixedWidthCategory("atom_site_anisotrop");
  }
}

void CIFReader::ReadAuditSyntax() {
  bool caseSensitive = false;
  std::vector<std::string> names;
  names.reserve(12);
  std::vector<ColumnHandler> handlers;
  try {
    handlers.emplace_back(FindColumn("case_sensitive_flag", false), ColumnHandler::ValueCallback([&](const char* v) {
                            caseSensitive = *v == 'Y' || *v == 'y';
                          }));
    handlers.emplace_back(FindColumn("fixed_width", false),
                          ColumnHandler::RangeCallback([&names](const char* b, const char* e) {
                            const std::string_view list(b, static_cast<size_t>(e - b));
                            const char* const separators = " \t\n\r\v\f";
                            for (size_t at = list.find_first_not_of(separators); at != std::string_view::npos;) {
                              const size_t stop = list.find_first_of(separators, at);
                              names.emplace_back(list.substr(at, stop - at));
                              at = list.find_first_not_of(separators, stop);
                            }
                          }));
  } catch (const std::runtime_error&) {
    return;
  }
  ParseRow(handlers);
  m_styled = caseSensitive;
  m_fixedWidth.clear();
  for (const std::string& name : names) AddFixedWidthCategory(name);
}

// Where the current value's row begins (its opening quote for a quoted
// value); null when the value does not begin its line.
inline const char* CIFReader::RowStart() const {
  if (m_valueInText) return nullptr;  // a text field is never a fixed-width row
  const char* start = m_valueStart;
  if (start > m_buffer && !IsWhite(start[-1])) --start;
  if (start > m_buffer && !IsLineEnd(start[-1])) return nullptr;
  return start;
}

// The current token is the first value of the table's first row. Returns
// one offset per column and one for the line end, or nothing when the row
// does not lie on one line by itself (the table is then read by tokens).
std::vector<int32_t> CIFReader::ComputeColumnOffsets() {
  const char* row = RowStart();
  if (!row) return {};
  const size_t columns = m_columnsLower.size();
  const char* cursor = m_cursor;
  const char* tokenStart = m_tokenStart;
  const uint64_t line = m_line;
  const CIFToken token = m_token;
  const char* valueStart = m_valueStart;
  const char* valueEnd = m_valueEnd;

  std::vector<int32_t> offsets;
  offsets.reserve(columns + 1);
  offsets.push_back(0);
  bool inLine = true;
  for (size_t column = 1; column < columns && inLine; ++column) {
    NextToken();
    inLine = m_token == CIFToken::DataValue && !m_valueInText && m_line == line;
    if (inLine) {
      const char* start = m_valueStart;
      if (!IsWhite(start[-1])) --start;
      inLine = start - row <= std::numeric_limits<int32_t>::max();
      offsets.push_back(static_cast<int32_t>(start - row));
    }
  }
  if (inLine) {
    // Nothing but blanks may follow the last value on its line.
    const char* end = m_cursor;
    while (IsBlank(*end)) ++end;
    if (end[0] == '\r' && end[1] == '\n') ++end;
    inLine = IsLineEnd(*end) && end - row <= std::numeric_limits<int32_t>::max();
    offsets.push_back(static_cast<int32_t>(end - row));
  }

  m_cursor = cursor;
  m_tokenStart = tokenStart;
  m_line = line;
  m_token = token;
  m_valueStart = valueStart;
  m_valueEnd = valueEnd;
  m_valueInText = false;
  if (!inLine) return {};
  return offsets;
}

// Hands the row that the current value begins to the handlers (sorted by
// column, from `firstHandler` on), then reads the first value of the next
// row; that token is no data value once the table has ended.
void CIFReader::ReadFixedWidthRow(std::vector<ColumnHandler>& handlers, size_t firstHandler) {
  const char* row = RowStart();
  if (!row) throw MakeError("PDBx/mmCIF styling lost");
  const char* lineEnd = row + std::strcspn(row, "\r\n");
  const size_t columns = m_offsets.size() - 1;
  // Each value must begin at its column, right after a blank (offsets grow,
  // so the last column's start inside the line covers all of them).
  const size_t length = static_cast<size_t>(lineEnd - row);
  if (static_cast<size_t>(m_offsets[columns - 1]) >= length) throw MakeError("PDBx/mmCIF styling lost");
  if (m_columnStarts.empty()) {
    m_columnStarts.assign(static_cast<size_t>(m_offsets[columns - 1]) / 16 + 1, 0);
    for (size_t column = 1; column < columns; ++column)
      m_columnStarts[static_cast<size_t>(m_offsets[column]) / 16] |= static_cast<uint16_t>(1u << (m_offsets[column] % 16));
  }
  // A column starts where a blank is followed by a non-blank; checked 16
  // characters at a time while they lie inside the line, then one by one.
  bool lost = false;
  size_t chunk = 0;
  // Blanks of the row, a bit a character, for the chunks read 16 at a time:
  // a value's end is then found without a loop over its characters.
  uint16_t blanks[16];
  size_t covered = 0;
#ifdef __SSE2__
  unsigned blankBefore = 0;
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  for (; chunk < m_columnStarts.size() && 16 * chunk + 16 <= length; ++chunk) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * chunk));
    const unsigned blank = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(text, space), _mm_cmpeq_epi8(text, tab))));
    const unsigned starts = ~blank & ((blank << 1) | blankBefore);
    lost |= (starts & m_columnStarts[chunk]) != m_columnStarts[chunk];
    blankBefore = blank >> 15;
    if (chunk < 16) blanks[covered++] = static_cast<uint16_t>(blank);
  }
#endif
  for (; chunk < m_columnStarts.size(); ++chunk) {
    for (unsigned bits = m_columnStarts[chunk]; bits != 0; bits &= bits - 1) {
      const char* at = row + 16 * chunk + static_cast<size_t>(__builtin_ctz(bits));
      lost |= !IsBlank(at[-1]) | IsBlank(at[0]);
    }
  }
  if (lost) throw MakeError("PDBx/mmCIF styling lost");
  // The last column runs to the line end and holds exactly one value, so a
  // row with a value too many is not taken for a lined-up one.
  const char* last = row + m_offsets[columns - 1];
  const char* lastEnd = CIFColumnValueEnd(last, lineEnd);
  if (!lastEnd) throw MakeError("PDBx/mmCIF styling lost");

  for (size_t h = firstHandler; h < handlers.size(); ++h) {
    const ColumnHandler& handler = handlers[h];
    const size_t column = static_cast<size_t>(handler.column);
    if (column >= columns) break;
    const char* begin = row + m_offsets[column];
    const char quote = *begin;
    const bool quoted = quote == '\'' || quote == '"';
    if (!handler.wantsEnd && !quoted) {
      CallHandler(handler, begin, nullptr);  // a value callback reads as far as its syntax goes
      continue;
    }
    // A plain value ends at its first blank (there is one before the next
    // column); a quoted one at the last quote before the column's padding.
    const char* end = lastEnd;
    if (column + 1 < columns) {
      const size_t next = static_cast<size_t>(m_offsets[column + 1]) - 1;  // a blank
      if (quoted) {
        end = row + next;
        while (IsBlank(end[-1])) --end;
      } else if (next / 16 < covered) {
        size_t at = static_cast<size_t>(m_offsets[column]);
        for (;;) {
          const unsigned bits = static_cast<unsigned>(blanks[at / 16]) >> (at % 16);
          if (bits != 0) {
            at += static_cast<size_t>(__builtin_ctz(bits));
            break;
          }
          at = (at / 16 + 1) * 16;
        }
        end = row + at;
      } else {
        end = begin;
        while (!IsBlank(*end)) ++end;
      }
    }
    if (quoted) {
      if (end - begin < 2 || end[-1] != quote) throw MakeError("PDBx/mmCIF styling lost");
      CallHandler(handler, begin + 1, end - 1);
    } else {
      CallHandler(handler, begin, end);
    }
  }

  // The next line: a row that begins with a plain value needs no token
  // read (its first value starts the line); anything else (the "#" after
  // the table, a keyword, a name, a quote, a blank) is read as a token.
  const char* next = lineEnd;
  if (next[0] == '\r' && next[1] == '\n') ++next;
  if (*next != '\0') {
    ++next;
    switch (*next) {
      case 'd': case 'D': case 'g': case 'G': case 'l': case 'L': case 's': case 'S':
      case '_': case '#': case ';': case '\'': case '"': case '[': case ']':
        break;
      default:
        if (IsTokenChar(*next)) {
          ++m_line;
          m_cursor = m_tokenStart = m_valueStart = m_valueEnd = next;
          return;
        }
    }
  }
  m_cursor = lineEnd;
  NextToken();
}
