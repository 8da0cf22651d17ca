// HOC text: the exporter's lines and section walks, the importer's reading of
// points, types, parents and bad numbers.
#include "foundation/swcmanager/hocconversion.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "configsettings/configmanager.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

// Builds a graph from ids and types alone: x equals the id, y and z are 0 and the radius is 1, so
// vertices with different ids lie at different places. The edges keep the order given, and rootIDs
// is left unset.
SWCP::Graph MakeGraph(const std::vector<std::pair<int64_t, int>>& idsAndTypes,
                      const std::vector<std::pair<int64_t, int64_t>>& edges) {
  SWCP::Graph graph;
  for (const auto& [id, type] : idsAndTypes)
    graph.vertices.emplace_back(id, type, static_cast<double>(id), 0.0, 0.0, 1.0f);
  for (const auto& [a, b] : edges) graph.edges.emplace_back(a, b);
  return graph;
}

// Splits at \r\n only, so a lone \n stays inside its line and shows up in a comparison. Each break
// closes a line: "a\r\n\r\n" gives "a" and "", with start ending at 5, the text's size. Text after
// the last break is not returned and fails the check below.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "every line ends in \\r\\n";
  return lines;
}

// Runs the tests with a type table of two entries, Soma as 1 and Dendrite as 3. The import test
// relies on 3 being the largest number, since a name the table lacks then becomes type 4.
class HOCConversionTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    ConfigManager::SetVariable("swcTypes", "1:Soma;3:Dendrite");
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = Home() + "/" + name;
    vxtest::WriteFile(path, text);
    return path;
  }
};

TEST_F(HOCConversionTest, ExampleFileLineByLine) {
  SWCP::Graph graph;
  // The vertex ids run against the written ones: the map passed to Compose turns 3 into 1 and 1
  // into 3. The last value of pt3dadd is a diameter, so radius 5 is written as 10 and radius 1 as
  // 2.
  graph.vertices = {{3, 1, 0, 0, 0, 5.0f}, {2, 3, 5, 0, 0, 1.0f}, {1, 3, 10, 0, 0, 1.0f}};
  graph.edges = {{3, 2}, {2, 1}};
  const HOCExporter exporter(graph);
  const std::vector<std::string> expected = {
      "//  ", "//  Exported from Voxenta:", "//  ", "//    Project = cell", "//    Export Timestamp = T", "//  ", "",
      "objref Soma", "Soma = new SectionList()", "objref Dendrite", "Dendrite = new SectionList()",
      "create sections[2]", "", "access sections[0]", "Soma.append()", "sections[0] {",
      "\tpt3dadd(0, 0, 0, 10) // SWC ID = 1", "\tpt3dadd(5, 0, 0, 2) // SWC ID = 2", "}", "", "access sections[1]",
      "Dendrite.append()", "connect sections[1](0), sections[0](1)", "sections[1] {",
      "\tpt3dadd(10, 0, 0, 2) // SWC ID = 3", "}", ""};
  // Section 0 holds the soma point and also the first dendrite point. The remaining point forms
  // section 1, whose 0 end is connected to the 1 end of section 0.
  EXPECT_EQ(Lines(exporter.Compose("cell", {{3, 1}, {2, 2}, {1, 3}}, "T")), expected);

  // The file holds the same text with the time in UTC.
  const std::string path = Home() + "/cell.hoc";
  ASSERT_TRUE(exporter.Write(path, "cell", {{3, 1}, {2, 2}, {1, 3}}));
  std::vector<std::string> written = Lines(vxtest::ReadFile(path));
  // Stops the test on a wrong line count, because written[4] is indexed next.
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(std::regex_match(written[4], std::regex(R"(//    Export Timestamp = \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << written[4];
  // Only the time differs between the two texts. Once its form has been matched, the line is
  // replaced by the expected one so that everything else can be compared in one step.
  written[4] = expected[4];
  EXPECT_EQ(written, expected);

  EXPECT_EQ(exporter.GetTypeName(7), "Unknown");
  // A folder that does not exist makes Write return false.
  EXPECT_FALSE(exporter.Write(Home() + "/missing/cell.hoc", "cell", {}));
}

TEST_F(HOCConversionTest, SectionWalks) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int>> vertices;
    std::vector<std::pair<int64_t, int64_t>> edges;
    std::vector<std::vector<int64_t>> sections;  // point ids
    std::vector<int> parents;                    // section positions, -1 for none
  };
  // Edges are walked in either direction: the chain's edges lead from 1 to 5, yet its section runs
  // from 5 to 1. In "Y" the section that starts at 4 ends at branch point 2, and points 3 and 1
  // each open a section with that one as parent, without repeating point 2. A ring has no end to
  // start from and a lone vertex has no edge, so neither yields a section.
  const std::vector<Case> cases = {
      {"chain of one type", {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}, {{1, 2}, {2, 3}, {3, 4}, {4, 5}},
       {{5, 4, 3, 2, 1}}, {-1}},
      {"two types", {{1, 3}, {2, 3}, {3, 1}}, {{1, 2}, {2, 3}}, {{3, 2}, {1}}, {-1, 0}},
      {"Y", {{1, 3}, {2, 3}, {3, 3}, {4, 3}}, {{2, 1}, {2, 3}, {2, 4}}, {{4, 2}, {3}, {1}}, {-1, 0, 0}},
      {"two vertices of two types", {{1, 3}, {2, 1}}, {{1, 2}}, {{2, 1}}, {-1}},
      {"three vertices with a soma end", {{3, 1}, {2, 3}, {1, 3}}, {{3, 2}, {2, 1}}, {{3, 2}, {1}}, {-1, 0}},
      {"no leaf and a lone vertex", {{1, 3}, {2, 3}, {3, 3}, {9, 3}}, {{1, 2}, {2, 3}, {3, 1}}, {}, {}},
      // A cycle behind a branch: every point is written once.
      {"cycle", {{1, 3}, {2, 3}, {3, 3}, {4, 3}}, {{1, 2}, {2, 3}, {3, 1}, {1, 4}}, {{4, 1}, {3, 2}}, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HOCExporter exporter(MakeGraph(c.vertices, c.edges));
    const auto& sections = exporter.GetSections();
    std::vector<std::vector<int64_t>> ids;
    std::vector<int> parents;
    for (const auto& section : sections) {
      ids.emplace_back();
      for (const SWCP::Vertex& v : section->points) ids.back().push_back(v.id);
      int parent = -1;
      // Turns the parent into a position in the list so it can be compared with the table; without
      // a match it stays -1.
      for (size_t j = 0; j < sections.size(); ++j)
        if (sections[j] == section->parent) parent = static_cast<int>(j);
      parents.push_back(parent);
    }
    EXPECT_EQ(ids, c.sections);
    EXPECT_EQ(parents, c.parents);
    // A graph without sections still gives a text that declares an array of size 0.
    if (c.sections.empty()) {
      EXPECT_NE(exporter.Compose("p", {}, "T").find("create sections[0]\r\n"), std::string::npos);
    }
  }
}

TEST_F(HOCConversionTest, ImportReadsPointsTypesAndParents) {
  // Two lines inside section 0 must be skipped without an error: plain words, and a number of
  // 200000 digits. The points around them mix line endings, indents, signs and exponents.
  const std::string file = Write("in.hoc",
                                 "Dendrite.append()\n"
                                 "sections[0] {\n"
                                 "\tpt3dadd(1.5, 2, -3, 4) // SWC ID = 1\n"
                                 "  pt3dadd(1e+06, -2.5E-3, +7, 1)\r\n"
                                 "  not a point\n" +
                                     std::string(200000, '1') + ", 1, 1, 1 // too long for a point\n"
                                 "}\n"
                                 "Spine.append()\n"
                                 "connect sections[1](0), sections[0](1)\n"
                                 "sections[1] {\n"
                                 "  pt3dadd(0, 0, 0, 2)\n"
                                 "}\n"
                                 "Spine.append()\n"
                                 "connect sections[2](0), sections[7](1)\n"
                                 "sections[2]{\n"
                                 "  pt3dadd(9, 9, 9, 2)\n"
                                 "}\n");
  SWCP::Graph graph;
  HOCImporter importer(graph);
  ASSERT_TRUE(importer.Import({file}));
  // The last section read comes first.
  ASSERT_EQ(graph.vertices.size(), 4u);
  // Ids follow the order of reading, 0 to 3, while sections are stored last first; within a
  // section the points keep their order. Spine is not in the table and gets 4, one above Dendrite.
  // Radii are half the diameters: 4 becomes 2.0.
  EXPECT_EQ(graph.vertices[0], SWCP::Vertex(3, 4, 9, 9, 9, 1.0f));
  EXPECT_EQ(graph.vertices[1], SWCP::Vertex(2, 4, 0, 0, 0, 1.0f));
  EXPECT_EQ(graph.vertices[2], SWCP::Vertex(0, 3, 1.5, 2, -3, 2.0f));
  // The expected y is rounded to float first, because -2.5e-3 has no exact binary form and would
  // differ as a double. The other coordinates here are exact in both types.
  EXPECT_EQ(graph.vertices[3], SWCP::Vertex(1, 3, 1e6, static_cast<double>(-2.5e-3f), 7, 0.5f));
  // Section 2 names a parent not read (no edge); its header has no blank (number 0).
  EXPECT_EQ(graph.edges, (std::vector<SWCP::Edge>{{1, 2}, {0, 1}}));
  // Maps each point id to the number of its section, so ids 0 and 1 share section 0 and id 2 has
  // section 1.
  EXPECT_EQ(importer.GetSectionMapping(), (std::map<int64_t, int>{{0, 0}, {1, 0}, {2, 1}, {3, 0}}));
}

// Both files call their section 0, so the second must neither reuse ids 0 and 1 nor be joined to
// the first. Its points get 2 and 3 and come first, and each edge stays within one file.
TEST_F(HOCConversionTest, SecondFileGetsItsOwnIds) {
  const std::string text = "Soma.append()\nsections[0] {\n  pt3dadd(1, 2, 3, 4)\n  pt3dadd(5, 6, 7, 8)\n}\n";
  SWCP::Graph graph;
  HOCImporter importer(graph);
  ASSERT_TRUE(importer.Import({Write("a.hoc", text), Write("b.hoc", text)}));
  std::vector<int64_t> ids;
  for (const SWCP::Vertex& v : graph.vertices) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 0, 1}));
  EXPECT_EQ(graph.edges, (std::vector<SWCP::Edge>{{2, 3}, {0, 1}}));
}

TEST_F(HOCConversionTest, BadNumbersFailAndLeaveTheGraph) {
  // Covers a sign or a dot without digits, a section number of 2^32, a parent number too large for
  // 32 bits in a text without points, and a coordinate that fits a double but exceeds the float
  // range.
  const std::vector<std::string> bad = {
      "Soma.append()\nsections[0] {\n  pt3dadd(-, 2, 3, 4)\n}\n",
      "Soma.append()\nsections[0] {\n  pt3dadd(1, 2, 3, .)\n}\n",
      "Soma.append()\nsections[4294967296] {\n  pt3dadd(1, 2, 3, 4)\n}\n",
      "connect sections[1](0), sections[99999999999](1)\n",
      "Soma.append()\nsections[0] {\n  pt3dadd(1e99, 2, 3, 4)\n}\n",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // The graph starts with content, an edge from 7 to itself included, so that a failed import
    // which cleared or extended it would be noticed.
    SWCP::Graph graph = MakeGraph({{7, 1}}, {{7, 7}});
    const SWCP::Graph before = graph;
    vxtest::LogCapture log;
    HOCImporter importer(graph);
    EXPECT_FALSE(importer.Import({Write("bad.hoc", text)}));
    EXPECT_TRUE(log.Contains("HOC import")) << log.Text();
    EXPECT_EQ(graph.vertices, before.vertices);
    EXPECT_EQ(graph.edges, before.edges);
  }
}

TEST_F(HOCConversionTest, TypeTableSkipsMalformedEntries) {
  // Empty pieces between semicolons are passed over silently. "soma" has no number and "x:axon"
  // has a bad one, which makes the two log messages. A third field is dropped, and a number used
  // twice keeps both names in order.
  ConfigManager::SetVariable("swcTypes", ";0:undefined;soma;x:axon;1:soma;1:Soma:extra;");
  vxtest::LogCapture log;
  const auto types = ReadSWCTypes();
  EXPECT_EQ(types, (std::vector<std::pair<int, std::string>>{{0, "undefined"}, {1, "soma"}, {1, "Soma"}}));
  EXPECT_EQ(log.Count("swcTypes"), 2) << log.Text();

  // Appended names the table lacks get numbers above the largest.
  const std::string file = Write("types.hoc",
                                 "Apical.append()\nsections[0] {\n  pt3dadd(1, 2, 3, 4)\n}\n"
                                 "Apical.append()\nsections[1] {\n  pt3dadd(1, 2, 3, 4)\n}\n"
                                 "Soma.append()\nsections[2] {\n  pt3dadd(1, 2, 3, 4)\n}\n");
  SWCP::Graph graph;
  ASSERT_TRUE(HOCImporter(graph).Import({file}));
  ASSERT_EQ(graph.vertices.size(), 3u);
  // The last section comes first, so this is the Soma point. The table's largest number is 1, so
  // Apical becomes 2, and its second append gets the same number again.
  EXPECT_EQ(graph.vertices[0].type, 1);
  EXPECT_EQ(graph.vertices[1].type, 2);
  EXPECT_EQ(graph.vertices[2].type, 2);
}

}  // namespace
