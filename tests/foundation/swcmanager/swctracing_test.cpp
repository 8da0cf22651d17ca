// The trace's per-frame geometry, the helper graph with its path search,
// proofreading and Sholl analysis. References: numpy for the drawn geometry
// and the teleport turn, scipy's cKDTree and networkx for the helper graph
// and its paths, Python's json for the proofreading file, a Python
// recomputation of the Sholl table, PIL for the picture.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/usercoordinateframetransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

// Reaches the manager's private members, which compiles only because SWCManager names this class
// as a friend. It returns references into the live manager and takes no lock itself, so a test
// that has a second thread running must hold Mutex() or join that thread first. The manager has to
// outlive this object.
class SWCManagerTracingTestAccess {
 public:
  explicit SWCManagerTracingTestAccess(SWCManager& manager) : m(manager) {}
  std::vector<SWCManager::TracePoint>& TempTrace() { return m.m_tempTrace; }
  std::vector<SWCManager::TracePoint>& OnTheFly() { return m.m_onTheFlyTrace; }
  std::vector<uint64_t>& UndoCounts() { return m.m_tempTraceUndoCounts; }
  const std::vector<std::pair<int32_t, int32_t>>& HelperEdges() { return m.m_helperGraphEdges; }
  std::map<int64_t, SWCManager::ContractedNode>& Contracted() { return m.m_contractedNodes; }
  std::vector<int64_t>& BranchStack() { return m.m_branchStack; }
  std::vector<int64_t>& History() { return m.m_visitHistory; }
  SWCP::Graph& Graph() { return m.m_graph; }
  std::mutex& Mutex() { return m.m_mutex; }
  // Turns the id into a vertex index through FindIndex and uses it unchecked, so the id must
  // belong to an existing point.
  bool Visited(int64_t id) { return m.m_graph.vertices[size_t(m.FindIndex(id))].visited; }

 private:
  SWCManager& m;
};

namespace {

using Access = SWCManagerTracingTestAccess;

// The smallest project that can be instantiated. It owns its placement and registers it in the
// constructor body, when the member already exists. The destructor calls LockBackgroundTasks while
// m_placement is still alive, because members and the base class are destroyed only after the
// destructor body has run.
class Project : public BaseProject {
 public:
  Project() : BaseProject(nullptr, false) { SetTransformation(&m_placement); }
  ~Project() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}
  UserCoordinateFrameTransformation& Placement() { return m_placement; }

 private:
  UserCoordinateFrameTransformation m_placement;
};

// Joins floats with commas into one command line argument for Python. Nine significant digits are
// enough for any float to come back as the same value, so the text adds no rounding error of its
// own.
std::string Numbers(const float* values, size_t count) {
  std::ostringstream out;
  out.precision(9);
  for (size_t i = 0; i < count; ++i) out << (i ? "," : "") << values[i];
  return out.str();
}

class TracingTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    ConfigManager::SetVariable("demoMode", true);  // memory only unless a test opens a database
    // With this on, edges that would close a loop are under control. The test that ends by closing
    // a loop on purpose switches it off again.
    ConfigManager::SetVariable("loopControl", true);
  }
  // Trace-space point p placed through the manager's transform.
  static glm::vec3 Place(const SWCManager& manager, glm::vec3 p) {
    // The fourth component is 1 so that the translation applies as well as the scale and rotation.
    return glm::vec3(manager.GetTransform() * glm::vec4(p, 1.0f));
  }
};

// ---- Drawing ----

TEST_F(TracingTest, UpdateDrawsChainLonePointHelperNodesAndShellsAsNumpyComputes) {
  SWCManager manager;
  // An uneven scale together with a translation, so that swapped axes or a missing offset show up
  // in the numbers. The row sums of its 3x3 part are (2, 1, 3), so the radius factor is sqrt(14 /
  // 3) = 2.160, and the project scale of 0.5 brings it to 1.080. The point of radius 2 is
  // therefore drawn at about 2.160.
  manager.SetTransform(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), glm::vec3(2, 1, 3)));
  const glm::vec3 points[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {5, 5, 5}};
  const float radii[] = {1.0f, 0.5f, 2.0f, 1.0f};
  const int types[] = {1, 3, 3, 2};
  for (int i = 0; i < 4; ++i) manager.InsertPoint(Place(manager, points[i]), radii[i], types[i]);
  manager.InsertEdge(1, 0);
  manager.InsertEdge(2, 1);
  manager.SetHelperNodes({{0, 0, 1}, {0, 1, 1}});
  manager.SetShollOrigin(0);
  manager.SetShollRadius(0.8f);  // farthest member at sqrt(5): 3 shells
  // The lone point lies 8.66 from the origin point and would need 11 shells, so a count of 3 also
  // shows that only the origin's own component is measured.
  ASSERT_EQ(manager.GetShollSphereCount(), 3);
  Project project;
  project.Placement().SetScale(0.5f);
  GeometryRenderer renderer(4);
  manager.Update(renderer, &project);

  // numpy: the same geometry from the Part's rules.
  const glm::mat4 t = manager.GetTransform();
  // The script prints its rows in the order of the vertex buffer: both ends of each edge, the
  // points, the helper nodes, then the shells from the outermost inwards. The matrix arrives
  // column by column, hence the transpose after reshape. Shells use the project scale but not the
  // radius factor, so their sizes are 1.2, 0.8 and 0.4.
  const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys, numpy as np
m = np.array([float(v) for v in sys.argv[1].split(",")], dtype=np.float32).reshape(4, 4).T
s = np.float32(0.5)
r = m[:3, :3].sum(axis=1, dtype=np.float32)
e = np.float32(s * np.sqrt(np.float32((r * r).sum(dtype=np.float32)) * np.float32(0.33333334)))
def drawn(p):
    return (m @ np.array([p[0], p[1], p[2], 1], dtype=np.float32))[:3]
pts = [(0, 0, 0), (1, 0, 0), (2, 1, 0), (5, 5, 5)]
radii = [1.0, 0.5, 2.0, 1.0]
out = []
for parent, child in [(0, 1), (1, 2)]:
    for v in (parent, child):
        out.append((drawn(pts[v]), np.float32(radii[v]) * e))
for v in range(4):
    out.append((drawn(pts[v]), np.float32(radii[v]) * e))
for h in [(0, 0, 1), (0, 1, 1)]:
    out.append((drawn(h), e))
for n in (3, 2, 1):
    out.append((drawn(pts[0]), s * np.float32(0.8) * np.float32(n)))
for p, size in out:
    print("%.6f %.6f %.6f %.6f" % (p[0], p[1], p[2], size))
)",
                                                         {Numbers(&t[0][0], 16)});
  ASSERT_ORACLE_OK(result);
  std::istringstream expected(result.output);
  const std::vector<GeometryRenderer::Vertex>& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), 4u + 4u + 2u + 3u);
  for (const GeometryRenderer::Vertex& v : vertices) {
    float x, y, z, size;
    expected >> x >> y >> z >> size;
    // The tolerance is absolute near zero and relative for large values, so a coordinate of 0 does
    // not demand an exact match.
    EXPECT_NEAR(v.position.x, x, 2e-5f * (1.0f + std::abs(x)));
    EXPECT_NEAR(v.position.y, y, 2e-5f * (1.0f + std::abs(y)));
    EXPECT_NEAR(v.position.z, z, 2e-5f * (1.0f + std::abs(z)));
    EXPECT_NEAR(v.size, size, 2e-5f * (1.0f + size));
  }
  // Cylinders take their indices in pairs, one pair per edge. Helper nodes 8 and 9 share the
  // sphere list with the points, while the shells go to the glow list.
  EXPECT_EQ(renderer.GetSWCCylinders(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(renderer.GetSWCSpheres(), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(renderer.GetGlowPoints(), (std::vector<uint32_t>{10, 11, 12}));

  const auto color = [&](size_t i) {
    return glm::ivec4(vertices[i].color[0], vertices[i].color[1], vertices[i].color[2], vertices[i].color[3]);
  };
  // Maps a vertex of the buffer back to the point it was drawn for. Buffer vertices 1 and 2 are
  // both point 1, once as the child of the first edge and once as the parent of the second.
  const int vertexOf[] = {0, 1, 1, 2, 0, 1, 2, 3};  // cylinder ends, then spheres
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(color(i), glm::ivec4(GetPaletteColorInt(types[vertexOf[i]]), 255)) << i;
  EXPECT_EQ(color(8), glm::ivec4(200, 200, 200, 255));
  // Shell n sits at index 13 - n because the largest comes first: shell 3 is vertex 10 and shell 1
  // is vertex 12. The palette entry follows the shell number and not the drawing order.
  for (int n = 3; n >= 1; --n) EXPECT_EQ(color(size_t(13 - n)), glm::ivec4(glm::ivec3(GetPaletteColor(n)), 25));

  // By component: the chain is component 1, the lone point its own (4, the
  // number it got when it was added).
  ConfigManager::SetVariable("componentColoring", true);
  // Emptying the renderer makes the second frame start at index 0 again. The reference held in
  // vertices, and the color lambda that reads through it, then see the new frame under the same
  // indices.
  renderer.Clear(false);
  manager.Update(renderer, &project);
  for (size_t i = 4; i < 8; ++i)
    EXPECT_EQ(color(i), glm::ivec4(GetPaletteColorInt(i == 7 ? 4 : 1), 255)) << i;
  EXPECT_EQ(manager.GetColorByComponent(3), GetPaletteColorInt(4));
  EXPECT_EQ(manager.GetColorByComponent(99), GetPaletteColorInt(0));  // no such point
}

// Checks the two reasons for a frame to be skipped, and that a skipped frame leaves the renderer's
// clip planes as they were. The two planes set at the start serve as the marker: a frame that is
// really drawn replaces them, as the second half shows.
TEST_F(TracingTest, UpdateDrawsNothingWhileHiddenOrLocked) {
  SWCManager manager;
  manager.InsertPoint({0, 0, 0}, 1.0f, 1);
  GeometryRenderer renderer(4);
  const std::vector<glm::vec4> planes = {glm::vec4(1, 0, 0, 0), glm::vec4(0, 1, 0, 0)};

  manager.SetShowSWC(false);
  renderer.SetClipPlanes(planes, 2);
  manager.Update(renderer, nullptr);
  EXPECT_TRUE(renderer.GetVertices().empty());
  EXPECT_EQ(renderer.GetClipPlaneCount(), 2);

  manager.SetShowSWC(true);
  Access access(manager);
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  // The holder keeps the mutex until done is set, and done is set only after Update has returned.
  // Update must therefore give up when the lock is taken; if it waited, this test would hang.
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(access.Mutex());
    held = true;
    while (!done) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  manager.Update(renderer, nullptr);
  done = true;
  holder.join();
  EXPECT_TRUE(renderer.GetVertices().empty());
  EXPECT_EQ(renderer.GetClipPlaneCount(), 2);

  // "cutSWC" passes a volume project's planes; without a volume project
  // there are none to pass, and none are kept.
  ConfigManager::SetVariable("cutSWC", true);
  VoxelProject volume(nullptr, false);
  volume.SetCutPlaneObject(glm::vec4(0, 0, 1, 0.5f));
  // Moves on to the second plane slot, so that the next call adds a plane and does not overwrite
  // the first.
  volume.NextCutplaneObject();
  volume.SetCutPlaneObject(glm::vec4(0, 1, 0, -0.25f));
  ASSERT_EQ(volume.GetPlaneCount(), 2);
  manager.Update(renderer, &volume);
  ASSERT_EQ(renderer.GetClipPlaneCount(), 2);
  EXPECT_EQ(renderer.GetClipPlanes()[0], glm::vec4(0, 0, 1, 0.5f));
  EXPECT_EQ(renderer.GetClipPlanes()[1], glm::vec4(0, 1, 0, -0.25f));
  Project project;
  // A project that is not a volume must also drop the two planes the volume just handed over,
  // otherwise the trace would stay cut by planes of another project.
  manager.Update(renderer, &project);
  EXPECT_EQ(renderer.GetClipPlaneCount(), 0);
  // The renderer was not cleared between the two drawn frames, so their spheres add up. The hidden
  // and the locked frame added none.
  EXPECT_EQ(renderer.GetSWCSpheres().size(), 2u);  // one a frame
}

// Uses two groups of helper nodes too far apart to be linked: a line of four and a pair. With the
// option for all edges off, an edge is drawn only if it touches the hovered node or a node of the
// current path, and the cases count those edges by colour.
TEST_F(TracingTest, HelperEdgeFilterAndPathTraces) {
  SWCManager manager;
  manager.SetHelperNodes({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {10, 10, 10}, {10, 11, 10}});
  manager.SetHelperGraphRadius(1.5f);
  ASSERT_EQ(manager.RecalculateHelperGraph(), 8);  // 0-1, 1-2, 2-3, 4-5, each both ways
  manager.SetVisualizeHelperGraph(true);
  manager.SetVisualizeAllHelperGraphEdges(false);
  GeometryRenderer renderer(4);
  // Counts cylinders by the red value of their first end. The index list holds two entries per
  // cylinder, so the loop steps by two.
  const auto redCylinders = [&] {
    size_t count = 0;
    const auto& v = renderer.GetVertices();
    for (size_t i = 0; i < renderer.GetSWCCylinders().size(); i += 2)
      if (v[renderer.GetSWCCylinders()[i]].color[0] == 250) ++count;
    return count;
  };
  // The third case leaves the position on node 4 and turns only the flag off, which shows that the
  // flag decides and not the position. Node 4 has one link, stored in both directions, hence 2
  // edges in the second case.
  struct Case {
    const char* name;
    bool hovered;
    glm::vec3 hoveredAt;
    std::vector<int64_t> search;  // on-the-fly search, empty: none
    size_t edges;
  } cases[] = {
      {"nothing hovered, no path", false, {0, 0, 0}, {}, 0},
      {"hovered node 4", true, {10, 10, 10}, {}, 2},
      {"hover flag off", false, {10, 10, 10}, {}, 0},
      {"path 0 to 2", false, {0, 0, 0}, {0, 2}, 6},  // every entry touching 0, 1 or 2
  };
  for (const Case& c : cases) {
    manager.SetHoveredNode(c.hovered, c.hoveredAt);
    // Drops the path of the previous case, whose nodes would otherwise keep their edges visible
    // and raise the count.
    manager.ClearOnTheFlyTrace();
    if (!c.search.empty()) {
      ASSERT_TRUE(manager.ComputeShortestPath(c.search, true));
    }
    renderer.Clear(false);
    manager.Update(renderer, nullptr);
    EXPECT_EQ(redCylinders(), c.edges) << c.name;
  }
  // The on-the-fly path: 2 cylinders and 3 green spheres; the six grey
  // helper nodes share the one sphere commit after them.
  const auto& v = renderer.GetVertices();
  // The renderer still holds the last case, the path from 0 to 2. Grey helper nodes also have a
  // green value of 200, so the alpha of 200 is what sets the path's spheres apart; the grey ones
  // have 255.
  size_t green = 0;
  for (const uint32_t i : renderer.GetSWCSpheres())
    if (v[i].color[1] == 200 && v[i].color[3] == 200) ++green;
  EXPECT_EQ(green, 3u);

  // A one-point on-the-fly trace draws neither cylinders nor spheres.
  Access(manager).OnTheFly().resize(1);
  manager.SetVisualizeAllHelperGraphEdges(true);
  renderer.Clear(false);
  manager.Update(renderer, nullptr);
  EXPECT_EQ(renderer.GetSWCCylinders().size(), 16u);  // the 8 helper entries
  EXPECT_EQ(renderer.GetSWCSpheres().size(), 6u);
  EXPECT_FLOAT_EQ(v[renderer.GetSWCCylinders()[0]].size, 0.00026f);  // E 1 x 0.15, limited
}

// A search told not to store (a newer one is wanted) leaves the traces as
// they were, whether it found a path or linked directly; the answer it is
// asked with says which.
TEST_F(TracingTest, ASearchToldNotToStoreLeavesTheTracesAlone) {
  // Nodes 0, 1 and 2 form a chain and node 3 is out of reach, so a search can both succeed and
  // fail. The four cases combine found and not found with the on-the-fly and the temporary trace.
  // A stored path of three points is there first, so that any overwrite changes its size.
  SWCManager manager;
  manager.SetHelperNodes({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {10, 10, 10}});
  manager.SetHelperGraphRadius(1.5f);
  manager.RecalculateHelperGraph();
  ASSERT_TRUE(manager.ComputeShortestPath({0, 2}, true));
  const size_t stored = Access(manager).OnTheFly().size();
  ASSERT_EQ(stored, 3u);
  struct Case {
    std::vector<int64_t> nodes;
    bool onTheFly;
    bool found;
  } cases[] = {{{0, 1}, true, true}, {{0, 3}, true, false}, {{0, 1}, false, true}, {{2, 3}, false, false}};
  for (const Case& c : cases) {
    std::vector<bool> asked;
    EXPECT_EQ(manager.ComputeShortestPath(c.nodes, c.onTheFly,
                                          [&](bool found) {
                                            asked.push_back(found);
                                            return false;
                                          }),
              c.found);
    // Comparing the whole list checks two things at once: the callback ran exactly once, and it
    // was given the same answer that the call returned.
    EXPECT_EQ(asked, std::vector<bool>{c.found});
    EXPECT_EQ(Access(manager).OnTheFly().size(), stored);
    EXPECT_TRUE(manager.IsTempTraceEmpty());
  }
  // Told to store, it stores.
  EXPECT_TRUE(manager.ComputeShortestPath({0, 1}, true, [](bool) { return true; }));
  // The on-the-fly trace is replaced and not extended: three points from the first search become
  // two.
  EXPECT_EQ(Access(manager).OnTheFly().size(), 2u);
}

// ---- Helper graph and path search ----

TEST_F(TracingTest, HelperGraphEqualsScipyPairsAndPathsEqualNetworkx) {
  // The fixed seed gives the same nodes and queries in each run with the same standard library, so
  // a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(0.0, 30.0);
  SWCManager::pointVec nodes(600);
  for (auto& p : nodes) p = {coordinate(random), coordinate(random), coordinate(random)};
  SWCManager manager;
  manager.SetHelperNodes(nodes);
  manager.SetHelperGraphRadius(3.0f);
  const int64_t count = manager.RecalculateHelperGraph();
  EXPECT_EQ(manager.GetNumberOfNodesCalculated(), nodes.size());
  EXPECT_EQ(manager.RecalculateHelperGraph(), count);  // the same twice

  vxtest::TempDir dir;
  // Seventeen digits carry a double through text unchanged, which matters for pairs whose distance
  // is close to the radius. The unnamed stream is destroyed at the end of the statement, so the
  // file is flushed and closed before Python opens it.
  std::ofstream(dir.File("nodes.txt")) << [&] {
    std::ostringstream out;
    out.precision(17);
    for (const auto& p : nodes) out << p[0] << " " << p[1] << " " << p[2] << "\n";
    return out.str();
  }();
  std::vector<std::pair<int, int>> queries;
  std::uniform_int_distribution<int> pick(0, int(nodes.size()) - 1);
  std::ostringstream pairs;
  for (int i = 0; i < 100; ++i) {
    queries.emplace_back(pick(random), pick(random));
    pairs << queries.back().first << " " << queries.back().second << "\n";
  }
  std::ofstream(dir.File("pairs.txt")) << pairs.str();
  // Python builds the reference independently: cKDTree lists the pairs within 3.0, networkx
  // searches the graph they form with straight distances as weights. It prints the edges first,
  // then one cost per query in the order of the file, with the word none where no path exists.
  const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys, math, numpy as np, networkx as nx
from scipy.spatial import cKDTree
pts = np.loadtxt(sys.argv[1])
pairs = cKDTree(pts).query_pairs(3.0)
for i, j in sorted(pairs):
    print("edge", i, j)
g = nx.Graph()
g.add_nodes_from(range(len(pts)))
for i, j in pairs:
    g.add_edge(i, j, weight=math.dist(pts[i], pts[j]))
h = lambda a, b: math.dist(pts[a], pts[b])
for line in open(sys.argv[2]):
    s, t = map(int, line.split())
    try:
        print("cost %.12f" % nx.astar_path_length(g, s, t, heuristic=h, weight="weight"))
    except nx.NetworkXNoPath:
        print("cost none")
)",
                                                         {dir.File("nodes.txt"), dir.File("pairs.txt")});
  ASSERT_ORACLE_OK(result);
  std::set<std::pair<int, int>> want;
  std::vector<std::string> costs;
  std::istringstream lines(result.output);
  for (std::string word; lines >> word;) {
    if (word == "edge") {
      int i, j;
      lines >> i >> j;
      // query_pairs reports a pair once, with the smaller index first, while the manager stores
      // both directions.
      want.insert({i, j});
      want.insert({j, i});
    } else if (word == "cost") {
      costs.emplace_back();
      lines >> costs.back();
    }
  }
  Access access(manager);
  const std::set<std::pair<int, int>> got(access.HelperEdges().begin(), access.HelperEdges().end());
  EXPECT_EQ(got, want);
  // Sets hide repeated entries, so the plain count is compared as well. It would be larger than
  // the set if the manager stored an edge twice.
  EXPECT_EQ(size_t(count), want.size());

  ASSERT_EQ(costs.size(), queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    const bool found = manager.ComputeShortestPath({queries[q].first, queries[q].second}, true);
    const auto& path = access.OnTheFly();
    if (costs[q] == "none") {
      EXPECT_FALSE(found) << q;
      EXPECT_EQ(path.size(), 2u) << q;  // the direct link
      continue;
    }
    ASSERT_TRUE(found) << q;
    EXPECT_EQ(path.front().helperNodeIndex, queries[q].first);
    EXPECT_EQ(path.back().helperNodeIndex, queries[q].second);
    // Compares costs and not the nodes on the way, since two different paths may be equally short.
    // The cost is summed from the double coordinates looked up by node index, because float
    // positions would be too coarse for a tolerance of 1e-9.
    double cost = 0.0;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const auto& a = nodes[size_t(path[i].helperNodeIndex)];
      const auto& b = nodes[size_t(path[i + 1].helperNodeIndex)];
      cost += std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    }
    EXPECT_NEAR(cost, std::stod(costs[q]), 1e-9) << q;
  }
}

TEST_F(TracingTest, DirectLinksAndNodeQueries) {
  SWCManager manager;
  Access access(manager);
  // The gaps are 10, 20 and 15, so with the default radius the nodes fall into two groups and node
  // 2 cannot be reached from node 0.
  manager.SetHelperNodes({{0, 0, 0}, {10, 0, 0}, {30, 0, 0}, {45, 0, 0}});
  ASSERT_EQ(manager.RecalculateHelperGraph(), 4);  // 0-1 and, exactly at the radius, 2-3
  // Here the order of the entries is compared too, whereas the comparison with scipy looks only at
  // the set.
  EXPECT_EQ(access.HelperEdges(), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {0, 1}, {3, 2}, {2, 3}}));

  // No path: the two nodes are linked directly.
  EXPECT_FALSE(manager.ComputeShortestPath({0, 2}, true));
  ASSERT_EQ(access.OnTheFly().size(), 2u);
  EXPECT_EQ(access.OnTheFly()[1].position, glm::vec3(30, 0, 0));
  // Direct linking never searches; a temporary link counts 2 for undoing.
  manager.SetIsDirectLinkingEnabled(true);
  // Only the last two nodes of the list are linked: node 7 does not exist, yet the call stores the
  // link from 0 to 1. It returns false although the graph does connect them, because the result
  // tells whether a path was found by searching.
  EXPECT_FALSE(manager.ComputeShortestPath({7, 0, 1}, false));
  EXPECT_EQ(access.UndoCounts(), std::vector<uint64_t>{2});
  // Nodes that do not exist change nothing.
  EXPECT_FALSE(manager.ComputeShortestPath({0, 9}, false));
  EXPECT_FALSE(manager.ComputeShortestPath({1}, false));
  EXPECT_EQ(access.TempTrace().size(), 2u);

  manager.SetTransform(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 5)));
  EXPECT_EQ(manager.InsertHelperNode({20, 0, 5}), 4);  // trace space (20, 0, 0)
  // With false the query looks at helper nodes and not at trace points. The position comes back
  // with the transform applied, although the node is kept in trace space.
  const SWCManager::NearestPoint node = manager.GetNearestPoint({19, 0, 5}, false);
  EXPECT_EQ(node.id, 4);
  EXPECT_EQ(node.position, glm::vec3(20, 0, 5));
  // With no points to choose from, the answer is id 0, radius 0 and the trace-space origin sent
  // through the transform. Id 0 is also a valid point id, so a caller cannot tell the two apart by
  // the id.
  const SWCManager::NearestPoint none = manager.GetNearestPoint({1, 1, 1});
  EXPECT_EQ(none.id, 0);
  EXPECT_EQ(none.radius, 0.0f);
  EXPECT_EQ(none.position, glm::vec3(0, 0, 5));
  manager.InsertPoint({2, 0, 5}, 1.5f, 1);
  manager.InsertPoint({-2, 0, 5}, 2.5f, 1);  // as near: the earlier wins
  EXPECT_EQ(manager.GetNearestPoint({0, 0, 5}).radius, 1.5f);

  // Both traces refer to helper nodes by index, so they are emptied together with the nodes.
  manager.ClearHelperGraph();
  EXPECT_EQ(manager.GetHelperNodeCount(), 0);
  EXPECT_TRUE(manager.IsTempTraceEmpty());
  EXPECT_TRUE(access.OnTheFly().empty());
}

// Each temporary search records how many points it added, and an undo removes that many from the
// end. The first search adds nodes 0 to 4, five points; the second adds only 5, 6 and 7 because it
// starts where the first ended. One undo therefore leaves five points, the next leaves none.
TEST_F(TracingTest, UndoTakesBackSearchesInTurn) {
  SWCManager manager;
  Access access(manager);
  SWCManager::pointVec line;
  for (int i = 0; i < 8; ++i) line.push_back({double(i), 0, 0});
  manager.SetHelperNodes(line);
  manager.SetHelperGraphRadius(1.5f);
  manager.RecalculateHelperGraph();
  ASSERT_TRUE(manager.ComputeShortestPath({0, 4}, false));
  ASSERT_TRUE(manager.ComputeShortestPath({4, 7}, false));  // node 4 is there already
  EXPECT_EQ(access.UndoCounts(), (std::vector<uint64_t>{5, 3}));
  ASSERT_EQ(access.TempTrace().size(), 8u);
  manager.UndoTempTrace();
  ASSERT_EQ(access.TempTrace().size(), 5u);
  EXPECT_EQ(access.TempTrace().back().helperNodeIndex, 4);
  manager.UndoTempTrace();
  EXPECT_TRUE(manager.IsTempTraceEmpty());

  // Without counts an undo does nothing.
  access.TempTrace().resize(3);
  manager.UndoTempTrace();
  EXPECT_EQ(access.TempTrace().size(), 3u);
}

// Turns demo mode off so that edits reach a database, and opens an empty one in the test's home
// folder. The tear-down runs in reverse order, closing the database before the base fixture cleans
// up.
class TracingDatabaseTest : public TracingTest {
 protected:
  void SetUp() override {
    TracingTest::SetUp();
    ConfigManager::SetVariable("demoMode", false);
    db.SetPath(Home() + "/db");
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(db.Open(options, &error)) << error;
  }
  void TearDown() override {
    db.CloseDB();
    TracingTest::TearDown();
  }
  ProjectIO::DBAccessor db;
};

TEST_F(TracingDatabaseTest, TempTracingToSWCJoinsEndsAndStoresRecords) {
  ConfigManager::SetVariable("loopControl", false);  // the last edge closes a loop
  SWCManager manager;
  manager.SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
  manager.InjectDB(db);
  // Positions are given with the transform applied, so the scale of 2 is divided out: (14, 3.5, 0)
  // is stored as (7, 1.75, 0), exactly the place of helper node 7. That match is what lets the
  // trace join existing points at both ends.
  manager.InsertPoint({0, 0, 0}, 3.0f, 1);   // id 0 at helper node 0
  manager.InsertPoint({14, 3.5f, 0}, 3.0f, 1);  // id 1 at helper node 7
  SWCManager::pointVec line;
  // Multiples of 0.25 are exact in binary, so the script can compare the stored coordinates with
  // == and needs no tolerance.
  for (int i = 0; i < 8; ++i) line.push_back({double(i), 0.25 * i, 0});
  manager.SetHelperNodes(line);
  manager.SetIsDirectLinkingEnabled(true);
  for (int i = 0; i < 7; ++i) manager.ComputeShortestPath({i, i + 1}, false);  // 0 1 1 2 2 3 ...
  Access access(manager);
  // Direct links repeat the shared ends: 14 points, and the chain goes
  // through every point.
  ASSERT_EQ(access.TempTrace().size(), 14u);
  // Drops the repeated neighbours, leaving nodes 0 to 7 once each. The undo counts still describe
  // 14 points at this moment; the conversion below clears them along with the trace.
  access.TempTrace().erase(std::unique(access.TempTrace().begin(), access.TempTrace().end(),
                                       [](const auto& a, const auto& b) { return a.helperNodeIndex == b.helperNodeIndex; }),
                           access.TempTrace().end());
  manager.TempTracingToSWC(5);
  EXPECT_TRUE(manager.IsTempTraceEmpty());
  EXPECT_TRUE(access.UndoCounts().empty());

  // Two points both on vertices: only the edge.
  access.TempTrace() = {{0, {0, 0, 0}}, {7, {7, 1.75f, 0}}};
  // The count is taken after the first conversion, so the comparison below shows that the second
  // one adds no point.
  const size_t vertexCount = access.Graph().vertices.size();
  manager.TempTracingToSWC(5);
  EXPECT_EQ(access.Graph().vertices.size(), vertexCount);
  // LevelDB lets only one process open a database at a time, so it must be closed before the
  // script can read it.
  db.CloseDB();

  // Unpacks the records byte by byte: little-endian without padding, 41 bytes for a vertex and 16
  // for an edge. Points 0 and 1 are the existing ends, so exactly six new ones may lie between
  // them, with radius 1 and type 5. The edges must be the seven of the chain plus the direct edge
  // from 0 to 1.
  const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys, struct, plyvel
db = plyvel.DB(sys.argv[1])
vertices, edges = {}, set()
for k, v in db.iterator(prefix=b"default::"):
    if b"::swcVertices::" in k:
        i, x, y, z, r, visited, t = struct.unpack("<qdddfBi", v)
        vertices[i] = (x, y, z, r, t)
    elif b"::edge::" in k:
        edges.add(struct.unpack("<qq", v))
db.close()
assert vertices[0][:3] == (0, 0, 0) and vertices[1][:3] == (7, 1.75, 0), vertices
new = sorted(i for i in vertices if i > 1)
assert len(new) == 6, vertices
for k, i in enumerate(new, 1):
    assert vertices[i] == (k, 0.25 * k, 0, 1.0, 5), (i, vertices[i])
chain = [0] + new + [1]
assert edges == {(a, b) for a, b in zip(chain, chain[1:])} | {(0, 1)}, edges
print("ok")
)",
                                                         {Home() + "/db"});
  EXPECT_ORACLE_OK(result);
}

// ---- Proofreading ----

// A Y: root 0 - 1 - 2, arms 2 - 3 - 4 and 2 - 5 - 6; proofreading nodes at
// the root, the fork and both tips.
class ProofreadingTest : public TracingTest {
 protected:
  void SetUp() override {
    TracingTest::SetUp();
    Build(manager);
    // The name contains path parts on purpose. ProofreadFileName has to make one plain file name
    // of it, which the test checks by comparing the file's parent folder.
    project.SetProjectName("y/../trace");
  }
  // Static and given its manager, so that tests can build the same trace in a second manager and
  // replay a file there. Points are inserted in order, so in this trace a vertex's id equals its
  // index.
  static void Build(SWCManager& m) {
    const glm::vec3 at[] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {-1, 3, 0}, {-2, 4, 0}, {1, 3, 0}, {2, 4, 0}};
    for (const glm::vec3& p : at) m.InsertPoint(p, 1.0f, 3);
    for (auto [a, b] : {std::pair{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 2}, {6, 5}}) m.InsertEdge(a, b);
    Access access(m);
    // Clears the flag on all vertices, so the tests start with nothing visited whatever
    // InsertPoint sets.
    for (SWCP::Vertex& v : access.Graph().vertices) v.visited = false;
    // The first value is the next vertex on the way to the parent, the second the proofreading
    // node the way ends at. Tip 4 has {3, 2}: step to vertex 3, then on to the fork 2. The root
    // has no parent, written as -1.
    access.Contracted()[0] = {0, -1, false, false};
    access.Contracted()[2] = {1, 0, false, false};
    access.Contracted()[4] = {3, 2, false, false};
    access.Contracted()[6] = {5, 2, false, false};
  }
  std::vector<int64_t> VisitedVertices() {
    std::vector<int64_t> out;
    for (const SWCP::Vertex& v : Access(manager).Graph().vertices)
      if (v.visited) out.push_back(v.id);
    return out;
  }
  std::filesystem::path File() {
    return QX::FileSystem::GetAbsolutePath(SWCManager::ProofreadFileName(project.GetProjectName()),
                                           QX::Location::LocalAppData);
  }
  SWCManager manager;
  Project project;
};

// Follows one session through its states: visit the fork, visit a tip, save, teleport to the open
// arm, undo, and reload into a second manager. The steps build on each other, so their order
// matters; for example, the teleport goes to vertex 5 because the arm through 3 is already
// visited.
TEST_F(ProofreadingTest, VisitTeleportUndoAndFile) {
  Access access(manager);
  manager.SetVisited(2);
  // The count is of visited proofreading nodes, not vertices: visiting node 2 marks vertices 0, 1
  // and 2 on the way to the root but counts as one.
  EXPECT_EQ(manager.GetVisitedCount(), 1);
  EXPECT_EQ(VisitedVertices(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(manager.IsReady(4));
  EXPECT_TRUE(manager.IsReady(6));
  EXPECT_FALSE(manager.IsReady(5));
  EXPECT_EQ(manager.GetContractedNodeCount(), 4);  // IsReady made no entry
  // The fork goes onto the stack because its arms are still open. The teleport later takes its
  // target from this stack.
  EXPECT_EQ(access.BranchStack(), std::vector<int64_t>{2});
  EXPECT_TRUE(manager.IsLeaf(4));
  EXPECT_FALSE(manager.IsLeaf(3));

  manager.SetVisited(4);
  EXPECT_EQ(VisitedVertices(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  manager.WriteJSON(&project);
  ASSERT_EQ(File().parent_path(), QX::Location::GetFolder(QX::Location::LocalAppData));
  // The ids are written in the order of the visits, and comparing Python lists checks that order
  // too.
  const vxtest::ProcessResult json = vxtest::RunPython(
      "import sys, json\nprint(json.load(open(sys.argv[1])) == {'visitedNodes': [{'id': 2}, {'id': 4}]})",
      {File().string()});
  EXPECT_EQ(json.output, "True\n");

  // The open arm 2 -> 5 turns to the camera's up vector, the fork lands in
  // front of the user.
  project.Placement().SetScale(0.5f);
  project.Placement().SetPosition({0.3f, -0.2f, 0.1f});
  QX::Camera camera;
  camera.SetDirection({0.0f, 1.0f, 0.0f});
  camera.SetUpVector({0.0f, 0.0f, 2.0f});  // not unit length
  const glm::vec3 user(1, 1.5f, 0.5f);
  // Both the old rotation and the arm's direction must be read before the teleport, which
  // overwrites the placement they come from.
  const glm::mat4 before = project.Placement().GetRotation();
  const glm::mat4 w0 = project.Placement().GetTransform() * manager.GetTransform();
  // The difference of two transformed points cancels the translation and leaves the world
  // direction from the fork to vertex 5.
  const glm::vec3 u(w0 * glm::vec4(1, 3, 0, 1) - w0 * glm::vec4(0, 2, 0, 1));
  manager.TeleportToNextNode(&project, &camera, user);
  const glm::mat4 w = project.Placement().GetTransform() * manager.GetTransform();
  const glm::vec3 fork(w * glm::vec4(0, 2, 0, 1));
  const glm::vec3 arm(w * glm::vec4(1, 3, 0, 1));
  const glm::vec3 look = camera.GetDirection();
  // The fork is placed 0.25 units from the user along the view direction: for a direction of (0,
  // 1, 0) that is (1, 1.75, 0.5).
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(fork[i], user[i] + 0.25f * look[i], 1e-5f);
  const glm::vec3 up = glm::normalize(camera.GetUpVector());
  EXPECT_NEAR(glm::dot(glm::normalize(arm - fork), up), 1.0f, 1e-5f);
  const glm::mat4 after = project.Placement().GetRotation();
  // An arm that points up does not fix the whole rotation, since it could still be twisted about
  // its own axis. The script therefore computes the shortest turn from u to v as a quaternion and
  // applies it after the old rotation. For perpendicular vectors s is sqrt(2) and w is 0.7071, a
  // turn of 90 degrees. It prints by columns, as glm stores them.
  const vxtest::ProcessResult turn = vxtest::RunPython(R"(
import sys, numpy as np
u = np.array([float(v) for v in sys.argv[1].split(",")]); u /= np.linalg.norm(u)
v = np.array([float(x) for x in sys.argv[2].split(",")]); v /= np.linalg.norm(v)
s = np.sqrt(2 + 2 * u.dot(v)); x, y, z = np.cross(u, v) / s; w = s / 2
q = np.array([[1-2*(y*y+z*z), 2*(x*y-w*z), 2*(x*z+w*y)], [2*(x*y+w*z), 1-2*(x*x+z*z), 2*(y*z-w*x)],
              [2*(x*z-w*y), 2*(y*z+w*x), 1-2*(x*x+y*y)]])
r = np.array([float(x) for x in sys.argv[3].split(",")]).reshape(4, 4).T[:3, :3]
print(" ".join("%.7f" % c for c in (q @ r).T.flatten()))
)",
                                                         {Numbers(&u[0], 3), Numbers(&camera.GetUpVector()[0], 3), Numbers(&before[0][0], 16)});
  ASSERT_ORACLE_OK(turn);
  std::istringstream rotation(turn.output);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) {
      float want;
      rotation >> want;
      EXPECT_NEAR(after[c][r], want, 1e-5f);
    }

  // The undo also rewrites the file: the script below finds only id 2, although the test did not
  // call WriteJSON again.
  ASSERT_TRUE(manager.UndoLastVisit(&project));
  EXPECT_EQ(VisitedVertices(), (std::vector<int64_t>{0, 1, 2}));  // the walk stops at the fork
  EXPECT_EQ(manager.GetVisitedCount(), 1);
  EXPECT_TRUE(manager.IsReady(4));
  const vxtest::ProcessResult undone = vxtest::RunPython(
      "import sys, json\nprint(json.load(open(sys.argv[1])))", {File().string()});
  EXPECT_EQ(undone.output, "{'visitedNodes': [{'id': 2}]}\n");

  // A fresh manager over the same trace gets the visits back from the file.
  SWCManager reread;
  Build(reread);
  ASSERT_TRUE(reread.ReadJSON(&project));
  // The file holds only the ids, so the visited vertices and the ready nodes have to be worked out
  // again from the trace while reading.
  EXPECT_EQ(reread.GetVisitedCount(), 1);
  EXPECT_TRUE(reread.IsReady(4));
}

// The second case starts at tip 4 and stops before the excluded fork, leaving vertices 3 and 4. An
// excluded id of -1 matches no vertex, so the whole tree is reached. The map may hold entries that
// are false, which is why the loop filters by value and does not just take the keys.
TEST_F(ProofreadingTest, DfsReachesAroundTheExcludedVertexWithoutRecursion) {
  const struct {
    int64_t start;
    int64_t excluded;
    std::vector<int64_t> reached;
  } cases[] = {
      {2, 1, {2, 3, 4, 5, 6}},  // the start is marked by coming back to it
      {4, 2, {3, 4}},
      {0, -1, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    std::map<int64_t, bool> visited;
    manager.Dfs(Access(manager).Graph().vertices[size_t(c.start)], visited, c.excluded);
    std::vector<int64_t> reached;
    for (const auto& [id, seen] : visited)
      if (seen) reached.push_back(id);
    EXPECT_EQ(reached, c.reached) << c.start;
  }
  // A chain far deeper than a thread's stack allows for recursion.
  SWCManager chain;
  constexpr int kLength = 300000;
  for (int i = 0; i < kLength; ++i) {
    chain.InsertPoint({float(i), 0, 0}, 1.0f, 3);
    if (i > 0) chain.InsertEdge(i, i - 1);
  }
  std::map<int64_t, bool> visited;
  chain.Dfs(Access(chain).Graph().vertices[0], visited, -1);
  EXPECT_EQ(visited.size(), size_t(kLength));
  EXPECT_EQ(chain.GetNearestNode({5, 0, 0}).id, 0);  // no proofreading node: the default answer
  // Vertex 4 at (-2, 4, 0) is the closest of the four proofreading nodes; other vertices are not
  // candidates.
  EXPECT_EQ(manager.GetNearestNode({-1.8f, 3.9f, 0}).id, 4);
}

// Breaks the proofreading data on purpose to check that both walks, visiting and undoing, still
// end. A walk that relied on reaching its parent node would run forever here.
TEST_F(ProofreadingTest, WalksStopWhereNoStepIsPossible) {
  Access access(manager);
  // The chain of 4 leads to a node that does not exist: the walk comes to the
  // fork with every neighbour taken and must end there.
  access.Contracted()[4].parentNode = 99;
  for (const int64_t id : {0, 1, 2, 5, 6}) access.Graph().vertices[size_t(id)].visited = true;
  manager.SetVisited(4);
  EXPECT_TRUE(access.Visited(3));
  manager.SetVisited(3);  // no entry: the new one leads straight to vertex 0
  // Vertex 42 does not exist either, so the undo has no parent to arrive at. It still succeeds,
  // because there is a visit to take back.
  access.History() = {6};
  access.Contracted()[6].parentNode = 42;
  EXPECT_TRUE(manager.UndoLastVisit(&project));
  access.History() = {0};
  // With vertex 0 registered as a root, its visit cannot be undone, and the call returns false as
  // it does for an empty history.
  access.Graph().rootIDs = {0};
  EXPECT_FALSE(manager.UndoLastVisit(&project));
  access.History().clear();
  EXPECT_FALSE(manager.UndoLastVisit(&project));
  // An empty branch stack moves nothing.
  access.BranchStack().clear();
  QX::Camera camera;
  const glm::vec3 position = project.Placement().GetPosition();
  manager.TeleportToNextNode(&project, &camera, {1, 2, 3});
  EXPECT_EQ(project.Placement().GetPosition(), position);
}

// Keeps two outcomes apart: text that cannot be parsed makes ReadJSON return false, while valid
// JSON with unusable content returns true. In neither case may any vertex be marked. The
// usable-looking entries are an id without a point, a negative id, and values that are a string, a
// boolean, a fraction or no object at all.
TEST_F(ProofreadingTest, BadProofreadingFilesVisitNothing) {
  // The text nests 100000 arrays, so a parser that recurses without a depth limit would run out of
  // stack instead of reporting an error.
  const std::string deep = "{\"visitedNodes\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {"{\"visitedNodes\": [", false},
      {deep, false},
      {"{\"visitedNodes\": [{\"id\": 99}, {\"id\": -3}]}", true},
      {"{\"visitedNodes\": [{\"id\": \"2\"}, {\"id\": false}, {\"id\": 2.5}, 7]}", true},
      {"// written by hand\n{\"visitedNodes\": null}", true},
  };
  for (const auto& c : cases) {
    SWCManager fresh;
    Build(fresh);
    std::filesystem::create_directories(File().parent_path());
    vxtest::WriteFile(File().string(), c.text);
    // Cuts the text for failure messages, since the nested case is over 200000 characters long.
    const std::string shown = c.text.substr(0, 60);
    EXPECT_EQ(fresh.ReadJSON(&project), c.parses) << shown;
    EXPECT_EQ(fresh.GetVisitedCount(), 0) << shown;
    for (const SWCP::Vertex& v : Access(fresh).Graph().vertices) EXPECT_FALSE(v.visited) << shown << " " << v.id;
  }
  std::filesystem::remove(File());
  EXPECT_FALSE(manager.ReadJSON(&project));
}

// ---- Sholl analysis ----

class ShollTest : public TracingTest {
 protected:
  // The one Sholl table in the documents folder, removed after reading.
  std::string TakeTable() {
    const std::filesystem::path folder = QX::Location::GetFolder(QX::Location::Documents);
    std::string text;
    int tables = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 looks for the prefix only at the start of the name, so other files
      // in the folder are passed over.
      if (name.rfind("sholl_", 0) != 0 || entry.path().extension() != ".csv") continue;
      ++tables;
      text = vxtest::ReadFile(entry.path().string());
      std::filesystem::remove(entry.path());
    }
    // The check fails both when no table was written and when an earlier one was left behind. It
    // has to be an EXPECT, because ASSERT macros return without a value and this function returns
    // a string.
    EXPECT_EQ(tables, 1);
    return text;
  }

  // Python's table for the trace (trace space, float32 like the manager).
  std::string PythonTable(const std::vector<glm::vec3>& points, const std::vector<std::pair<int, int>>& edges,
                          int origin, float step, int spheres, const std::string& units) {
    std::ostringstream arg;
    arg.precision(9);
    for (const glm::vec3& p : points) arg << p.x << " " << p.y << " " << p.z << ";";
    std::ostringstream edgeArg;
    for (const auto& [parent, child] : edges) edgeArg << parent << " " << child << ";";
    // A point's shell is its distance over the step, rounded up, and an edge crosses the spheres
    // from the lower shell to one below the higher, starting at 1. In the four-vertex chain the
    // distances 0, 1.5, 2.5 and 3.5 give shells 0, 2, 3 and 4. Its edges cross spheres 1, 2 and 3,
    // sphere 4 counts 0, and the length is 3.5.
    const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys, math, numpy as np
pts = [np.array(p.split(), dtype=np.float32) for p in sys.argv[1].split(";") if p]
edges = [tuple(map(int, e.split())) for e in sys.argv[2].split(";") if e]
origin, step, spheres, units = int(sys.argv[3]), np.float32(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
adj = {}
for a, b in edges:
    adj.setdefault(a, set()).add(b); adj.setdefault(b, set()).add(a)
comp, todo = {origin}, [origin]
while todo:
    for n in adj.get(todo.pop(), ()):
        if n not in comp: comp.add(n); todo.append(n)
inv = np.float32(1) / step if step > 0 else None
shell = lambda p: int(math.ceil(np.float32(np.linalg.norm(p - pts[origin])) * inv))
length, total, count = 0.0, 0, {}
for a, b in edges:
    if a not in comp: continue
    length += float(np.float32(np.linalg.norm(pts[b] - pts[a])))
    if inv is None: continue
    sa, sb = shell(pts[a]), shell(pts[b])
    for n in range(max(min(sa, sb), 1), max(sa, sb)):
        count[n] = count.get(n, 0) + 1; total += 1
out = "# Dendrite Length: %f%s\r\n# Total Intersections: %d\r\n" % (length, units, total)
out += "Sphere Number, Radius (%s), Intersection Count\r\n" % (units or "units")
for n in range(1, spheres + 1):
    out += "%d, %.2f, %d\r\n" % (n, float(np.float32(n) * step), count.get(n, 0))
sys.stdout.write(out)
)",
                                                           {arg.str(), edgeArg.str(), std::to_string(origin),
                                                            std::to_string(step), std::to_string(spheres), units});
    EXPECT_ORACLE_OK(result);
    return result.output;
  }
};

TEST_F(ShollTest, TablesEqualPythonRecomputation) {
  const struct {
    const char* name;
    std::vector<glm::vec3> points;
    std::vector<std::pair<int, int>> edges;  // (parent, child)
    // The step reaches Python with the six decimals of std::to_string, which hold 1.0 and 0.75
    // exactly. A step that needs more digits would make the two tables differ.
    float step;
    int spheres;
    const char* units;
  } cases[] = {
      {"four-vertex chain", {{0, 0, 0}, {1.5f, 0, 0}, {2.5f, 0, 0}, {3.5f, 0, 0}}, {{0, 1}, {1, 2}, {2, 3}}, 1.0f, 4,
       "um"},
      {"branches and another component",
       {{0, 0, 0}, {0, 1.2f, 0}, {0.7f, 2.9f, 0.4f}, {-1.1f, 3.3f, 0}, {2.1f, 4.4f, 1}, {9, 9, 9}, {9, 2, 9}},
       {{0, 1}, {1, 2}, {1, 3}, {2, 4}, {5, 6}},
       0.75f,
       7,
       ""},
  };
  // The second case has a separate pair of points that must add neither length nor crossings. The
  // farthest member of the origin's component is at 4.98, which a step of 0.75 turns into 7
  // spheres. Its empty unit leaves the length bare, and the header says units instead.
  for (const auto& c : cases) {
    SWCManager manager;
    for (const glm::vec3& p : c.points) manager.InsertPoint(p, 1.0f, 3);
    // The cases list the parent first, InsertEdge wants the child first.
    for (const auto& [parent, child] : c.edges) manager.InsertEdge(child, parent);
    manager.SetShollOrigin(0);
    manager.SetShollRadius(c.step);
    EXPECT_EQ(manager.GetShollSphereCount(), c.spheres) << c.name;
    manager.ComputeShollAnalysis(c.units, nullptr);
    EXPECT_EQ(TakeTable(), PythonTable(c.points, c.edges, 0, c.step, c.spheres, c.units)) << c.name;
  }
}

TEST_F(ShollTest, StepsThatShowNoSphereWriteHeadersOnly) {
  SWCManager manager;
  for (const float x : {0.0f, 1.5f, 2.5f}) manager.InsertPoint({x, 0, 0}, 1.0f, 3);
  manager.InsertEdge(1, 0);
  manager.InsertEdge(2, 1);
  manager.SetShollOrigin(0);
  // The farthest point is at 2.5, so 0.02 gives 125 spheres, the most allowed, and 0.0199 gives
  // 125.6, rounded up to 126 and refused. A refused step reads back as 0.
  for (const float step : {0.0f, -1.0f, std::nanf(""), 0.02f /* 125 spheres */, 0.0199f /* 126 */}) {
    manager.SetShollRadius(step);
    const bool shown = step == 0.02f;
    EXPECT_EQ(manager.GetShollSphereCount(), shown ? 125 : 0) << step;
    EXPECT_EQ(manager.GetShollRadius(), shown ? step : 0.0f) << step;
    // The table is written for refused steps as well, with the length but no sphere rows. It is
    // taken away in every round, otherwise the next round would find two.
    manager.ComputeShollAnalysis("um", nullptr);
    const std::string table = TakeTable();
    if (!shown) {
      EXPECT_EQ(table,
                "# Dendrite Length: 2.500000um\r\n# Total Intersections: 0\r\n"
                "Sphere Number, Radius (um), Intersection Count\r\n")
          << step;
    }
  }
  // A lone centre is a component of its own at once: no length, no
  // intersection. A centre that names no point writes nothing.
  manager.InsertPoint({5, 5, 5}, 1.0f, 3);
  manager.SetShollOrigin(3);
  manager.ComputeShollAnalysis("um", nullptr);
  EXPECT_EQ(TakeTable(),
            "# Dendrite Length: 0.000000um\r\n# Total Intersections: 0\r\n"
            "Sphere Number, Radius (um), Intersection Count\r\n");
  manager.SetShollOrigin(99);
  manager.ComputeShollAnalysis("um", nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(QX::Location::GetFolder(QX::Location::Documents)));
}

// Plays the part of the renderer: the analysis asks the capture manager for a picture, and the
// test pushes a frame into the waiting receiver. The frame is 320 x 200, so the file's size shows
// that the requested size wins over that of the frame.
TEST_F(ShollTest, PictureIsWrittenAt1024Square) {
  SWCManager manager;
  manager.InsertPoint({0, 0, 0}, 1.0f, 3);
  manager.InsertPoint({1, 0, 0}, 1.0f, 3);
  manager.InsertEdge(1, 0);
  manager.SetShollOrigin(0);
  manager.SetShollRadius(0.5f);
  CaptureManager capture(nullptr);
  manager.ComputeShollAnalysis("um", &capture);
  ASSERT_TRUE(capture.GetIsThumbnailCapture());
  const std::shared_ptr<CaptureReciever> receiver = capture.GetCaptureReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(1024, 1024));
  receiver->PushFrame(Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(320, 200, 1)));
  EXPECT_FALSE(capture.GetIsThumbnailCapture());
  // Waits for background tasks to finish before searching the folder, so that the picture is
  // complete when it is looked for.
  TaskManager::GetInstance()->WaitUntilIdle();
  std::string png;
  for (const auto& entry : std::filesystem::directory_iterator(QX::Location::GetFolder(QX::Location::Documents)))
    if (entry.path().extension() == ".png") png = entry.path().string();
  ASSERT_FALSE(png.empty());
  const vxtest::ProcessResult size =
      vxtest::RunPython("import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).size)", {png});
  EXPECT_EQ(size.output, "(1024, 1024)\n");
}

// ---- Threads ----

TEST_F(TracingTest, ConcurrentUpdateAndTracingEdits) {
  // One thread draws without pause while this one changes what is being drawn: helper nodes,
  // graph, hover, both traces, points, visits and the Sholl centre. The final check is small; the
  // main point is that the run ends without a crash, a hang or a report from a thread checker.
  SWCManager manager;
  manager.SetVisualizeHelperGraph(true);
  manager.SetVisualizeAllHelperGraphEdges(false);
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    GeometryRenderer renderer(4);
    while (!stop) {
      renderer.Clear(false);
      manager.Update(renderer, nullptr);
    }
  });
  SWCManager::pointVec nodes;
  // A grid of 10 by 6 nodes, one unit apart; the integer division picks the row, so node 59 is at
  // (9, 5). Its diagonal of 10.3 is below the default radius of 15, so all nodes are linked to one
  // another.
  for (int i = 0; i < 60; ++i) nodes.push_back({double(i % 10), double(i / 10), 0});
  for (int round = 0; round < 20; ++round) {
    manager.SetHelperNodes(nodes);
    manager.InsertHelperNode({0.5f, 0.5f, 0});
    manager.RecalculateHelperGraph();
    manager.SetHoveredNode(true, {1, 1, 0});
    manager.ComputeShortestPath({0, 59}, true);
    manager.ComputeShortestPath({0, 35}, false);
    manager.ComputeShortestPath({35, 52}, false);
    manager.UndoTempTrace();
    const int64_t a = manager.InsertPoint({float(round), 0, 0}, 1.0f, 3);
    // The very first point has id 0 and no predecessor to link to.
    if (a > 0) manager.InsertEdge(a, a - 1);
    manager.SetVisited(a);
    // Passes no project, so the undo has to cope without one.
    manager.UndoLastVisit(nullptr);
    manager.SetShollOrigin(0);
    manager.SetShollRadius(1.0f);
    manager.TempTracingToSWC(3);
    // Clears the graph in every fifth round only, so the other rounds replace helper nodes while
    // old ones are still in use.
    if (round % 5 == 4) manager.ClearHelperGraph();
  }
  // The flag must be set before the join, since the drawing loop ends only on it. The vertices are
  // read without the lock afterwards, which needs the other thread to be gone.
  stop = true;
  drawer.join();
  // The rounds insert 20 points themselves, so more than 20 means that converted traces added
  // points too.
  EXPECT_GT(Access(manager).Graph().vertices.size(), 20u);
}

}  // namespace
