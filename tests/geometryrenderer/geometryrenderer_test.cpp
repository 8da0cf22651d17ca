// The renderer's lists without GL: commits, keeping clears, clip planes, dashed
// lines and wire boxes.
#include "geometryrenderer/geometryrenderer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/usergeometrysync.h"
#include "support/logcapture.h"

namespace {

using Indices = std::vector<uint32_t>;

// Leaves the vertices uncommitted, so the caller's next commit decides what they become. The x
// coordinate restarts at 0 with each call, which makes a vertex's position its place within its
// own batch and not its index in the renderer.
void AddVertices(GeometryRenderer& renderer, int count) {
  for (int i = 0; i < count; ++i) renderer.AddVertex(glm::vec3(float(i), 0.0f, 0.0f), 0.1f, glm::ivec4(255));
}

// What one commit of n new vertices (after two committed ones, so s = 2) puts
// into each list.
struct CommitCase {
  const char* name;
  std::function<void(GeometryRenderer&)> commit;
  // How many vertices are waiting when the commit runs; zero and one are allowed and test strips
  // too short to have a segment.
  int added;
  // Expected indices count from the start of the renderer's vertex list, not from the commit, so
  // the first new vertex is 2.
  Indices points, lines, cylinders, spheres, traceCylinders;
  // Only the number of records is compared here; their contents have a test of their own.
  size_t billboards, planes, alphaPlanes;
};

// Each case gets a fresh renderer with two vertices already committed. An index counted from the
// batch and not from the whole list would then be off by two and show.
TEST(GeometryRendererCommits, EachKindTurnsTheNewVerticesIntoItsPrimitives) {
  // Strips share their inner vertices: 2, 3, 4 give the segments 2-3 and 3-4. Pair commits do not
  // share: vertices 2 to 6 give 2-3 and 4-5, and 6 has no partner. The tube pairs still give that
  // odd vertex a sphere, while the plain cylinders drop it.
  const CommitCase cases[] = {
      {"line strip of three", [](GeometryRenderer& r) { r.CommitLineStrip(); }, 3, {}, {2, 3, 3, 4}, {}, {}, {}, 0, 0, 0},
      {"line strip of one", [](GeometryRenderer& r) { r.CommitLineStrip(); }, 1, {}, {}, {}, {}, {}, 0, 0, 0},
      {"line strip of none", [](GeometryRenderer& r) { r.CommitLineStrip(); }, 0, {}, {}, {}, {}, {}, 0, 0, 0},
      {"points", [](GeometryRenderer& r) { r.CommitPoints(); }, 3, {2, 3, 4}, {}, {}, {}, {}, 0, 0, 0},
      {"line strip with points", [](GeometryRenderer& r) { r.CommitLineStripWithPoints(); }, 3, {2, 3, 4},
       {2, 3, 3, 4}, {}, {}, {}, 0, 0, 0},
      {"cylinder strip", [](GeometryRenderer& r) { r.CommitCylinderStrip(); }, 3, {}, {}, {2, 3, 3, 4}, {}, {}, 0, 0, 0},
      {"trace spheres", [](GeometryRenderer& r) { r.CommitSWCSpheres(); }, 2, {}, {}, {}, {2, 3}, {}, 0, 0, 0},
      {"trace cylinder strip", [](GeometryRenderer& r) { r.CommitSWCCylinderStrip(); }, 3, {}, {}, {}, {},
       {2, 3, 3, 4}, 0, 0, 0},
      {"trace cylinders, odd last", [](GeometryRenderer& r) { r.CommitSWCCylinders(); }, 5, {}, {}, {}, {},
       {2, 3, 4, 5}, 0, 0, 0},
      {"trace tube", [](GeometryRenderer& r) { r.CommitSWCTube(); }, 3, {}, {}, {}, {2, 3, 4}, {2, 3, 3, 4}, 0, 0, 0},
      {"trace tube pairs, odd last", [](GeometryRenderer& r) { r.CommitSWCTubePairs(); }, 5, {}, {}, {}, {2, 3, 4, 5, 6},
       {2, 3, 4, 5}, 0, 0, 0},
      {"billboards", [](GeometryRenderer& r) { r.CommitBillboards(); }, 2, {}, {}, {}, {}, {}, 2, 0, 0},
      {"lit triangles", [](GeometryRenderer& r) { r.CommitLitTriangles(); }, 3, {}, {}, {}, {}, {}, 0, 3, 0},
      {"unlit triangles", [](GeometryRenderer& r) { r.CommitUnlitTriangles(); }, 3, {}, {}, {}, {}, {}, 0, 3, 0},
      {"alpha triangles", [](GeometryRenderer& r) { r.CommitAlphaTriangles(true); }, 3, {}, {}, {}, {}, {}, 0, 0, 3},
  };
  for (const CommitCase& c : cases) {
    SCOPED_TRACE(c.name);
    GeometryRenderer renderer(10);
    AddVertices(renderer, 2);
    renderer.CommitPoints();
    const Indices before = renderer.GetGlowPoints();  // {0, 1}
    AddVertices(renderer, c.added);
    c.commit(renderer);
    Indices points = renderer.GetGlowPoints();
    // Cuts off the two points of the set-up commit, so the list holds just what the tested commit
    // added.
    points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(renderer.GetGlowLines(), c.lines);
    EXPECT_EQ(renderer.GetGlowCylinders(), c.cylinders);
    EXPECT_EQ(renderer.GetSWCSpheres(), c.spheres);
    EXPECT_EQ(renderer.GetSWCCylinders(), c.traceCylinders);
    EXPECT_EQ(renderer.GetBillboards().size(), c.billboards);
    EXPECT_EQ(renderer.GetPlanes().size(), c.planes);
    EXPECT_EQ(renderer.GetAlphaPlanes().size(), c.alphaPlanes);
    // The next commit starts after everything added so far, used or not.
    EXPECT_EQ(renderer.GetFirstUncommittedVertex(), static_cast<size_t>(2 + c.added));
    renderer.AddVertex(glm::vec3(0.0f), 0.1f, glm::ivec4(0));
    renderer.AddVertex(glm::vec3(0.0f), 0.1f, glm::ivec4(0));
    // Remembers where the list ends, since the tested commit may have put lines there itself.
    const size_t lines = renderer.GetGlowLines().size();
    renderer.CommitLineStrip();
    const Indices next(renderer.GetGlowLines().begin() + static_cast<std::ptrdiff_t>(lines),
                       renderer.GetGlowLines().end());
    // With five vertices added, the next strip must be 7-8, even when the fifth was an odd one
    // that ended up in no primitive.
    EXPECT_EQ(next, (Indices{uint32_t(2 + c.added), uint32_t(3 + c.added)}));
  }
}

// Long strips, around the sizes the lists are appended in (1024 indices).
TEST(GeometryRendererCommits, LongStripsKeepEveryVertexAndIndexInOrder) {
  // As points, 1024 vertices fill one append block exactly, 1025 go one past it and 2100 need a
  // third. The line list gets two indices for each segment, so it passes the block size at about
  // half as many vertices.
  for (int added : {1024, 1025, 2100}) {
    SCOPED_TRACE(added);
    GeometryRenderer renderer(10);
    AddVertices(renderer, 2);
    renderer.CommitPoints();
    AddVertices(renderer, added);
    renderer.CommitLineStripWithPoints();
    // Points 0 and 1 come from the set-up commit, which made no lines.
    Indices points{0, 1}, lines;
    for (uint32_t i = 2; i < uint32_t(2 + added); ++i) {
      points.push_back(i);
      // The first new vertex, 2, ends no segment; a segment 1-2 would join the strip to the batch
      // before it.
      if (i > 2) lines.insert(lines.end(), {i - 1, i});
    }
    EXPECT_EQ(renderer.GetGlowPoints(), points);
    EXPECT_EQ(renderer.GetGlowLines(), lines);
    const std::vector<GeometryRenderer::Vertex>& vertices = renderer.GetVertices();
    ASSERT_EQ(vertices.size(), size_t(2 + added));
    for (int i = 0; i < added; ++i) {
      const GeometryRenderer::Vertex& v = vertices[size_t(2 + i)];
      ASSERT_EQ(v.position, glm::vec3(float(i), 0.0f, 0.0f)) << i;
      ASSERT_EQ(v.size, 0.1f);
      // The channels are bytes, so the sum reaches 1020 only if all four are 255.
      ASSERT_EQ(v.color[0] + v.color[1] + v.color[2] + v.color[3], 4 * 255);
    }
  }
}

// Bulk adds around the size of their stack block (256 vertices).
TEST(GeometryRendererCommits, BulkAddedVerticesKeepTheirOrder) {
  // A unit is two vertices here, so 127 units stay two vertices short of the block, 128 fill it,
  // 129 spill one unit into a second block and 300 need a third. Zero units must add nothing and
  // leave the cylinder list empty.
  for (size_t units : {size_t(0), size_t(127), size_t(128), size_t(129), size_t(300)}) {
    SCOPED_TRACE(units);
    GeometryRenderer renderer(10);
    AddVertices(renderer, 1);
    renderer.CommitPoints();
    renderer.ReserveVertices(2 * units + 3);
    // The callback may be called several times, each time for n units beginning at unit start. It
    // writes 2 * n vertices from out[0] on, so out is relative to the call and start is not.
    renderer.AddVertexUnits<2>(units, [](GeometryRenderer::Vertex* out, size_t start, size_t n) {
      // Storing the overall position in x exposes a wrong start or a block out of order: a call
      // beginning at unit 128 writes 256 first.
      for (size_t k = 0; k < 2 * n; ++k) out[k] = {glm::vec3(float(2 * start + k), 0.0f, 0.0f), 1.0f, {1, 2, 3, 4}};
    });
    renderer.CommitSWCCylinders();
    // Only the first element is given values, and only its values are checked; the other two make
    // the batch three long.
    const GeometryRenderer::Vertex tail[3] = {{glm::vec3(-1.0f), 2.0f, {5, 6, 7, 8}}};
    renderer.AddVertices(tail, 3);
    renderer.CommitSWCSpheres();

    const std::vector<GeometryRenderer::Vertex>& vertices = renderer.GetVertices();
    ASSERT_EQ(vertices.size(), 1 + 2 * units + 3);
    Indices cylinders;
    for (uint32_t i = 0; i < 2 * units; ++i) {
      cylinders.push_back(1 + i);
      ASSERT_EQ(vertices[1 + i].position.x, float(i)) << i;
      ASSERT_EQ(vertices[1 + i].color[3], 4) << i;
    }
    EXPECT_EQ(renderer.GetSWCCylinders(), cylinders);
    // One set-up vertex and the units come before the tail, so with 129 units it begins at index
    // 259.
    const uint32_t first = uint32_t(1 + 2 * units);
    EXPECT_EQ(renderer.GetSWCSpheres(), (Indices{first, first + 1, first + 2}));
    EXPECT_EQ(vertices[first].position, glm::vec3(-1.0f));
    EXPECT_EQ(vertices[first].color[3], 8);
  }
}

TEST(GeometryRendererCommits, TexturedRecordsCarryTheirFlagRegionTextureAndVertex) {
  GeometryRenderer renderer(10);
  // The region set here must reach the records of later commits as origin followed by the second
  // pair. A null texture is enough, as nothing is drawn.
  renderer.SetTexture(nullptr, glm::ivec2(1, 2), glm::ivec2(30, 40));
  AddVertices(renderer, 1);
  renderer.CommitBillboards();
  AddVertices(renderer, 3);
  renderer.CommitLitTriangles();
  AddVertices(renderer, 3);
  renderer.CommitAlphaTriangles(false);
  AddVertices(renderer, 3);
  renderer.CommitAlphaTriangles(true);

  ASSERT_EQ(renderer.GetBillboards().size(), 1u);
  EXPECT_EQ(renderer.GetBillboards()[0].flag, 0);
  EXPECT_EQ(renderer.GetBillboards()[0].region, glm::vec4(1.0f, 2.0f, 30.0f, 40.0f));
  EXPECT_EQ(renderer.GetBillboards()[0].vertexIndex, 0u);
  ASSERT_EQ(renderer.GetPlanes().size(), 3u);
  EXPECT_EQ(renderer.GetPlanes()[2].flag, 1);
  // Triangles get a record for each vertex, not for each triangle. The billboard took vertex 0, so
  // the lit triangle has 1 to 3, and the two alpha triangles 4 to 6 and 7 to 9.
  EXPECT_EQ(renderer.GetPlanes()[2].vertexIndex, 3u);
  ASSERT_EQ(renderer.GetAlphaPlanes().size(), 6u);
  // Both alpha triangles share one list, so the flag alone tells the unlit one from the lit one.
  EXPECT_EQ(renderer.GetAlphaPlanes()[0].flag, 0);
  EXPECT_EQ(renderer.GetAlphaPlanes()[5].flag, 1);
  EXPECT_EQ(renderer.GetAlphaPlanes()[5].vertexIndex, 9u);
}

TEST(GeometryRendererCommits, ColoursKeepTheirLowByteAndBoxesCommitOnTheirOwn) {
  GeometryRenderer renderer(10);
  // The colour is cut to its low byte, not clamped: 256 becomes 0, -1 and 511 become 255, and 128
  // stays. Clamping would turn the first into 255 and the second into 0.
  renderer.AddVertex(glm::vec3(1.0f, 2.0f, 3.0f), 0.5f, glm::ivec4(256, -1, 511, 128));
  renderer.AddOpaqueVertex(glm::vec3(0.0f), 0.5f, glm::ivec3(1, 2, 3));
  const GeometryRenderer::Vertex& first = renderer.GetVertices()[0];
  EXPECT_EQ(first.position, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(first.size, 0.5f);
  EXPECT_EQ((std::vector<int>{first.color[0], first.color[1], first.color[2], first.color[3]}),
            (std::vector<int>{0, 255, 255, 128}));
  EXPECT_EQ(renderer.GetVertices()[1].color[3], 255);

  renderer.AddBox(glm::mat4(2.0f), glm::ivec4(1, 2, 3, 4));
  renderer.AddOpaqueBox(glm::mat4(1.0f), glm::ivec3(9, 9, 9));
  renderer.CommitPoints();  // vertices only
  EXPECT_TRUE(renderer.GetBoxIndices().empty());
  renderer.CommitBoxes();
  renderer.AddBox(glm::mat4(1.0f), glm::ivec4(0));
  renderer.CommitBoxes();
  // Nothing is new since the commit before, so this one must not add box 2 again.
  renderer.CommitBoxes();
  EXPECT_EQ(renderer.GetBoxIndices(), (Indices{0, 1, 2}));
  EXPECT_EQ(renderer.GetBoxes()[1].color[3], 255);
  EXPECT_EQ(renderer.GetBoxes()[0].transform, glm::mat4(2.0f));
}

TEST(GeometryRendererClear, AKeepingClearLeavesOnlyTheKeptTraceGeometry) {
  GeometryRenderer renderer(10);
  AddVertices(renderer, 5);
  renderer.CommitSWCSpheres();
  for (int segment = 0; segment < 4; ++segment) {
    AddVertices(renderer, 2);
    // Committing inside the loop keeps the four segments apart, giving 8 indices. One strip over
    // all eight vertices would give 14.
    renderer.CommitSWCCylinderStrip();
  }
  // Marks the current state as the part to keep: 5 + 4 * 2 = 13 vertices, 5 sphere indices and 8
  // cylinder indices.
  renderer.KeepSWCGeometry();
  // The frame's overlays on top.
  AddVertices(renderer, 3);
  renderer.CommitLineStripWithPoints();
  AddVertices(renderer, 2);
  // The tube adds to the same sphere and cylinder lists as the kept geometry, so a keeping clear
  // has to cut these lists back and cannot simply leave them alone.
  renderer.CommitSWCTube();
  renderer.AddBox(glm::mat4(1.0f), glm::ivec4(1));
  renderer.CommitBoxes();
  AddVertices(renderer, 1);
  renderer.CommitBillboards();

  renderer.Clear(true);
  EXPECT_EQ(renderer.GetVertices().size(), 13u);
  EXPECT_EQ(renderer.GetSWCSpheres().size(), 5u);
  EXPECT_EQ(renderer.GetSWCCylinders().size(), 8u);
  // The next commit has to begin after the kept vertices; a start of 0 would commit them a second
  // time, and a start left from before the clear would lie past the end.
  EXPECT_EQ(renderer.GetFirstUncommittedVertex(), 13u);
  EXPECT_TRUE(renderer.GetGlowLines().empty());
  EXPECT_TRUE(renderer.GetGlowPoints().empty());
  EXPECT_TRUE(renderer.GetBillboards().empty());
  EXPECT_TRUE(renderer.GetBoxes().empty());
  EXPECT_TRUE(renderer.GetBoxIndices().empty());
  EXPECT_EQ(renderer.GetFirstUncommittedBox(), 0u);
  // Keeping again the next frame gives the same.
  AddVertices(renderer, 4);
  renderer.CommitLineStrip();
  renderer.Clear(true);
  EXPECT_EQ(renderer.GetVertices().size(), 13u);

  renderer.Clear(false);
  EXPECT_TRUE(renderer.GetVertices().empty());
  EXPECT_TRUE(renderer.GetSWCSpheres().empty());
  EXPECT_TRUE(renderer.GetSWCCylinders().empty());
  EXPECT_EQ(renderer.GetFirstUncommittedVertex(), 0u);
  // The kept counts outlive a plain clear but never grow the lists.
  AddVertices(renderer, 2);
  renderer.CommitPoints();
  renderer.Clear(true);
  // Thirteen vertices were marked as kept but only two exist, so two remain.
  EXPECT_EQ(renderer.GetVertices().size(), 2u);
  EXPECT_TRUE(renderer.GetSWCSpheres().empty());
}

TEST(GeometryRendererClipPlanes, CountsWithinTheCapacity) {
  GeometryRenderer renderer(3);
  EXPECT_EQ(renderer.GetClipPlaneCapacity(), 3);
  const std::vector<glm::vec4> planes = {glm::vec4(1.0f), glm::vec4(2.0f), glm::vec4(3.0f)};
  // The count decides and not the vector's length: the third plane is ignored and its slot stays
  // zero.
  renderer.SetClipPlanes(planes, 2);
  EXPECT_EQ(renderer.GetClipPlaneCount(), 2);
  EXPECT_EQ(renderer.GetClipPlanes()[1], glm::vec4(2.0f));
  EXPECT_EQ(renderer.GetClipPlanes()[2], glm::vec4(0.0f));
  // The count is taken even though the vector is empty, and slot 0 keeps the plane of the call
  // before.
  renderer.SetClipPlanes({}, 1);  // nothing to copy
  EXPECT_EQ(renderer.GetClipPlaneCount(), 1);
  EXPECT_EQ(renderer.GetClipPlanes()[0], glm::vec4(1.0f));
  {
    vxtest::LogCapture log;
    // Four planes exceed the capacity of three. The call is refused as a whole: neither the count
    // nor a single slot changes.
    renderer.SetClipPlanes(std::vector<glm::vec4>(4, glm::vec4(9.0f)), 4);
    EXPECT_TRUE(log.Contains("do not fit"));
  }
  EXPECT_EQ(renderer.GetClipPlaneCount(), 1);
  EXPECT_EQ(renderer.GetClipPlanes()[0], glm::vec4(1.0f));
  renderer.ClearClipPlanes();
  EXPECT_EQ(renderer.GetClipPlaneCount(), 0);
  EXPECT_EQ(renderer.GetSWCAlpha(), 1.0f);
}

// The dashes of a dashed line, as (start, end) along x.
std::vector<std::pair<float, float>> Dashes(const GeometryRenderer& renderer) {
  // Reads the line indices two at a time and looks up the vertices through them, so it sees the
  // segments that would be drawn, not just the vertices that were added.
  std::vector<std::pair<float, float>> dashes;
  const Indices& lines = renderer.GetGlowLines();
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    dashes.emplace_back(renderer.GetVertices()[lines[i]].position.x, renderer.GetVertices()[lines[i + 1]].position.x);
  }
  return dashes;
}

TEST(GeometryRendererDashedLine, DashesAndGapsOfTheDashLengthCutAtTheEnd) {
  struct Case {
    float dash;
    std::vector<std::pair<float, float>> dashes;
  };
  // Dashes start at multiples of twice the dash length. With 0.4 the second runs from 0.8 and is
  // cut from 1.2 to 1.0; with 0.5 it would start at the very end and is left out.
  const Case cases[] = {
      {0.3f, {{0.0f, 0.3f}, {0.6f, 0.9f}}},
      {0.4f, {{0.0f, 0.4f}, {0.8f, 1.0f}}},
      {0.5f, {{0.0f, 0.5f}}},
      {2.0f, {{0.0f, 1.0f}}},  // one dash, cut at the end
      {0.0f, {{0.0f, 1.0f}}},  // no dash length: the whole line
      {-1.0f, {{0.0f, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dash);
    GeometryRenderer renderer(10);
    UserGeometrySync local;
    renderer.AddDashedLine(&local, glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f), c.dash, 0.01f, glm::ivec4(255));
    const auto dashes = Dashes(renderer);
    // Fatal on purpose, as the loop below indexes both lists by the same count.
    ASSERT_EQ(dashes.size(), c.dashes.size());
    for (size_t i = 0; i < dashes.size(); ++i) {
      EXPECT_NEAR(dashes[i].first, c.dashes[i].first, 1e-6f);
      EXPECT_NEAR(dashes[i].second, c.dashes[i].second, 1e-6f);
    }
    // Each dash is its own recorded two-vertex strip.
    EXPECT_EQ(renderer.GetVertices().size(), 2 * c.dashes.size());
    std::string tags;
    for (size_t i = 0; i < c.dashes.size(); ++i) tags += "l:";
    EXPECT_EQ(local.GetText(), tags);
    // Unrecorded, the dashes are committed together: the same segments.
    GeometryRenderer unrecorded(10);
    unrecorded.AddDashedLine(nullptr, glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f), c.dash, 0.01f, glm::ivec4(255));
    // The indices match because each dash owns two vertices and dashes never share one. Committing
    // them as one strip would also draw the gaps, such as 1-2.
    EXPECT_EQ(unrecorded.GetGlowLines(), renderer.GetGlowLines());
    EXPECT_EQ(unrecorded.GetFirstUncommittedVertex(), renderer.GetVertices().size());
  }
  // Equal end points have no direction: nothing is drawn.
  GeometryRenderer renderer(10);
  renderer.AddDashedLine(nullptr, glm::vec3(1.0f), glm::vec3(1.0f), 0.1f, 0.01f, glm::ivec4(255));
  EXPECT_TRUE(renderer.GetVertices().empty());
}

TEST(GeometryRendererWireBox, SolidBoxIsFourRecordedStrips) {
  GeometryRenderer renderer(10);
  UserGeometrySync local;
  const glm::mat4 move = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 20.0f, 30.0f));
  // A dash length of 0 asks for solid edges. The transform moves the corners, which are given in
  // the box's own coordinates.
  renderer.AddWireBox(&local, glm::vec3(0.0f), glm::vec3(1.0f, 2.0f, 3.0f), move, 0.0f, 0.01f, glm::ivec4(1, 2, 3, 4));
  EXPECT_EQ(renderer.GetVertices().size(), 10u + 2 + 2 + 2);
  // The ten-vertex strip covers nine edges: four at the bottom, the riser b0-t0 and four at the
  // top. The three other risers are strips of their own, which makes twelve edges and 24 indices.
  EXPECT_EQ(renderer.GetGlowLines().size(), 2u * (9 + 1 + 1 + 1));
  EXPECT_EQ(local.GetText(), "l:l:l:l:");
  // b0, b1, b2, b3, b0, t0, t1, t2, t3, t0, then b1-t1, b2-t2, b3-t3, all moved.
  const glm::vec3 expected[] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 2, 0}, {0, 0, 0}, {0, 0, 3}, {1, 0, 3}, {1, 2, 3},
                                {0, 2, 3}, {0, 0, 3}, {1, 0, 0}, {1, 0, 3}, {1, 2, 0}, {1, 2, 3}, {0, 2, 0}, {0, 2, 3}};
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(renderer.GetVertices()[i].position, expected[i] + glm::vec3(10.0f, 20.0f, 30.0f)) << i;
  }
  EXPECT_EQ(renderer.GetVertices()[15].color[3], 4);
}

TEST(GeometryRendererWireBox, DashedBoxDashesEveryEdge) {
  GeometryRenderer renderer(10);
  // A dash of 0.3 on a unit edge gives 0 to 0.3 and 0.6 to 0.9, as in the dashed line cases. Here
  // the edges share no vertices, so there are as many indices as vertices.
  renderer.AddWireBox(nullptr, glm::vec3(0.0f), glm::vec3(1.0f), glm::mat4(1.0f), 0.3f, 0.01f, glm::ivec4(255));
  // Twelve unit edges of two dashes each.
  EXPECT_EQ(renderer.GetVertices().size(), 12u * 2 * 2);
  EXPECT_EQ(renderer.GetGlowLines().size(), 12u * 2 * 2);
}

}  // namespace
