// Quadric edge-collapse simplification: the collapse error against numpy,
// plane quadrics, the flip test on hand-built fans, a flat grid's borders,
// a marching-cubes ball against the original (tests/oracles/marchingcubes.py),
// the progress line, MergeAndSimplify with components, and bad input.
#include "foundation/voxels/marchingcubes/quadricsimplifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/voxels/marchingcubes/mctesting.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

using namespace MarchingCubes;

class QuadricSimplifierTest : public vxtest::MarchingCubesTest {};

// Lists of a hand-built mesh, adjacency ready.
QuadricSimplifier Simplifier(const std::vector<glm::vec3>& positions, const std::vector<int>& corners) {
  MCMesh mesh;
  for (const glm::vec3& p : positions) mesh.vertices.push_back(MCVertex{p, {0, 0, 0, 0}});
  mesh.indices.assign(corners.begin(), corners.end());
  QuadricSimplifier simplifier;
  EXPECT_TRUE(simplifier.Build(mesh));
  return simplifier;
}

// (n + 1)^2 vertices on z = 0, two counter-clockwise triangles per square.
MCMesh FlatGrid(int n) {
  MCMesh mesh;
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) mesh.vertices.push_back(MCVertex{glm::vec3(x, y, 0), {0, 0, 0, 0}});
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const uint64_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
    }
  }
  return mesh;
}

std::shared_ptr<MCMesh> MeshOf(const Raster& raster) {
  MCResultStore store;
  EXPECT_TRUE(ExtractBinary(raster, vxtest::WholeRaster(raster), glm::ivec3(0), raster.GetSize(), store, 0));
  return MergeBlockResults(store, false, 1);
}

TEST(QuadricSimplifier, PlaneQuadricOfATriangle) {
  // The plane x + y + z = 1: n = (1, 1, 1) / sqrt 3, d = -1 / sqrt 3, so
  // every element is +-1/3; each corner gets the one quadric.
  QuadricSimplifier s = Simplifier({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 2});
  s.RebuildAdjacency(0);
  const double third = 1.0 / 3.0;
  const double expected[10] = {third, third, third, -third, third, third, -third, third, -third, third};
  for (const QuadricSimplifier::Vertex& v : s.vertices) {
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(v.q[i], expected[i], 1e-7) << "element " << i;
    EXPECT_EQ(v.border, 1) << "every edge of a lone triangle is open";
    EXPECT_EQ(v.tcount, 1);
  }
  const float n = 1.0f / std::sqrt(3.0f);
  EXPECT_NEAR(glm::distance(s.triangles[0].n, glm::vec3(n)), 0.0f, 1e-6f);
  // Every end lies on the plane: no error on any edge.
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(s.triangles[0].err[j], 0.0, 1e-12);
}

TEST_F(QuadricSimplifierTest, EdgeErrorMatchesNumpy) {
  // Random quadrics (optimum), singular ones and border pairs (fallback),
  // and whole-number cases whose errors tie exactly.
  std::mt19937 random(27);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::vector<double> cases;
  QuadricSimplifier s = Simplifier({{0, 0, 0}, {0, 0, 0}}, {});
  auto add = [&](const SymmetricMatrix& q0, const SymmetricMatrix& q1, glm::vec3 p0, glm::vec3 p1, int b0,
                 int b1) {
    s.vertices[0].q = q0;
    s.vertices[1].q = q1;
    s.vertices[0].p = p0;
    s.vertices[1].p = p1;
    s.vertices[0].border = b0;
    s.vertices[1].border = b1;
    glm::vec3 p;
    const double error = s.EdgeError(0, 1, p);
    for (const SymmetricMatrix* q : {&q0, &q1}) cases.insert(cases.end(), q->m, q->m + 10);
    cases.insert(cases.end(), {p0.x, p0.y, p0.z, p1.x, p1.y, p1.z, double(b0), double(b1), error, p.x, p.y, p.z});
  };
  auto randomPoint = [&] {
    return glm::vec3(static_cast<float>(value(random)), static_cast<float>(value(random)),
                     static_cast<float>(value(random)));
  };
  auto randomPlane = [&] {
    const glm::dvec3 n = glm::normalize(glm::dvec3(value(random), value(random), value(random)));
    return SymmetricMatrix(n.x, n.y, n.z, value(random));
  };
  for (int k = 0; k < 60; ++k) {
    const SymmetricMatrix q0 = randomPlane() + randomPlane(), q1 = randomPlane() + randomPlane();
    const glm::vec3 p0 = randomPoint(), p1 = randomPoint();
    add(q0, q1, p0, p1, 0, k % 3 == 0);  // optimum (one border end is not enough)
    add(q0, q1, p0, p1, 1, 1);           // both ends border
    // Two axis planes: exactly singular.
    add(SymmetricMatrix(1, 0, 0, value(random)), SymmetricMatrix(0, k % 2, 1 - k % 2, value(random)), p0, p1, 0,
        0);
  }
  const SymmetricMatrix none;
  // A saddle -(x - 1)^2 + ... ties both ends below the midpoint, so the
  // second end wins; an empty quadric ties all three: the midpoint.
  SymmetricMatrix dip(1, 0, 0, -1);
  for (double& m : dip.m) m = -m;
  add(dip, none, {0, 3, 1}, {2, 3, 1}, 1, 1);
  add(none, none, {0, 0, 0}, {2, 4, 6}, 0, 0);
  add(SymmetricMatrix(1, 0, 0, 0), none, {0, 1, 0}, {2, 1, 0}, 0, 0);  // first end alone best
  EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py", {"edgeerror", Write("edge_cases.raw", cases)}));
}

TEST(QuadricSimplifier, FlipTestOnAFan) {
  // Centre 0 with rim 1..4 on the unit axes of z = 0, normals +z.
  QuadricSimplifier s = Simplifier({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}},
                                   {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1});
  s.RebuildAdjacency(0);
  ASSERT_EQ(s.vertices[0].tcount, 4);
  struct Case {
    const char* what;
    glm::vec3 p;
    bool flips;
  } const cases[] = {
      {"towards the other end", {0.5f, 0, 0}, false},
      {"past the far rim: a triangle turns over", {-2, 0, 0}, true},
      {"onto a rim edge: degenerate", {-0.5f, 0.5f, 0}, true},
      {"near a rim edge, |d1 . d2| 0.995", {-0.45f, 0.5f, 0}, false},
      {"lifted, normals at 0.23 of the old", {0, 0, 3}, false},
      {"lifted, normals at 0.17 of the old", {0, 0, 4}, true},
  };
  for (const Case& c : cases) {
    std::vector<int> flags(4, -1);
    EXPECT_EQ(s.Flipped(c.p, 1, 0, flags), c.flips) << c.what;
    if (!c.flips) {
      EXPECT_EQ(flags, (std::vector<int>{1, 0, 0, 1})) << c.what << ": the triangles with 0-1 vanish";
    }
  }
}

TEST(QuadricSimplifier, FlatGridKeepsItsBorder) {
  constexpr int n = 12;
  const MCMesh grid = FlatGrid(n);
  QuadricSimplifier s;
  ASSERT_TRUE(s.Build(grid));
  const int target = static_cast<int>(s.triangles.size()) / 3;
  s.Simplify(target, 7.0, false);
  EXPECT_LE(static_cast<int>(s.triangles.size()), target);
  MCMesh out;
  s.WriteTo(out);
  ASSERT_TRUE(out.IndicesValid());
  // Border vertices merge only among themselves: the open edges run within
  // a voxel of the square's outline and every vertex there is on one. Inner
  // ones stay a voxel inside. Border pairs meet halfway, which cuts corners.
  auto nearOutline = [](const glm::vec3& p) {
    return std::min(std::min(p.x, p.y), std::min(n - p.x, n - p.y)) < 1.0f;
  };
  std::map<std::pair<uint64_t, uint64_t>, int> edges;
  double area = 0, leastArea = 1;
  for (size_t t = 0; t < out.indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const uint64_t a = out.indices[t + k], b = out.indices[t + (k + 1) % 3];
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
    const glm::vec3 a = out.vertices[out.indices[t]].position, b = out.vertices[out.indices[t + 1]].position,
                    c = out.vertices[out.indices[t + 2]].position;
    area += glm::cross(b - a, c - a).z / 2.0;
    leastArea = std::min(leastArea, glm::cross(b - a, c - a).z / 2.0);
  }
  std::vector<bool> open(out.vertices.size(), false);
  for (const auto& [edge, count] : edges) {
    ASSERT_LE(count, 2);
    if (count == 1) {
      open[edge.first] = open[edge.second] = true;
    }
  }
  for (size_t v = 0; v < out.vertices.size(); ++v) {
    EXPECT_EQ(nearOutline(out.vertices[v].position), bool(open[v])) << "vertex " << v;
  }
  // Nothing turned over; only corners are cut (joining border and inner
  // vertices would lose some 15 of the 144).
  EXPECT_GT(leastArea, 0.0);
  EXPECT_LE(area, n * n);
  EXPECT_GT(area, n * n - 4);
}

TEST_F(QuadricSimplifierTest, BallHalvesTwiceAndKeepsItsShape) {
  MCResultStore store;
  const glm::ivec3 size =
      WalkOracleMask("sphere", "ball.raw", {"104", "104", "104", "51.7", "51.3", "51.9", "49.3"}, store);
  ASSERT_NE(size, glm::ivec3(0));
  const std::shared_ptr<MCMesh> mesh = MergeBlockResults(store, false, 1);
  ASSERT_GT(mesh->GetTriangleCount(), 80000u);

  QuadricSimplifier original, s;
  ASSERT_TRUE(original.Build(*mesh));
  original.RebuildAdjacency(0);
  ASSERT_TRUE(s.Build(*mesh));
  const int target = static_cast<int>(mesh->GetTriangleCount()) / 3;
  s.Simplify(target, 7.0, false);
  EXPECT_LE(static_cast<int>(s.triangles.size()), target);
  EXPECT_GT(s.triangles.size(), mesh->GetTriangleCount() / 4) << "one triangle collapse removes two at most";
  // Triangles keep the normal of their first pass; survivors in order.
  size_t at = 0;
  for (const QuadricSimplifier::Triangle& t : s.triangles) {
    while (at < original.triangles.size() && original.triangles[at].n != t.n) ++at;
    ASSERT_LT(at++, original.triangles.size()) << "a triangle is out of its original order";
  }
  MCMesh out;
  s.WriteTo(out);
  ASSERT_TRUE(out.IndicesValid());
  std::vector<bool> used(out.vertices.size(), false);
  for (const uint64_t i : out.indices) used[i] = true;
  EXPECT_EQ(std::count(used.begin(), used.end(), false), 0) << "a vertex without a triangle";

  const std::vector<std::string> dims = {std::to_string(size.x), std::to_string(size.y), std::to_string(size.z)};
  const std::string positions = Write("out_positions.raw", vxtest::Positions(out));
  const std::string indices = Write("out_indices.raw", vxtest::Indices(out));
  // Closed, wound outwards, volume within 1 % of the original's, and no
  // point more than a voxel from the other surface (a terrace of the
  // staircase may go: one voxel exactly).
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "marchingcubes.py", {"surface", File("ball.raw"), dims[0], dims[1], dims[2], positions, indices, "volume"}));
  EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py",
                                     {"distance", Write("in_positions.raw", vxtest::Positions(*mesh)),
                                      Write("in_indices.raw", vxtest::Indices(*mesh)), positions, indices, "1"}));
}

TEST(QuadricSimplifier, VerbosePrintsEveryFifthPass) {
  const std::shared_ptr<MCMesh> mesh = MeshOf(vxtest::MaskRaster(glm::ivec3(16), [](int x, int y, int z) {
    return (x - 7.3) * (x - 7.3) + (y - 7.6) * (y - 7.6) + (z - 7.1) * (z - 7.1) < 30;
  }));
  QuadricSimplifier s;
  ASSERT_TRUE(s.Build(*mesh));
  // A small target keeps the passes going well past the tenth.
  testing::internal::CaptureStdout();
  s.Simplify(10, 7.0, true);
  const std::string printed = testing::internal::GetCapturedStdout();
  std::istringstream lines(printed);
  std::string line;
  int expected = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("iteration " + std::to_string(expected) + " - triangles ", 0), 0u) << line;
    expected += 5;
  }
  EXPECT_GT(expected, 10) << printed;
  EXPECT_EQ(printed.substr(0, printed.find('\n')),
            "iteration 0 - triangles " + std::to_string(mesh->GetTriangleCount()) + " threshold 2.187e-06");
  testing::internal::CaptureStdout();
  QuadricSimplifier quiet;
  ASSERT_TRUE(quiet.Build(*mesh));
  quiet.Simplify(10, 7.0, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(QuadricSimplifierTest, MergeAndSimplifyThenComponents) {
  MCResultStore store;
  ASSERT_NE(WalkOracleMask("blobs", "blobs.raw", {"44", "44", "30"}, store), glm::ivec3(0));
  const std::shared_ptr<MCMesh> merged = MergeBlockResults(store, true, 1);
  const std::shared_ptr<MCMesh> mesh = MergeAndSimplify(store, true, 1);

  // The written-back mesh is the simplifier's lists.
  QuadricSimplifier s;
  ASSERT_TRUE(s.Build(*merged));
  s.Simplify(static_cast<int>(merged->GetTriangleCount()) / 3, 7.0, false);
  ASSERT_EQ(mesh->GetVertexCount(), s.vertices.size());
  ASSERT_EQ(mesh->GetTriangleCount(), s.triangles.size());
  for (size_t v = 0; v < s.vertices.size(); ++v) ASSERT_EQ(mesh->vertices[v].position, s.vertices[v].p);
  for (size_t t = 0; t < s.triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) ASSERT_EQ(mesh->indices[3 * t + k], uint64_t(s.triangles[t].v[k]));
  }
  EXPECT_LE(mesh->GetTriangleCount(), merged->GetTriangleCount() / 3);

  // Components of the simplified mesh: at least 100 vertices and triangles
  // each, fewer than before (small blobs fall under the limit).
  ASSERT_EQ(mesh->triangleComponents.size(), mesh->GetTriangleCount());
  ASSERT_GE(mesh->GetComponentCount(), 1u);
  EXPECT_LT(mesh->GetComponentCount(), merged->GetComponentCount());
  for (size_t i = 0; i < mesh->GetComponentCount(); ++i) {
    EXPECT_GT(mesh->componentVertexCounts[i], 99u);
    EXPECT_GT(mesh->componentTriangleCounts[i], 99u);
    EXPECT_EQ(uint64_t(std::count(mesh->triangleComponents.begin(), mesh->triangleComponents.end(),
                                  mesh->componentRoots[i])),
              mesh->componentTriangleCounts[i]);
  }
  EXPECT_EQ(SplitComponents(*mesh).size(), mesh->GetComponentCount());
}

TEST(QuadricSimplifier, SmallEmptyAndMalformedMeshes) {
  // Fewer than three triangles: target 0, the mesh only compacted.
  struct Case {
    const char* what;
    std::vector<uint32_t> triangles;
  } const cases[] = {{"no triangle", {}}, {"one triangle", {0, 1, 2}}, {"two triangles", {0, 1, 2, 0, 2, 3}}};
  for (const Case& c : cases) {
    MCResultStore store;
    if (!c.triangles.empty()) {
      MCBlockResult block;
      block.keys = {3, 4, 7, 9};
      block.positions = {{0.5f, 1, 0.5f}, {1, 0.5f, 0.5f}, {1.5f, 1, 0.5f}, {1, 1.5f, 0.5f}};
      block.triangles = c.triangles;
      ASSERT_TRUE(store.Store(1, std::move(block)));
    }
    const std::shared_ptr<MCMesh> merged = MergeBlockResults(store, false, 1);
    const std::shared_ptr<MCMesh> simplified = MergeAndSimplify(store, false, 1);
    // Unused vertices (the fourth, under one triangle) go.
    const size_t used = c.triangles.empty() ? 0 : *std::max_element(c.triangles.begin(), c.triangles.end()) + 1;
    std::vector<float> positions = vxtest::Positions(*merged);
    positions.resize(3 * used);
    EXPECT_EQ(simplified->indices, merged->indices) << c.what;
    EXPECT_EQ(vxtest::Positions(*simplified), positions) << c.what;
  }

  // An index beyond int: refused before narrowing, nothing taken.
  MCMesh wide = FlatGrid(2);
  wide.indices[4] = (uint64_t(1) << 32) + 1;
  vxtest::LogCapture log;
  QuadricSimplifier s;
  EXPECT_FALSE(s.Build(wide));
  EXPECT_TRUE(s.triangles.empty() && s.vertices.empty());
  EXPECT_TRUE(log.Contains("not simplified"));

  // Repeated positions and zero-area triangles give no NaN.
  MCMesh flat = FlatGrid(8);
  flat.vertices[10].position = flat.vertices[11].position;
  flat.vertices[30].position = (flat.vertices[29].position + flat.vertices[31].position) / 2.0f;
  flat.vertices[40].position = flat.vertices[41].position = flat.vertices[49].position;
  ASSERT_TRUE(s.Build(flat));
  s.Simplify(static_cast<int>(s.triangles.size()) / 3, 7.0, false);
  s.WriteTo(flat);
  EXPECT_TRUE(flat.IndicesValid());
  EXPECT_LT(flat.GetTriangleCount(), 128u);
  for (const MCVertex& v : flat.vertices) EXPECT_TRUE(std::isfinite(glm::dot(v.position, v.position)));
}

}  // namespace
