// The trace manager on a real LevelDB database: the records it writes are
// checked with python3-plyvel and struct after the database is closed, older
// and damaged records are written by Python, and a second manager loads what
// the first one stored.
#include "foundation/swcmanager/swcmanager.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

// Reaches the derived state of the manager.
class SWCManagerTestAccess {
 public:
  // The manager is held by reference and read live, so an accessor made before an edit shows the
  // state after it. The manager must outlive the accessor.
  explicit SWCManagerTestAccess(SWCManager& manager) : m(manager) {}
  const SWCP::Graph& Graph() const { return m.m_graph; }
  // Goes from the id to the vertex position and from there to the component number. An unknown id
  // gives 0, which cannot be mistaken for a component because ExpectConsistent asserts that no
  // vertex carries the number 0.
  int64_t ComponentOf(int64_t id) const {
    const int position = m.FindIndex(id);
    return position < 0 ? 0 : m.m_componentOf[static_cast<size_t>(position)];
  }
  // Returns a copy, so a list taken before an edit does not change with it. An absent number and
  // an emptied list both come back as an empty vector.
  std::vector<int64_t> Members(int64_t component) const {
    const auto it = m.m_componentMembers.find(component);
    return it == m.m_componentMembers.end() ? std::vector<int64_t>() : it->second;
  }
  // Component number -> members, without the emptied ones.
  std::map<int64_t, std::vector<int64_t>> Components() const {
    std::map<int64_t, std::vector<int64_t>> out;
    // An edit can leave a number behind with no members. Dropping such numbers lets an edited
    // manager be compared with a freshly loaded one.
    for (const auto& [c, members] : m.m_componentMembers)
      if (!members.empty()) out[c] = members;
    return out;
  }
  // The manager's own counter, not a count of the non-empty lists. The tests read it right after a
  // load, where one component has the number 1 and two have the numbers 1 and 2.
  int64_t ComponentCount() const { return m.m_componentCount; }
  const std::map<int64_t, int>& Sections() const { return m.m_sectionMapping; }

  // The invariants every operation keeps: the index, the links and the edge
  // positions are those a rebuild from the vertex and edge lists gives.
  void ExpectConsistent() const {
    const auto& vertices = m.m_graph.vertices;
    // The sizes are checked first because the loops below index m_adjacency and m_componentOf by
    // vertex position. A failed ASSERT leaves only this function, so a caller that must stop too
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(m.m_indexById.size(), vertices.size());
    ASSERT_EQ(m.m_adjacency.size(), vertices.size());
    ASSERT_EQ(m.m_componentOf.size(), vertices.size());
    // The lookup has to give back the very position. A stale entry left by a deletion fails here,
    // and so do two vertices with one id, since a lookup yields a single position for both.
    for (size_t i = 0; i < vertices.size(); ++i) ASSERT_EQ(m.FindIndex(vertices[i].id), static_cast<int>(i));
    // A scratch manager without a database gets a copy of the graph alone and derives the rest
    // from it. What m has kept up to date edit by edit must equal that result.
    SWCManager rebuilt;
    rebuilt.m_graph = m.m_graph;
    rebuilt.RebuildIndexes();
    ASSERT_EQ(m.m_edgeIndices, rebuilt.m_edgeIndices);
    // The links are compared as ordered lists, so the same links in another order fail as well.
    for (size_t i = 0; i < vertices.size(); ++i)
      ASSERT_EQ(Links(m, i), Links(rebuilt, i)) << "vertex " << vertices[i].id;
    // This direction goes from the lists to the vertices: a listed id must carry the number of its
    // list. The loop after it goes from the vertices to the lists and finds a vertex that its list
    // lacks.
    for (const auto& [c, members] : m.m_componentMembers)
      for (const int64_t id : members) ASSERT_EQ(ComponentOf(id), c);
    // Every point belongs to a component, an unjoined one to its own.
    for (size_t i = 0; i < vertices.size(); ++i) {
      const int64_t c = m.m_componentOf[i];
      ASSERT_NE(c, 0) << "vertex " << vertices[i].id;
      const std::vector<int64_t> members = Members(c);
      ASSERT_NE(std::find(members.begin(), members.end(), vertices[i].id), members.end())
          << "vertex " << vertices[i].id;
    }
  }

 private:
  // (edge position, other end's position) of each link.
  static std::vector<std::pair<int, int>> Links(const SWCManager& manager, size_t position) {
    // Links become plain pairs, which compare with == and which gtest can print when they differ.
    std::vector<std::pair<int, int>> links;
    for (const SWCP::detail::Link& link : manager.m_adjacency[position]) links.emplace_back(link.edge, link.other);
    return links;
  }

  SWCManager& m;
};

namespace {

using Access = SWCManagerTestAccess;

// Writes keys with hex values given as "key=hexvalue" arguments.
const char* kPutWithPlyvel = R"(
import sys, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=True)
for arg in sys.argv[2:]:
    key, value = arg.rsplit("=", 1)
    db.put(key.encode(), bytes.fromhex(value))
db.close()
)";

using vxtest::Hex;

// A vertex record packed by Python's struct, as hex.
std::string PackedVertex(int64_t id, double x, double y, double z, float radius, int visited, int type) {
  // The format '<qdddfBi' has no padding: 8 + 3 * 8 + 4 + 1 + 4 = 41 bytes, returned as 82 hex
  // digits. The test can use the result both as input for PutWithPlyvel and as the expected value
  // of a dump.
  std::ostringstream code;
  // Seventeen significant digits bring a double back exactly. A whole number such as 3.0 is
  // printed as 3, which struct accepts for the d and f fields too.
  code.precision(17);
  code << "import struct\nprint(struct.pack('<qdddfBi', " << id << ", " << x << ", " << y << ", " << z << ", "
       << radius << ", " << visited << ", " << type << ").hex())\n";
  const vxtest::ProcessResult result = vxtest::RunPython(code.str());
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output.substr(0, result.output.find('\n'));
}

// Gives each test a LevelDB database of its own under the temporary home. The helpers that run
// Python close the database and open it again, so after them db is a newly opened accessor.
class SWCManagerTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    dbPath = Home() + "/db";
    Open();
    // With this voxel size a record holds x / 0.5, y / 0.5 and z / 2, so x and y double and z
    // halves. The mean is (0.5 + 0.5 + 2) / 3 = 1, which leaves radii as they are.
    db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
  }
  void TearDown() override {
    // The database is closed before the base class takes down the home it lies in.
    db.CloseDB();
    vxtest::SettingsHomeTest::TearDown();
  }

  void Open() {
    // Starts from a fresh accessor instead of reusing the closed one. The path has to be set
    // before the database is opened.
    db = ProjectIO::DBAccessor();
    db.SetPath(dbPath);
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(db.Open(options, &error)) << error;
  }

  // The whole database through plyvel (closed for it, opened again after).
  std::map<std::string, std::string> DumpWithPlyvel() {
    // LevelDB lets one process at a time hold a database, so plyvel could not open it while this
    // process has it open.
    db.CloseDB();
    std::map<std::string, std::string> entries = vxtest::DumpLevelDBWithPlyvel(dbPath);
    Open();
    return entries;
  }

  // The script splits an entry at its last '=', and nothing after it gives a record with an empty
  // value, as the load test uses for vertex 11.
  void PutWithPlyvel(const std::vector<std::string>& entries) {
    db.CloseDB();
    std::vector<std::string> args = {dbPath};
    args.insert(args.end(), entries.begin(), entries.end());
    const vxtest::ProcessResult result = vxtest::RunPython(kPutWithPlyvel, args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    Open();
  }

  // Every key and value, read in-process.
  std::map<std::string, std::string> Dump() {
    // The database stays open here, so a test can take a snapshot between edits. The values are
    // raw bytes, not the hex text that DumpWithPlyvel returns.
    std::map<std::string, std::string> entries;
    for (ProjectIO::DBIterator it(db, ""); it.IsValid(); it.Next()) entries[it.GetKey()] = it.GetValue();
    return entries;
  }

  std::string dbPath;
  ProjectIO::DBAccessor db;
};

// Positions in project space come back through the transform.
void ExpectVertex(const SWCManager& manager, int64_t id, glm::vec3 position, float radius) {
  // GetVertex packs the radius into x and the position into y, z and w. Positions get the wider
  // tolerance because they have passed through the transform and its inverse in float.
  const glm::vec4 v = manager.GetVertex(id);
  EXPECT_NEAR(v.x, radius, 1e-5f) << id;
  EXPECT_NEAR(v.y, position.x, 1e-4f) << id;
  EXPECT_NEAR(v.z, position.y, 1e-4f) << id;
  EXPECT_NEAR(v.w, position.z, 1e-4f) << id;
}

TEST_F(SWCManagerTest, RecordsOfEditsAsPlyvelReadsThem) {
  // A trace point p appears in the project at 2 * p + (10, -4, 2). Inserting (12, -4, 2) therefore
  // gives the trace position (1, 0, 0), and its record holds x = 1 / 0.5 = 2.
  const glm::mat4 transform = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(10, -4, 2)), glm::vec3(2.0f));
  SWCManager manager;
  manager.SetTransform(transform);
  manager.InjectDB(db);
  EXPECT_EQ(manager.InsertPoint({12, -4, 2}, 3.0f, 1), 0);   // trace space (1, 0, 0)
  EXPECT_EQ(manager.InsertPoint({14, 0, 2}, 1.5f, 3), 1);    // (2, 2, 0)
  EXPECT_EQ(manager.InsertPoint({10, -4, 10}, 0.5f, 3), 2);  // (0, 0, 4)
  EXPECT_EQ(manager.InsertPoint({10, -4, 2}, 1.0f, 4), 3);
  // The second argument is the parent and comes first in the record: InsertEdge(1, 0) is stored as
  // edge::0-1 with the value (0, 1).
  manager.InsertEdge(1, 0);
  manager.InsertEdge(2, 1);
  manager.InsertEdge(3, 1);
  // The record has to follow the move: (0.5, 0.5, 2) in the trace is (1, 1, 1) in voxels.
  manager.UpdatePosition(2, {11, -3, 6});  // (0.5, 0.5, 2)
  manager.UpdateType(0, 2);
  // Deleting the point must also delete its edge to 1. The comparison with want covers this, as an
  // edge::1-3 record left over would be an extra key.
  manager.DeletePoint(3);
  ExpectVertex(manager, 2, {11, -3, 6}, 0.5f);
  // An id without a vertex gives a zero position and a tiny radius instead of an error.
  ExpectVertex(manager, 3, {0, 0, 0}, 0.000001f);

  // Voxel size (0.5, 0.5, 2), mean 1: positions in voxels, radius as it is.
  const std::string code = R"(
import sys, struct, plyvel
db = plyvel.DB(sys.argv[1], create_if_missing=False)
got = {}
for k, v in db.iterator(prefix=b"default::"):
    fmt = "<qdddfBi" if b"::swcVertices::" in k else "<qq"
    assert len(v) == struct.calcsize(fmt), (k, len(v))
    got[k.decode()] = struct.unpack(fmt, v)
db.close()
want = {
    "default::swcVertices::0": (0, 2.0, 0.0, 0.0, 3.0, 1, 2),
    "default::swcVertices::1": (1, 4.0, 4.0, 0.0, 1.5, 1, 3),
    "default::swcVertices::2": (2, 1.0, 1.0, 1.0, 0.5, 1, 3),
    "default::edge::0-1": (0, 1),
    "default::edge::1-2": (1, 2),
}
assert got == want, got
)";
  db.CloseDB();
  EXPECT_ORACLE_OK(vxtest::RunPython(code, {dbPath}));
  Open();

  // A second manager loads the same graph and components.
  SWCManager second;
  // GetVertex answers in project space, so both managers need the same transform for their results
  // to agree.
  second.SetTransform(transform);
  second.InjectDB(db);
  Access a(manager);
  Access b(second);
  ASSERT_EQ(b.Graph().vertices.size(), 3u);
  for (int64_t id = 0; id < 3; ++id) {
    const glm::vec4 x = manager.GetVertex(id);
    const glm::vec4 y = second.GetVertex(id);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], y[i], 1e-5f);
    // The records hold visited = 1, as the Python check has shown, but a load clears the flag.
    // Indexing by id works here because the ids 0 to 2 are also the positions.
    EXPECT_FALSE(b.Graph().vertices[static_cast<size_t>(id)].visited);
  }
  EXPECT_EQ(b.Graph().vertices[0].type, 2);
  EXPECT_EQ(a.Components(), b.Components());
  EXPECT_EQ(b.Components(), (std::map<int64_t, std::vector<int64_t>>{{1, {0, 1, 2}}}));
  b.ExpectConsistent();
  a.ExpectConsistent();
}

TEST_F(SWCManagerTest, DemoModeEditsMemoryOnly) {
  {
    // These records are stored before demo mode is switched on, so that the later edits have
    // something they could wrongly change.
    SWCManager manager;
    manager.InjectDB(db);
    manager.InsertPoint({0, 0, 0}, 1, 1);
    manager.InsertPoint({1, 0, 0}, 1, 1);
    manager.InsertEdge(1, 0);
  }
  const std::map<std::string, std::string> before = Dump();
  ConfigManager::SetVariable("demoMode", true);
  SWCManager manager;
  manager.InjectDB(db);
  const int64_t id = manager.InsertPoint({2, 0, 0}, 1, 1);
  manager.InsertEdge(id, 1);
  manager.UpdatePosition(0, {5, 5, 5});
  manager.UpdateType(1, 9);
  manager.DeletePoint(0);
  EXPECT_EQ(Access(manager).Graph().vertices.size(), 2u);
  // Deleting vertex 0 takes the edge 0-1 with it and leaves the edge from 1 to the new point.
  EXPECT_EQ(Access(manager).Graph().edges, (std::vector<SWCP::Edge>{{1, id}}));
  EXPECT_EQ(Dump(), before);
  // The comparison is repeated on the reopened database, so it rests on what was stored and not on
  // the open handle.
  db.CloseDB();
  Open();
  EXPECT_EQ(Dump(), before);

  // The load looks at no setting.
  manager.InjectDB(db);
  // The second load drops the demo edits: the graph is again the stored pair 0 and 1 with their
  // edge.
  EXPECT_EQ(Access(manager).Graph().vertices.size(), 2u);
  EXPECT_EQ(Access(manager).Graph().edges, (std::vector<SWCP::Edge>{{0, 1}}));
}

TEST_F(SWCManagerTest, OlderRecordsAreMigratedInOneStep) {
  PutWithPlyvel({"default::vertex::5=" + PackedVertex(5, 1.5, -2.0, 8.0, 2.0f, 1, 3),
                 "default::vertex::7=" + PackedVertex(7, 0.25, 0.5, -4.0, 0.5f, 0, 1),
                 "default::vertex::8=00ff",
                 "other::vertex::9=" + PackedVertex(9, 1, 1, 1, 1, 0, 1)});
  // The capture has to exist before InjectDB, since the message is logged during the load.
  vxtest::LogCapture log;
  SWCManager manager;
  manager.InjectDB(db);
  EXPECT_TRUE(log.Contains("default::vertex::8 has 2 bytes instead of 41")) << log.Text();
  ExpectVertex(manager, 5, {1.5f, -2.0f, 8.0f}, 2.0f);
  ExpectVertex(manager, 7, {0.25f, 0.5f, -4.0f}, 0.5f);

  const std::map<std::string, std::string> stored = DumpWithPlyvel();
  // The old key holds physical positions and the new one voxels: (1.5, -2, 8) becomes 1.5 / 0.5 =
  // 3, -2 / 0.5 = -4 and 8 / 2 = 4. The visited flag is carried over into the new record.
  EXPECT_EQ(stored.at(Hex("default::swcVertices::5")), PackedVertex(5, 3.0, -4.0, 4.0, 2.0f, 1, 3));
  EXPECT_EQ(stored.at(Hex("default::swcVertices::7")), PackedVertex(7, 0.5, 1.0, -2.0, 0.5f, 0, 1));
  EXPECT_FALSE(stored.count(Hex("default::vertex::5")));
  EXPECT_FALSE(stored.count(Hex("default::vertex::7")));
  EXPECT_TRUE(stored.count(Hex("default::vertex::8")));  // unreadable: kept as it was
  EXPECT_TRUE(stored.count(Hex("other::vertex::9")));     // another experiment's

  // Loading again changes nothing more.
  SWCManager again;
  // If the conversion ran twice, vertex 5 would no longer come back at (1.5, -2, 8). The
  // unreadable record of vertex 8 is still passed over, which leaves two vertices.
  again.InjectDB(db);
  ExpectVertex(again, 5, {1.5f, -2.0f, 8.0f}, 2.0f);
  EXPECT_EQ(Access(again).Graph().vertices.size(), 2u);
}

TEST_F(SWCManagerTest, LoadOrderLargeIdsAndDamagedRecords) {
  const std::string edge = "0a00000000000000" "0200000000000000";  // (10, 2)
  // Damage of several kinds: vertex 4 is cut to 40 hex digits, which is 20 bytes, one key ends in
  // letters, vertex 11 has an empty value, edge 1-3 has 2 bytes, and section 2-7 has 13 bytes
  // where the layout of a 64-bit id and a 32-bit section takes 12.
  PutWithPlyvel({
      "default::swcVertices::10=" + PackedVertex(10, 1, 1, 1, 1, 1, 1),
      "default::swcVertices::2=" + PackedVertex(2, 2, 2, 2, 1, 1, 1),
      "default::swcVertices::5000000000=" + PackedVertex(5000000000, 3, 3, 3, 1, 0, 1),
      "default::swcVertices::4=" + PackedVertex(4, 4, 4, 4, 1, 0, 1).substr(0, 40),
      "default::swcVertices::abc=" + PackedVertex(6, 4, 4, 4, 1, 0, 1),
      "default::swcVertices::11=",
      "default::edge::10-2=" + edge,
      "default::edge::1-3=0100",
      "default::sectionMapping::2-7=02000000000000000700000000",
      "default::sectionMapping::10-3=0a0000000000000003000000",
  });
  vxtest::LogCapture log;
  SWCManager manager;
  manager.InjectDB(db);
  Access a(manager);
  std::vector<int64_t> ids;
  for (const SWCP::Vertex& v : a.Graph().vertices) ids.push_back(v.id);
  // LevelDB walks its keys bytewise, where "10" comes before "2". The vertices must be in numeric
  // order all the same, and an id beyond 32 bits must survive.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 10, 5000000000}));
  for (const SWCP::Vertex& v : a.Graph().vertices) EXPECT_FALSE(v.visited);
  EXPECT_EQ(a.Graph().edges, (std::vector<SWCP::Edge>{{10, 2}}));
  EXPECT_EQ(a.Sections(), (std::map<int64_t, int>{{10, 3}}));
  for (const char* skipped : {"swcVertices::4 has 20 bytes", "swcVertices::abc: the key names no vertex id",
                              "edge::1-3 has 2 bytes", "sectionMapping::2-7 has 13 bytes"})
    EXPECT_TRUE(log.Contains(skipped)) << skipped << "\n" << log.Text();
  EXPECT_EQ(a.Components(), (std::map<int64_t, std::vector<int64_t>>{{1, {2, 10}}, {2, {5000000000}}}));
  // The next id is the largest one plus 1, here also beyond 32 bits.
  EXPECT_EQ(manager.InsertPoint({0, 0, 0}, 1, 1), 5000000001);
  a.ExpectConsistent();
}

// A chain, built by inserting points and edges: 0-1-2-...
std::vector<int64_t> Chain(SWCManager& manager, int count) {
  // The ids are those the manager hands out, so a second chain in the same manager continues the
  // numbering: after a chain of 3, a chain of 5 has the ids 3 to 7. Each new point is joined to
  // the one before it, which is the parent.
  std::vector<int64_t> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(manager.InsertPoint({float(ids.size()), 0, 0}, 1, 1));
    if (i > 0) manager.InsertEdge(ids[ids.size() - 1], ids[ids.size() - 2]);
  }
  return ids;
}

TEST_F(SWCManagerTest, ComponentsFollowEdits) {
  // Each case builds a trace in a new manager and returns the components it expects, with the
  // members in the order the manager must keep them.
  struct Case {
    const char* name;
    bool loopControl;
    // Builds the trace; returns the expected components.
    std::function<std::map<int64_t, std::vector<int64_t>>(SWCManager&)> run;
  };
  using Components = std::map<int64_t, std::vector<int64_t>>;
  const std::vector<Case> cases = {
      {"3 joined to 5: the larger number stays", true,
       [](SWCManager& m) {
         // Every point gets the next number when it is added; a chain keeps
         // its first point's.
         Chain(m, 3);  // 0-1-2, component 1
         Chain(m, 5);  // 3..7, component 4 (point 3's)
         // The component of five absorbs the one of three: its number 4 stays and the members 0,
         // 1, 2 go to the end of its list.
         m.InsertEdge(1, 5);
         return Components{{4, {3, 4, 5, 6, 7, 0, 1, 2}}};
       }},
      {"5 joined to 3: the larger number stays", true,
       [](SWCManager& m) {
         Chain(m, 3);
         Chain(m, 5);
         // The arguments are swapped against the case before, and the result is the same: for
         // unequal sizes the size decides.
         m.InsertEdge(5, 1);
         return Components{{4, {3, 4, 5, 6, 7, 0, 1, 2}}};
       }},
      {"equal sizes: the second argument's number", true,
       [](SWCManager& m) {
         Chain(m, 2);
         Chain(m, 2);
         // Points 0 to 3 got the numbers 1 to 4, and the two chains kept 1 and 3. Both have two
         // members, so the component of vertex 0, the second argument, wins.
         m.InsertEdge(3, 0);
         return Components{{1, {0, 1, 2, 3}}};
       }},
      {"points without an edge: a component each at once", true,
       [](SWCManager& m) {
         Chain(m, 2);
         m.InsertPoint({5, 0, 0}, 1, 1);
         m.InsertPoint({6, 0, 0}, 1, 1);
         // Number 2 went to point 1 and is not given out again after the join, so the lone points
         // have 3 and 4.
         return Components{{1, {0, 1}}, {3, {2}}, {4, {3}}};
       }},
      {"loop refused", true,
       [](SWCManager& m) {
         Chain(m, 3);
         // Vertices 0 and 2 are already connected through 1, so with loop control on this edge is
         // not added.
         m.InsertEdge(0, 2);
         EXPECT_EQ(Access(m).Graph().edges.size(), 2u);
         return Components{{1, {0, 1, 2}}};
       }},
      {"loop allowed", false,
       [](SWCManager& m) {
         Chain(m, 3);
         m.InsertEdge(0, 2);
         EXPECT_EQ(Access(m).Graph().edges.size(), 3u);
         return Components{{1, {0, 1, 2}}};
       }},
      {"middle of a chain deleted", true,
       [](SWCManager& m) {
         Chain(m, 5);
         m.DeletePoint(2);
         // The walk from 1 is not marked at its start and comes back to it;
         // numbers 1 to 5 went to the points.
         return Components{{1, {3, 4}}, {6, {0, 1}}};
       }},
      {"leaf deleted", true,
       [](SWCManager& m) {
         Chain(m, 3);
         m.DeletePoint(2);
         return Components{{1, {0, 1}}};
       }},
      {"centre of a star deleted", true,
       [](SWCManager& m) {
         for (int i = 0; i < 4; ++i) m.InsertPoint({0, 0, 0}, 1, 1);
         for (int64_t leaf = 1; leaf < 4; ++leaf) m.InsertEdge(leaf, 0);
         // Three single points remain. One keeps the number 1 and the others take 5 and 6, because
         // 1 to 4 went to the four points.
         m.DeletePoint(0);
         return Components{{1, {3}}, {5, {1}}, {6, {2}}};
       }},
      {"vertex of a loop deleted: one component stays connected", false,
       [](SWCManager& m) {
         Chain(m, 4);
         m.InsertEdge(0, 3);
         // The rest, 1-2-3, is still in one piece but moves to the new number 5, which leaves the
         // list of number 1 empty.
         m.DeletePoint(0);
         return Components{{1, {}}, {5, {2, 1, 3}}};
       }},
      {"edits naming unknown ids change nothing", true,
       [](SWCManager& m) {
         Chain(m, 2);
         m.InsertEdge(0, 99);
         m.InsertEdge(99, 0);
         m.DeletePoint(99);
         m.UpdatePosition(99, {1, 1, 1});
         m.UpdateType(99, 3);
         EXPECT_EQ(Access(m).Graph().edges.size(), 1u);
         return Components{{1, {0, 1}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigManager::SetVariable("loopControl", c.loopControl);
    // Both settings are made before the manager is constructed. No database is injected in this
    // test.
    ConfigManager::SetVariable("demoMode", true);  // memory only
    SWCManager manager;
    EXPECT_EQ(manager.GetLoopControl(), c.loopControl);
    const Components expected = c.run(manager);
    Access a(manager);
    Components got;
    for (const auto& [n, members] : a.Components()) got[n] = members;
    // "loop" cases name an emptied list; compare only non-empty ones.
    Components want;
    for (const auto& [n, members] : expected)
      if (!members.empty()) want[n] = members;
    // Members are compared as vectors, so their order is part of the expectation.
    EXPECT_EQ(got, want);
    a.ExpectConsistent();
  }
}

TEST_F(SWCManagerTest, UnknownIdsAndIdReuse) {
  SWCManager manager;
  EXPECT_EQ(manager.GetVertex(0), glm::vec4(0.000001f, 0, 0, 0));
  manager.InjectDB(db);
  Chain(manager, 3);
  EXPECT_EQ(manager.GetVertex(7), glm::vec4(0.000001f, 0, 0, 0));
  vxtest::LogCapture log;
  manager.DeletePoint(7);
  EXPECT_TRUE(log.Contains("DeletePoint: no vertex has the id 7")) << log.Text();
  EXPECT_EQ(Access(manager).Graph().vertices.size(), 3u);

  manager.DeletePoint(2);
  // Id 2 was the largest when it was deleted, so it is given out again. The gap left by 0 is not
  // filled: with 1 and 2 present the next id is 3.
  EXPECT_EQ(manager.InsertPoint({0, 0, 0}, 1, 1), 2);
  manager.DeletePoint(0);
  EXPECT_EQ(manager.InsertPoint({0, 0, 0}, 1, 1), 3);
  EXPECT_FALSE(Dump().count("default::swcVertices::0"));
  EXPECT_FALSE(Dump().count("default::edge::0-1"));
  EXPECT_TRUE(Dump().count("default::swcVertices::3"));
}

// Writes a chain 0-1-...-(n-1) as records, in one batch.
void WriteChainRecords(ProjectIO::DBAccessor& db, int64_t count) {
  // One batch stores the whole chain in a single write instead of one write for each record.
  leveldb::WriteBatch batch;
  for (int64_t id = 0; id < count; ++id) {
    // The buffer starts zeroed, so y and z (bytes 16 to 31) and visited (byte 36) stay 0. The type
    // begins at the unaligned offset 37, which is why the fields are copied with memcpy.
    char vertex[41] = {};
    const double x = double(id);
    const float radius = 1.0f;
    const int32_t type = 1;
    std::memcpy(vertex, &id, 8);
    std::memcpy(vertex + 8, &x, 8);
    std::memcpy(vertex + 32, &radius, 4);
    std::memcpy(vertex + 37, &type, 4);
    batch.Put("default::swcVertices::" + std::to_string(id), leveldb::Slice(vertex, sizeof(vertex)));
    if (id == 0) continue;
    const int64_t edge[2] = {id - 1, id};
    batch.Put("default::edge::" + std::to_string(id - 1) + "-" + std::to_string(id),
              leveldb::Slice(reinterpret_cast<const char*>(edge), sizeof(edge)));
  }
  ASSERT_TRUE(db.GetDB()->Write(leveldb::WriteOptions(), &batch).ok());
}

TEST_F(SWCManagerTest, LongChainLoadsSplitsAndReloads) {
  // Long enough that a walk recursing once for each vertex would be 200000 calls deep.
  constexpr int64_t kCount = 200000;
  WriteChainRecords(db, kCount);
  SWCManager manager;
  manager.InjectDB(db);
  Access a(manager);
  ASSERT_EQ(a.ComponentCount(), 1);
  ASSERT_EQ(a.Members(1).size(), size_t(kCount));
  EXPECT_EQ(a.Members(1)[1], 1);  // depth first from vertex 0
  manager.DeletePoint(kCount / 2);
  // Removing vertex 100000 leaves 100000 vertices below it and 99999 above it. The sum is checked
  // because either part may keep the number 1.
  ASSERT_EQ(a.Members(1).size() + a.Members(2).size(), size_t(kCount - 1));
  EXPECT_NE(a.ComponentOf(kCount / 2 - 1), a.ComponentOf(kCount / 2 + 1));
  a.ExpectConsistent();

  SWCManager reloaded;
  reloaded.InjectDB(db);
  Access b(reloaded);
  EXPECT_EQ(b.Graph().vertices.size(), size_t(kCount - 1));
  EXPECT_EQ(b.ComponentCount(), 2);
  // A load numbers from the lowest id, so here it is fixed which part is which: 0 to 99999 is
  // component 1.
  EXPECT_EQ(b.Members(1).size(), size_t(kCount / 2));
  EXPECT_EQ(b.Members(2).size(), size_t(kCount / 2 - 1));
}

// Deletions in a random graph with branches, loops and double edges, once
// with an edge to an absent id (the lists are then rebuilt): after each, the
// derived state is that of a rebuild and the components are the connected
// parts.
TEST_F(SWCManagerTest, DeletionsKeepTheStateOfARebuild) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "an edge to an absent id" : "every edge between vertices");
    ConfigManager::SetVariable("loopControl", false);
    ConfigManager::SetVariable("demoMode", true);
    if (dangling) {
      // The record is put straight into the database, because InsertEdge ignores an unknown id.
      // The ids inserted below end at 299, so 999 stays absent.
      const int64_t edge[2] = {0, 999};
      ASSERT_TRUE(db.GetDB()->Put(leveldb::WriteOptions(), "default::edge::0-999",
                                  leveldb::Slice(reinterpret_cast<const char*>(edge), sizeof(edge))).ok());
    }
    SWCManager manager;
    manager.InjectDB(db);
    Access a(manager);
    // Fixed seeds make a failing step repeatable; the standard defines the numbers mt19937
    // produces.
    std::mt19937 random(dangling ? 11 : 7);
    std::vector<int64_t> ids;
    for (int i = 0; i < 300; ++i) {
      ids.push_back(manager.InsertPoint({float(i), 0, 0}, 1, 1));
      // The first vertex has nothing to join, and 0 joins also keep the modulo below from dividing
      // by ids.size() - 1 = 0. Two joins may pick the same partner, which gives a double edge.
      const int joins = i == 0 ? 0 : int(random() % 3);
      for (int k = 0; k < joins; ++k) manager.InsertEdge(ids.back(), ids[random() % (ids.size() - 1)]);
      // Now and then an edge from a joined vertex to itself.
      if (joins > 0 && random() % 10 == 0) manager.InsertEdge(ids.back(), ids.back());
    }
    a.ExpectConsistent();

    for (int step = 0; step < 150; ++step) {
      const auto& vertices = a.Graph().vertices;
      // Only 150 of the 300 vertices are deleted, so the list is not empty here. The reference
      // shows the shortened list after the call.
      manager.DeletePoint(vertices[random() % vertices.size()].id);
      ASSERT_NO_FATAL_FAILURE(a.ExpectConsistent()) << "step " << step;

      // Components: the two ends of an edge share one; no vertex is listed
      // twice; the members of one are connected.
      std::map<int64_t, int64_t> root;
      for (const SWCP::Vertex& v : vertices) root[v.id] = v.id;
      // A small union-find serves as a second opinion on the components. It shortens the paths as
      // it goes, and std::function is what lets the lambda call itself.
      const std::function<int64_t(int64_t)> find = [&](int64_t id) {
        return root[id] == id ? id : root[id] = find(root[id]);
      };
      for (const SWCP::Edge& e : a.Graph().edges) {
        // The edge to 999 joins no two vertices and is left out, as is one whose vertex has been
        // deleted.
        if (!root.count(e.idParent) || !root.count(e.idChild)) continue;
        ASSERT_EQ(a.ComponentOf(e.idParent), a.ComponentOf(e.idChild));
        ASSERT_NE(a.ComponentOf(e.idParent), 0);
        root[find(e.idParent)] = find(e.idChild);
      }
      std::set<int64_t> listed;
      for (const auto& [c, members] : a.Components()) {
        for (const int64_t id : members) {
          ASSERT_TRUE(listed.insert(id).second) << id;
          // The loop above shows that an edge does not cross components, and this shows that a
          // component does not hold two separate parts. Together they make the components exactly
          // the connected parts.
          ASSERT_EQ(find(id), find(members.front()));
        }
      }
    }
    db.GetDB()->Delete(leveldb::WriteOptions(), "default::edge::0-999");
  }
}

// Edges are inserted while another thread numbers the components again.
TEST_F(SWCManagerTest, ConcurrentInsertEdgeAndComputeComponents) {
  ConfigManager::SetVariable("demoMode", true);
  SWCManager manager;
  manager.InjectDB(db);
  std::atomic<bool> done{false};
  std::thread numbering([&] {
    while (!done.load()) manager.ComputeComponents();
  });
  std::vector<int64_t> ids;
  for (int i = 0; i < 400; ++i) {
    ids.push_back(manager.InsertPoint({float(i), 0, 0}, 1, 1));
    // Each point is joined to the one at half its index, for example 5 to 2, so the points form
    // one tree without loops.
    if (i > 0) manager.InsertEdge(ids[size_t(i)], ids[size_t(i) / 2]);
  }
  done = true;
  // The last numbering runs after the join, so the checks see a settled state. Nothing between the
  // start of the thread and the join may return early, since destroying a joinable std::thread
  // ends the program.
  numbering.join();
  manager.ComputeComponents();
  Access a(manager);
  EXPECT_EQ(a.Components().size(), 1u);
  EXPECT_EQ(a.Members(1).size(), 400u);
  a.ExpectConsistent();
}

}  // namespace
