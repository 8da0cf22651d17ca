// The trace's files: SWC, CSV, position, adjacency and HOC exports checked by
// independent readers (tests/oracles/swc.py with networkx and numpy, Python's
// csv, NEURON through tests/oracles/hoc_neuron.py), and the imports' records
// read back with python3-plyvel.
#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "configsettings/configmanager.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/hdf5reader.h"
#include "qxframework/qxfilesystem/location.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

class SWCManagerFileTestAccess {
 public:
  // Holds a reference, so the graph and the voltage rows are seen as they are at each call. The
  // manager has to outlive the accessor.
  explicit SWCManagerFileTestAccess(SWCManager& manager) : m(manager) {}
  const SWCP::Graph& Graph() const { return m.m_graph; }
  const std::map<int64_t, int>& Sections() const { return m.m_sectionMapping; }
  // One map for each line number of the voltage files, from the number in the file's name to the
  // value on that line.
  const std::vector<std::map<int, float>>& Voltages() const { return m.m_voltages; }
  float MinVoltage() const { return m.m_minVoltage; }
  float MaxVoltage() const { return m.m_maxVoltage; }
  // Counts only the numbers that still have members, since joins and deletions can leave empty
  // lists in the map.
  size_t ComponentCount() const {
    size_t n = 0;
    for (const auto& [c, members] : m.m_componentMembers) n += members.empty() ? 0 : 1;
    return n;
  }
  // The maps derived from the graph agree with it.
  void ExpectConsistent() const {
    const auto& vertices = m.m_graph.vertices;
    // Lighter than a comparison with a rebuilt manager: it checks that ids lead to their
    // positions, that edge ends lie inside the vertex list, and that the member lists and the
    // component numbers agree.
    ASSERT_EQ(m.m_indexById.size(), vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) ASSERT_EQ(m.FindIndex(vertices[i].id), static_cast<int>(i));
    for (const auto& [child, parent] : m.m_edgeIndices) {
      ASSERT_LT(static_cast<size_t>(child), vertices.size());
      ASSERT_LT(static_cast<size_t>(parent), vertices.size());
    }
    for (const auto& [c, members] : m.m_componentMembers)
      for (const int64_t id : members) ASSERT_EQ(m.m_componentOf.at(static_cast<size_t>(m.FindIndex(id))), c);
  }

 private:
  SWCManager& m;
};

namespace {

namespace fs = std::filesystem;
using Access = SWCManagerFileTestAccess;
using ProjectIO::CoordinateFrame;

// In physical units a stored record is x / 0.5, y / 0.5, z / 2, and a radius is divided by the
// mean, so it stays the same.
const glm::vec3 kVoxel(0.5f, 0.5f, 2.0f);  // mean 1
// The size in voxels. The physical extent is (20, 15, 20), so the centre lies (10, 7.5, 10) from
// the corner.
const glm::vec3 kDimensions(40.0f, 30.0f, 10.0f);

// Builds the frame for one choice of origin and units; the voxel size and the dimensions are the
// same in all tests that use it.
CoordinateFrame Frame(CoordinateFrame::Origin origin, CoordinateFrame::Units units) {
  CoordinateFrame frame(kVoxel, kDimensions);
  frame.SetOrigin(origin);
  frame.SetUnits(units);
  return frame;
}

// Every trace record of the closed database as plyvel and struct read it:
// key -> "id x y z radius visited type" (%.9g), "parent child" or "id section".
const char* kRecordsWithPlyvel = R"(
import sys, struct, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=False)
for k, v in db.iterator(prefix=b"default::"):
    key = k.decode()[len("default::"):]
    if key.startswith("swcVertices::"):
        f = struct.unpack("<qdddfBi", v)
        print(key, "%d %.9g %.9g %.9g %.9g %d %d" % f)
    elif key.startswith("edge::"):
        print(key, "%d %d" % struct.unpack("<qq", v))
    elif key.startswith("sectionMapping::"):
        print(key, "%d %d" % struct.unpack("<qi", v))
db.close()
)";

// The trace as (point, neighbour points) with points as text, so that two
// traces compare whatever their ids. HOC keeps types per section, not per
// point.
std::map<std::string, std::multiset<std::string>> Shape(const SWCP::Graph& graph, bool withType = true) {
  // Keeps the text of each vertex by id, so that edges, which name ids, can be turned into pairs
  // of texts.
  std::map<int64_t, std::string> at;
  const auto text = [&](const SWCP::Vertex& v) {
    std::ostringstream out;
    // Nine significant digits are enough to tell any two floats apart. Points with equal text
    // share one entry, so the traces compared should have distinct points.
    out.precision(9);
    out << v.x << ' ' << v.y << ' ' << v.z << ' ' << v.radius;
    if (withType) out << ' ' << v.type;
    return out.str();
  };
  std::map<std::string, std::multiset<std::string>> shape;
  // Creates the entry for a vertex even if it has no edge, so a lone point counts in the
  // comparison, with an empty set of neighbours.
  for (const SWCP::Vertex& v : graph.vertices) shape[at[v.id] = text(v)];
  for (const SWCP::Edge& e : graph.edges) {
    // Each edge is entered from both ends, so its direction does not matter, and the multiset
    // keeps double edges. An edge to an absent vertex makes at() throw.
    shape[at.at(e.idParent)].insert(at.at(e.idChild));
    shape[at.at(e.idChild)].insert(at.at(e.idParent));
  }
  return shape;
}

// Tests may open several databases; each is remembered in opened so that TearDown can close them
// all. The accessors are plain objects that a test passes to its managers.
class TraceFilesTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    db = OpenDB("db");
    // The setting maps a type number to a name, with entries parted by ';'. The SWC export writes
    // these names into its header, which the frame test counts.
    ConfigManager::SetVariable("swcTypes", "0:undefined;1:soma;3:Dendrite");
  }
  void TearDown() override {
    // The databases are closed before the base class takes down the home they lie in.
    for (auto& [path, accessor] : opened) accessor.CloseDB();
    vxtest::SettingsHomeTest::TearDown();
  }

  // Creates the database if needed and stores the voxel size in it, so that each project of a test
  // converts positions in the same way.
  ProjectIO::DBAccessor OpenDB(const std::string& name) {
    ProjectIO::DBAccessor accessor;
    accessor.SetPath(Home() + "/" + name);
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    EXPECT_TRUE(accessor.Open(options, &error)) << error;
    accessor.PutVec3("voxelSize", kVoxel);
    // The map holds a copy of the accessor under its path, and the caller gets another one.
    opened[Home() + "/" + name] = accessor;
    return accessor;
  }

  // The database is closed while Python reads it, since LevelDB admits one process at a time, and
  // is then opened again through the same accessor. The caller's accessor must therefore be passed
  // by reference.
  std::map<std::string, std::string> Records(ProjectIO::DBAccessor& accessor) {
    const std::string path = accessor.GetPath().string();
    accessor.CloseDB();
    const vxtest::ProcessResult result = vxtest::RunPython(kRecordsWithPlyvel, {path});
    EXPECT_ORACLE_OK(result);
    // The options stay at their defaults, where create_if_missing is false. A database that had
    // vanished would fail here instead of coming back empty.
    leveldb::Options options;
    EXPECT_TRUE(accessor.Open(options));
    std::map<std::string, std::string> records;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      // The first blank parts the key from its values; the keys contain none. A line without a
      // blank is not a record and is skipped.
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) records[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return records;
  }

  // Every key and value, read in-process.
  static std::map<std::string, std::string> Dump(const ProjectIO::DBAccessor& accessor) {
    // Unlike Records this leaves the database open and keeps the raw bytes of all keys, the voxel
    // size included. That makes it fit for comparing the store after each of many imports.
    std::map<std::string, std::string> entries;
    for (ProjectIO::DBIterator it(accessor, ""); it.IsValid(); it.Next()) entries[it.GetKey()] = it.GetValue();
    return entries;
  }

  std::string File(const std::string& name, const std::string& text) {
    const std::string path = Home() + "/" + name;
    // A name may contain a folder, as in "volts/3.txt", which is created first. An existing file
    // of the same name is replaced, which the import cases rely on.
    fs::create_directories(fs::path(path).parent_path());
    vxtest::WriteFile(path, text);
    return path;
  }

  // Inserts points at trace-space positions (identity transform) and edges.
  void Build(SWCManager& manager, const std::vector<std::pair<glm::vec4, int>>& points,
             const std::vector<std::pair<int64_t, int64_t>>& edges) {
    // The fourth component of a point is its radius. In an empty trace the ids are given out from
    // 0 in this order, so an edge can name its points by their index in the list, the child first
    // and then the parent.
    for (const auto& [p, type] : points) manager.InsertPoint(glm::vec3(p), p.w, type);
    for (const auto& [a, b] : edges) manager.InsertEdge(a, b);
  }

  ProjectIO::DBAccessor db;
  std::map<std::string, ProjectIO::DBAccessor> opened;
};

TEST_F(TraceFilesTest, SWCPerComponentInEveryFrame) {
  // A branching component (0-5) and a chain (6-8), loaded so that component 1
  // holds vertex 0.
  const std::vector<std::pair<glm::vec4, int>> points = {
      {{1.5f, 2.25f, -4.0f, 0.75f}, 1}, {{3.0f, 2.0f, -4.0f, 0.5f}, 3},  {{4.5f, 1.0f, -2.0f, 0.5f}, 3},
      {{4.5f, 3.5f, -6.0f, 0.25f}, 3},  {{6.0f, 0.5f, 0.0f, 0.25f}, 3},  {{-1.0f, 2.0f, 4.0f, 0.5f}, 0},
      {{-7.5f, -3.0f, 8.0f, 1.0f}, 1},  {{-8.0f, -3.5f, 6.0f, 0.5f}, 3}, {{-8.5f, -4.0f, 4.0f, 0.5f}, 3}};
  // Each pair is (child, parent) in the argument order of InsertEdge. Vertices 1 and 2 have more
  // than two neighbours or a further child, so the walk has to branch.
  const std::vector<std::pair<int64_t, int64_t>> edges = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 0}, {7, 6}, {8, 7}};
  {
    SWCManager builder;
    builder.InjectDB(db);
    Build(builder, points, edges);
  }
  SWCManager manager;
  manager.InjectDB(db);

  // The two components as indexes into points, in the order of the files they are expected in.
  const std::vector<std::vector<int>> members = {{0, 1, 2, 3, 4, 5}, {6, 7, 8}};
  std::vector<std::string> expected;
  for (const auto& component : members) {
    std::ostringstream text;
    text.precision(9);
    // The expected text has the positions as they were inserted. The oracle is given the voxel
    // size and the dimensions too, and so can bring each exported file back to them.
    for (const int i : component)
      text << points[i].first.x << ' ' << points[i].first.y << ' ' << points[i].first.z << ' ' << points[i].first.w
           << ' ' << points[i].second << '\n';
    for (const auto& [a, b] : edges) {
      // Turns a trace id into an index within the component, or into the component's size if it is
      // not there. Edge (7, 6) is skipped for the first component and becomes "edge 1 0" for the
      // second.
      const auto at = [&](int64_t id) { return std::find(component.begin(), component.end(), id) - component.begin(); };
      if (at(a) < static_cast<long>(component.size())) text << "edge " << at(a) << ' ' << at(b) << '\n';
    }
    expected.push_back(File("expected" + std::to_string(expected.size()) + ".txt", text.str()));
  }

  // Every frame's files go to the oracle in one run.
  std::vector<std::string> args = {"export", "0.5", "0.5", "2", "40", "30", "10"};
  // Two origins with two units and two files each give the eight files that the count of type
  // headers below expects.
  for (const auto origin : {CoordinateFrame::Center, CoordinateFrame::BottomLeft}) {
    for (const auto units : {CoordinateFrame::Voxels, CoordinateFrame::PhysicalUnits}) {
      SCOPED_TRACE(testing::Message() << "origin " << origin << " units " << units);
      const fs::path folder = Home() + "/swc" + std::to_string(origin) + std::to_string(units);
      // The export does not create folders: the CSV test shows that it fails for a missing one.
      fs::create_directories(folder);
      ASSERT_TRUE(manager.DumpSWC(folder / "trace.swc", Frame(origin, units), "cell"));
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
      // A directory iterator returns its entries in no particular order, so the names are sorted
      // before they are compared and paired with the expected files.
      std::sort(names.begin(), names.end());
      ASSERT_EQ(names, (std::vector<std::string>{"trace00000.swc", "trace00001.swc"}));
      // Four arguments for each file: origin, units, the exported file and the text it has to
      // match.
      for (size_t k = 0; k < 2; ++k)
        args.insert(args.end(), {std::to_string(origin), std::to_string(units), (folder / names[k]).string(), expected[k]});
    }
  }
  const vxtest::ProcessResult result = vxtest::RunOracle("swc.py", args);
  EXPECT_ORACLE_OK(result);
  size_t mappings = 0;
  for (size_t at = 0; (at = result.output.find("type 0 = undefined\ntype 1 = soma\ntype 3 = Dendrite\n", at)) !=
                      std::string::npos;
       ++at)
    ++mappings;
  EXPECT_EQ(mappings, 8u) << result.output;
  // The folder name is made of the two enum values. This one holds the centre origin with physical
  // units, where the written positions equal the inserted ones.
  const std::string first = vxtest::ReadFile(Home() + "/swc01/trace00000.swc");
  EXPECT_NE(first.find("#|    Project = cell\n"), std::string::npos);
  // The walk starts at the component's first member, vertex 0.
  EXPECT_NE(first.find("\n1 1 1.5 2.25 -4 0.75 -1\n"), std::string::npos) << first;
}

// A point added without an edge is a component at once: the SWC and CSV
// exports hold it before the project is reopened, and give the same files
// as the reopened project.
TEST_F(TraceFilesTest, APointWithoutAnEdgeIsExportedBeforeReopening) {
  const CoordinateFrame voxels = Frame(CoordinateFrame::Center, CoordinateFrame::Voxels);
  // The files of a folder, without the export time stamp.
  const auto files = [&](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::istringstream lines(vxtest::ReadFile(entry.path().string()));
      std::string text;
      // Lines are rejoined with "\n" and only the time stamp line is left out, so the rest of the
      // SWC header is still compared.
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("#|    Export Timestamp", 0) != 0) text += line + "\n";
      out[entry.path().filename().string()] = text;
    }
    return out;
  };
  const auto exportTo = [&](SWCManager& manager, const std::string& name) {
    const fs::path folder = Home() + "/" + name;
    fs::create_directories(folder);
    EXPECT_TRUE(manager.DumpSWC(folder / "trace.swc", voxels, "cell"));
    EXPECT_TRUE(manager.DumpCSV(folder / "trace.csv", voxels));
    return files(folder);
  };

  SWCManager manager;
  manager.InjectDB(db);
  Build(manager, {{{1, 2, 4, 1}, 1}, {{2, 2, 4, 0.5f}, 3}, {{3, 2, 4, 0.5f}, 3}, {{7, 1, 2, 0.75f}, 2}},
        {{1, 0}, {2, 1}});  // a chain, and point 3 alone since it was added
  // Taken while the manager is still the one that made the edits, without any load in between.
  const auto before = exportTo(manager, "before");
  EXPECT_EQ(Access(manager).ComponentCount(), 2u);
  Access(manager).ExpectConsistent();
  // File names count the components as they are written and do not carry their numbers. The points
  // were numbered 1 to 4 when they were added, so the lone point's component is not number 2, yet
  // its file is trace00001.swc.
  ASSERT_EQ(before.size(), 4u);  // two SWC and two CSV files
  ASSERT_TRUE(before.count("trace00001.swc"));
  ASSERT_TRUE(before.count("trace (1).csv"));
  // In voxels (7, 1, 2) is 7 / 0.5 = 14, 1 / 0.5 = 2 and 2 / 2 = 1. The ids start from 1 again in
  // each file, and a root has the parent -1.
  EXPECT_EQ(before.at("trace (1).csv"), "id,type,x,y,z,radius,parent_id\n1,2,14,2,1,0.75,-1\n");
  const std::string expected = File("alone.txt", "1 2 14 2 1 0.75 -1\n");
  EXPECT_ORACLE_OK(vxtest::RunOracle("swc.py", {"check", (Home() + "/before/trace00001.swc"), expected}));

  // An edge joins it to the chain: one component, one file of each.
  manager.InsertEdge(3, 2);
  // The smaller component is merged into the chain, and its emptied list must not count as a
  // component.
  EXPECT_EQ(Access(manager).ComponentCount(), 1u);
  Access(manager).ExpectConsistent();

  // The reopened project exports what the first export held.
  SWCManager reopened;
  manager.DeletePoint(3);  // the store as it was at the first export, edge gone
  // The largest id left is 2, so the point gets its old id 3 back and the store matches the first
  // export again.
  manager.InsertPoint({7, 1, 2}, 0.75f, 2);
  // The load comes after both edits, because a manager takes the trace from the database at this
  // call.
  reopened.InjectDB(db);
  EXPECT_EQ(exportTo(manager, "again"), before);
  EXPECT_EQ(exportTo(reopened, "reopened"), before);
}

TEST_F(TraceFilesTest, CSVExportsReadWithPythonCsv) {
  SWCManager manager;
  manager.InjectDB(db);
  // Empty trace: no component file, positions header only.
  ASSERT_TRUE(manager.DumpSWC(Home() + "/empty.swc", Frame(CoordinateFrame::Center, CoordinateFrame::Voxels), "p"));
  // An empty trace is a success and not an error, although no file is written for it.
  ASSERT_TRUE(manager.DumpCSV(Home() + "/empty.csv", Frame(CoordinateFrame::Center, CoordinateFrame::Voxels)));
  EXPECT_FALSE(fs::exists(Home() + "/empty.csv"));
  EXPECT_FALSE(fs::exists(Home() + "/empty00000.swc"));

  // A chain of three and a pair. The reload below numbers them 1 and 2 before the lone point is
  // added.
  Build(manager, {{{1, 2, 4, 1}, 1}, {{2, 2, 4, 0.5f}, 3}, {{3, 2, 4, 0.5f}, 3}, {{0, 0, 0, 2}, 2}, {{1, 0, 0, 2}, 2}},
        {{1, 0}, {2, 1}, {4, 3}});
  manager.InjectDB(db);
  manager.InsertPoint({5, 5, 5}, 1.0f, 7);  // a component of its own at once

  const CoordinateFrame voxels = Frame(CoordinateFrame::Center, CoordinateFrame::Voxels);
  ASSERT_TRUE(manager.DumpCSV(Home() + "/trace.csv", voxels));
  ASSERT_TRUE(manager.DumpPositionsCSV(Home() + "/positions.csv", voxels));
  ASSERT_TRUE(manager.DumpAdjListCSV(Home() + "/adjacency.csv"));
  // Three components give trace.csv, trace (1).csv and trace (2).csv; a further file would mean an
  // empty component had been exported.
  EXPECT_FALSE(fs::exists(Home() + "/trace (3).csv"));

  // The files are opened with newline="", so Python does not translate line ends and a carriage
  // return would be seen. Blanks after a comma are dropped, which lets the padded columns be
  // compared as plain values.
  const char* code = R"(
import csv, sys
for name in sys.argv[1:]:
    with open(name, newline="") as f:
        data = f.read()
    assert "\r" not in data
    for row in csv.reader(data.splitlines(), skipinitialspace=True):
        print(name.rsplit("/", 1)[1] + ": " + "|".join(row))
)";
  const vxtest::ProcessResult result =
      vxtest::RunPython(code, {Home() + "/trace.csv", Home() + "/trace (1).csv", Home() + "/trace (2).csv",
                               Home() + "/positions.csv", Home() + "/adjacency.csv"});
  // The positions and adjacency files number the whole trace from 1, so vertex 0 is ID 1. The
  // sixth point has a row among the positions but none in the adjacency list, because it has no
  // neighbour.
  ASSERT_ORACLE_OK(result);
  // Voxel units: x / 0.5, y / 0.5, z / 2; radii / 1.
  EXPECT_EQ(result.output,
            "trace.csv: id|type|x|y|z|radius|parent_id\n"
            "trace.csv: 1|1|2|4|2|1|-1\n"
            "trace.csv: 2|3|4|4|2|0.5|1\n"
            "trace.csv: 3|3|6|4|2|0.5|2\n"
            "trace (1).csv: id|type|x|y|z|radius|parent_id\n"
            "trace (1).csv: 1|2|0|0|0|2|-1\n"
            "trace (1).csv: 2|2|2|0|0|2|1\n"
            "trace (2).csv: id|type|x|y|z|radius|parent_id\n"
            "trace (2).csv: 1|7|10|10|2.5|1|-1\n"
            "positions.csv: ID|X|Y|Z|Radius|Type\n"
            "positions.csv: 1|2.0000|4.0000|2.0000|1.0000|1\n"
            "positions.csv: 2|4.0000|4.0000|2.0000|0.5000|3\n"
            "positions.csv: 3|6.0000|4.0000|2.0000|0.5000|3\n"
            "positions.csv: 4|0.0000|0.0000|0.0000|2.0000|2\n"
            "positions.csv: 5|2.0000|0.0000|0.0000|2.0000|2\n"
            "positions.csv: 6|10.0000|10.0000|2.5000|1.0000|7\n"
            "adjacency.csv: Node ID|Adjacent Node IDs\n"
            "adjacency.csv: 1|2\n"
            "adjacency.csv: 2|1|3\n"
            "adjacency.csv: 3|2\n"
            "adjacency.csv: 4|5\n"
            "adjacency.csv: 5|4\n");

  // A folder that does not exist: the first file fails, with the log line.
  vxtest::LogCapture log;
  // The return value is the only sign of failure for the caller, so each of the four exports is
  // tried with a folder that is not there.
  EXPECT_FALSE(manager.DumpSWC(Home() + "/missing/trace.swc", voxels, "p"));
  EXPECT_TRUE(log.Contains("Error cannot open file: " + Home() + "/missing/trace00000.swc")) << log.Text();
  EXPECT_FALSE(manager.DumpCSV(Home() + "/missing/trace.csv", voxels));
  EXPECT_FALSE(manager.DumpPositionsCSV(Home() + "/missing/p.csv", voxels));
  EXPECT_FALSE(manager.DumpAdjListCSV(Home() + "/missing/a.csv"));
}

TEST_F(TraceFilesTest, HOCExportLoadsInNeuronAndReadsBack) {
  // 500 points; each joins one of the 20 before it, so the trace branches.
  std::mt19937 random(101);
  std::vector<std::pair<glm::vec4, int>> points;
  std::vector<std::pair<int64_t, int64_t>> edges;
  for (int i = 0; i < 500; ++i) {
    // The compiler may evaluate these four draws in any order, so the points can differ between
    // builds. The check does not depend on that, as trace.txt is written from the same vectors.
    const glm::vec4 p(std::uniform_real_distribution<float>(-500, 500)(random),
                      std::uniform_real_distribution<float>(-500, 500)(random),
                      std::uniform_real_distribution<float>(-100, 100)(random),
                      std::uniform_real_distribution<float>(0.1f, 3)(random));
    points.push_back({p, i == 0 ? 1 : std::uniform_int_distribution<int>(2, 3)(random)});
    // The parent is one of the 20 points before: for i = 5 one of 0 to 4, for i = 100 one of 80 to
    // 99. With one parent each, the 500 points form a tree of 499 edges.
    if (i > 0) edges.push_back({i, std::uniform_int_distribution<int>(std::max(0, i - 20), i - 1)(random)});
  }
  {
    SWCManager builder;
    builder.InjectDB(db);
    // Built in one manager and exported from another, so what is exported has been through the
    // database.
    Build(builder, points, edges);
  }
  SWCManager manager;
  manager.InjectDB(db);
  // Replaces the names set by the fixture. They become the section lists in the HOC file, and the
  // same names are passed to the NEURON oracle below. They have to be set before the export.
  ConfigManager::SetVariable("swcTypes", "1:Soma;2:Axon;3:Dendrite");
  const CoordinateFrame physical = Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
  const std::string hoc = Home() + "/cell.hoc";
  ASSERT_TRUE(manager.DumpHOC(hoc, physical, "cell"));

  const std::string json = Home() + "/neuron.json";
  ASSERT_ORACLE_OK(vxtest::RunOracle("hoc_neuron.py", {hoc, json, "Soma", "Axon", "Dendrite"}));
  // NEURON's sections against the trace, read by Python's json.
  const std::string expectedPath = Home() + "/trace.txt";
  {
    std::ofstream out(expectedPath);
    // Nine digits carry a float through text without loss.
    out.precision(9);
    for (const auto& [p, type] : points) out << p.x << ' ' << p.y << ' ' << p.z << ' ' << p.w << ' ' << type << '\n';
    for (const auto& [a, b] : edges) out << "edge " << a << ' ' << b << '\n';
  }
  // Matches each NEURON point to exactly one trace point, with the diameter as twice the radius.
  // Each point must occur once, neighbours within a section must be joined in the trace, and a
  // child section must start next to the last point of its parent. The edges found in this way
  // must be all the edges of the trace, with a single root section. A section must be in the list
  // named after the type of its first point.
  const char* check = R"(
import json, sys
data = json.load(open(sys.argv[1]))
points, edges = [], set()
for line in open(sys.argv[2]):
    v = line.split()
    if v[0] == "edge":
        edges.add(frozenset((int(v[1]), int(v[2]))))
    else:
        points.append(tuple(float(x) for x in v[:4]) + (int(v[4]),))
names = {1: "Soma", 2: "Axon", 3: "Dendrite"}
def close(a, b):
    return abs(a - b) <= 1e-6 * max(1.0, abs(b))
def find(p):
    hits = [i for i, q in enumerate(points)
            if all(close(p[k], q[k]) for k in range(3)) and close(p[3], 2 * q[3])]
    assert len(hits) == 1, (p, hits)
    return hits[0]
sections = {s["name"]: s for s in data["sections"]}
member = {}
for name, secs in data["lists"].items():
    for s in secs:
        assert s not in member, "in two lists: " + s
        member[s] = name
seen, used = set(), set()
roots = 0
for s in data["sections"]:
    ids = [find(p) for p in s["points"]]
    assert ids, "a section without points"
    assert member[s["name"]] == names[points[ids[0]][4]], (s["name"], member.get(s["name"]))
    for i in ids:
        assert i not in seen, "point written twice"
        seen.add(i)
    for a, b in zip(ids, ids[1:]):
        assert frozenset((a, b)) in edges, ("no edge", a, b)
        used.add(frozenset((a, b)))
    if s["parent"] is None:
        roots += 1
    else:
        assert s["parent_x"] == 1.0 and s["x0"] == 0.0
        last = find(sections[s["parent"]]["points"][-1])
        assert frozenset((last, ids[0])) in edges, ("parent not adjacent", s["name"])
        used.add(frozenset((last, ids[0])))
assert seen == set(range(len(points))), len(seen)
assert used == edges, (len(used), len(edges))
assert roots == 1, roots
print("sections", len(data["sections"]))
)";
  ASSERT_ORACLE_OK(vxtest::RunPython(check, {json, expectedPath}));

  // HOC import into a fresh project gives the same trace.
  ProjectIO::DBAccessor second = OpenDB("second");
  SWCManager imported;
  imported.InjectDB(second);
  // HOC holds diameters, so the import has to halve them for the radii in the shapes to agree.
  ASSERT_TRUE(imported.IngestHOCs({hoc}, "cell", physical));
  SWCManager loaded;
  loaded.InjectDB(second);
  Access a(manager), b(imported), c(loaded);
  // The graph in memory is compared first and then the one loaded from the database, so a
  // difference between what is kept and what is stored shows.
  EXPECT_EQ(Shape(b.Graph(), false), Shape(a.Graph(), false));
  EXPECT_EQ(Shape(c.Graph(), false), Shape(a.Graph(), false));
  b.ExpectConsistent();
  EXPECT_EQ(b.ComponentCount(), 1u);
  EXPECT_EQ(b.Sections(), c.Sections());
  // Each of the 500 points has an entry that names its section, and these entries survive the
  // reload.
  EXPECT_EQ(c.Sections().size(), 500u);
}

TEST_F(TraceFilesTest, SWCImportCases) {
  // Each case imports its files over an older trace and lists the complete set of records that
  // must be left.
  struct Case {
    const char* name;
    // Given to the import in this order. Ids of a later file are shifted past the largest one so
    // far: after a file ending in 3, the ids 1, 2, 3 become 4, 5, 6, and after one ending in 5
    // they become 6, 7, 8.
    std::vector<std::string> files;
    // Values in voxels. In the offset case the first point is (0 + 10) / 0.5 = 20, (0 + 20) / 0.5
    // = 40 and (0 + 30) / 2 = 15. The text is what kRecordsWithPlyvel prints for the record.
    std::map<std::string, std::string> records;
  };
  // Frame: centre origin, physical units; stored: x / 0.5, y / 0.5, z / 2.
  const std::vector<Case> cases = {
      {"offset",
       {"# made by hand\n# OFFSET 10 20 30\n#another\n1 1 0 0 0 1 -1\n2 3 1 1 2 0.5 1\n"},
       {{"swcVertices::1", "1 20 40 15 1 0 1"},
        {"swcVertices::2", "2 22 42 16 0.5 0 3"},
        {"edge::1-2", "1 2"}}},
      {"two files numbered from 1",
       {"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 3 2 0 0 1 2\n", "1 1 0 0 2 1 -1\n2 3 1 0 2 1 1\n3 3 2 0 2 1 2\n"},
       {{"swcVertices::1", "1 0 0 0 1 0 1"}, {"swcVertices::2", "2 2 0 0 1 0 3"}, {"swcVertices::3", "3 4 0 0 1 0 3"},
        {"swcVertices::4", "4 0 0 1 1 0 1"}, {"swcVertices::5", "5 2 0 1 1 0 3"}, {"swcVertices::6", "6 4 0 1 1 0 3"},
        {"edge::1-2", "1 2"}, {"edge::2-3", "2 3"}, {"edge::4-5", "4 5"}, {"edge::5-6", "5 6"}}},
      {"tab, space, leading blanks and carriage returns",
       {"1\t1\t0.5\t1\t2\t1\t-1\r\n  \t2 3 1 1 2 1 1\r\n\r\n   \n"},
       {{"swcVertices::1", "1 1 2 1 1 0 1"}, {"swcVertices::2", "2 2 2 1 1 0 3"}, {"edge::1-2", "1 2"}}},
      {"ids with gaps keep apart",
       {"3 1 0 0 0 1 -1\n5 3 0 0 0 1 3\n", "1 1 0 0 0 1 -1\n2 3 0 0 0 1 1\n3 3 0 0 0 1 2\n"},
       {{"swcVertices::3", "3 0 0 0 1 0 1"}, {"swcVertices::5", "5 0 0 0 1 0 3"},
        {"swcVertices::6", "6 0 0 0 1 0 1"}, {"swcVertices::7", "7 0 0 0 1 0 3"},
        {"swcVertices::8", "8 0 0 0 1 0 3"}, {"edge::3-5", "3 5"}, {"edge::6-7", "6 7"}, {"edge::7-8", "7 8"}}},
  };
  const CoordinateFrame physical = Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SWCManager manager;
    manager.InjectDB(db);
    // The import replaces the trace, so nothing of this one may remain. The ids 5 and 6 also occur
    // in some cases: there the records must hold the new values, and in the case with gaps the old
    // edge 5-6 must be gone.
    ASSERT_TRUE(manager.IngestSWCs({File("old.swc", "5 1 0 0 0 1 -1\n6 1 0 0 0 1 5\n")}, "cell", physical));
    std::vector<fs::path> paths;
    // The names in0.swc, in1.swc are used again for each case, and the new text replaces the old.
    for (size_t k = 0; k < c.files.size(); ++k) paths.push_back(File("in" + std::to_string(k) + ".swc", c.files[k]));
    ASSERT_TRUE(manager.IngestSWCs(paths, "cell", physical));
    // The maps are compared whole, so a leftover record fails the test just as a missing one does.
    EXPECT_EQ(Records(db), c.records);
  }
}

TEST_F(TraceFilesTest, Vaa3DPointAtTheVolumeCentre) {
  SWCManager manager;
  manager.InjectDB(db);
  const glm::vec3 dimensions(40, 30, 10);
  // (vx dx / 2, vy dy / 2, vz dz / 2) with the mean voxel size as radius.
  ASSERT_TRUE(manager.IngestSWCFromVaa3D(File("v3d.swc", "#name\n#comment\n1 2 10 7.5 10 1 -1\n2 3 10 0 12 2 1\n\n"),
                                         dimensions, "cell"));
  // Half the physical extent is (10, 7.5, 10), so the first point becomes the origin. The second
  // shows that y is turned over: (7.5 - 0) / 0.5 = 15, while z is (12 - 10) / 2 = 1. The blank
  // line at the end of the file is accepted.
  EXPECT_EQ(Records(db), (std::map<std::string, std::string>{{"swcVertices::1", "1 0 0 0 1 0 2"},
                                                             {"swcVertices::2", "2 0 15 1 2 0 3"},
                                                             {"edge::1-2", "1 2"}}));
}

TEST_F(TraceFilesTest, ExportReimportedGivesTheSameTrace) {
  SWCManager manager;
  manager.InjectDB(db);
  // Two components, so the export gives two files, each numbered from 1, and the import has to
  // keep them apart.
  Build(manager, {{{1, 2, 4, 1}, 1}, {{2, 2.5f, 4, 0.5f}, 3}, {{3, 2, 6, 0.5f}, 3}, {{2, 1, 0, 0.5f}, 4},
                  {{-4, -2, 8, 2}, 2}, {{-4.5f, -2, 10, 2}, 2}},
        {{1, 0}, {2, 1}, {3, 1}, {5, 4}});
  manager.InjectDB(db);
  for (const auto units : {CoordinateFrame::Voxels, CoordinateFrame::PhysicalUnits}) {
    SCOPED_TRACE(units);
    // With the origin in the corner the export adds an offset that the import has to take off
    // again, in voxels as well as in physical units.
    const CoordinateFrame frame = Frame(CoordinateFrame::BottomLeft, units);
    const fs::path folder = Home() + "/round" + std::to_string(units);
    fs::create_directories(folder);
    ASSERT_TRUE(manager.DumpSWC(folder / "trace.swc", frame, "cell"));
    // A database for each unit, so that the second round does not start from the trace of the
    // first.
    ProjectIO::DBAccessor fresh = OpenDB("fresh" + std::to_string(units));
    SWCManager importer;
    importer.InjectDB(fresh);
    ASSERT_TRUE(importer.IngestSWCs({folder / "trace00000.swc", folder / "trace00001.swc"}, "cell", frame));
    SWCManager loaded;
    loaded.InjectDB(fresh);
    // The exported ids differ from those of the trace, so the comparison is by shape, this time
    // with the types.
    EXPECT_EQ(Shape(Access(loaded).Graph()), Shape(Access(manager).Graph()));
  }
}

TEST_F(TraceFilesTest, GraphOfTheImarisReaderIsStored) {
  const std::string file = Home() + "/volume.ims";
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"imaris", file}));
  HDF5Reader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  const SWCP::Graph graph = reader.GetSWCGraph();
  // Makes sure that the reader delivered a trace, as the loops below would otherwise build an
  // expectation without any vertex.
  ASSERT_EQ(graph.vertices.size(), 5u);

  SWCManager manager;
  manager.InjectDB(db);
  manager.InsertPoint({0, 0, 0}, 1.0f, 1);  // kept: the graph is added
  ASSERT_TRUE(manager.IngestSWCGraph(graph, Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits)));
  std::map<std::string, std::string> expected;
  char text[200];
  for (const SWCP::Vertex& v : graph.vertices) {
    // Writes the same text as the plyvel script. The division is done in float before the value is
    // widened, so that the nine digits show the float result; the visited flag is expected to be
    // 0.
    std::snprintf(text, sizeof(text), "%lld %.9g %.9g %.9g %.9g 0 %d", static_cast<long long>(v.id),
                  static_cast<double>(static_cast<float>(v.x) / 0.5f), static_cast<double>(static_cast<float>(v.y) / 0.5f),
                  static_cast<double>(static_cast<float>(v.z) / 2.0f), static_cast<double>(v.radius), v.type);
    expected["swcVertices::" + std::to_string(v.id)] = text;
  }
  // The key names the parent first, like the value.
  for (const SWCP::Edge& e : graph.edges)
    expected["edge::" + std::to_string(e.idParent) + "-" + std::to_string(e.idChild)] =
        std::to_string(e.idParent) + " " + std::to_string(e.idChild);
  EXPECT_EQ(Records(db), expected);  // vertex 0 of the graph replaced the inserted one
}

TEST_F(TraceFilesTest, TwoHOCFilesKeepBothTraces) {
  const std::string text =
      "Soma.append()\nsections[0] {\n  pt3dadd(1, 2, 4, 2)\n}\n"
      "Dendrite.append()\nconnect sections[1](0), sections[0](1)\nsections[1] {\n  pt3dadd(2, 2, 4, 1)\n}\n";
  SWCManager manager;
  manager.InjectDB(db);
  std::string shifted = text;
  // Both texts are 12 characters long, so only the root of the second file moves. It keeps its own
  // section numbers 0 and 1, which are also those of the first file.
  shifted.replace(shifted.find("(1, 2, 4, 2)"), 12, "(9, 9, 9, 2)");
  ASSERT_TRUE(manager.IngestHOCs({File("a.hoc", text), File("b.hoc", shifted)}, "cell",
                                 Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits)));
  const auto records = Records(db);
  // Two points from each file. If the second file reused the ids of the first, two records would
  // be overwritten and only two would be left.
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.first.rfind("swcVertices::", 0) == 0; }),
            4);
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.first.rfind("edge::", 0) == 0; }),
            2);
  EXPECT_EQ(Access(manager).Graph().vertices.size(), 4u);
  Access(manager).ExpectConsistent();
  // Each file has one edge between its two sections, and nothing joins the files to each other.
  EXPECT_EQ(Access(manager).ComponentCount(), 2u);
}

TEST_F(TraceFilesTest, SWCImportRemovesTheProofreadingFile) {
  const fs::path appData = QX::Location::GetFolder(QX::Location::LocalAppData);
  fs::create_directories(appData);
  // Three files: that of the project being imported, that of another project, and one outside the
  // application folder.
  vxtest::WriteFile((appData / "cell_proofread.json").string(), "{}");
  vxtest::WriteFile((appData / "other_proofread.json").string(), "{}");
  vxtest::WriteFile(Home() + "/evil_proofread.json", "{}");
  SWCManager manager;
  manager.InjectDB(db);
  const CoordinateFrame frame = Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
  ASSERT_TRUE(manager.IngestSWCs({File("a.swc", "1 1 0 0 0 1 -1\n")}, "cell", frame));
  // The import replaces the trace, and the proofreading file of the old one goes with it. The file
  // of the other project has to stay.
  EXPECT_FALSE(fs::exists(appData / "cell_proofread.json"));
  EXPECT_TRUE(fs::exists(appData / "other_proofread.json"));
  // A project name with a path in it names a file of the application folder.
  const std::string climbing = fs::relative(Home(), appData).string() + "/evil";
  // The project name climbs from the application folder to the home and ends in "evil". Joined to
  // the folder as it is, it would name the third file; ProofreadFileName has to turn it into the
  // name of a file inside the folder.
  vxtest::WriteFile((appData / SWCManager::ProofreadFileName(climbing)).string(), "{}");
  ASSERT_TRUE(manager.IngestSWCFromVaa3D(File("b.swc", "1 1 0 0 0 1 -1\n"), kDimensions, climbing));
  // Only the file under the converted name is removed, and the one the path points to is still
  // there.
  EXPECT_TRUE(fs::exists(Home() + "/evil_proofread.json"));
  EXPECT_FALSE(fs::exists(appData / SWCManager::ProofreadFileName(climbing)));
}

TEST_F(TraceFilesTest, MouseLightNeuron) {
  const std::string json = File("neuron.json", R"({
    // comments are allowed
    "neurons": [{
      "soma": {"x": 5900, "y": 4000, "z": 6800},
      "axon": [
        {"sampleNumber": 1, "structureIdentifier": 2, "x": 5901, "y": 4000, "z": 6800, "parentNumber": -1},
        {"sampleNumber": 2, "structureIdentifier": 2, "x": 5902, "y": 4000, "z": 6800, "parentNumber": 1},
        {"sampleNumber": 3, "structureIdentifier": 2, "x": 5903, "y": 4000, "z": 6800, "parentNumber": 2}],
      "dendrite": [
        {"sampleNumber": 1, "structureIdentifier": 3, "x": 5900, "y": 4001, "z": 6800, "parentNumber": -1},
        {"sampleNumber": 2, "structureIdentifier": 3, "x": 5900, "y": 4002.5, "z": 6800, "parentNumber": 1}],
      "id": "ignored"
    }]})");
  SWCManager manager;
  manager.InjectDB(db);
  ASSERT_TRUE(manager.ImportDragAndDroppedMouseLightJSON(json));
  const SWCP::Graph& graph = Access(manager).Graph();
  // Positions are relative to the soma, so x = 5901 becomes 5901 - 5900 = 1. The dendrite samples
  // 1 and 2 follow the three axon samples as 4 and 5, and the soma is stored last, at the origin.
  EXPECT_EQ(graph.vertices, (std::vector<SWCP::Vertex>{{1, 2, 1, 0, 0, 10}, {2, 2, 2, 0, 0, 10}, {3, 2, 3, 0, 0, 10},
                                                       {4, 3, 0, 1, 0, 14}, {5, 3, 0, 2.5, 0, 14}, {8, 1, 0, 0, 0, 22}}));
  // The parent comes first, and the dendrite's parent number is shifted with its samples. A
  // parentNumber of -1 gives no edge, so axon, dendrite and soma stay three separate components.
  EXPECT_EQ(graph.edges, (std::vector<SWCP::Edge>{{1, 2}, {2, 3}, {4, 5}}));
  Access(manager).ExpectConsistent();
  EXPECT_EQ(Access(manager).ComponentCount(), 3u);
  // The import does not touch the database, so a reload would not bring this trace back.
  EXPECT_TRUE(Records(db).empty());  // memory only
}

TEST_F(TraceFilesTest, VoltageFilesFillRows) {
  const std::string folder = Home() + "/volts";
  ConfigManager::SetVariable("voltageFolder", folder);
  // The number in the file name becomes the key, and the line number the row. The files have
  // different lengths, and the second has carriage returns and a value with an exponent.
  File("volts/3.txt", "-70.5\n-65\n");
  File("volts/12.txt", "20\r\n-80.25\r\n1e1\r\n");
  SWCManager manager;
  manager.ImportVoltageData();
  Access a(manager);
  EXPECT_TRUE(manager.HasVoltageData());
  // Row 0 takes the first line of both files. Only 12.txt has a third line, so the last row has a
  // single entry, 1e1 = 10.
  EXPECT_EQ(a.Voltages(), (std::vector<std::map<int, float>>{{{3, -70.5f}, {12, 20.0f}},
                                                             {{3, -65.0f}, {12, -80.25f}},
                                                             {{12, 10.0f}}}));
  // The smallest and the largest value over both files together.
  EXPECT_EQ(a.MinVoltage(), -80.25f);
  EXPECT_EQ(a.MaxVoltage(), 20.0f);

  // A second import adds to the rows; the range is that of the new files.
  fs::remove(folder + "/12.txt");
  // Four lines instead of two: the values of file 3 are replaced and a fourth row is added. The
  // values of file 12 stay although the file is gone.
  File("volts/3.txt", "1\n2\n3\n4\n");
  manager.ImportVoltageData();
  EXPECT_EQ(a.Voltages(), (std::vector<std::map<int, float>>{
                              {{3, 1.0f}, {12, 20.0f}}, {{3, 2.0f}, {12, -80.25f}}, {{3, 3.0f}, {12, 10.0f}}, {{3, 4.0f}}}));
  // The range no longer covers the -80.25 and 20 that are still in the rows.
  EXPECT_EQ(a.MinVoltage(), 1.0f);
  EXPECT_EQ(a.MaxVoltage(), 4.0f);

  // The default folder lies in the program-data folder.
  ConfigManager::SetVariable("voltageFolder", "voltages");
  const fs::path defaultFolder = QX::Location::GetFolder(QX::Location::ProgramData) / "voltages";
  fs::create_directories(defaultFolder);
  vxtest::WriteFile((defaultFolder / "0.txt").string(), "-1\n");
  // A new manager starts without rows, so only the value from this folder can appear.
  SWCManager second;
  second.ImportVoltageData();
  EXPECT_EQ(Access(second).Voltages(), (std::vector<std::map<int, float>>{{{0, -1.0f}}}));
}

// Exports copy the trace under the lock while another thread replaces it.
TEST_F(TraceFilesTest, ConcurrentImportAndExport) {
  // The two traces have different sizes, one point and three, so that the line count of an export
  // tells which of them it saw.
  const std::string one = File("one.json", R"({"neurons": [{"soma": {"x": 1, "y": 2, "z": 3}}]})");
  const std::string three = File("three.json", R"({"neurons": [{"axon": [
      {"sampleNumber": 1, "structureIdentifier": 2, "x": 1, "y": 1, "z": 1, "parentNumber": -1},
      {"sampleNumber": 2, "structureIdentifier": 2, "x": 2, "y": 1, "z": 1, "parentNumber": 1},
      {"sampleNumber": 3, "structureIdentifier": 2, "x": 3, "y": 1, "z": 1, "parentNumber": 2}]}]})");
  SWCManager manager;
  manager.InjectDB(db);
  std::thread importer([&] {
    // Even rounds load the three points and odd rounds the single one, each time replacing the
    // whole trace.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(manager.ImportDragAndDroppedMouseLightJSON(i % 2 ? one : three));
  });
  const CoordinateFrame frame = Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(manager.DumpPositionsCSV(Home() + "/p.csv", frame));
    ASSERT_TRUE(manager.DumpSWC(Home() + "/c.swc", frame, "cell"));
    const std::string text = vxtest::ReadFile(Home() + "/p.csv");
    const auto lines = std::count(text.begin(), text.end(), '\n');
    // The header alone is 1 line, as long as nothing has been imported; with one point there are 2
    // lines and with three there are 4. A count of 3 would mean an export had seen a trace that
    // was half replaced.
    EXPECT_TRUE(lines == 1 || lines == 2 || lines == 4) << text;
  }
  importer.join();
}

// Bad files change nothing: not the stored trace (plyvel), not the one in
// memory, and no exception leaves the call.
TEST_F(TraceFilesTest, BadInputLeavesTheTrace) {
  const CoordinateFrame frame = Frame(CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
  SWCManager manager;
  manager.InjectDB(db);
  ASSERT_TRUE(manager.IngestSWCs({File("good.swc", "1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n")}, "cell", frame));
  // After the reload the graph in memory is the stored one, so both can serve as the state that
  // must not change.
  manager.InjectDB(db);
  const std::string appData = QX::Location::GetFolder(QX::Location::LocalAppData).string();
  fs::create_directories(appData);
  // A successful SWC import removes this file. It has to outlive the failed ones, which is checked
  // after the loop.
  vxtest::WriteFile(appData + "/cell_proofread.json", "{}");
  const auto stored = Records(db);
  // Taken besides the plyvel records because it can be compared after each case without closing
  // the database.
  const auto dumped = Dump(db);
  // A copy, not a reference, since the graph of the manager may change with the next call.
  const SWCP::Graph memory = Access(manager).Graph();

  // Put in front of a bad file in some cases: the import must not keep the good file when a later
  // one fails.
  const std::string good = File("fine.swc", "1 1 0 0 0 1 -1\n");
  struct Case {
    const char* name;
    // The input file is written when the case runs, not when the list is built.
    std::function<bool()> import;
  };
  // The numbers out of range are just past the limit: 9223372036854775808 is the largest int64
  // plus 1, and 2147483648 the largest 32-bit int plus 1. Other cases have a missing file, too few
  // fields, a number given as text, or an input that ends early.
  const std::vector<Case> cases = {
      {"SWC with a bad field", [&] { return manager.IngestSWCs({good, File("b1.swc", "1 1 0 x 0 1 -1\n")}, "cell", frame); }},
      {"SWC with too few fields", [&] { return manager.IngestSWCs({File("b2.swc", "1 1 0 0 0 1\n")}, "cell", frame); }},
      {"SWC id beyond int64",
       [&] { return manager.IngestSWCs({File("b3.swc", "9223372036854775808 1 0 0 0 1 -1\n")}, "cell", frame); }},
      {"SWC bad offset", [&] { return manager.IngestSWCs({File("b4.swc", "# OFFSET 1 2\n1 1 0 0 0 1 -1\n")}, "cell", frame); }},
      {"SWC missing file", [&] { return manager.IngestSWCs({good, Home() + "/nothing.swc"}, "cell", frame); }},
      {"Vaa3D empty line", [&] {
         // The empty line stands between two points here; at the end of a file it is accepted, as
         // the test of the volume centre shows.
         return manager.IngestSWCFromVaa3D(File("v1.swc", "1 1 0 0 0 1 -1\n\n2 1 0 0 0 1 1\n"), kDimensions, "cell");
       }},
      {"Vaa3D tab separated",
       [&] { return manager.IngestSWCFromVaa3D(File("v2.swc", "1\t1\t0\t0\t0\t1\t-1\n"), kDimensions, "cell"); }},
      {"Vaa3D id beyond int64", [&] {
         return manager.IngestSWCFromVaa3D(File("v3.swc", "99999999999999999999 1 0 0 0 1 -1\n"), kDimensions, "cell");
       }},
      {"Vaa3D missing file", [&] { return manager.IngestSWCFromVaa3D(Home() + "/nothing.swc", kDimensions, "cell"); }},
      {"HOC lone minus", [&] {
         return manager.IngestHOCs({File("h1.hoc", "Soma.append()\nsections[0] {\n  pt3dadd(-, 1, 2, 3)\n}\n")}, "cell",
                                   frame);
       }},
      {"HOC header beyond int", [&] {
         return manager.IngestHOCs({File("h2.hoc", "Soma.append()\nsections[2147483648] {\n  pt3dadd(0, 1, 2, 3)\n}\n")},
                                   "cell", frame);
       }},
      {"HOC missing file", [&] { return manager.IngestHOCs({Home() + "/nothing.hoc"}, "cell", frame); }},
      {"HOC without points", [&] { return manager.IngestHOCs({File("h3.hoc", "not a hoc file\n")}, "cell", frame); }},
      {"MouseLight string number", [&] {
         return manager.ImportDragAndDroppedMouseLightJSON(File(
             "m1.json", R"({"neurons": [{"soma": {"x": "5900", "y": 4000, "z": 6800}}]})"));
       }},
      {"MouseLight sample number as text", [&] {
         return manager.ImportDragAndDroppedMouseLightJSON(File(
             "m2.json", R"({"neurons": [{"axon": [{"sampleNumber": "1", "structureIdentifier": 2, "x": 1, "y": 1,
                           "z": 1, "parentNumber": -1}]}]})"));
       }},
      {"MouseLight no JSON", [&] { return manager.ImportDragAndDroppedMouseLightJSON(File("m3.json", "{\"neurons\": [")); }},
      {"MouseLight nested too deep", [&] {
         // A hundred thousand open brackets: the parser has to refuse them by returning an error
         // and must not run out of stack.
         return manager.ImportDragAndDroppedMouseLightJSON(
             File("m4.json", "{\"neurons\": " + std::string(100000, '[') + std::string(100000, ']') + "}"));
       }},
      {"MouseLight missing file", [&] { return manager.ImportDragAndDroppedMouseLightJSON(Home() + "/nothing.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so an error logged by an earlier one cannot satisfy the check.
    vxtest::LogCapture log;
    // Starts as true, so an import that throws before it returns also fails the check for false.
    bool result = true;
    EXPECT_NO_THROW(result = c.import());
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.Contains("E: ")) << log.Text();
    EXPECT_EQ(Dump(db), dumped);
    EXPECT_EQ(Access(manager).Graph().vertices, memory.vertices);
    EXPECT_EQ(Access(manager).Graph().edges, memory.edges);
    // The derived index and the components have to fit the unchanged graph too, not only the
    // vertices and edges.
    Access(manager).ExpectConsistent();
  }
  // The reading through plyvel is done once, after all cases, because it has to close and reopen
  // the database.
  EXPECT_EQ(Records(db), stored);
  EXPECT_TRUE(fs::exists(appData + "/cell_proofread.json"));

  // Voltage files that do not read change nothing.
  const std::string folder = Home() + "/badvolts";
  ConfigManager::SetVariable("voltageFolder", folder);
  // This good file stays in the folder during the bad cases, so each of those imports finds one
  // readable file and one that is not.
  File("badvolts/1.txt", "-70\n");
  manager.ImportVoltageData();
  const auto voltages = Access(manager).Voltages();
  // A file name that is no number, a value that is a lone minus, and an empty line between two
  // values.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"badvolts/cell.txt", "1\n"}, {"badvolts/2.txt", "1\n-\n"}, {"badvolts/3.txt", "1\n\n2\n"}}) {
    SCOPED_TRACE(name);
    File(name, text);
    vxtest::LogCapture log;
    EXPECT_NO_THROW(manager.ImportVoltageData());
    EXPECT_TRUE(log.Contains("Voltage import")) << log.Text();
    EXPECT_EQ(Access(manager).Voltages(), voltages);
    // Removes the bad file again, so the next case fails for its own reason and not because of
    // this one.
    fs::remove(Home() + "/" + name);
  }
  // A folder that does not exist is reported in the log like an unreadable file, and the rows stay
  // as they were.
  ConfigManager::SetVariable("voltageFolder", Home() + "/no such folder");
  vxtest::LogCapture log;
  EXPECT_NO_THROW(manager.ImportVoltageData());
  EXPECT_TRUE(log.Contains("Voltage import")) << log.Text();
  EXPECT_EQ(Access(manager).Voltages(), voltages);
}

}  // namespace
