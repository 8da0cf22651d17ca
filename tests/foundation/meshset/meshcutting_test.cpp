// Cutting meshes by a plane and joining two meshes, on their CPU copies.
#include "foundation/meshset/meshcutting.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "foundation/meshset/surfacemesh.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Puts the low byte of x lowest and that of w on top, so Pack(0, 0, 127, 3) gives 0x037F0000. The
// casts to unsigned come before the shifts, so a large w cannot overflow a signed int. Callers
// carry the result as the bits of a float, which has no meaning as a number, so such words are
// compared by memcmp.
uint32_t Pack(int x, int y, int z, int w) {
  return static_cast<uint32_t>(x & 0xFF) | static_cast<uint32_t>(y & 0xFF) << 8 | static_cast<uint32_t>(z & 0xFF) << 16 |
         static_cast<uint32_t>(w & 0xFF) << 24;
}

// Sets 16-bit indices when the vertex count allows, else 32-bit.
void SetIndices(SurfaceMesh& mesh, const std::vector<uint32_t>& indices) {
  // Reads the vertex count from the mesh, so the vertices must be set first; otherwise a large
  // mesh would have its indices cut to 16 bits. At the limit of 65,535 vertices the highest index
  // is 65,534.
  if (mesh.GetVertexCount() > 65535)
    mesh.SetIndices32(indices);
  else
    mesh.SetIndices16(std::vector<uint16_t>(indices.begin(), indices.end()));
}

// A flat grid of nx by ny vertices one unit apart at height z, wound to face
// +z, with `words` words per vertex (colour bytes and texture coordinates
// made from the vertex number); bounds = its box.
std::unique_ptr<SurfaceMesh> Grid(const std::string& name, int nx, int ny, glm::vec3 origin, int words = 4) {
  auto mesh = std::make_unique<SurfaceMesh>(name);
  std::vector<float> vertices;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      // The running vertex number, row by row. The index loop below relies on this order when it
      // steps by nx to reach the next row.
      const int n = j * nx + i;
      vertices.insert(vertices.end(), {origin.x + i, origin.y + j, origin.z, std::bit_cast<float>(Pack(0, 0, 127, n % 7))});
      // An odd word count adds the colour word and a count above 5 adds two texture coordinates: 4
      // is neither, 5 is colour, 6 is coordinates, 7 is both. Other counts would leave the array
      // out of step with `words` in SetVertices.
      if (words % 2 == 1) vertices.push_back(std::bit_cast<float>(Pack(n, n * 3, 255 - n % 256, n % 7)));
      if (words > 5) vertices.insert(vertices.end(), {0.01f * i, 0.02f * j});
    }
  }
  mesh->SetVertices(vertices, words);
  std::vector<uint32_t> indices;
  for (int j = 0; j + 1 < ny; ++j) {
    for (int i = 0; i + 1 < nx; ++i) {
      // The corners run counter-clockwise seen from +z, and both triangles share the diagonal a-c.
      // With nx = 3 the first cell has a = 0, b = 1, c = 4, d = 3, giving 0, 1, 4 and 0, 4, 3. The
      // cut vertex counts in the strip test depend on this diagonal.
      const uint32_t a = j * nx + i, b = a + 1, c = a + nx + 1, d = a + nx;
      indices.insert(indices.end(), {a, b, c, a, c, d});
    }
  }
  SetIndices(*mesh, indices);
  // n vertices one unit apart span n - 1 units, so a 5 by 4 grid gets a box of 4 by 3, flat in z.
  mesh->SetBounds(origin, origin + glm::vec3(nx - 1, ny - 1, 0));
  return mesh;
}

// A mesh of the given vertex positions (4 words each) and triangles.
std::unique_ptr<SurfaceMesh> Triangles(const std::vector<glm::vec3>& positions, const std::vector<uint32_t>& indices) {
  // The vertex number goes into the top byte of the fourth word, so vertices differ there as well
  // as in position. No bounds are set here.
  auto mesh = std::make_unique<SurfaceMesh>("small");
  std::vector<float> vertices;
  for (size_t i = 0; i < positions.size(); ++i)
    vertices.insert(vertices.end(),
                    {positions[i].x, positions[i].y, positions[i].z, std::bit_cast<float>(Pack(0, 0, 127, int(i)))});
  mesh->SetVertices(vertices, 4);
  SetIndices(*mesh, indices);
  return mesh;
}

std::vector<uint32_t> Indices(const SurfaceMesh& mesh) {
  // The 16-bit list is taken when its length agrees with the index count, else the 32-bit one. For
  // an empty mesh both sides are 0 and the result is empty. Returning one widened type lets the
  // tests compare meshes whatever their index width.
  if (mesh.GetIndices16().size() == static_cast<size_t>(mesh.GetIndexCount()))
    return {mesh.GetIndices16().begin(), mesh.GetIndices16().end()};
  return mesh.GetIndices32();
}

glm::vec3 Position(const SurfaceMesh& mesh, uint32_t v) {
  // Steps by the stride of the CPU copy, which can differ from GetFloatsPerVertex when the copy
  // holds fewer words than the mesh declares. v must be below the vertex count, as nothing checks
  // it here.
  const float* w = &mesh.GetVertices()[static_cast<size_t>(v) * mesh.GetCpuFloatsPerVertex()];
  return {w[0], w[1], w[2]};
}

// Triangle normals (not normalised) of the mesh.
std::vector<glm::vec3> FaceNormals(const SurfaceMesh& mesh) {
  const std::vector<uint32_t> indices = Indices(mesh);
  std::vector<glm::vec3> normals;
  // Testing t + 2 rather than subtracting from the size keeps the unsigned arithmetic from
  // wrapping on an empty list.
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const glm::vec3 a = Position(mesh, indices[t]), b = Position(mesh, indices[t + 1]), c = Position(mesh, indices[t + 2]);
    // The length is twice the triangle's area and the direction follows the winding. Corners
    // (2,0,0), (0,2,0), (0,-2,0) give z = 8, an area of 4. A degenerate triangle gives the zero
    // vector.
    normals.push_back(glm::cross(b - a, c - a));
  }
  return normals;
}

// Summed in double: near 63,436 neighbouring floats are about 0.004 apart, too coarse for the 1e-3
// tolerance of the strip test. Area has no sign, so a flipped triangle counts the same; winding
// has to be checked through FaceNormals.
double Area(const SurfaceMesh& mesh) {
  double area = 0.0;
  for (const glm::vec3& n : FaceNormals(mesh)) area += 0.5 * glm::length(glm::dvec3(n));
  return area;
}

TEST(MeshCutting, OrderLoneVertexLastPutsTheLoneCornerLastKeepingTheWinding) {
  struct Case {
    bool positive[3];
    uint32_t rotated[3];
    bool lonePositive;
  };
  // These are the six mixed sign patterns; with all three corners on one side there is no lone
  // corner. The expected orders are rotations, never swaps, since a swap would reverse the
  // winding. For {false, true, true} corner 10 is alone on the negative side, so the order is 11,
  // 12, 10 and the result is false.
  const Case cases[] = {
      {{true, false, false}, {11, 12, 10}, true},  {{false, true, false}, {12, 10, 11}, true},
      {{false, false, true}, {10, 11, 12}, true},  {{false, true, true}, {11, 12, 10}, false},
      {{true, false, true}, {12, 10, 11}, false},  {{true, true, false}, {10, 11, 12}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.positive[0] << c.positive[1] << c.positive[2]);
    // The call reorders the array in place, so each case starts from a fresh one, and the order is
    // checked after the call.
    uint32_t triangle[3] = {10, 11, 12};
    EXPECT_EQ(MeshCutting::OrderLoneVertexLast(c.positive, triangle), c.lonePositive);
    EXPECT_EQ(std::vector<uint32_t>(triangle, triangle + 3), std::vector<uint32_t>(c.rotated, c.rotated + 3));
  }
}

TEST(MeshCutting, TriangleWithFirstCornerAloneGivesOneAndTwoTrianglesOverTheSameCutVertices) {
  // t0 alone on the positive side of x = 1.
  auto source = Triangles({{2, 0, 0}, {0, 2, 0}, {0, -2, 0}}, {0, 1, 2});
  SurfaceMesh positive("p"), negative("n");
  // The normal has length 3, so the cut must not depend on a unit normal. With a normal along x,
  // the 5 and 7 of the point have no effect and the plane is x = 1.
  ASSERT_TRUE(MeshCutting::SplitMesh(*source, positive, negative, {{1, 5, 7}, {3, 0, 0}}));

  // One source corner plus two cut vertices make the positive triangle. The other side is a quad
  // of two source corners and two cut vertices, split into two triangles, hence 6 indices.
  ASSERT_EQ(positive.GetVertexCount(), 3);
  ASSERT_EQ(negative.GetVertexCount(), 4);
  EXPECT_EQ(positive.GetIndexCount(), 3);
  EXPECT_EQ(negative.GetIndexCount(), 6);
  EXPECT_EQ(positive.GetIndices16().size(), 3u);
  // Source vertices first, then the cut vertices, word for word the same in both pieces.
  EXPECT_EQ(Position(positive, 0), glm::vec3(2, 0, 0));
  EXPECT_EQ(Position(negative, 0), glm::vec3(0, 2, 0));
  EXPECT_EQ(Position(negative, 1), glm::vec3(0, -2, 0));
  // Cut vertices start at 1 in the positive piece and at 2 in the negative one, after their source
  // vertices. The 16 bytes cover all four words, including the packed one.
  for (int cut = 0; cut < 2; ++cut) {
    EXPECT_EQ(std::memcmp(&positive.GetVertices()[(1 + cut) * 4], &negative.GetVertices()[(2 + cut) * 4], 16), 0);
  }
  // The edge from (2,0,0) to (0,2,0) meets x = 1 halfway, at (1,1,0); the other cut edge mirrors
  // it in y.
  EXPECT_EQ(Position(positive, 1), glm::vec3(1, 1, 0));
  EXPECT_EQ(Position(positive, 2), glm::vec3(1, -1, 0));
  // Every piece triangle faces the way the source does, and none is degenerate.
  for (const SurfaceMesh* piece : {&positive, &negative}) {
    for (const glm::vec3& n : FaceNormals(*piece)) EXPECT_GT(n.z, 0.0f);
  }
  // The positive triangle has area 1 and the negative quad 3, together the source's 4.
  EXPECT_DOUBLE_EQ(Area(positive) + Area(negative), Area(*source));
  // The boxes hold the source vertices only.
  EXPECT_EQ(positive.GetBounds(), std::make_pair(glm::vec3(2, 0, 0), glm::vec3(2, 0, 0)));
  // The negative piece reaches x = 1 along the cut, yet its box stays at x = 0.
  EXPECT_EQ(negative.GetBounds(), std::make_pair(glm::vec3(0, -2, 0), glm::vec3(0, 2, 0)));
}

TEST(MeshCutting, TrianglesSharingACutEdgeShareOneCutVertexPerPiece) {
  // A quad of two triangles across x = 1; the diagonal (0, 2) is cut once.
  auto source = Triangles({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3});
  SurfaceMesh positive("p"), negative("n");
  ASSERT_TRUE(MeshCutting::SplitMesh(*source, positive, negative, {{1, 0, 0}, {1, 0, 0}}));
  // Two source corners lie on each side, and the bottom edge, the diagonal and the top edge are
  // each cut once. Without sharing, the diagonal would be cut twice, giving 6 vertices instead of
  // 5.
  EXPECT_EQ(positive.GetVertexCount(), 2 + 3);
  EXPECT_EQ(negative.GetVertexCount(), 2 + 3);
  // Each of the two triangles becomes three, one on its lone corner's side and two on the other,
  // which is 9 indices per source triangle.
  EXPECT_EQ(positive.GetIndexCount() + negative.GetIndexCount(), 2 * 9);
  EXPECT_NEAR(Area(positive), 1.0, 1e-6);
  EXPECT_NEAR(Area(negative), 1.0, 1e-6);
}

TEST(MeshCutting, VertexOnThePlaneGoesNegativeSoAMissingPlaneLeavesAnEmptyPiece) {
  auto source = Triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  struct Case {
    MeshCutPlane plane;
    int positiveVertices, negativeVertices;
  };
  const Case cases[] = {
      {{{1, 0, 0}, {1, 0, 0}}, 0, 3},    // x = 1 touches corner 1
      {{{0, 0, 0}, {0, 0, -2}}, 0, 3},   // the mesh's own plane
      {{{0, 0, -5}, {0, 0, 1}}, 3, 0},   // below the mesh
  };
  for (const Case& c : cases) {
    SurfaceMesh positive("p"), negative("n");
    // A plane that misses the mesh is still a successful cut: one piece gets the whole triangle
    // and the other stays empty, unlike the refused cuts tested further down.
    ASSERT_TRUE(MeshCutting::SplitMesh(*source, positive, negative, c.plane));
    EXPECT_EQ(positive.GetVertexCount(), c.positiveVertices);
    EXPECT_EQ(negative.GetVertexCount(), c.negativeVertices);
    EXPECT_EQ(positive.GetIndexCount(), c.positiveVertices ? 3 : 0);
    EXPECT_EQ(negative.GetIndexCount(), c.negativeVertices ? 3 : 0);
  }
}

// A closed sphere with colours and texture coordinates, written by numpy, cut
// through its middle; the oracle checks the pieces.
TEST(MeshCutting, CutSphereMatchesTheNumpyChecks) {
  vxtest::TempDir dir;
  const vxtest::ProcessResult made = vxtest::RunOracle("meshcut.py", {"fixture", dir.Path()});
  ASSERT_ORACLE_OK(made);
  const std::string wordBytes = vxtest::ReadFile(dir.File("source.words"));
  const std::string indexBytes = vxtest::ReadFile(dir.File("source.u32"));
  const std::string planeBytes = vxtest::ReadFile(dir.File("plane.f32"));
  // Six floats: the plane's point, then its normal. The memcpy into `plane` below relies on this
  // size.
  ASSERT_EQ(planeBytes.size(), 24u);

  SurfaceMesh source("sphere");
  std::vector<float> words(wordBytes.size() / 4);
  // Copied as raw bytes, because some words hold packed bits rather than numbers.
  std::memcpy(words.data(), wordBytes.data(), words.size() * 4);
  source.SetVertices(words, 7);
  std::vector<uint32_t> indices(indexBytes.size() / 4);
  std::memcpy(indices.data(), indexBytes.data(), indices.size() * 4);
  SetIndices(source, indices);
  // Makes sure the sphere is small enough to go through the 16-bit index path.
  ASSERT_FALSE(source.GetIndices16().empty());
  float plane[6];
  std::memcpy(plane, planeBytes.data(), 24);

  SurfaceMesh positive("p"), negative("n");
  ASSERT_TRUE(MeshCutting::SplitMesh(source, positive, negative,
                                     {{plane[0], plane[1], plane[2]}, {plane[3], plane[4], plane[5]}}));
  using Named = std::pair<std::string, SurfaceMesh*>;
  for (const auto& [name, piece] : {Named{"pos", &positive}, Named{"neg", &negative}}) {
    ASSERT_EQ(piece->GetFloatsPerVertex(), 7);
    const std::vector<float>& v = piece->GetVertices();
    vxtest::WriteFile(dir.File(name + ".words"), std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
    // Widened to 32 bits whatever the piece uses, so the .u32 files have one format.
    const std::vector<uint32_t> i = Indices(*piece);
    vxtest::WriteFile(dir.File(name + ".u32"), std::string(reinterpret_cast<const char*>(i.data()), i.size() * 4));
    const auto [min, max] = piece->GetBounds();
    const float box[6] = {min.x, min.y, min.z, max.x, max.y, max.z};
    vxtest::WriteFile(dir.File(name + ".box"), std::string(reinterpret_cast<const char*>(box), 24));
  }
  // The second run reads the same directory, so it must come after both pieces have been written.
  EXPECT_ORACLE_OK(vxtest::RunOracle("meshcut.py", {"check", dir.Path()}));
}

TEST(MeshCutting, PieceWhoseCutVerticesPassTheShortIndexLimitGetsWideIndices) {
  // 65,000 vertices in 65 rows of 1000; the cut between rows 63 and 64 adds
  // 1999 cut vertices to each piece: 64,000 + 1999 below, 1000 + 1999 above.
  auto source = Grid("strip", 1000, 65, glm::vec3(0.0f));
  // The source itself fits 16-bit indices, so a wide result can come only from the vertices added
  // by the cut.
  ASSERT_EQ(source->GetIndices16().size(), static_cast<size_t>(source->GetIndexCount()));
  SurfaceMesh positive("p"), negative("n");
  ASSERT_TRUE(MeshCutting::SplitMesh(*source, positive, negative, {{0, 63.5f, 0}, {0, 1, 0}}));

  // The 1999 are 1000 vertical edges and 999 diagonals between the two rows. The sum of 65,999
  // passes 65,535, while the positive piece with 2999 stays short.
  ASSERT_EQ(negative.GetVertexCount(), 64000 + 1999);
  EXPECT_TRUE(negative.GetIndices16().empty());
  ASSERT_EQ(negative.GetIndices32().size(), static_cast<size_t>(negative.GetIndexCount()));
  ASSERT_EQ(positive.GetVertexCount(), 1000 + 1999);
  EXPECT_EQ(positive.GetIndices16().size(), static_cast<size_t>(positive.GetIndexCount()));
  for (const SurfaceMesh* piece : {&positive, &negative}) {
    for (uint32_t index : Indices(*piece)) ASSERT_LT(index, static_cast<uint32_t>(piece->GetVertexCount()));
  }
  // The strip is 999 wide and 64 high, cut at 63.5, which leaves 0.5 above. Triangles joined to
  // wrong vertices would upset these sums even where every index is in range.
  EXPECT_NEAR(Area(negative), 999 * 63.5, 1e-3);
  EXPECT_NEAR(Area(positive), 999 * 0.5, 1e-3);
}

TEST(MeshCutting, RefusedCutsLeaveBothPiecesEmptyWithALogLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    MeshCutPlane plane;
    // Null when the plane is the bad part; otherwise it damages the source, and the plane is the
    // good one.
    void (*spoil)(SurfaceMesh&);
  };
  const MeshCutPlane good{{1, 0, 0}, {1, 0, 0}};
  // The 3 by 3 grid has 9 vertices of 5 words and 24 indices. Dropping 3 floats leaves 42, not a
  // whole number of vertices; dropping one index leaves 23; and 9 is the first index past the last
  // vertex, 8.
  const Case cases[] = {
      {"zero normal", {{1, 0, 0}, {0, 0, 0}}, nullptr},
      {"NaN normal", {{1, 0, 0}, {nan, 1, 0}}, nullptr},
      {"infinite point", {{inf, 0, 0}, {1, 0, 0}}, nullptr},
      {"no CPU copy", good, [](SurfaceMesh& m) { m.FreeCpuCopy(); }},
      {"short vertex copy", good, [](SurfaceMesh& m) { m.GetVertices().resize(m.GetVertices().size() - 3); }},
      {"short index copy", good, [](SurfaceMesh& m) { m.GetIndices16().pop_back(); }},
      {"index past the vertices", good, [](SurfaceMesh& m) { m.GetIndices16()[4] = 9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since `spoil` changes it.
    auto source = Grid("grid", 3, 3, glm::vec3(0.0f), 5);
    if (c.spoil) c.spoil(*source);
    SurfaceMesh positive("p"), negative("n");
    vxtest::LogCapture log;
    EXPECT_FALSE(MeshCutting::SplitMesh(*source, positive, negative, c.plane));
    EXPECT_TRUE(log.Contains("mesh grid not cut")) << log.Text();
    for (const SurfaceMesh* piece : {&positive, &negative}) {
      EXPECT_EQ(piece->GetVertexCount(), 0);
      EXPECT_EQ(piece->GetIndexCount(), 0);
    }
  }
}

TEST(MeshCutting, MergeWidensIndicesOnlyWhenTheVertexSumNeedsIt) {
  struct Case {
    int firstRows, secondRows;  // of 200 vertices each
    bool shortIndices;
  };
  // 40,000 + 30,000 vertices pass 65,535 and need wide indices, though both sources are short;
  // 30,000 + 30,000 still fit.
  for (const Case& c : {Case{200, 150, false}, Case{150, 150, true}}) {
    SCOPED_TRACE(c.firstRows);
    auto first = Grid("f", 200, c.firstRows, glm::vec3(0.0f));
    auto second = Grid("g", 200, c.secondRows, glm::vec3(300, 0, 2));
    // Bounds come from the sources' boxes, not their vertices.
    first->SetBounds(glm::vec3(-1, -2, -3), glm::vec3(10, 20, 0));
    SurfaceMesh merged("m");
    ASSERT_TRUE(MeshCutting::MergeMeshes(merged, *first, *second));

    // The second mesh's vertices follow the first's, so its indices must be shifted by the first's
    // vertex count, while the first's are kept as they are.
    const int vF = first->GetVertexCount();
    EXPECT_EQ(merged.GetVertexCount(), vF + second->GetVertexCount());
    EXPECT_EQ(merged.GetFloatsPerVertex(), 4);
    EXPECT_EQ(merged.GetIndices16().empty(), !c.shortIndices);
    EXPECT_EQ(merged.GetIndices32().empty(), c.shortIndices);
    const std::vector<uint32_t> all = Indices(merged), f = Indices(*first), g = Indices(*second);
    ASSERT_EQ(all.size(), f.size() + g.size());
    EXPECT_TRUE(std::equal(f.begin(), f.end(), all.begin()));
    for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(all[f.size() + i], g[i] + vF) << i;
    EXPECT_EQ(merged.GetBounds(),
              std::make_pair(glm::vec3(-1, -2, -3), glm::vec3(300 + 199, c.secondRows - 1, 2)));
    // Rays fall from z = 10 onto the first grid at z = 0 and the second at z = 2, giving 10 and 8.
    // The fractions .5 and .25 keep the hit off the cell's diagonal.
    EXPECT_FLOAT_EQ(merged.RayDistance({50.5f, 40.25f, 10}, {0, 0, -1}), 10.0f);
    EXPECT_FLOAT_EQ(merged.RayDistance({350.5f, 40.25f, 10}, {0, 0, -1}), 8.0f);
  }
}

TEST(MeshCutting, MergeTakesPositionAndNormalAtEachSourcesOwnStride) {
  // A temporary first mesh with all 7 words and 32-bit indices, and a second
  // read back from the GPU positions only (4 words while it has 7).
  auto first = Grid("f", 300, 300, glm::vec3(0.0f), 7);
  ASSERT_EQ(first->GetVertexCount(), 90000);
  auto second = Grid("g", 5, 4, glm::vec3(400, 0, 1), 7);
  std::vector<float> positionsOnly;
  for (int v = 0; v < second->GetVertexCount(); ++v) {
    const float* w = &second->GetVertices()[v * 7];
    positionsOnly.insert(positionsOnly.end(), w, w + 4);
  }
  // Written straight into the CPU copy rather than through SetVertices, so the mesh still declares
  // 7 words while the copy holds 4. The check below confirms that.
  second->GetVertices() = positionsOnly;
  ASSERT_EQ(second->GetFloatsPerVertex(), 7);

  SurfaceMesh merged("m");
  ASSERT_TRUE(MeshCutting::MergeMeshes(merged, *first, *second));
  ASSERT_EQ(merged.GetVertices().size(), static_cast<size_t>(90000 + 20) * 4);
  for (int v = 0; v < merged.GetVertexCount(); ++v) {
    // The first source is stepped by 7 words and the second by 4. Using the declared 7 for the
    // second would read the wrong floats from its second vertex on.
    const float* from = v < 90000 ? &first->GetVertices()[v * 7] : &positionsOnly[(v - 90000) * 4];
    ASSERT_EQ(std::memcmp(&merged.GetVertices()[v * 4], from, 16), 0) << v;
  }
  // The sources differ in index width, and the 90,020 vertices call for 32-bit indices in the
  // result.
  EXPECT_EQ(merged.GetIndices32().size(), first->GetIndices32().size() + second->GetIndices16().size());
  EXPECT_FLOAT_EQ(merged.RayDistance({401.5f, 1.5f, 5}, {0, 0, -1}), 4.0f);
}

TEST(MeshCutting, RefusedMergesLeaveTheResultEmptyWithALogLine) {
  struct Case {
    const char* what;
    void (*spoil)(SurfaceMesh&);
  };
  // The second grid has 16 vertices of 7 words, 112 floats; without 5 of them, 107 is no whole
  // number of vertices at 4 or 7 words. Index 60000 fits in 16 bits but lies far past vertex 15.
  const Case cases[] = {
      {"no CPU copy", [](SurfaceMesh& m) { m.FreeCpuCopy(); }},
      {"short vertex copy", [](SurfaceMesh& m) { m.GetVertices().resize(m.GetVertices().size() - 5); }},
      {"short index copy", [](SurfaceMesh& m) { m.GetIndices16().resize(5); }},
      {"index past the vertices", [](SurfaceMesh& m) { m.GetIndices16()[0] = 60000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = Grid("f", 4, 4, glm::vec3(0.0f));
    auto second = Grid("g", 4, 4, glm::vec3(0.0f), 7);
    c.spoil(*second);
    SurfaceMesh merged("m");
    vxtest::LogCapture log;
    EXPECT_FALSE(MeshCutting::MergeMeshes(merged, *first, *second));
    EXPECT_TRUE(log.Contains("meshes f and g not merged")) << log.Text();
    EXPECT_EQ(merged.GetVertexCount(), 0);
    EXPECT_EQ(merged.GetIndexCount(), 0);
    // The ray is aimed at the middle of where both grids lie, so the largest float, meaning no
    // hit, shows that no triangles reached the result.
    EXPECT_EQ(merged.RayDistance({1.5f, 1.5f, 5}, {0, 0, -1}), std::numeric_limits<float>::max());
  }
}

}  // namespace
