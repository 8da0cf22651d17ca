// SWCP::Generator: writes an SWCP::Graph as SWC text.
//
// The comments come first, then one line per vertex in list order:
//   " <id> <type> <x> <y> <z> <radius> <parent>"
// with 15 significant digits for coordinates, 7 for the radius and -1 for a
// vertex without a parent. SWC gives every point one parent, so edges that
// would give a vertex a second parent are folded in by reversing the chain
// above it; where that or the edges themselves would close a cycle of
// parents, the cycle is broken (one of its vertices is written as a root) and
// "Loop detected!" is appended to the error text. The error text only grows.
//
// One thread at a time per generator.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

#include "foundation/swcmanager/swcgraph.h"

namespace SWCP {

class Generator {
 public:
  // True also when a loop was reported.
  bool Write(std::ostream& out, const Graph& graph);
  // Replaces the string's content.
  bool Write(std::string& out, const Graph& graph);
  // Replaces the file as a whole: readers see the old or the new content.
  bool WriteToFile(const char* path, const Graph& graph);

  std::string GetErrorMessage() const { return m_error.str(); }

 private:
  void Compose(std::string& out, const Graph& graph);

  std::stringstream m_error;
};

}  // namespace SWCP
