// SWCP::Parser: reads SWC text into an SWCP::Graph.
//
// One point per entry: id, type, x, y, z, radius and parent id, separated by
// white space; "#" starts a comment up to the line end; "\n", "\r\n" and a
// lone "\r" end lines. Ids, types and parents are decimal integers (a leading
// 0 is no octal prefix); a parent of -1 marks a root. Reading stops at the
// first entry that fails: the graph keeps the entries before it, the result
// is false and a message naming the line is appended to the error text. The
// error text only grows; it is never cleared by a new read.
//
// One thread at a time per parser.
#pragma once

#include <istream>
#include <sstream>
#include <string>

#include "foundation/swcmanager/swcgraph.h"

namespace SWCP {

class Parser {
 public:
  // Parses a NUL-terminated text; the graph's four lists are replaced.
  bool ReadSWC(const char* text, Graph& graph);
  // Reads the whole stream, then parses it as above.
  bool ReadSWC(std::istream& in, Graph& graph);
  bool ReadSWCFromFile(const char* path, Graph& graph);

  std::string GetErrorMessage() const { return m_error.str(); }

 private:
  bool Parse(const char* text, const char* end, Graph& graph);
  // The conversions skip white space (line breaks too) and count the line
  // breaks they pass, so that messages name the right line.
  const char* SkipSpace(const char* p);
  bool ReadInteger(int64_t& value);
  template <typename Real>
  bool ReadReal(Real& value);
  void SkipBlanks();
  void Fail(int line, const char* message);
  void UnexpectedSymbol(int line);

  const char* m_position = nullptr;
  const char* m_end = nullptr;
  int m_line = 1;
  std::stringstream m_error;
};

}  // namespace SWCP
