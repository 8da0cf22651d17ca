// Marching cubes: keys, the cell walk against ProcessCell and against
// scikit-image, blocks with borders on the thread pool against one block,
// labels, the merge, components against scipy, smoothing, normals,
// transforms, refused input, and the stent scan as a closed surface
// (tests/oracles/marchingcubes.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/voxels/marchingcubes/mctesting.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"

namespace {

using namespace MarchingCubes;

// The Part-independent description of a cell: corner offsets by cube index bit.
constexpr int kCorners[8][3] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0},
                                {0, 0, 1}, {0, 1, 1}, {1, 1, 1}, {1, 0, 1}};
// Edges 0 to 3 run round the cell's lower z face, 4 to 7 round the upper one, and 8 to 11 join the
// two along z. The entries are indices into kCorners: edge 3 joins corners 3 and 0, that is (1, 0,
// 0) and (0, 0, 0), and so lies along x.
constexpr int kEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                     {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// A voxel pattern without symmetry: about half the voxels of a box inside.
bool Speckle(int x, int y, int z) {
  // The products are taken on unsigned values, so they wrap modulo 2^32 instead of overflowing a
  // signed int. The result depends on the coordinates alone, so separate rasters filled from here
  // hold the same pattern.
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
               static_cast<uint32_t>(z) * 83492791u;
  // The three factors are odd, so the lowest bit of h is still the parity of x + y + z, a
  // checkerboard. A multiplication carries only upwards, so higher bits have to be shifted down
  // before and after it to reach the bit that is returned.
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return ((h ^ (h >> 15)) & 1u) != 0;
}

// Walks the raster as a single block and merges label 1, the label under which ExtractBinary
// stores. A grid of zero stands for the raster's own size. The check is an EXPECT because gtest's
// ASSERT macros return without a value and so cannot be used in a function that returns a mesh.
std::shared_ptr<MCMesh> MeshWhole(const Raster& raster, const glm::ivec3& offset = glm::ivec3(0),
                                  glm::ivec3 grid = glm::ivec3(0)) {
  if (grid == glm::ivec3(0)) grid = raster.GetSize();
  MCResultStore store;
  EXPECT_TRUE(ExtractBinary(raster, vxtest::WholeRaster(raster), offset, grid, store, 0));
  return MergeBlockResults(store, false, 1);
}

// The key of the edge whose midpoint is p: its start is floor(p - 0.5), its
// axis the one where p - 0.5 is not whole.
uint64_t KeyOf(const glm::vec3& p, const glm::ivec3& grid) {
  // Vertices sit half a voxel up from the corner coordinates, so taking 0.5 off leaves two whole
  // components and one ending in .5. For (3, 3.5, 4.5) q is (2.5, 3, 4): start (2, 3, 4), axis 0,
  // and in a 10 x 10 grid the key is ((4 * 10 + 3) * 10 + 2) * 3 = 1296.
  const glm::vec3 q = p - 0.5f;
  const glm::ivec3 start(glm::floor(q));
  // Comparing floats exactly works here because wholes and halves are represented without rounding
  // at these sizes. If neither x nor y has a fraction the axis is taken to be z, so p has to be an
  // unsmoothed, unscaled edge midpoint.
  const int axis = q.x != std::floor(q.x) ? 0 : q.y != std::floor(q.y) ? 1 : 2;
  return ((uint64_t(start.z) * uint64_t(grid.y) + uint64_t(start.y)) * uint64_t(grid.x) + uint64_t(start.x)) * 3 +
         uint64_t(axis);
}

// TEST_F builds the suite and class names from its first argument, which therefore cannot be a
// qualified name. Deriving here gives the shared fixture a plain name in this namespace.
class MarchingCubesTest : public vxtest::MarchingCubesTest {};

// Jobs on four threads, each taking its share from the last job down.
MCParallel FourThreads() {
  // The returned function comes back only after its jobs have run, which is why the threads may
  // hold job by reference. The split is fixed: with ten jobs, thread 1 runs 9, 5 and 1. Going
  // downwards makes code that relies on jobs starting in ascending order show up in the
  // comparisons with a single pass.
  return [](size_t count, const std::function<void(size_t)>& job) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
      threads.emplace_back([&job, count, t] {
        // The test comes before the decrement, so i runs from count - 1 to 0 and a count of zero
        // runs no job, although size_t cannot go below zero.
        for (size_t i = count; i-- > 0;)
          if (i % 4 == t) job(i);
      });
    // Joining keeps job alive for the threads that refer to it, and destroying a std::thread that
    // is still joinable would end the program.
    for (std::thread& thread : threads) thread.join();
  };
}

TEST(MarchingCubesKeys, KeysAndMidpointsOfTheTwelveEdges) {
  // With a 10 x 10 grid the lower corner (2, 3, 4) has the point number (4 * 10 + 3) * 10 + 2 =
  // 432. Three keys belong to a point, one for each axis, so its edges get 1296, 1297 and 1298.
  const glm::ivec3 cell(2, 3, 4);
  EXPECT_EQ(GetEdgeKey(cell, 3, 10, 10), 1296u);  // x-edge from (2, 3, 4)
  EXPECT_EQ(GetEdgeKey(cell, 0, 10, 10), 1297u);  // y-edge
  EXPECT_EQ(GetEdgeKey(cell, 8, 10, 10), 1298u);  // z-edge
  // The edge from (2, 3, 4) to (3, 3, 4) has its midpoint at (2.5, 3, 4). Adding 0.5 to each
  // component moves it to voxel centres, which gives (3, 3.5, 4.5).
  EXPECT_EQ(GetEdgeVertex(cell, 3), glm::vec3(3.0f, 3.5f, 4.5f));
  EXPECT_EQ(GetEdgeVertex(cell, 0), glm::vec3(2.5f, 4.0f, 4.5f));
  EXPECT_EQ(GetEdgeVertex(cell, 8), glm::vec3(2.5f, 3.5f, 5.0f));
  // An edge number outside 0 to 11 gives the largest 64-bit value instead of a key that could be
  // taken for a real edge.
  for (const int bad : {-1, 12}) EXPECT_EQ(GetEdgeKey(cell, bad, 10, 10), UINT64_MAX) << bad;

  // Every edge: the midpoint of its two corners, and a key naming its lower
  // corner and axis; keys use 64-bit arithmetic.
  const uint64_t nx = 3000000, ny = 2000000;
  // Keys here come to about 1.8e19, just under the unsigned limit of 1.84e19 and about twice the
  // signed one. A product taken in 32 bits or in signed 64-bit arithmetic would give another
  // number.
  const glm::ivec3 far(2999990, 1999990, 1000000);
  for (int e = 0; e < 12; ++e) {
    const glm::ivec3 a = far + glm::ivec3(kCorners[kEdgeCorners[e][0]][0], kCorners[kEdgeCorners[e][0]][1],
                                          kCorners[kEdgeCorners[e][0]][2]);
    const glm::ivec3 b = far + glm::ivec3(kCorners[kEdgeCorners[e][1]][0], kCorners[kEdgeCorners[e][1]][1],
                                          kCorners[kEdgeCorners[e][1]][2]);
    // The two corners differ along one axis only, so the componentwise minimum is the lower one
    // whichever way the edge is listed. Edge 2 runs from (1, 1, 0) to (1, 0, 0) and is named by
    // (1, 0, 0) and y. Cells sharing an edge thus arrive at the same key.
    const glm::ivec3 low = glm::min(a, b);
    const int axis = a.x != b.x ? 0 : a.y != b.y ? 1 : 2;
    EXPECT_EQ(GetEdgeKey(far, e, nx, ny),
              ((uint64_t(low.z) * ny + uint64_t(low.y)) * nx + uint64_t(low.x)) * 3 + uint64_t(axis))
        << e;
    // Taking far off leaves the bare corner offsets, which are then moved to cell (1, 2, 3). The
    // midpoints are halves and wholes, so they are compared exactly.
    EXPECT_EQ(GetEdgeVertex(glm::ivec3(1, 2, 3), e),
              (glm::vec3(a - far + glm::ivec3(1, 2, 3)) + glm::vec3(b - far + glm::ivec3(1, 2, 3))) * 0.5f + 0.5f)
        << e;
  }
}

// One inside voxel has six neighbours across a face, which gives six cut edges, and it is a corner
// of eight cells with one triangle each. The second offset checks that positions and keys follow
// the block's place in a larger grid.
TEST_F(MarchingCubesTest, SingleVoxelGivesAnOctahedron) {
  for (const glm::ivec3& offset : {glm::ivec3(0), glm::ivec3(3, 4, 5)}) {
    const Raster raster = vxtest::MaskRaster(glm::ivec3(5), [](int x, int y, int z) { return x == 2 && y == 2 && z == 2; });
    const std::shared_ptr<MCMesh> mesh = MeshWhole(raster, offset, glm::ivec3(20, 21, 22));
    ASSERT_EQ(mesh->GetVertexCount(), 6u);
    ASSERT_EQ(mesh->GetTriangleCount(), 8u);
    // Voxel 2 spans 2 to 3 and has its centre at 2.5. With the offset (3, 4, 5) the centre is
    // (5.5, 6.5, 7.5), and the six vertices lie 0.5 from it along the axes.
    const glm::vec3 centre = glm::vec3(offset) + 2.5f;
    std::vector<glm::vec3> expected;
    for (int a = 0; a < 3; ++a) {
      for (const float d : {-0.5f, 0.5f}) {
        glm::vec3 p = centre;
        p[a] += d;
        expected.push_back(p);
      }
    }
    for (const glm::vec3& p : expected) {
      EXPECT_TRUE(std::any_of(mesh->vertices.begin(), mesh->vertices.end(),
                              [&](const MCVertex& v) { return v.position == p; }))
          << p.x << " " << p.y << " " << p.z;
    }
    // Counter-clockwise seen from outside.
    for (size_t t = 0; t < mesh->indices.size(); t += 3) {
      const glm::vec3 a = mesh->vertices[mesh->indices[t]].position;
      const glm::vec3 b = mesh->vertices[mesh->indices[t + 1]].position;
      const glm::vec3 c = mesh->vertices[mesh->indices[t + 2]].position;
      // For a counter-clockwise triangle the cross product of its edges points towards the viewer.
      // A positive dot product with the direction from the voxel's centre to the triangle's
      // centroid therefore means the front faces outwards.
      EXPECT_GT(glm::dot(glm::cross(b - a, c - a), (a + b + c) / 3.0f - centre), 0.0f) << t / 3;
    }
    // Vertices numbered in ascending key order.
    for (size_t i = 1; i < mesh->vertices.size(); ++i) {
      // The comparison is strict, so it also shows that no edge got two vertices. KeyOf needs the
      // grid that was given to MeshWhole, since the row and slice lengths are part of the key.
      EXPECT_LT(KeyOf(mesh->vertices[i - 1].position, glm::ivec3(20, 21, 22)),
                KeyOf(mesh->vertices[i].position, glm::ivec3(20, 21, 22)))
          << i;
    }
  }
}

TEST_F(MarchingCubesTest, WalkMatchesProcessCellOverEveryCell) {
  // The walk keeps a row's points as bits, 64 to a word: the wide raster's
  // rows span three words, with speckles across the word ends.
  const Raster narrow = vxtest::MaskRaster({11, 9, 8}, [](int x, int y, int z) { return Speckle(x, y, z); });
  const Raster wide = vxtest::MaskRaster({150, 6, 5}, [](int x, int y, int z) { return Speckle(x, y, z); });
  struct Case {
    const Raster* raster;
    // Begin x, y, z, then end x, y, z, counted in cells with the end excluded. The last cells
    // still read the voxels at the end itself as their upper corners, so a region ending at 10
    // needs 11 voxels along that axis.
    CellRegion region;
    // The offset is added to a cell's place in the raster to get its place in the grid, from which
    // the keys are made.
    glm::ivec3 offset, grid;
  };
  const Case cases[] = {
      {&narrow, {0, 0, 0, 10, 8, 7}, {0, 0, 0}, {11, 9, 8}},
      {&narrow, {1, 2, 1, 7, 6, 5}, {5, 6, 7}, {40, 30, 20}},
      {&narrow, {3, 0, 2, 4, 8, 3}, {0, 0, 0}, {11, 9, 8}},  // one cell thick in x and z
      {&wide, {0, 0, 0, 149, 5, 4}, {0, 0, 0}, {150, 6, 5}},
      {&wide, {1, 1, 1, 129, 4, 3}, {63, 0, 0}, {300, 10, 10}},  // 129 points: a last word of one
      {&wide, {63, 0, 0, 128, 5, 4}, {0, 0, 0}, {150, 6, 5}},    // 66 points from the word end
  };
  for (const Case& c : cases) {
    const Raster& raster = *c.raster;
    MCResultStore walked;
    ASSERT_TRUE(ExtractBinary(raster, c.region, c.offset, c.grid, walked, 0));

    // The same block one cell at a time, as the Part's ProcessCell does it.
    MCKeyMap keys;
    std::vector<MCKeyTriangle> triangles;
    const glm::ivec3 begin(c.region[0], c.region[1], c.region[2]), end(c.region[3], c.region[4], c.region[5]);
    for (int z = begin.z; z < end.z; ++z) {
      for (int y = begin.y; y < end.y; ++y) {
        for (int x = begin.x; x < end.x; ++x) {
          // Bit k stands for corner k of kCorners and is set when that voxel is not zero. A cell
          // with only its own voxel inside gets index 1; 0 and 255 are cells wholly outside or
          // inside, which the surface does not cross.
          int index = 0;
          for (int k = 0; k < 8; ++k) {
            if (raster.GetScanLinePtr(y + kCorners[k][1], z + kCorners[k][2])[x + kCorners[k][0]])
              index |= 1 << k;
          }
          // Cells are passed in grid coordinates, as the walk counts them, so both ways name a
          // shared edge with the same key. One map serves the whole block, which lets neighbouring
          // cells use the same vertex.
          ProcessCell(keys, triangles, index, c.offset + glm::ivec3(x, y, z), c.grid, c.offset + end);
        }
      }
    }
    MCResultStore celled;
    ASSERT_TRUE(StoreBlockResult(celled, keys, triangles, 1));
    const std::shared_ptr<MCMesh> a = MergeBlockResults(walked, false, 1);
    const std::shared_ptr<MCMesh> b = MergeBlockResults(celled, false, 1);
    // Two empty meshes would also compare equal, so the case has to yield triangles before the
    // comparison means anything.
    ASSERT_GT(a->GetTriangleCount(), 0u);
    EXPECT_TRUE(vxtest::SamePositions(*a, *b)) << a->GetVertexCount() << " " << b->GetVertexCount();
    // Equal index lists ask for more than the same surface: the triangles must also come in the
    // same order and start at the same corner.
    EXPECT_EQ(a->indices, b->indices);
  }

  // Voxels of two bytes: the second byte is the mask, the first is not.
  Raster twoBytes = Raster::ConstructEmpty(Raster::R16, wide.GetSize());
  for (int z = 0; z < wide.GetSize().z; ++z) {
    for (int y = 0; y < wide.GetSize().y; ++y) {
      unsigned char* row = twoBytes.GetScanLinePtr(y, z);
      for (int x = 0; x < wide.GetSize().x; ++x) {
        // The first byte is non-zero in every voxel, so a walk that read it would find everything
        // inside and no surface. The second byte holds 0x80 instead of 1, since what counts is
        // that it is not zero.
        row[2 * x] = 0x5A;
        row[2 * x + 1] = wide.GetScanLinePtr(y, z)[x] ? 0x80 : 0;
      }
    }
  }
  MCResultStore fromBytes, fromSecond;
  ASSERT_TRUE(ExtractBinary(wide, vxtest::WholeRaster(wide), glm::ivec3(0), wide.GetSize(), fromBytes, 0));
  // The last argument is the byte within a voxel that holds the mask: 1 picks the second of the
  // two bytes.
  ASSERT_TRUE(ExtractBinary(twoBytes, vxtest::WholeRaster(twoBytes), glm::ivec3(0), wide.GetSize(), fromSecond, 1));
  const std::shared_ptr<MCMesh> a = MergeBlockResults(fromBytes, false, 1);
  const std::shared_ptr<MCMesh> b = MergeBlockResults(fromSecond, false, 1);
  ASSERT_GT(a->GetTriangleCount(), 0u);
  EXPECT_TRUE(vxtest::SamePositions(*a, *b));
  EXPECT_EQ(a->indices, b->indices);

  // A triangle naming a key without a vertex is not stored.
  vxtest::LogCapture log;
  MCResultStore store;
  MCKeyMap keys;
  // Only key 3 has a vertex. The triangle also names key 4, so it cannot be turned into vertex
  // indices, and the whole block is turned down with a message naming the key.
  keys[3] = MCEdgeVertex{};
  EXPECT_FALSE(StoreBlockResult(store, keys, {MCKeyTriangle{{3, 3, 4}}}, 1));
  EXPECT_FALSE(store.HasAnyBlock());
  EXPECT_TRUE(log.Contains("names edge key 4")) << log.Text();
}

TEST_F(MarchingCubesTest, BallMatchesSkimageCutEdges) {
  const vxtest::ProcessResult written =
      vxtest::RunOracle("marchingcubes.py", {"write", "sphere", File("ball.raw"), "23", "21", "19", "11.3", "9.6",
                                             "9.1", "7.4"});
  // The later steps read the file this run writes, so a failure ends the test here. The final
  // comparisons are EXPECTs, which lets both report.
  ASSERT_ORACLE_OK(written);
  const glm::ivec3 size = vxtest::PrintedSize(written.output);
  // The last two arguments are the layers of zeros added below and above the mask. With 0 and 0
  // the raster has the size the script printed, and mesh positions are in the mask's own voxel
  // units.
  const Raster raster = vxtest::ReadMask(File("ball.raw"), size, 0, 0);
  const std::shared_ptr<MCMesh> mesh = MeshWhole(raster);
  ASSERT_GT(mesh->GetVertexCount(), 100u);
  const std::vector<std::string> dims = {std::to_string(size.x), std::to_string(size.y), std::to_string(size.z)};
  EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py", {"vertices", File("ball.raw"), dims[0], dims[1], dims[2],
                                                          Write("ball_positions.raw", vxtest::Positions(*mesh))}));
  EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py",
                                     {"surface", File("ball.raw"), dims[0], dims[1], dims[2],
                                      Write("ball_positions.raw", vxtest::Positions(*mesh)),
                                      Write("ball_indices.raw", vxtest::Indices(*mesh)), "volume"}));
}

TEST_F(MarchingCubesTest, EveryCaseClosesWithConsistentWinding) {
  const vxtest::ProcessResult written =
      vxtest::RunOracle("marchingcubes.py", {"write", "noise", File("noise.raw"), "22", "20", "18", "5"});
  ASSERT_ORACLE_OK(written);
  const glm::ivec3 size = vxtest::PrintedSize(written.output);
  const Raster raster = vxtest::ReadMask(File("noise.raw"), size, 0, 0);
  // The noise holds every one of the 256 cell cases.
  std::vector<bool> seen(256, false);
  // A cell needs the next voxel on each axis, so n voxels give n - 1 cells. Without the + 1 the
  // upper corners would be read past the raster.
  for (int z = 0; z + 1 < size.z; ++z) {
    for (int y = 0; y + 1 < size.y; ++y) {
      for (int x = 0; x + 1 < size.x; ++x) {
        int index = 0;
        for (int k = 0; k < 8; ++k) {
          if (raster.GetScanLinePtr(y + kCorners[k][1], z + kCorners[k][2])[x + kCorners[k][0]]) index |= 1 << k;
        }
        seen[static_cast<size_t>(index)] = true;
      }
    }
  }
  // Without this count the surface check could pass while some cell cases were never met.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  const std::shared_ptr<MCMesh> mesh = MeshWhole(raster);
  const std::vector<std::string> dims = {std::to_string(size.x), std::to_string(size.y), std::to_string(size.z)};
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "marchingcubes.py", {"surface", File("noise.raw"), dims[0], dims[1], dims[2],
                           Write("noise_positions.raw", vxtest::Positions(*mesh)),
                           Write("noise_indices.raw", vxtest::Indices(*mesh))}));
}

// ---- Blocks with borders, as the mesh manager runs them ----

// Meshes `volume` (the whole level, R8) as the blocks of octree depth
// `depth` that meet `region`, each assembled with its border from its
// neighbours and walked on the pool; then merges label 1.
std::shared_ptr<MCMesh> MeshByBlocks(const Raster& volume, int depth, const MCBox& region, TaskManager& pool,
                                     MCResultStore& store) {
  const glm::ivec3 levelSize = volume.GetSize();
  store.Reset(false);
  // Breadth-first walk down the tree: for each level the boxes at the front are replaced by their
  // eight children at the back, so the queue ends up holding just the boxes of the wanted depth,
  // in id order.
  std::deque<MCBox> boxes = {MCBox{}};
  int first = 0, count = 1;
  float levelScale = 1.0f;
  for (int level = 0; level < depth; ++level) {
    for (int i = 0; i < count; ++i) {
      for (int child = 0; child < 8; ++child) boxes.push_back(GetOctantBox(boxes.front(), child));
      boxes.pop_front();
    }
    // Node ids run level by level from the root at 0, so the first ids of the levels are 0, 1, 9,
    // 73. At depth 1 there are 8 nodes from id 1 on, and at depth 2 there are 64 from id 9 on. A
    // node's box is therefore at its id minus first.
    first = first * 8 + 1;
    count *= 8;
    levelScale *= 0.5f;
  }
  // The shift rounds down, so the level's sides must be multiples of 2^depth or the blocks would
  // not cover it. A side of 32 at depth 1 gives blocks of 16.
  const glm::ivec3 blockSize = levelSize >> depth;
  auto originOf = [&](const MCBox& box) { return glm::ivec3(glm::vec3(levelSize) * box.min); };
  for (int i = 0; i < count; ++i) {
    const int id = first + i;
    const MCBox& box = boxes[static_cast<size_t>(i)];
    if (!BoxesOverlap(box, region)) continue;
    std::array<bool, 6> faces;
    // The result is used as fractions of this block. For a region starting at x = 0.1 the first
    // block of depth 1, which covers 0 to 0.5, starts at 0.2. The faces are required by the call
    // but not used here.
    const MCBox part = GetNormalizedRegion(region, box, levelScale, faces);
    glm::ivec3 low, high;
    for (int a = 0; a < 3; ++a) {
      const float lowValue = static_cast<float>(blockSize[a]) * part.min[a];
      // Rounds up by hand: 16 * 0.2 = 3.2 is cut to 3, which is less than 3.2, so the first cell
      // is 4. The upper end is rounded down instead, so only cells whose lower corner and end lie
      // within the region are walked.
      low[a] = static_cast<int>(lowValue) + (static_cast<float>(static_cast<int>(lowValue)) < lowValue ? 1 : 0);
      high[a] = static_cast<int>(static_cast<float>(blockSize[a]) * part.max[a]);
    }
    // One more layer than the block on each upper side, because the last cells have their upper
    // corners in the neighbouring blocks. It starts as zeros, which count as outside.
    Raster padded = Raster::ConstructEmpty(volume.GetDataType(), blockSize + 1);
    padded.Place(volume.Crop(originOf(box), blockSize), glm::ivec3(0));
    // The bits of an entry tell along which axes the neighbour lies: 1 is x, 2 is y, 4 is z. The
    // order follows the kind number passed to the neighbour functions: three faces, then three
    // edges, then the corner.
    static constexpr int kDirections[7] = {1, 2, 4, 3, 5, 6, 7};
    for (int kind = 0; kind < 7; ++kind) {
      bool needed = true;
      for (int a = 0; a < 3; ++a) {
        // A border slab is read only if the walk reaches the block's end on each axis of its
        // direction. The slab for direction 3, for example, needs both x and y to end at the block
        // size.
        if ((kDirections[kind] >> a) & 1) needed = needed && high[a] == blockSize[a];
      }
      if (!needed) continue;
      const NeighbourRegion slab = GetNeighbourRegion(blockSize, kind);
      const int neighbour = GetNeighbourNode(id, kind);
      if (neighbour < 0) continue;  // beyond the volume: the zeros stay
      // The slab is cut from the neighbour's first layers, at its origin, and goes to the upper
      // side of this block. The subtraction works because the neighbour is a node of the same
      // depth.
      padded.Place(volume.Crop(originOf(boxes[static_cast<size_t>(neighbour - first)]), slab.size),
                   slab.destination);
    }
    const glm::ivec3 origin = originOf(box);
    // The task may run after this pass of the loop has ended, so the block's raster, bounds and
    // origin are captured by value. Only the store is shared, and it belongs to the caller.
    pool.AddTask(new TaskManager::Task([padded, low, high, origin, levelSize, &store](std::function<void()>&) {
      EXPECT_TRUE(ExtractBinary(padded, {low.x, low.y, low.z, high.x, high.y, high.z}, origin, levelSize, store, 0));
    }));
  }
  // The merge must see the blocks of all tasks, so it has to wait until none is left running.
  pool.WaitUntilIdle();
  return MergeBlockResults(store, false, 1);
}

TEST_F(MarchingCubesTest, BlocksWithBordersWeldLikeOneBlock) {
  const glm::ivec3 size(32);
  // A ball across the block faces, speckle around the centre, and speckle
  // against the volume's upper faces (closed there by the zero slabs).
  const Raster volume = vxtest::MaskRaster(size, [](int x, int y, int z) {
    const glm::vec3 d = glm::vec3(x, y, z) - glm::vec3(14.3f, 15.6f, 13.2f);
    // The ball has radius 9. Its middle slab, x from 12 to 19, is left out so that the speckle
    // below decides there, and the remaining caps lie on both sides of the block face at x = 16.
    if (glm::dot(d, d) < 81.0f && (x < 12 || x > 19)) return true;
    // Blocks of 16 meet at the point (16, 16, 16), which lies inside this box. The speckle
    // therefore crosses faces, edges and the shared corner, and a wrong slab of any of the seven
    // kinds can change the mesh.
    if (x >= 12 && x < 21 && y >= 11 && y < 20 && z >= 10 && z < 22) return Speckle(x, y, z);
    return x >= 26 && y >= 20 && Speckle(x, y, z);
  });
  TaskManager pool(5);
  // The second region does not end on whole voxels, so the rounding of its bounds inside the
  // blocks is compared with the rounding on the whole level.
  for (const MCBox& region : {MCBox{}, MCBox{glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(0.8f, 0.9f, 0.7f)}}) {
    MCResultStore store;
    const std::shared_ptr<MCMesh> blocks = MeshByBlocks(volume, 1, region, pool, store);

    // The reference: the whole level as one block with a zero border.
    Raster whole = Raster::ConstructEmpty(Raster::R8, size + 1);
    whole.Place(volume, glm::ivec3(0));
    glm::ivec3 low, high;
    for (int a = 0; a < 3; ++a) {
      // The same rounding as in the blocks: 32 * 0.1 = 3.2 starts at cell 4, and 32 * 0.8 = 25.6
      // ends at 25. In the block from 16 on the end is 16 * 0.6 = 9.6, cut to 9, and 16 + 9 is 25
      // again.
      low[a] = static_cast<int>(std::ceil(32.0f * region.min[a]));
      high[a] = static_cast<int>(32.0f * region.max[a]);
    }
    MCResultStore one;
    // The grid is the level's size without the border, as for the blocks. The keys and the cut at
    // the upper faces depend on it, so another grid would not be comparable.
    ASSERT_TRUE(ExtractBinary(whole, {low.x, low.y, low.z, high.x, high.y, high.z}, glm::ivec3(0), size, one, 0));
    const std::shared_ptr<MCMesh> reference = MergeBlockResults(one, false, 1);

    ASSERT_GT(reference->GetTriangleCount(), 500u);
    // With a single stored block there would be nothing to weld.
    EXPECT_GT(store.GetBlockCount(1), 1);
    EXPECT_TRUE(vxtest::SamePositions(*blocks, *reference))
        << blocks->GetVertexCount() << " vertices, one block " << reference->GetVertexCount();
    // Blocks list their triangles in another order than one walk over the level does, so the
    // triangles are compared as sets. Vertices can be compared directly because the merge numbers
    // them by key.
    EXPECT_EQ(vxtest::TriangleSet(*blocks), vxtest::TriangleSet(*reference));
  }
}

TEST_F(MarchingCubesTest, ManyBlocksStoreAtOnceConcurrently) {
  const glm::ivec3 size(48, 40, 36);
  // The extra layer of zeros gives the last blocks on each axis the upper corners they read, and
  // closes the surface there.
  Raster labels = Raster::ConstructEmpty(Raster::R16, size + 1);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(labels.GetScanLinePtr(y, z));
      // Inside voxels carry label 1, 2 or 3 in columns of 7 x 9 voxels: at x = 10, y = 20 the
      // label is 1 + (1 + 2) % 3 = 1. The blocks are 8 wide, so label borders mostly fall inside
      // them and a block can hold several labels.
      for (int x = 0; x < size.x; ++x) row[x] = static_cast<uint16_t>(Speckle(x, y, z) ? 1 + (x / 7 + y / 9) % 3 : 0);
    }
  }
  // Blocks of 8 x 8 x 6 cells of the one raster, all at once on the pool,
  // against the same blocks one after another.
  std::vector<CellRegion> regions;
  // That makes 6 x 5 x 6 = 180 blocks, which together cover the volume once with no cell in two of
  // them.
  for (int z = 0; z < size.z; z += 6)
    for (int y = 0; y < size.y; y += 8)
      for (int x = 0; x < size.x; x += 8) regions.push_back({x, y, z, x + 8, y + 8, z + 6});
  auto run = [&](MCResultStore& store, TaskManager* pool) {
    store.Reset(true);
    for (const CellRegion& region : regions) {
      // The store and the labels are shared by reference, while the region is copied into the
      // task. The tasks only read the labels, so the store is the one object they write to
      // together.
      auto work = [&store, &labels, region, size](std::function<void()>&) {
        ExtractLabels(labels, region, {1, 2, 3}, glm::ivec3(0), size, store, false);
      };
      // The task's parameter is a reference that is not const, so a direct call needs a named
      // object even though the work ignores it.
      std::function<void()> unused;
      if (pool)
        pool->AddTask(new TaskManager::Task(work));
      else
        work(unused);
    }
    // The tasks refer to the caller's store, and the counts and merges that follow read it, so
    // this must not return while a task is still running.
    if (pool) pool->WaitUntilIdle();
  };
  MCResultStore serial, parallel;
  run(serial, nullptr);
  TaskManager pool(9);
  run(parallel, &pool);
  for (const uint32_t label : {1u, 2u, 3u}) {
    // A block lost or stored twice by tasks finishing together would change the count, even if the
    // welded positions still agreed.
    EXPECT_EQ(parallel.GetBlockCount(label), serial.GetBlockCount(label)) << label;
    const std::shared_ptr<MCMesh> a = MergeBlockResults(parallel, false, label);
    const std::shared_ptr<MCMesh> b = MergeBlockResults(serial, false, label);
    EXPECT_TRUE(vxtest::SamePositions(*a, *b)) << label;
    EXPECT_EQ(vxtest::TriangleSet(*a), vxtest::TriangleSet(*b)) << label;
  }
}

TEST_F(MarchingCubesTest, ParallelMergeAndMeshWorkMatchOnePassToTheBit) {
  // Speckle in blocks of 8 x 8 x 6 cells: vertices on every shared face, and
  // enough keys for the merge to weld many key ranges apart.
  const glm::ivec3 size(48, 40, 36);
  // The raster is one voxel larger than the grid, and the condition keeps that upper layer empty.
  // Blocks at the end can then read their corners, and the surface closes there.
  const Raster volume = vxtest::MaskRaster(size + 1, [size](int x, int y, int z) {
    return x < size.x && y < size.y && z < size.z && Speckle(x, y, z);
  });
  MCResultStore store;
  for (int z = 0; z < size.z; z += 6)
    for (int y = 0; y < size.y; y += 8)
      for (int x = 0; x < size.x; x += 8)
        ASSERT_TRUE(ExtractBinary(volume, {x, y, z, x + 8, y + 8, z + 6}, glm::ivec3(0), size, store, 0));
  const MCParallel parallel = FourThreads();
  const glm::mat4 scale = GetLevelScaleMatrix(glm::vec3(0.5f, 0.25f, 2.0f), 1, 8);
  // Runs merge, normals and scaling one after another in the given way, so a difference in any
  // step reaches the comparison. The store is merged several times in this test, so a merge must
  // leave it unchanged. The true in the merge asks for the components.
  auto mesh = [&](const MCParallel& how) {
    std::shared_ptr<MCMesh> made = MergeBlockResults(store, true, 1, how);
    made->ComputeNormals(how);
    made->Transform(scale, true, how);
    return made;
  };
  // An empty MCParallel means that the work is done in one pass on the calling thread.
  const std::shared_ptr<MCMesh> one = mesh({});
  const std::shared_ptr<MCMesh> split = mesh(parallel);
  ASSERT_GT(one->GetVertexCount(), 20000u);
  ASSERT_EQ(split->GetVertexCount(), one->GetVertexCount());
  // Bytes are compared without a tolerance. Float sums depend on the order of their terms, so
  // splitting the work must not change the order or the grouping of a sum that rounds.
  EXPECT_EQ(std::memcmp(split->vertices.data(), one->vertices.data(), one->vertices.size() * sizeof(MCVertex)), 0);
  EXPECT_EQ(split->indices, one->indices);
  EXPECT_EQ(split->componentRoots, one->componentRoots);
  EXPECT_EQ(split->boxMin, one->boxMin);
  EXPECT_EQ(split->boxMax, one->boxMax);
  // And the one pass still welds as one block does.
  MCResultStore whole;
  ASSERT_TRUE(ExtractBinary(volume, {0, 0, 0, size.x, size.y, size.z}, glm::ivec3(0), size, whole, 0));
  const std::shared_ptr<MCMesh> reference = MergeBlockResults(whole, false, 1, parallel);
  EXPECT_EQ(vxtest::TriangleSet(*reference), vxtest::TriangleSet(*MergeBlockResults(store, false, 1)));
}

TEST_F(MarchingCubesTest, NormalsFromTheWalkAreComputeNormalsBytes) {
  // Speckle and a ball in blocks of 8 x 8 x 6 cells, far from the grid's
  // origin: the blocks' sums of a shared vertex add up in the merge.
  const glm::ivec3 size(40, 32, 30);
  // With this offset the keys reach about 9.8e11, well past 32 bits, and positions near 70000
  // leave a float fewer bits for the fraction. Normals must come out the same there whether they
  // are summed in the walk or computed from the merged positions.
  const glm::ivec3 offset(70000, 5000, 900);
  const Raster volume = vxtest::MaskRaster(size + 1, [size](int x, int y, int z) {
    if (x >= size.x || y >= size.y || z >= size.z) return false;
    const glm::vec3 d = glm::vec3(x, y, z) - glm::vec3(27.3f, 15.6f, 14.2f);
    return x < 16 ? Speckle(x, y, z) : glm::dot(d, d) < 100.0f;
  });
  MCResultStore store;
  for (int z = 0; z < size.z; z += 6)
    for (int y = 0; y < size.y; y += 8)
      for (int x = 0; x < size.x; x += 8)
        ASSERT_TRUE(ExtractBinary(volume, {x, y, z, x + 8, y + 8, z + 6}, offset, offset + size, store, 0));
  for (const MCParallel& how : {MCParallel{}, FourThreads()}) {
    // The last argument asks the merge to make the normals from the sums the walk stored with each
    // block. A vertex on a block face has a part of its sum in each block that touches it.
    const std::shared_ptr<MCMesh> made = MergeBlockResults(store, false, 1, how, true);
    EXPECT_TRUE(made->hasNormals);
    const std::shared_ptr<MCMesh> plain = MergeBlockResults(store, false, 1, how);
    EXPECT_FALSE(plain->hasNormals);
    ASSERT_GT(plain->GetVertexCount(), 5000u);
    EXPECT_TRUE(std::all_of(plain->vertices.begin(), plain->vertices.end(), [](const MCVertex& v) {
      return v.normal[0] == 0 && v.normal[1] == 0 && v.normal[2] == 0 && v.normal[3] == 0;
    })) << "no normals until they are computed";
    plain->ComputeNormals(how);
    EXPECT_TRUE(plain->hasNormals);
    ASSERT_EQ(made->GetVertexCount(), plain->GetVertexCount());
    EXPECT_EQ(
        std::memcmp(made->vertices.data(), plain->vertices.data(), plain->vertices.size() * sizeof(MCVertex)),
        0);
    EXPECT_EQ(made->indices, plain->indices);

    // Scaled as the vertices are written: Transform's bytes and box.
    const glm::mat4 scale = GetLevelScaleMatrix(glm::vec3(0.5f, 0.25f, 2.0f), 1, 8);
    // Given a matrix, the merge scales the positions while it writes them, which has to match a
    // merge followed by Transform.
    const std::shared_ptr<MCMesh> scaled = MergeBlockResults(store, false, 1, how, true, &scale);
    // This changes the mesh in place, so it has to come after the comparison with the unscaled
    // one.
    made->Transform(scale, true, how);
    ASSERT_EQ(scaled->GetVertexCount(), made->GetVertexCount());
    EXPECT_EQ(
        std::memcmp(scaled->vertices.data(), made->vertices.data(), made->vertices.size() * sizeof(MCVertex)),
        0);
    EXPECT_EQ(scaled->indices, made->indices);
    EXPECT_EQ(scaled->boxMin, made->boxMin);
    EXPECT_EQ(scaled->boxMax, made->boxMax);
  }

  // Moved vertices need their normals again; no move keeps them.
  std::shared_ptr<MCMesh> mesh = MergeBlockResults(store, false, 1, {}, true);
  // Zero passes move nothing, so the normals remain valid. One pass moves vertices and clears the
  // flag, and the normals have to be computed again before use.
  SmoothMesh(*mesh, 0);
  EXPECT_TRUE(mesh->hasNormals);
  SmoothMesh(*mesh, 1);
  EXPECT_FALSE(mesh->hasNormals);

  // Blocks without sums (stored from a key map) merge without normals.
  MCKeyMap keys;
  std::vector<MCKeyTriangle> triangles;
  // Case 1 has only corner 0 inside and gives a single triangle over the cell's x, y and z edges
  // at that corner. A key map holds no normal sums, so neither does the block stored from it.
  ProcessCell(keys, triangles, 1, glm::ivec3(2), glm::ivec3(8), glm::ivec3(8));
  MCResultStore fromMap;
  ASSERT_TRUE(StoreBlockResult(fromMap, keys, triangles, 1));
  EXPECT_FALSE(MergeBlockResults(fromMap, false, 1, {}, true)->hasNormals);
  // Nor scaled: their normals are computed from the grid's positions first.
  const glm::mat4 twice = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
  // The matrix is passed but not applied, because normals computed from scaled positions would
  // differ. A caller that passes one has to look at hasNormals: if it is false, the normals and
  // the scaling are still to be done.
  const std::shared_ptr<MCMesh> unscaled = MergeBlockResults(fromMap, false, 1, {}, true, &twice);
  EXPECT_FALSE(unscaled->hasNormals);
  EXPECT_TRUE(vxtest::SamePositions(*unscaled, *MergeBlockResults(fromMap, false, 1)));

  // Sums that do not match the vertices are refused.
  vxtest::LogCapture log;
  MCBlockResult bad;
  // Keys, positions and triangle agree with one another, so the two sums for three vertices are
  // the only reason to refuse the block.
  bad.keys = {3, 7, 9};
  bad.positions.resize(3);
  bad.triangles = {0, 1, 2};
  bad.normalSums.resize(2);
  EXPECT_FALSE(StoreBlockResult(fromMap, std::move(bad), 1));
  EXPECT_TRUE(log.Contains("differ in length")) << log.Text();
}

// ---- Labels ----

TEST_F(MarchingCubesTest, PlainAndOverlappingLabels) {
  // The raster needs no extra border here: both boxes keep at least one voxel from its faces, so
  // their surfaces close inside it.
  const glm::ivec3 size(14, 12, 10);
  Raster raster = Raster::ConstructEmpty(Raster::R16, size);
  auto inBox = [](int x, int y, int z, glm::ivec3 lo, glm::ivec3 hi) {
    return x >= lo.x && x < hi.x && y >= lo.y && y < hi.y && z >= lo.z && z < hi.z;
  };
  // Lower corner included, upper corner excluded. The boxes share x 5 to 7, y 4 to 6 and z 3 to 5,
  // where the two ways of storing labels differ.
  const glm::ivec3 boxA[2] = {{2, 2, 2}, {8, 7, 6}}, boxB[2] = {{5, 4, 3}, {12, 10, 8}};
  auto fill = [&](bool overlapping) {
    for (int z = 0; z < size.z; ++z) {
      for (int y = 0; y < size.y; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(raster.GetScanLinePtr(y, z));
        for (int x = 0; x < size.x; ++x) {
          const bool a = inBox(x, y, z, boxA[0], boxA[1]), b = inBox(x, y, z, boxB[0], boxB[1]);
          // Overlapping: bit 0 for id 1 and bit 1 for id 2, both where the
          // boxes meet; plain: 3 in box A, 7 in box B (B wins).
          row[x] = overlapping ? static_cast<uint16_t>((a ? 1 : 0) | (b ? 2 : 0)) : b ? 7 : a ? 3 : 0;
        }
      }
    }
  };
  // The expected mesh comes from a plain mask of the box, less the voxels of `cut` when one is
  // given, so the label walk is checked against the binary one.
  auto boxMesh = [&](const glm::ivec3* box, const glm::ivec3* cut) {
    return MeshWhole(vxtest::MaskRaster(size, [&](int x, int y, int z) {
      return inBox(x, y, z, box[0], box[1]) && !(cut && inBox(x, y, z, cut[0], cut[1]));
    }));
  };

  MCResultStore store;
  store.Reset(true);
  fill(true);
  {
    vxtest::LogCapture log;
    // With overlapping labels, label n is bit n - 1 of the 16-bit voxel, so 1 to 16 are possible.
    // Labels 17 and 0 have no bit: they are skipped with a message, and the call still succeeds
    // for the others.
    ASSERT_TRUE(ExtractLabels(raster, vxtest::WholeRaster(raster), {17, 1, 0, 2, 16}, glm::ivec3(0), size, store,
                              true));
    EXPECT_TRUE(log.Contains("Mesh label 17 skipped: no mask bit")) << log.Text();
    EXPECT_TRUE(log.Contains("Mesh label 0 skipped")) << log.Text();
  }
  EXPECT_EQ(store.GetBlockCount(17), 0);
  EXPECT_EQ(store.GetBlockCount(16), 0);  // bit 15 is set nowhere
  // Labels 1 and 2 each give their whole box, also where both bits are set.
  for (const auto& [label, box] : std::vector<std::pair<uint32_t, const glm::ivec3*>>{{1, boxA}, {2, boxB}}) {
    const std::shared_ptr<MCMesh> mesh = MergeBlockResults(store, false, label);
    const std::shared_ptr<MCMesh> expected = boxMesh(box, nullptr);
    EXPECT_TRUE(vxtest::SamePositions(*mesh, *expected)) << label;
    EXPECT_EQ(mesh->indices, expected->indices) << label;
  }

  // Clears the blocks of the overlapping run. Otherwise the counts for labels 1 and 2 below would
  // still find them.
  store.Reset(true);
  fill(false);
  // Here a label is the voxel's whole value. Read as bits, 3 and 7 would set both label 1 and
  // label 2, so the zero counts for those show that the values are not taken apart.
  ASSERT_TRUE(ExtractLabels(raster, vxtest::WholeRaster(raster), {1, 2, 3, 7, 0}, glm::ivec3(0), size, store, false));
  EXPECT_EQ(store.GetBlockCount(1), 0);
  EXPECT_EQ(store.GetBlockCount(2), 0);
  EXPECT_EQ(store.GetBlockCount(7), 1);
  const std::shared_ptr<MCMesh> three = MergeBlockResults(store, false, 3);
  // Box B overwrote box A where they meet, so label 3 keeps only the part of A outside B.
  const std::shared_ptr<MCMesh> expected = boxMesh(boxA, boxB);
  EXPECT_TRUE(vxtest::SamePositions(*three, *expected));
  EXPECT_EQ(three->indices, expected->indices);
  // A label without a stored block merges to an empty mesh.
  const std::shared_ptr<MCMesh> none = MergeBlockResults(store, true, 2);
  EXPECT_EQ(none->GetVertexCount(), 0u);
  EXPECT_EQ(none->GetTriangleCount(), 0u);
  EXPECT_EQ(none->GetComponentCount(), 0u);
}

// ---- Refused input ----

TEST_F(MarchingCubesTest, MalformedInputIsRefusedAndStoresNothing) {
  // Six by five by four voxels make 5 x 4 x 3 cells, so {0, 0, 0, 5, 4, 3} is the largest region
  // this raster allows.
  const Raster r8 = vxtest::MaskRaster(glm::ivec3(6, 5, 4), [](int x, int y, int z) { return Speckle(x, y, z); });
  const Raster r16 = Raster::ConstructEmpty(Raster::R16, glm::ivec3(6, 5, 4));
  struct Case {
    const char* why;
    std::function<bool(MCResultStore&)> call;
    const char* logged;
  };
  const glm::ivec3 grid(6, 5, 4);
  const Case cases[] = {
      {"region end plus border beyond the raster",
       [&](MCResultStore& s) { return ExtractBinary(r8, {0, 0, 0, 6, 4, 3}, glm::ivec3(0), grid, s, 0); },
       "smaller than the region end 6 plus its border"},
      {"region before the raster",
       [&](MCResultStore& s) { return ExtractBinary(r8, {-1, 0, 0, 3, 3, 3}, glm::ivec3(0), grid, s, 0); },
       "outside the raster"},
      {"region ending before it starts",
       [&](MCResultStore& s) { return ExtractBinary(r8, {3, 0, 0, 2, 3, 3}, glm::ivec3(0), grid, s, 0); },
       "outside the raster"},
      {"cells beyond the grid",
       [&](MCResultStore& s) { return ExtractBinary(r8, {0, 0, 0, 5, 4, 3}, glm::ivec3(2, 0, 0), grid, s, 0); },
       "outside the grid"},
      {"keys past 64 bits",
       [&](MCResultStore& s) {
         // A grid of 2^22 on each side has 2^66 points, and three keys for each, which no 64-bit
         // key can number.
         return ExtractBinary(r8, {0, 0, 0, 5, 4, 3}, glm::ivec3(0), glm::ivec3(1 << 22), s, 0);
       },
       "do not fit in 64 bits"},
      {"channel offset outside the voxel",
       [&](MCResultStore& s) { return ExtractBinary(r8, {0, 0, 0, 5, 4, 3}, glm::ivec3(0), grid, s, 1); },
       "channel byte offset 1"},
      {"no raster", [&](MCResultStore& s) { return ExtractBinary(Raster(), {0, 0, 0, 1, 1, 1}, glm::ivec3(0), grid, s, 0); },
       "no readable voxels"},
      {"empty label list",
       [&](MCResultStore& s) { return ExtractLabels(r16, {0, 0, 0, 5, 4, 3}, {}, glm::ivec3(0), grid, s, false); },
       "label list is empty"},
      {"labels on bytes",
       [&](MCResultStore& s) { return ExtractLabels(r8, {0, 0, 0, 5, 4, 3}, {1}, glm::ivec3(0), grid, s, false); },
       "labels need 2 bytes per voxel"},
  };
  for (const Case& c : cases) {
    vxtest::LogCapture log;
    MCResultStore store;
    store.Reset(true);
    EXPECT_FALSE(c.call(store)) << c.why;
    EXPECT_FALSE(store.HasAnyBlock()) << c.why;
    EXPECT_TRUE(log.Contains("Mesh block refused")) << c.why << ": " << log.Text();
    EXPECT_TRUE(log.Contains(c.logged)) << c.why << ": " << log.Text();
  }
  // The largest grid whose keys fit is taken; an empty region stores nothing.
  MCResultStore store;
  // 2^60 points with three keys each need 3 * 2^60 values, about 3.5e18, which is below 2^64. Only
  // the grid is this large; the raster and the region stay small.
  EXPECT_TRUE(ExtractBinary(r8, {0, 0, 0, 5, 4, 3}, glm::ivec3(0), glm::ivec3(1 << 20, 1 << 20, 1 << 20), store, 0));
  EXPECT_EQ(store.GetBlockCount(1), 1);
  MCResultStore empty;
  // Start and end are equal in x, so there are no cells. That is a success with nothing to store,
  // unlike an end that lies before its start, which is refused above.
  EXPECT_TRUE(ExtractBinary(r8, {2, 2, 2, 2, 4, 3}, glm::ivec3(0), grid, empty, 0));
  EXPECT_FALSE(empty.HasAnyBlock());
  // Voxels beyond the grid are outside, whatever the raster holds there.
  const Raster full = vxtest::MaskRaster(glm::ivec3(4), [](int, int, int) { return true; });
  MCResultStore clipped;
  // The region reads voxel 3 as the upper corner of the last cells, but the grid ends after voxel
  // 2, so it has to count as outside. The surface then lies halfway between the centres 2.5 and
  // 3.5, at 3.
  ASSERT_TRUE(ExtractBinary(full, {0, 0, 0, 3, 3, 3}, glm::ivec3(0), glm::ivec3(3), clipped, 0));
  const std::shared_ptr<MCMesh> open = MergeBlockResults(clipped, false, 1);
  for (const MCVertex& v : open->vertices) EXPECT_LE(glm::max(v.position.x, glm::max(v.position.y, v.position.z)), 3.0f);
  // A store block with a triangle past its vertices is refused.
  vxtest::LogCapture log;
  MCBlockResult broken;
  broken.keys = {1, 2};
  broken.positions.resize(2);
  // Index 2 would need a third vertex, and the block has two. The store keeps the one block it got
  // from the large grid above.
  broken.triangles = {0, 1, 2};
  EXPECT_FALSE(StoreBlockResult(store, std::move(broken), 1));
  EXPECT_EQ(store.GetBlockCount(1), 1);
  // A result without vertices and triangles is not stored either, and the return value says so.
  EXPECT_FALSE(store.Store(2, MCBlockResult{}));
}

// ---- Components ----

// A component of `vertices` vertices from `base` on and `triangles`
// triangles: a strip, then repeats of its first triangle.
void AddComponent(MCMesh& mesh, uint64_t vertices, uint64_t triangles) {
  const uint64_t base = mesh.vertices.size();
  for (uint64_t v = 0; v < vertices; ++v) {
    MCVertex vertex;
    // The y coordinate is the component's first vertex number, so the components lie apart and the
    // box of a split part tells which one it is. z alternates between 0 and 1, which makes the
    // strip a zigzag.
    vertex.position = glm::vec3(static_cast<float>(v), static_cast<float>(base), static_cast<float>(v % 2));
    mesh.vertices.push_back(vertex);
  }
  for (uint64_t t = 0; t < triangles; ++t) {
    // A strip of n vertices has n - 2 triangles; for 100 vertices these are 0 to 97, and triangles
    // 98 and 99 repeat the first. The subtraction is unsigned, so a component needs at least three
    // vertices.
    const uint64_t i = t < vertices - 2 ? t : 0;
    mesh.indices.insert(mesh.indices.end(), {base + i, base + i + 1, base + i + 2});
  }
}

TEST(MarchingCubesComponents, AtLeastOneHundredVerticesAndTriangles) {
  MCMesh mesh;
  struct Part {
    uint64_t vertices, triangles;
    bool survives;
  };
  // The first part just meets both limits, the second misses only the vertex limit and the third
  // only the triangle limit. A component has to reach 100 of both to survive.
  const Part parts[] = {{100, 100, true}, {99, 120, false}, {150, 99, false}, {3, 1, false}, {240, 400, true}};
  std::vector<uint64_t> firstVertex;
  for (const Part& p : parts) {
    // Taken before the part is added, so it is the index of the part's first vertex: 0, 100, 199,
    // 349 and 352.
    firstVertex.push_back(mesh.vertices.size());
    AddComponent(mesh, p.vertices, p.triangles);
  }
  FindComponents(mesh);
  std::vector<uint64_t> roots, vertexCounts, triangleCounts;
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (!parts[i].survives) continue;
    roots.push_back(firstVertex[i]);  // the strip joins everything under its first vertex
    vertexCounts.push_back(parts[i].vertices);
    triangleCounts.push_back(parts[i].triangles);
  }
  EXPECT_EQ(mesh.componentRoots, roots);
  EXPECT_EQ(mesh.componentVertexCounts, vertexCounts);
  EXPECT_EQ(mesh.componentTriangleCounts, triangleCounts);
  ASSERT_EQ(mesh.triangleComponents.size(), mesh.GetTriangleCount());
  size_t t = 0;
  for (size_t i = 0; i < std::size(parts); ++i) {
    // Triangles of components that are too small keep their root here too, so this list has an
    // entry for each of the 720 triangles, while the root and count lists name only the two
    // survivors.
    for (uint64_t k = 0; k < parts[i].triangles; ++k, ++t) EXPECT_EQ(mesh.triangleComponents[t], firstVertex[i]);
  }

  const std::vector<std::shared_ptr<MCMesh>> split = SplitComponents(mesh);
  ASSERT_EQ(split.size(), 2u);
  for (size_t i = 0; i < split.size(); ++i) {
    EXPECT_EQ(split[i]->GetVertexCount(), vertexCounts[i]);
    EXPECT_EQ(split[i]->GetTriangleCount(), triangleCounts[i]);
    EXPECT_TRUE(split[i]->IndicesValid());
    EXPECT_TRUE(split[i]->triangleComponents.empty());
    // Renumbered in order of first use: the strip's vertices in order.
    EXPECT_EQ(split[i]->vertices[5].position, mesh.vertices[roots[i] + 5].position);
    // Box of the strip laid out by AddComponent: x from 0 to n - 1, y fixed at the first vertex
    // number, z from 0 to 1. For the last part that is (0, 352, 0) to (239, 352, 1).
    EXPECT_EQ(split[i]->boxMin, glm::vec3(0.0f, static_cast<float>(roots[i]), 0.0f));
    EXPECT_EQ(split[i]->boxMax,
              glm::vec3(static_cast<float>(vertexCounts[i] - 1), static_cast<float>(roots[i]), 1.0f));
  }

  vxtest::LogCapture log;
  // FindComponents was not run on this mesh, so there is nothing to split by. The split reports
  // that and returns an empty list instead of the mesh as one part.
  MCMesh plain;
  AddComponent(plain, 200, 200);
  EXPECT_TRUE(SplitComponents(plain).empty());
  EXPECT_TRUE(log.Contains("no sound component data")) << log.Text();
}

TEST_F(MarchingCubesTest, ComponentsMatchScipyLabels) {
  MCResultStore store;
  const glm::ivec3 size = WalkOracleMask("blobs", "blobs.raw", {"44", "44", "30"}, store);
  // The helper gives a size of zero when it could not produce or walk the mask, and the store is
  // then of no use to the rest of the test.
  ASSERT_NE(size, glm::ivec3(0));
  const std::shared_ptr<MCMesh> mesh = MergeBlockResults(store, true, 1);
  const std::vector<std::shared_ptr<MCMesh>> parts = SplitComponents(*mesh);
  ASSERT_EQ(parts.size(), mesh->GetComponentCount());
  ASSERT_GE(parts.size(), 3u);
  ASSERT_LT(parts.size(), 18u) << "some blobs are too small to survive";
  std::vector<float> positions;
  std::vector<int64_t> partOf;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::vector<float> p = vxtest::Positions(*parts[i]);
    positions.insert(positions.end(), p.begin(), p.end());
    // One part number for each vertex, added in the same order as the positions, so entry i of
    // this list belongs to the i-th x, y, z triple.
    partOf.insert(partOf.end(), parts[i]->GetVertexCount(), static_cast<int64_t>(i));
    EXPECT_EQ(parts[i]->GetVertexCount(), mesh->componentVertexCounts[i]);
    EXPECT_EQ(parts[i]->GetTriangleCount(), mesh->componentTriangleCounts[i]);
  }
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "marchingcubes.py", {"components", File("blobs.raw"), std::to_string(size.x), std::to_string(size.y),
                           std::to_string(size.z), Write("parts_positions.raw", positions),
                           Write("parts.raw", partOf)}));
}

// ---- Smoothing, normals, transforms ----

TEST(MarchingCubesMeshWork, SmoothingPasses) {
  MCMesh mesh;
  for (const glm::vec3& p : {glm::vec3(0, 0, 0), glm::vec3(4, 0, 0), glm::vec3(4, 4, 0), glm::vec3(0, 4, 2),
                            glm::vec3(9, 9, 9)}) {
    MCVertex v;
    v.position = p;
    mesh.vertices.push_back(v);
  }
  // Vertices 0 and 2 share several triangles. A neighbour must count once however many triangles
  // name it, or the shared edges would pull harder than the others.
  mesh.indices = {0, 1, 2, 0, 2, 3, 2, 0, 3};  // the last repeats the second's vertices
  const MCMesh before = mesh;
  SmoothMesh(mesh, 0);
  EXPECT_TRUE(vxtest::SamePositions(mesh, before));
  SmoothMesh(mesh, 1);
  // 0: itself and 1, 2, 3; 1: itself, 0 and 2; 2: all four; vertex 4 is in no
  // triangle and stays.
  EXPECT_EQ(mesh.vertices[0].position, glm::vec3(8, 8, 2) / 4.0f);
  EXPECT_EQ(mesh.vertices[1].position, glm::vec3(8, 4, 0) / 3.0f);
  EXPECT_EQ(mesh.vertices[2].position, glm::vec3(8, 8, 2) / 4.0f);
  // Vertex 3 with its neighbours 0 and 2: (0, 4, 2) + (0, 0, 0) + (4, 4, 0) = (4, 8, 2), divided
  // by three. Counting neighbours once for each triangle would give another average.
  EXPECT_EQ(mesh.vertices[3].position, glm::vec3(4, 8, 2) / 3.0f);
  EXPECT_EQ(mesh.vertices[4].position, glm::vec3(9, 9, 9));
  // Jacobi: the second pass starts from the first pass's positions.
  MCMesh twice = before;
  SmoothMesh(twice, 2);
  const glm::vec3 p1[4] = {mesh.vertices[0].position, mesh.vertices[1].position, mesh.vertices[2].position,
                           mesh.vertices[3].position};
  // If a pass wrote into the positions it was reading, vertex 1 would be averaged with a vertex 0
  // that had already moved in the second pass. The expected sum starts with the vertex itself,
  // since an exact float comparison can depend on the order of adding.
  EXPECT_EQ(twice.vertices[1].position, (p1[1] + p1[0] + p1[2]) / 3.0f);

  vxtest::LogCapture log;
  MCMesh broken = before;
  // Index 7 is beyond the five vertices, and ten indices are no whole number of triangles. Such a
  // mesh must be left untouched, not smoothed in part.
  broken.indices.push_back(7);
  SmoothMesh(broken, 1);
  EXPECT_TRUE(vxtest::SamePositions(broken, before));
  EXPECT_TRUE(log.Contains("not smoothed")) << log.Text();
}

TEST_F(MarchingCubesTest, NormalsPointOutwards) {
  const Raster raster = vxtest::MaskRaster(glm::ivec3(5), [](int x, int y, int z) { return x == 2 && y == 2 && z == 2; });
  std::shared_ptr<MCMesh> mesh = MeshWhole(raster);
  MCVertex unused;
  unused.position = glm::vec3(1.0f);
  // A leftover value on a vertex that no triangle uses: computing the normals has to reset it to
  // zero, not leave it.
  unused.normal[0] = 55;
  mesh->vertices.push_back(unused);
  mesh->ComputeNormals();
  for (size_t i = 0; i < 6; ++i) {
    const MCVertex& v = mesh->vertices[i];
    const glm::vec3 outward = v.position - glm::vec3(2.5f);  // 0.5 along one axis
    // The outward direction is 0.5 long along one axis, so multiplying by 254 gives 127, the
    // largest normal component. The tolerance of 1 allows for rounding to a whole number.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.normal[k], outward[k] * 254.0f, 1.0) << i << " " << k;
    EXPECT_EQ(v.normal[3], 0);
  }
  EXPECT_EQ(mesh->vertices[6].normal[0], 0) << "a vertex of no triangle";

  // Area weighting: a large triangle outweighs a small one.
  MCMesh two;
  for (const glm::vec3& p : {glm::vec3(0, 0, 0), glm::vec3(10, 0, 0), glm::vec3(0, 10, 0), glm::vec3(0, 0, 1)}) {
    MCVertex v;
    v.position = p;
    two.vertices.push_back(v);
  }
  // Edge cross products are twice as long as the triangle's area, so adding them up unnormalised
  // does the weighting: (0, 0, 100) from the first triangle and (0, 10, 0) from the second.
  two.indices = {0, 1, 2, 0, 3, 1};  // normal +z (area 50) and +y (area 5)
  two.ComputeNormals();
  EXPECT_EQ(two.vertices[0].normal[0], 0);
  // The length is the square root of 10 * 10 + 100 * 100, about 100.5. Scaled to 127 the sum
  // becomes about (0, 12.64, 126.37), and rounding down gives 12 and 126.
  const glm::vec3 sum = glm::vec3(0, 10, 100) / std::sqrt(10100.0f) * 127.0f;
  EXPECT_EQ(two.vertices[0].normal[1], static_cast<int8_t>(std::floor(sum.y)));
  EXPECT_EQ(two.vertices[0].normal[2], static_cast<int8_t>(std::floor(sum.z)));
}

TEST(MarchingCubesMeshWork, TransformAndLevelScale) {
  MCMesh mesh;
  for (const glm::vec3& p : {glm::vec3(1, 2, 3), glm::vec3(-1, 0, 5)}) {
    MCVertex v;
    v.position = p;
    v.normal[1] = 9;
    mesh.vertices.push_back(v);
  }
  MCMesh kept = mesh;
  // glm multiplies the translation on the right, so it acts first and is scaled too: (1, 2, 3)
  // moves to (2, 2, 3) and then becomes (4, 6, 12).
  const glm::mat4 m = glm::translate(glm::scale(glm::mat4(1.0f), glm::vec3(2, 3, 4)), glm::vec3(1, 0, 0));
  mesh.Transform(m, true);
  EXPECT_EQ(mesh.vertices[0].position, glm::vec3(4, 6, 12));
  EXPECT_EQ(mesh.vertices[1].position, glm::vec3(0, 0, 20));
  EXPECT_EQ(mesh.vertices[0].normal[1], 9);
  EXPECT_EQ(mesh.boxMin, glm::vec3(0, 0, 12));
  EXPECT_EQ(mesh.boxMax, glm::vec3(4, 6, 20));
  kept.Transform(m, false);
  // Without the box flag the box is not filled in. Its minimum lies above its maximum, which marks
  // it as holding no vertex.
  EXPECT_EQ(kept.boxMin, glm::vec3(1e12f));
  EXPECT_EQ(kept.boxMax, glm::vec3(-1e24f));

  // Two levels skipped: voxel size x 4, except z when the tree halves only x and y.
  const glm::vec3 voxel(0.5f, 0.25f, 2.0f);
  // The arguments are the voxel size, the number of levels skipped and the children of a tree
  // node. Two levels give a factor of 2^2 = 4: 0.5, 0.25 and 2 become 2, 1 and 8. With four
  // children z keeps its 2.
  const glm::mat4 octree = GetLevelScaleMatrix(voxel, 2, 8);
  const glm::mat4 quadtree = GetLevelScaleMatrix(voxel, 2, 4);
  EXPECT_EQ(glm::vec3(octree * glm::vec4(1, 1, 1, 1)), glm::vec3(2.0f, 1.0f, 8.0f));
  EXPECT_EQ(glm::vec3(quadtree * glm::vec4(1, 1, 1, 1)), glm::vec3(2.0f, 1.0f, 2.0f));
  EXPECT_EQ(glm::vec3(GetLevelScaleMatrix(voxel, 0, 8) * glm::vec4(1, 1, 1, 1)), voxel);
}

// ---- The stent scan ----

TEST_F(MarchingCubesTest, StentScanMeshesClosedAndAsLargeAsSkimages) {
  const vxtest::ProcessResult written =
      vxtest::RunOracle("marchingcubes.py", {"write", "stent", File("stent.raw"), "800"});
  ASSERT_ORACLE_OK(written);
  const glm::ivec3 size = vxtest::PrintedSize(written.output);
  // The blocks below step by 32 and 64 without clipping at the end, so the sides have to be
  // multiples of these; this size gives 4 x 4 x 4 blocks.
  ASSERT_EQ(size, glm::ivec3(128, 128, 256));
  const std::vector<std::string> dims = {std::to_string(size.x), std::to_string(size.y), std::to_string(size.z)};
  TaskManager pool(5);
  // As the level: a zero border on the upper faces only, so the stent stays
  // open where it leaves the scan's lower faces; as blocks of 32 x 32 x 64.
  {
    const Raster raster = vxtest::ReadMask(File("stent.raw"), size, 0, 1);
    MCResultStore store;
    for (int z = 0; z < size.z; z += 64)
      for (int y = 0; y < size.y; y += 32)
        for (int x = 0; x < size.x; x += 32)
          pool.AddTask(new TaskManager::Task([&, x, y, z](std::function<void()>&) {
            // The block's start is copied because the loop goes on while the task waits, while the
            // raster, size and store are used by reference.
            ExtractBinary(raster, {x, y, z, x + 32, y + 32, z + 64}, glm::ivec3(0), size, store, 0);
          }));
    // The raster and the store live only in this scope, so the tasks have to be finished before it
    // ends, and before the merge reads the store.
    pool.WaitUntilIdle();
    const std::shared_ptr<MCMesh> mesh = MergeBlockResults(store, false, 1);
    ASSERT_GT(mesh->GetTriangleCount(), 10000u);
    EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py",
                                       {"surface", File("stent.raw"), dims[0], dims[1], dims[2],
                                        Write("stent_positions.raw", vxtest::Positions(*mesh)),
                                        Write("stent_indices.raw", vxtest::Indices(*mesh))}));
  }
  // Padded all round: closed, and enclosing what skimage's surface encloses.
  {
    // One layer of zeros on every side puts the whole stent inside the raster, so its surface has
    // no open rim and its volume can be compared.
    const Raster raster = vxtest::ReadMask(File("stent.raw"), size, 1, 1);
    const std::shared_ptr<MCMesh> mesh = MeshWhole(raster, glm::ivec3(0), size + 2);
    // The lower border layer moves the scan's voxel 0 to index 1, so the positions are one voxel
    // too high. They have to be shifted before they are written, because the script reads the
    // unpadded scan.
    for (MCVertex& v : mesh->vertices) v.position -= 1.0f;  // back to the scan's voxel units
    EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py",
                                       {"surface", File("stent.raw"), dims[0], dims[1], dims[2],
                                        Write("stent_positions.raw", vxtest::Positions(*mesh)),
                                        Write("stent_indices.raw", vxtest::Indices(*mesh)), "volume"}));
  }
}

}  // namespace
