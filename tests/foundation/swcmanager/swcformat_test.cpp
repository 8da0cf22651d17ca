// SWC text: the reader on tables of texts, the writer's parent resolution,
// the round trip through our own Python reader, and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "foundation/swcmanager/swcgenerator.h"
#include "foundation/swcmanager/swcparser.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using SWCP::Edge;
using SWCP::Graph;
using SWCP::Vertex;

// One text and all that reading it must leave behind. For a failing text, ids, roots and edges
// list the points completed before the error, since those stay in the graph.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<int64_t> ids;
  std::vector<int64_t> roots;
  std::vector<Edge> edges;
  std::vector<std::string> meta;
  std::string error;  // the whole error text
};

// The part of the message that follows the line number. Errors are compared whole, so a change of
// wording in the parser has to be repeated here.
const std::string kWrongCoordinates =
    ", wrong coordinates. You need to specify coordinates as three double values.\n";
const std::string kWrongParent =
    ", wrong parent. You need to specify an id of a perent, or -1 if there is no parent.\n";

TEST(SWCParser, TableOfTexts) {
  // A parent of -1 puts the id among the roots; other parents make an edge from parent to child. A
  // bad field gives two messages, one for the field and one for the symbol found there, but a text
  // that simply ends gives only the first. In "0x10" the id is read as 0, and the type then fails
  // at the x. "010" is ten, not octal eight.
  const std::vector<ReadCase> cases = {
      {"unix", "# cell 1\n1 1 0 0 0 1 -1\n2 3 1.5 2 3 0.5 1\n", true, {1, 2}, {1}, {{1, 2}}, {" cell 1"}, ""},
      {"windows", "# cell 1\r\n1 1 0 0 0 1 -1\r\n2 3 1.5 2 3 0.5 1\r\n", true, {1, 2}, {1}, {{1, 2}}, {" cell 1"}, ""},
      {"old mac", "# cell 1\r1 1 0 0 0 1 -1\r2 3 1.5 2 3 0.5 1\r", true, {1, 2}, {1}, {{1, 2}}, {" cell 1"}, ""},
      {"blank lines, tabs, empty comment, no final break", "\n\t \n#\n  1\t1 0 0 0 1 -1", true, {1}, {1}, {}, {""},
       ""},
      {"comment after the seventh number", "1 1 0 0 0 1 -1 # soma\n2 1 0 0 0 1 1#x", true, {1, 2}, {1}, {{1, 2}},
       {" soma", "x"}, ""},
      {"two points on one line", "1 1 0 0 0 1 -1 2 1 0 0 0 1 1\n", true, {1, 2}, {1}, {{1, 2}}, {}, ""},
      {"ids are decimal", "010 1 0 0 0 1 -1\n09 1 0 0 0 1 010\n", true, {10, 9}, {10}, {{10, 9}}, {}, ""},
      {"hexadecimal id is no id", "0x10 1 0 0 0 1 -1\n", false, {}, {}, {}, {},
       "Error at line: 1, wrong type. You need to specify a type as an integer value.\n"
       "Error at line: 1, unexpected symbol:x\n"},
      {"z not a number on line 3", "1 1 0 0 0 1 -1\n2 1 0 0 1 1 1\n3 1 0 0 z 1 2\n4 1 0 0 0 1 3\n", false, {1, 2},
       {1}, {{1, 2}}, {}, "Error at line: 3" + kWrongCoordinates + "Error at line: 3, unexpected symbol:z\n"},
      {"last line cut short", "1 1 0 0 0 1 -1\n2 1 0 0 0 1", false, {1}, {1}, {}, {},
       "Error at line: 2" + kWrongParent},
      {"no number where a point begins", "1 1 0 0 0 1 -1\r\n\r\n?2 1 0 0 0 1 1\n", false, {1}, {1}, {}, {},
       "Error at line: 3, unexpected symbol:?\n"},
      {"radius", "1 1 0 0 0 r -1\n", false, {}, {}, {}, {},
       "Error at line: 1, wrong radius. You need to specify a radius as a float value.\n"
       "Error at line: 1, unexpected symbol:r\n"},
      {"parent", "1 1 0 0 0 1 p\n", false, {}, {}, {}, {},
       "Error at line: 1" + kWrongParent + "Error at line: 1, unexpected symbol:p\n"},
      // A conversion passes line breaks; later messages still name the right line.
      {"fields across lines", "1 1 0 0\n0 1 -1\n\n2 1 0 0 0 x 1\n", false, {1}, {1}, {}, {},
       "Error at line: 4, wrong radius. You need to specify a radius as a float value.\n"
       "Error at line: 4, unexpected symbol:x\n"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case, because messages pile up over the calls of one parser and would
    // spoil the comparison of the whole error text.
    SWCP::Parser parser;
    Graph graph;
    EXPECT_EQ(parser.ReadSWC(c.text.c_str(), graph), c.ok);
    std::vector<int64_t> ids;
    for (const Vertex& v : graph.vertices) ids.push_back(v.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(graph.rootIDs, c.roots);
    EXPECT_EQ(graph.edges, c.edges);
    EXPECT_EQ(graph.meta, c.meta);
    EXPECT_EQ(parser.GetErrorMessage(), c.error);
  }
}

// The first line tries the accepted number forms: signs, exponents, a hexadecimal float (0x1p3 is
// 8) and a missing leading zero. The second goes beyond the ranges, where reading still succeeds
// with a limit, infinity or zero as the value.
TEST(SWCParser, FieldValuesAndNumberForms) {
  SWCP::Parser parser;
  Graph graph;
  ASSERT_TRUE(parser.ReadSWC("7 -3 +1.25 -2e3 0x1p3 .5 -1\n"
                             "99999999999999999999 4294967301 1e400 -1e400 1e-400 1e50 -99999999999999999999\n",
                             graph));
  ASSERT_EQ(graph.vertices.size(), 2u);
  EXPECT_EQ(graph.vertices[0], Vertex(7, -3, 1.25, -2000.0, 8.0, 0.5f));
  const Vertex& big = graph.vertices[1];
  EXPECT_EQ(big.id, std::numeric_limits<int64_t>::max());
  // 4294967301 is 2^32 + 5, which leaves 5.
  EXPECT_EQ(big.type, 5);  // kept as its low 32 bits
  EXPECT_EQ(big.x, HUGE_VAL);
  EXPECT_EQ(big.y, -HUGE_VAL);
  EXPECT_EQ(big.z, 0.0);
  // 1e50 fits a double but not a float, so the radius becomes infinite.
  EXPECT_EQ(big.radius, HUGE_VALF);
  // The parent is held at the smallest 64-bit value. That is not -1, so the point gets an edge and
  // does not become a root.
  EXPECT_EQ(graph.edges, (std::vector<Edge>{{std::numeric_limits<int64_t>::min(), big.id}}));
  EXPECT_FALSE(big.visited);
}

TEST(SWCParser, ReplacesAFilledGraphAndKeepsEveryMessage) {
  SWCP::Parser parser;
  Graph graph;
  graph.rootIDs = {5};
  graph.vertices = {Vertex(5, 1, 0, 0, 0, 1)};
  graph.edges = {{5, 6}};
  graph.meta = {"old"};
  ASSERT_TRUE(parser.ReadSWC("#new\n1 2 3 4 5 6 7\n", graph));
  // The new point names parent 7, which is no vertex of the graph. It still counts as a child with
  // an edge, so no root remains.
  EXPECT_TRUE(graph.rootIDs.empty());
  EXPECT_EQ(graph.vertices, (std::vector<Vertex>{Vertex(1, 2, 3, 4, 5, 6)}));
  EXPECT_EQ(graph.edges, (std::vector<Edge>{{7, 1}}));
  EXPECT_EQ(graph.meta, (std::vector<std::string>{"new"}));

  // The parser is reused on purpose: both failures add to one text, while the line count starts
  // again at 1 for each call. The successful read before them added nothing.
  EXPECT_FALSE(parser.ReadSWC("x", graph));
  EXPECT_FALSE(parser.ReadSWC("\n\n1 y", graph));
  EXPECT_EQ(parser.GetErrorMessage(),
            "Error at line: 1, unexpected symbol:x\n"
            "Error at line: 3, wrong type. You need to specify a type as an integer value.\n"
            "Error at line: 3, unexpected symbol:y\n");
}

TEST(SWCParser, StreamsAndFiles) {
  // Longer than the stream's read chunk.
  std::string text = "#" + std::string(5000, 'c') + "\n";
  // Point 1 names parent 0, and only -1 marks a root, so all 300 points have an edge and the first
  // one leads from an unknown id.
  for (int i = 1; i <= 300; ++i) text += std::to_string(i) + " 2 1 2 3 1 " + std::to_string(i - 1) + "\n";
  std::istringstream in(text);
  SWCP::Parser parser;
  Graph fromStream;
  ASSERT_TRUE(parser.ReadSWC(in, fromStream));
  EXPECT_EQ(fromStream.vertices.size(), 300u);
  EXPECT_EQ(fromStream.meta[0].size(), 5000u);

  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("a.swc"), text);
  Graph fromFile;
  ASSERT_TRUE(parser.ReadSWCFromFile(dir.File("a.swc").c_str(), fromFile));
  EXPECT_EQ(fromFile.vertices, fromStream.vertices);
  EXPECT_EQ(fromFile.edges, fromStream.edges);

  // The exact match below also shows that the two successful reads with this parser left no
  // message.
  EXPECT_FALSE(parser.ReadSWCFromFile(dir.File("missing.swc").c_str(), fromFile));
  EXPECT_EQ(parser.GetErrorMessage(), "Error: Can not open file: " + dir.File("missing.swc") + "\n");
}

// Parents of the written text, by id.
std::map<int64_t, int64_t> WrittenParents(const std::string& text) {
  // Reads the text back with our own parser and stores -1 for roots. The check on the next step is
  // an EXPECT because the fatal ASSERT forms of googletest cannot be used in a function that
  // returns a value.
  SWCP::Parser parser;
  Graph graph;
  EXPECT_TRUE(parser.ReadSWC(text.c_str(), graph)) << parser.GetErrorMessage();
  std::map<int64_t, int64_t> parents;
  for (const int64_t root : graph.rootIDs) parents[root] = -1;
  for (const Edge& e : graph.edges) parents[e.idChild] = e.idParent;
  return parents;
}

TEST(SWCGenerator, ParentsFromEdges) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::map<int64_t, int64_t> parents;
    int loops;  // "Loop detected!" reports
  };
  // In the first case 2 already has parent 1 when the edge from 3 arrives, so 3 is written as a
  // child of 2 instead. In the second, the edge from 4 to 2 again meets a vertex with a parent: 4
  // ends up under 2 and 3 under 4, and the link between 2 and 3 is lost with one report. An
  // unknown parent such as 9 is kept as it is, while the unknown child 8 gets no line.
  const std::vector<Case> cases = {
      {"a second parent reverses the chain", {{1, 2}, {3, 2}}, {{1, -1}, {2, 1}, {3, 2}, {4, -1}}, 0},
      {"an edge closing a loop", {{1, 2}, {2, 3}, {3, 4}, {4, 2}}, {{1, -1}, {2, 1}, {3, 4}, {4, 2}}, 1},
      {"a cycle of single parents is broken at the first vertex", {{1, 2}, {2, 3}, {3, 1}},
       {{1, -1}, {2, 1}, {3, 2}, {4, -1}}, 1},
      {"a vertex its own parent", {{4, 4}}, {{1, -1}, {2, -1}, {3, -1}, {4, -1}}, 1},
      {"edges to unknown vertices", {{9, 1}, {2, 8}}, {{1, 9}, {2, -1}, {3, -1}, {4, -1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    // Every case has the same vertices 1 to 4; those its edges do not touch must come out as
    // roots.
    for (int64_t id = 1; id <= 4; ++id) graph.vertices.emplace_back(id, 1, 0, 0, 0, 1);
    graph.edges = c.edges;
    SWCP::Generator generator;
    // Write has to replace what the string holds. Had it appended, the old words would make the
    // parser fail.
    std::string text = "old content";
    ASSERT_TRUE(generator.Write(text, graph));
    EXPECT_EQ(WrittenParents(text), c.parents);
    std::string loops;
    // Repeats the message once per expected loop, so zero loops means an empty error text.
    for (int i = 0; i < c.loops; ++i) loops += "Loop detected!\n";
    EXPECT_EQ(generator.GetErrorMessage(), loops);
  }
}

TEST(SWCGenerator, LineFormat) {
  Graph graph;
  graph.meta = {" made by a test", ""};
  graph.vertices = {Vertex(-5, 3, 0.1, -2.0, 1e20, 1.5f), Vertex(6, 0, 1.0 / 3.0, 123456789.123456789, -0.0, 0.1f)};
  graph.edges = {{-5, 6}};
  // Vertex 6 is listed as a root but also has an edge from -5, and the edge decides the parent
  // written.
  graph.rootIDs = {6};  // not used by the writer
  SWCP::Generator generator;
  std::ostringstream out;
  ASSERT_TRUE(generator.Write(out, graph));
  EXPECT_EQ(out.str(),
            "# made by a test\n#\n"
            " -5 3 0.1 -2 1e+20 1.5 -1\n"
            " 6 0 0.333333333333333 123456789.123457 -0 0.1 -5\n");
}

TEST(SWCGenerator, WritesFilesWhole) {
  vxtest::TempDir dir;
  Graph graph;
  graph.vertices = {Vertex(1, 1, 0, 0, 0, 1)};
  const std::string path = dir.File("out.swc");
  // The old file is far longer than the new one, so any part of it left over would show in the
  // comparison.
  vxtest::WriteFile(path, std::string(100000, 'x'));
  SWCP::Generator generator;
  ASSERT_TRUE(generator.WriteToFile(path.c_str(), graph));
  EXPECT_EQ(vxtest::ReadFile(path), " 1 1 0 0 0 1 -1\n");
  // One entry in the folder means that writing left no helper file next to the result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);

  const std::string nowhere = dir.File("no/such/folder/out.swc");
  EXPECT_FALSE(generator.WriteToFile(nowhere.c_str(), graph));
  EXPECT_EQ(generator.GetErrorMessage(), "Error: Can not open file: " + nowhere + "\n");
}

// A forest: roots now and then, parents among the 50 points before.
Graph Forest(int count, uint32_t seed) {
  // The seed makes runs of one build repeatable. The standard leaves the distributions' formulas
  // and the order in which arguments are evaluated to the implementation, so tests should compare
  // with the returned graph and not with fixed values.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> coordinate(-1e4, 1e4);
  std::uniform_real_distribution<float> radius(0.05f, 8.0f);
  Graph graph;
  for (int i = 0; i < count; ++i) {
    const int64_t id = 1000 + i * 3;
    graph.vertices.emplace_back(id, static_cast<int32_t>(random() % 8), coordinate(random), coordinate(random),
                                coordinate(random) * 1e-3, radius(random));
    // The first vertex must be a root: it has none before it, and min(i, 50) would be 0 as the
    // divisor below.
    if (i == 0 || random() % 100 == 0) {
      graph.rootIDs.push_back(id);
    } else {
      // At most i steps back, so the parent always exists and comes earlier. Ids are 3 apart: for
      // i = 2 the id is 1006, and back = 2 gives parent 1000.
      const int back = 1 + static_cast<int>(random() % std::min(i, 50));
      graph.edges.emplace_back(id - back * 3, id);
    }
  }
  return graph;
}

TEST(SWCGenerator, ForestReadByTheOracleAndBackByTheParser) {
  const Graph graph = Forest(10000, 7);
  vxtest::TempDir dir;
  SWCP::Generator generator;
  ASSERT_TRUE(generator.WriteToFile(dir.File("forest.swc").c_str(), graph));
  EXPECT_EQ(generator.GetErrorMessage(), "");

  std::map<int64_t, int64_t> parent;
  // Each vertex of the forest has at most one incoming edge, so no parent is overwritten here.
  for (const Edge& e : graph.edges) parent[e.idChild] = e.idParent;
  std::ofstream expected(dir.File("expected.txt"));
  char line[256];
  for (const Vertex& v : graph.vertices) {
    const auto it = parent.find(v.id);
    // 17 significant digits identify a double exactly, so the expected file carries the values of
    // the graph without loss. A vertex that is missing from the map is a root and gets -1.
    std::snprintf(line, sizeof(line), "%lld %d %.17g %.17g %.17g %.17g %lld\n", static_cast<long long>(v.id), v.type,
                  v.x, v.y, v.z, static_cast<double>(v.radius),
                  static_cast<long long>(it == parent.end() ? -1 : it->second));
    expected << line;
  }
  // Closing flushes the buffered lines to disk; the Python process started next would otherwise
  // find an incomplete file.
  expected.close();
  EXPECT_ORACLE_OK(vxtest::RunOracle("swc.py", {"check", dir.File("forest.swc"), dir.File("expected.txt")}));

  SWCP::Parser parser;
  Graph back;
  ASSERT_TRUE(parser.ReadSWCFromFile(dir.File("forest.swc").c_str(), back));
  EXPECT_EQ(back.rootIDs, graph.rootIDs);
  // Ends the test on a size mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(back.vertices.size(), graph.vertices.size());
  for (size_t i = 0; i < back.vertices.size(); ++i) {
    const Vertex& a = back.vertices[i];
    const Vertex& b = graph.vertices[i];
    ASSERT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    // Rounding to 15 significant digits changes a value by at most 5 parts in 10^15, which is
    // within this relative tolerance.
    EXPECT_NEAR(a.x, b.x, std::abs(b.x) * 1e-14);
    EXPECT_NEAR(a.z, b.z, std::abs(b.z) * 1e-14);
    EXPECT_NEAR(a.radius, b.radius, b.radius * 1e-6);
  }
  // Edges come back in vertex order.
  std::vector<Edge> inVertexOrder;
  // The count check comes first, since parent[...] on a root would insert a 0 and make a false
  // edge.
  for (const Vertex& v : graph.vertices)
    if (parent.count(v.id)) inVertexOrder.emplace_back(parent[v.id], v.id);
  EXPECT_EQ(back.edges, inVertexOrder);
}

TEST(SWCParser, ReadsTheOraclesForest) {
  vxtest::TempDir dir;
  ASSERT_ORACLE_OK(vxtest::RunOracle("swc.py", {"forest", dir.File("f.swc"), "3000", "11"}));
  SWCP::Parser parser;
  Graph graph;
  ASSERT_TRUE(parser.ReadSWCFromFile(dir.File("f.swc").c_str(), graph)) << parser.GetErrorMessage();
  EXPECT_EQ(graph.vertices.size(), 3000u);
  // Holds because each point read adds either a root or exactly one edge.
  EXPECT_EQ(graph.vertices.size(), graph.rootIDs.size() + graph.edges.size());
  // Written again, the oracle finds the same values it wrote.
  SWCP::Generator generator;
  ASSERT_TRUE(generator.WriteToFile(dir.File("again.swc").c_str(), graph));
  // The script's first argument is the folder from which swc is imported, the other two are the
  // files. Item 1 of each read result is compared exactly, and a failure prints the first three
  // differing pairs.
  EXPECT_ORACLE_OK(vxtest::RunPython(
      "import sys\nsys.path.insert(0, sys.argv[1])\nimport swc\n"
      "a, b = swc.read(sys.argv[2])[1], swc.read(sys.argv[3])[1]\n"
      "assert a == b, [(x, y) for x, y in zip(a, b) if x != y][:3]\n",
      {VOXENTA_ORACLES_DIR, dir.File("f.swc"), dir.File("again.swc")}));
}

// Garbage, binary bytes, huge numbers and one very long line: false and a
// message or true, never a crash; what was read stays consistent.
TEST(SWCParserHostile, MutatedAndHugeTexts) {
  std::string valid;
  SWCP::Generator().Write(valid, Forest(40, 3));
  std::mt19937 random(1234);
  std::vector<std::string> texts;
  // Each round starts from the same valid text and makes 1 to 8 edits, so most of the structure
  // survives and errors occur deep inside a text as well as at its start.
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size. Inserting there is allowed, but erasing or replacing
      // needs an existing character, hence the checks below.
      const size_t at = random() % (text.size() + 1);
      // One byte in four comes from the 12 characters with a meaning in numbers, comments or line
      // breaks, the rest from all 256 values. A zero byte ends the text early, since it is passed
      // on as a C string.
      const char byte = static_cast<char>(random() % 4 == 0 ? "#-+.eEx\r\n\t 0"[random() % 12] : random() % 256);
      switch (random() % 3) {
        case 0: text.insert(at, 1, byte); break;
        case 1: if (at < text.size()) text.erase(at, 1 + random() % 20); break;
        default: if (at < text.size()) text[at] = byte; break;
      }
    }
    texts.push_back(std::move(text));
  }
  // Five texts of about 10 MiB each put the whole length into one kind of content: letters, the
  // digits of a coordinate, a fraction with a huge negative exponent, line breaks, and blanks
  // followed by a comment. The final check picks the fourth by its place from the end, so the
  // order matters.
  texts.push_back(std::string(10 << 20, 'a'));
  texts.push_back("1 1 " + std::string(10 << 20, '9') + " 0 0 1 -1\n");
  texts.push_back("1 1 0." + std::string(10 << 20, '1') + "e-99999999999 0 0 1 -1\n");
  texts.push_back(std::string(10 << 20, '\n') + "1 1 0 0 0 1");
  texts.push_back(std::string(5 << 20, ' ') + "#" + std::string(5 << 20, '\x01'));

  for (const std::string& text : texts) {
    SWCP::Parser parser;
    Graph graph;
    const bool ok = parser.ReadSWC(text.c_str(), graph);
    const std::string error = parser.GetErrorMessage();
    if (ok) {
      EXPECT_EQ(error, "");
    } else {
      // With a start position of 0, rfind only tests whether the message begins this way and does
      // not search through it. The printed part is cut to 200 characters.
      ASSERT_EQ(error.rfind("Error at line: ", 0), 0u) << error.substr(0, 200);
    }
    // Must hold after a failure too: a point enters the graph together with its root or edge,
    // never half done.
    ASSERT_EQ(graph.vertices.size(), graph.rootIDs.size() + graph.edges.size());
  }
  SWCP::Parser parser;
  Graph graph;
  EXPECT_FALSE(parser.ReadSWC(texts[texts.size() - 2].c_str(), graph));
  EXPECT_EQ(parser.GetErrorMessage(), "Error at line: 10485761" + kWrongParent);
}

}  // namespace
