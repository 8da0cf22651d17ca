/*
 * Turns SWC text into a graph in one forward pass over a NUL-terminated buffer. The stream and
 * file readers first gather the whole input into a string and then join the text overload, which
 * sizes the lists and runs the entry loop. The conversions all work on one shared cursor, end
 * pointer and line counter, so each starts where the previous one stopped. A conversion that fails
 * leaves the cursor on the text it refused, and the error message quotes the character found
 * there.
 */
#include "foundation/swcmanager/swcparser.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace SWCP {

namespace {

// Fallback conversions read numbers the C way whatever locale the host set.
locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Fewest characters one point takes: seven one-digit numbers and their
// separators. Bounds the room reserved before parsing, whatever the text.
constexpr size_t kMinPointChars = 13;

// Floating-point number at p (no white space before it): from_chars where it
// reads the same as strtod, strtod for a "+" sign, hexadecimal, values out of
// range and every text from_chars refuses.
template <typename T>
const char* ParseFloat(const char* p, const char* end, T& value) {
  const char* digits = p;
  // from_chars takes a leading "-" but no "+", so the plus is stepped over here. A second sign is
  // refused at once, otherwise "+-5" would be read as -5.
  if (digits < end && *digits == '+') {
    ++digits;
    if (digits < end && (*digits == '+' || *digits == '-')) return nullptr;
  }
  const char* afterSign = digits < end && *digits == '-' ? digits + 1 : digits;
  // from_chars would read "0x1A" as 0 and stop at the "x", so hexadecimal has to go to the C
  // conversion.
  const bool hex = end - afterSign >= 2 && afterSign[0] == '0' && (afterSign[1] == 'x' || afterSign[1] == 'X');
  if (!hex) {
    const std::from_chars_result result = std::from_chars(digits, end, value);
    if (result.ec == std::errc()) return result.ptr;
  }
  // The text is NUL-terminated at end, so the C conversion stops there too.
  char* stop = nullptr;
  if constexpr (std::is_same_v<T, float>) {
    value = strtof_l(p, &stop, CLocale());
  } else {
    value = strtod_l(p, &stop, CLocale());
  }
  // The C conversion starts again from p, sign included. It reports "no number" by leaving stop at
  // p, which also covers empty text.
  return stop == p ? nullptr : stop;
}

}  // namespace

bool Parser::ReadSWC(const char* text, Graph& graph) {
  // Resets the stream's state flags only; messages collected earlier stay in the text.
  m_error.clear();
  size_t breaks = 0;
  const char* end = text;
  for (; *end; ++end) {
    if (*end == '\n') {
      ++breaks;
    } else if (*end == '\r' && end[1] != '\n') {
      ++breaks;
    }
  }
  graph.rootIDs.clear();
  graph.vertices.clear();
  graph.edges.clear();
  graph.meta.clear();
  // Takes the smaller of two estimates, so that a text of many empty lines does not reserve a
  // point for each. 1300 bare "\n" give min(1301, 101) = 101.
  const size_t room = std::min(breaks + 1, static_cast<size_t>(end - text) / kMinPointChars + 1);
  graph.vertices.reserve(room);
  graph.edges.reserve(room);
  return Parse(text, end, graph);
}

bool Parser::ReadSWC(std::istream& in, Graph& graph) {
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
  // Parsing ends at the first NUL byte, even if the stream held more.
  return ReadSWC(text.c_str(), graph);
}

bool Parser::ReadSWCFromFile(const char* path, Graph& graph) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) {
    m_error << "Error: Can not open file: " << path << "\n";
    return false;
  }
  struct stat info {};
  std::string text;
  if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) {
    text.resize(static_cast<size_t>(info.st_size));
    // The second resize trims the text to what was really read, in case the file gave fewer bytes
    // than its reported size.
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  } else {
    // For input that is not a regular file the reported size is no guide, so it is read in chunks
    // until nothing more comes.
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) text.append(chunk, got);
  }
  return ReadSWC(text.c_str(), graph);
}

const char* Parser::SkipSpace(const char* p) {
  for (; p < m_end && IsCSpace(*p); ++p) {
    // A "\r\n" pair is counted once, at its "\n"; a "\r" counts by itself only when no "\n"
    // follows.
    if (*p == '\n' || (*p == '\r' && (p + 1 == m_end || p[1] != '\n'))) ++m_line;
  }
  return p;
}

void Parser::SkipBlanks() {
  while (m_position < m_end && (*m_position == ' ' || *m_position == '\t')) ++m_position;
}

// Decimal, optional sign; a value out of range saturates like strtoll.
bool Parser::ReadInteger(int64_t& value) {
  const char* p = SkipSpace(m_position);
  // Stored before the checks, so that on failure the cursor stands on the offending character and
  // not on the space before it.
  m_position = p;
  bool negative = false;
  if (p < m_end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == m_end || *p < '0' || *p > '9') return false;
  // Accumulated as a negative number, which reaches the int64 minimum.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t accumulated = 0;
  bool overflow = false;
  for (; p < m_end && *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Tests before multiplying, so the arithmetic cannot overflow. At -922337203685477580 the
    // digit 8 still fits and gives the minimum, while 9 sets the flag. The loop goes on after that
    // so that the whole number is consumed.
    if (accumulated < (kMin + digit) / 10) {
      overflow = true;
    } else {
      accumulated = accumulated * 10 - digit;
    }
  }
  if (overflow) {
    value = negative ? kMin : std::numeric_limits<int64_t>::max();
  } else if (negative) {
    value = accumulated;
  } else {
    // The minimum has no positive counterpart: 9223372036854775808 is held exactly as a negative
    // but has to saturate when positive.
    value = accumulated == kMin ? std::numeric_limits<int64_t>::max() : -accumulated;
  }
  m_position = p;
  return true;
}

template <typename Real>
bool Parser::ReadReal(Real& value) {
  m_position = SkipSpace(m_position);
  const char* stop = ParseFloat(m_position, m_end, value);
  if (!stop) return false;
  m_position = stop;
  return true;
}

void Parser::Fail(int line, const char* message) { m_error << "Error at line: " << line << message; }

void Parser::UnexpectedSymbol(int line) {
  m_error << "Error at line: " << line << ", unexpected symbol:";
  if (m_position < m_end) m_error << *m_position;
  m_error << "\n";
}

bool Parser::Parse(const char* text, const char* end, Graph& graph) {
  m_position = text;
  m_end = end;
  m_line = 1;
  while (true) {
    SkipBlanks();
    if (m_position >= m_end) return true;
    const char c = *m_position;
    if (c == '\n' || c == '\r') {
      ++m_position;
      if (c == '\r' && m_position < m_end && *m_position == '\n') ++m_position;
      ++m_line;
      continue;
    }
    if (c == '#') {
      const char* start = ++m_position;
      while (m_position < m_end && *m_position != '\n' && *m_position != '\r') ++m_position;
      graph.meta.emplace_back(start, m_position);
      continue;  // the line break is taken as above
    }

    // An entry may run over several lines. Its start is kept for the main message, while the
    // unexpected symbol is reported with the line the cursor has reached.
    const int line = m_line;
    int64_t id = 0;
    int64_t type = 0;
    int64_t parent = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    float radius = 0.0f;
    if (!ReadInteger(id)) {
      UnexpectedSymbol(line);
      return false;
    }
    SkipBlanks();
    const char* failure = nullptr;
    if (!ReadInteger(type)) {
      failure = ", wrong type. You need to specify a type as an integer value.\n";
    } else if (SkipBlanks(), !ReadReal(x) || (SkipBlanks(), !ReadReal(y)) || (SkipBlanks(), !ReadReal(z))) {
      failure = ", wrong coordinates. You need to specify coordinates as three double values.\n";
    } else if (SkipBlanks(), !ReadReal(radius)) {
      failure = ", wrong radius. You need to specify a radius as a float value.\n";
    } else if (SkipBlanks(), !ReadInteger(parent)) {
      failure = ", wrong parent. You need to specify an id of a perent, or -1 if there is no parent.\n";
    }
    if (failure) {
      Fail(line, failure);
      if (m_position < m_end) UnexpectedSymbol(m_line);
      return false;
    }
    SkipBlanks();
    // Reached only once all seven fields are read, so a failing entry adds nothing. Ids are not
    // compared with each other: duplicates and parents that name no point are stored as they come.
    graph.vertices.emplace_back(id, static_cast<int32_t>(type), x, y, z, radius);
    if (parent == -1) {
      graph.rootIDs.push_back(id);
    } else {
      // Parent first, then child: "2 3 0 5 0 1 1" stores point 2 and the edge (1, 2).
      graph.edges.emplace_back(parent, id);
    }
  }
}

}  // namespace SWCP
