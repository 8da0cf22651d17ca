// Block selection for surface extraction: octant boxes, overlap, the region
// inside a block with its face flags, and the neighbours that give a block its
// border, checked against the boxes the octree subdivision gives.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "foundation/voxels/marchingcubes/mctesting.h"
#include "support/logcapture.h"

namespace {

using MarchingCubes::BoxesOverlap;
using MarchingCubes::GetNeighbourNode;
using MarchingCubes::GetNeighbourRegion;
using MarchingCubes::GetNormalizedRegion;
using MarchingCubes::GetOctantBox;

MCBox Box(glm::vec3 min, glm::vec3 max) { return MCBox{min, max}; }

bool SameBox(const MCBox& a, const MCBox& b) { return a.min == b.min && a.max == b.max; }

// The boxes of all nodes down to `depth`, by node id, as the mesh manager
// builds them: each box split into its children in child order.
std::vector<MCBox> NodeBoxes(int depth, int treeK) {
  std::vector<MCBox> boxes = {MCBox{}};
  size_t first = 0, count = 1;
  for (int level = 0; level < depth; ++level) {
    for (size_t i = first; i < first + count; ++i) {
      for (int child = 0; child < treeK; ++child) boxes.push_back(GetOctantBox(boxes[i], child, treeK));
    }
    first += count;
    count *= static_cast<size_t>(treeK);
  }
  return boxes;
}

TEST(MCBlocks, OctantBoxesTileTheirParent) {
  EXPECT_TRUE(SameBox(GetOctantBox(MCBox{}, 5), Box({0.5f, 0.0f, 0.5f}, {1.0f, 0.5f, 1.0f})));
  EXPECT_TRUE(SameBox(GetOctantBox(MCBox{}, 0), Box({0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f})));
  const MCBox parent = Box({0.25f, 0.5f, 0.0f}, {0.75f, 1.0f, 0.5f});
  EXPECT_TRUE(SameBox(GetOctantBox(parent, 6), Box({0.25f, 0.75f, 0.25f}, {0.5f, 1.0f, 0.5f})));
  // Four children per node halve x and y only.
  EXPECT_TRUE(SameBox(GetOctantBox(parent, 3, 4), Box({0.5f, 0.75f, 0.0f}, {0.75f, 1.0f, 0.5f})));

  for (const int treeK : {8, 4}) {
    float volume = 0.0f;
    for (int a = 0; a < treeK; ++a) {
      const MCBox box = GetOctantBox(parent, a, treeK);
      volume += (box.max.x - box.min.x) * (box.max.y - box.min.y) * (box.max.z - box.min.z);
      for (int b = 0; b < treeK; ++b) {
        EXPECT_EQ(BoxesOverlap(box, GetOctantBox(parent, b, treeK)), a == b) << treeK << ": " << a << " " << b;
      }
    }
    EXPECT_FLOAT_EQ(volume, 0.5f * 0.5f * 0.5f) << treeK;
  }

  // A child number the tree does not have asserts and keeps the box.
  for (const auto& [octant, treeK] : std::vector<std::pair<int, int>>{{8, 8}, {-1, 8}, {4, 4}}) {
    vxtest::LogCapture log;
    EXPECT_TRUE(SameBox(GetOctantBox(parent, octant, treeK), parent)) << octant;
    EXPECT_TRUE(log.Contains("octant " + std::to_string(octant))) << log.Text();
  }
}

TEST(MCBlocks, BoxesOverlapOnlyWithSharedVolume) {
  struct Case {
    MCBox a, b;
    bool overlap;
  };
  const MCBox unit{};
  const Case cases[] = {
      {unit, Box({1.0f, 0.0f, 0.0f}, {2.0f, 1.0f, 1.0f}), false},   // touching faces
      {unit, Box({1.0f, 1.0f, 1.0f}, {2.0f, 2.0f, 2.0f}), false},   // touching corners
      {unit, Box({0.9f, 0.9f, 0.9f}, {2.0f, 2.0f, 2.0f}), true},
      {unit, Box({0.2f, 0.2f, 0.2f}, {0.3f, 0.3f, 0.3f}), true},    // contained
      {unit, Box({0.2f, 0.2f, 1.5f}, {0.3f, 0.3f, 2.0f}), false},   // apart on z only
      {unit, Box({-1.0f, 0.5f, 0.5f}, {0.0f, 0.6f, 0.6f}), false},  // touching the lower face
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoxesOverlap(c.a, c.b), c.overlap) << c.b.min.x << " " << c.b.min.z;
    EXPECT_EQ(BoxesOverlap(c.b, c.a), c.overlap);
  }
}

class MCRegionTest : public vxtest::MarchingCubesTest {};

TEST_F(MCRegionTest, NormalizedRegionAndFaceFlags) {
  // Block 1 of level 1: (0.5, 0, 0)-(1, 0.5, 0.5), 0.5 wide.
  const MCBox block = Box({0.5f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.5f});
  struct Case {
    MCBox region;
    MCBox part;
    std::array<bool, 6> flags;  // with "watertight" on
  };
  const Case cases[] = {
      {MCBox{}, Box({0, 0, 0}, {1, 1, 1}), {false, true, true, true, false, false}},
      // Ends halfway through the block on x; starts inside it on y.
      {Box({0.2f, 0.1f, 0.0f}, {0.75f, 1.0f, 1.0f}), Box({0, 0.2f, 0}, {0.5f, 1, 1}),
       {false, true, true, true, false, false}},
      // Lies wholly inside the block: every face flag.
      {Box({0.6f, 0.1f, 0.2f}, {0.8f, 0.3f, 0.4f}), Box({0.2f, 0.2f, 0.4f}, {0.6f, 0.6f, 0.8f}),
       {true, true, true, true, true, true}},
      // Outside the block on x: clamped to its face.
      {Box({0.0f, 0.0f, 0.0f}, {0.25f, 0.5f, 0.5f}), Box({0, 0, 0}, {0, 1, 1}),
       {false, true, true, false, true, true}},
  };
  for (const bool watertight : {true, false}) {
    ConfigManager::SetVariable("watertight", watertight);
    for (const Case& c : cases) {
      std::array<bool, 6> flags;
      flags.fill(!watertight);  // must be overwritten
      const MCBox part = GetNormalizedRegion(c.region, block, 0.5f, flags);
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(part.min[a], c.part.min[a], 1e-6) << a;
        EXPECT_NEAR(part.max[a], c.part.max[a], 1e-6) << a;
      }
      const std::array<bool, 6> expected = watertight ? c.flags : std::array<bool, 6>{};
      EXPECT_EQ(flags, expected) << "watertight " << watertight << ", region max x " << c.region.max.x;
    }
  }

  vxtest::LogCapture log;
  std::array<bool, 6> flags;
  const MCBox part = GetNormalizedRegion(MCBox{}, block, 0.0f, flags);
  EXPECT_EQ(part.max, glm::vec3(0.0f));
  EXPECT_TRUE(log.Contains("block size 0")) << log.Text();
}

TEST(MCBlocks, NeighbourNodes) {
  struct Case {
    int node, kind, treeK, neighbour;
  };
  const Case cases[] = {
      {1, 0, 8, 2},   {2, 0, 8, -1}, {10, 0, 8, 17}, {1, 6, 8, 8},   {8, 3, 8, -1},
      {9, 6, 8, 16},  {1, 7, 8, -1}, {1, -1, 8, -1}, {-3, 0, 8, -1}, {1, 0, 4, 2},
      {1, 3, 4, 4},   {1, 2, 4, -1}, {2, 0, 4, -1},  {6, 0, 4, 9},   {5, 6, 4, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetNeighbourNode(c.node, c.kind, c.treeK), c.neighbour)
        << "node " << c.node << " kind " << c.kind << " K " << c.treeK;
  }
  for (int kind = 0; kind < 7; ++kind) EXPECT_EQ(GetNeighbourNode(0, kind), -1) << kind;

  // Every node down to depth 3 (K 8) or 4 (K 4): the neighbour is the node of
  // the same depth whose box starts where this one ends in the directions of
  // the kind, or none beyond the volume.
  static constexpr int kDirections[7] = {1, 2, 4, 3, 5, 6, 7};
  for (const auto& [treeK, depth] : std::vector<std::pair<int, int>>{{8, 3}, {4, 4}}) {
    const std::vector<MCBox> boxes = NodeBoxes(depth, treeK);
    size_t first = 0, count = 1;
    for (int level = 0; level <= depth; ++level) {
      for (size_t node = first; node < first + count; ++node) {
        for (int kind = 0; kind < 7; ++kind) {
          const MCBox& box = boxes[node];
          glm::vec3 start = box.min;
          for (int a = 0; a < 3; ++a) {
            if ((kDirections[kind] >> a) & 1) start[a] = box.max[a];
          }
          int expected = -1;
          for (size_t other = first; other < first + count; ++other) {
            if (boxes[other].min == start && level > 0) expected = static_cast<int>(other);
          }
          ASSERT_EQ(GetNeighbourNode(static_cast<int>(node), kind, treeK), expected)
              << "K " << treeK << " node " << node << " kind " << kind;
        }
      }
      first += count;
      count *= static_cast<size_t>(treeK);
    }
  }
  // Ids past the int range give none rather than wrapping.
  EXPECT_EQ(GetNeighbourNode(2147483647, 0), -1);
}

TEST(MCBlocks, NeighbourRegions) {
  const glm::ivec3 block(4, 5, 6);
  struct Case {
    int kind;
    glm::ivec3 size, destination;
  };
  const Case cases[] = {
      {0, {1, 5, 6}, {4, 0, 0}}, {1, {4, 1, 6}, {0, 5, 0}}, {2, {4, 5, 1}, {0, 0, 6}}, {3, {1, 1, 6}, {4, 5, 0}},
      {4, {1, 5, 1}, {4, 0, 6}}, {5, {4, 1, 1}, {0, 5, 6}}, {6, {1, 1, 1}, {4, 5, 6}}, {7, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const MarchingCubes::NeighbourRegion region = GetNeighbourRegion(block, c.kind);
    EXPECT_EQ(region.size, c.size) << c.kind;
    EXPECT_EQ(region.destination, c.destination) << c.kind;
  }
}

}  // namespace
