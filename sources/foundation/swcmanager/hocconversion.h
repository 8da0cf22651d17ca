// Conversion between a trace graph and NEURON HOC morphology files: cells as
// sections of 3-D points ("pt3dadd"), joined by connect statements and
// grouped into one SectionList per point type.
//
// HOCImporter reads the subset the exporter writes: "<Type>.append" lines set
// the type of the next section, "connect sections[i](0), sections[j](1)"
// names its parent, and a "sections[n] {" block holds its points, one
// "x, y, z, diameter" quadruple per line. Numbers may carry exponents. Point
// ids number the points of all files of one import from 0, so files never
// share ids. A number that does not convert (a lone "-", a section number
// beyond int) fails the import, which then leaves the target graph as it was.
//
// HOCExporter splits a copy of a graph into unbranched sections: a section
// ends at a leaf, at a branch point (3 or more neighbours) or at the first
// point of another type, which belong to it; every section that starts there
// names it as parent. Coordinates and diameters are written with 9
// significant digits, so a float survives the round trip. Lines end in
// "\r\n".
//
// Type names come from the setting "swcTypes" ("<number>:<name>" entries
// separated by ";"). Both classes are short-lived and used on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/swcmanager/swcgraph.h"

// The entries of "swcTypes" in their order; pieces without ":" or without a
// number before it are skipped with a log line.
std::vector<std::pair<int, std::string>> ReadSWCTypes();

struct HOCSection {
  int number = 0;  // import: the block header's number (0 when it has none)
  int type = 0;
  std::vector<SWCP::Vertex> points;  // from the 0 end to the 1 end
  std::shared_ptr<HOCSection> parent;
  std::string comment;  // export: written before the section when set
};

class HOCImporter {
 public:
  // The graph's vertices and edges are replaced only by a successful Import.
  explicit HOCImporter(SWCP::Graph& graph);

  // Parses every file, then rebuilds the graph. False (with a log line, the
  // graph untouched) when a number does not convert. A file that cannot be
  // opened adds nothing.
  bool Import(const std::vector<std::filesystem::path>& files);
  // Vertex id -> section number over all sections read.
  std::map<int64_t, int> GetSectionMapping() const;

 private:
  bool ParseFiles(const std::vector<std::filesystem::path>& files);
  void BuildGraph();

  SWCP::Graph& m_graph;
  std::map<std::string, int> m_typeByName;
  std::vector<std::shared_ptr<HOCSection>> m_sections;
};

class HOCExporter {
 public:
  explicit HOCExporter(const SWCP::Graph& graph);

  // numbers: vertex id -> the number written after "SWC ID = ". False, with
  // nothing written, when the file cannot be written.
  bool Write(const std::filesystem::path& path, const std::string& projectName,
             const std::map<int64_t, int64_t>& numbers) const;
  // The text Write puts into the file, with the given time stamp.
  std::string Compose(const std::string& projectName, const std::map<int64_t, int64_t>& numbers,
                      const std::string& timestamp) const;
  std::string GetTypeName(int type) const;
  const std::vector<std::shared_ptr<HOCSection>>& GetSections() const { return m_sections; }

 private:
  void BuildSections();

  SWCP::Graph m_graph;
  std::vector<std::shared_ptr<HOCSection>> m_sections;
  std::map<int, std::string> m_typeNames;
  std::map<int64_t, std::set<int64_t>> m_adjacency;
  std::map<int64_t, size_t> m_vertexIndex;  // id -> position in m_graph.vertices
  std::vector<int64_t> m_leaves;            // ids with exactly one neighbour, ascending
  double m_coordinateScale[3] = {1.0, 1.0, 1.0};
  float m_diameterScale = 1.0f;
};
