// Project block helpers: the tree arithmetic on a small in-memory back end,
// boxes of a real block file against numpy's cut of the level (blocklevel.py
// reads the file through blockfile.py), and the bounded wait for a block that
// never comes.
#include "foundation/voxels/projectblocks.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "projectfileio/storetestsupport.h"
#include "projectfileio/testbackend.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using namespace ProjectIO;

struct TreeBackend : vxtest::TestBackend {
  TreeBackend(const fs::path& folder, int k) : vxtest::TestBackend(folder, "tree"), treeK(k) {}
  int GetTreeK() override { return treeK; }
  int treeK;
};

// A block whose voxels all hold its block number.
Raster Numbered(int id, glm::ivec3 size) {
  Raster r = Raster::ConstructEmpty(Raster::R16, size);
  for (int z = 0; z < size.z; ++z)
    for (int y = 0; y < size.y; ++y)
      for (int x = 0; x < size.x; ++x) reinterpret_cast<uint16_t*>(r.GetScanLinePtr(y, z))[x] = uint16_t(id);
  return r;
}

class ProjectBlocksTest : public vxtest::TempHomeTest {
 protected:
  // Blocks of 64 voxels; only their first voxel is stored unless `stored` says.
  Project TreeProject(int k, int height, glm::ivec3 blockSize = glm::ivec3(64),
                      glm::ivec3 stored = glm::ivec3(1)) {
    auto backend = std::make_shared<TreeBackend>(fs::path(Home()), k);
    backend->blockSize = blockSize;
    backend->height = height;
    backend->pollsBeforeArrival = 2;  // the asynchronous path polls
    const int nodes = int((std::pow(k, height + 1) - 1) / (k - 1));
    for (int id = 0; id < nodes; ++id) backend->blocks[{0, id}] = Numbered(id, stored);
    m_backend = backend;
    Project project(backend);
    project.GetReserver().SetRAMLimit(uint64_t(1) << 30);
    return project;
  }

  std::shared_ptr<TreeBackend> m_backend;
};

TEST_F(ProjectBlocksTest, OffsetsAndBlockNumbersFollowTheTree) {
  const struct {
    int k, level, index;
    glm::vec3 offset;
  } offsets[] = {
      {8, 2, 61, {192, 128, 192}},  // digits 7 then 5
      {4, 2, 61, {192, 128, 0}},    // K 4 never moves along z
      {8, 0, 5, {0, 0, 0}},
      {8, 1, 6, {0, 64, 64}},
  };
  for (const auto& c : offsets)
    EXPECT_EQ(GetBlockOffset(TreeProject(c.k, 2), 0, c.level, c.index), c.offset) << c.k << " " << c.index;

  const struct {
    int k, level;
    glm::vec3 position;
    int number;
    glm::vec3 offset;
  } positions[] = {
      {8, 0, {100, 20, 30}, 0, {0, 0, 0}},
      {8, 1, {70, 10, 10}, 2, {64, 0, 0}},  // upper half along x only: index 1
      {8, 2, {200, 130, 200}, 70, {192, 128, 192}},
      {8, 2, {63.5f, 64, 0}, 9 + 2, {0, 64, 0}},
      {4, 1, {10, 70, 10}, 3, {0, 64, 0}},
      {4, 2, {130, 0, 40}, 5 + 4, {128, 0, 0}},
  };
  for (const auto& c : positions)
    for (bool synchronous : {false, true}) {
      Project project = TreeProject(c.k, 2);
      if (synchronous) m_backend->pollsBeforeArrival = 0;  // a synchronous read has the block at once
      const PositionedBlock block = GetBlockAtPosition(project, 0, c.level, c.position, synchronous);
      ASSERT_TRUE(block.block.Valid()) << c.number;
      EXPECT_EQ(*reinterpret_cast<uint16_t*>(block.block.GetScanLinePtr(0, 0)), c.number)
          << c.k << " " << c.level;
      EXPECT_EQ(block.offset, c.offset) << c.number;
    }
}

TEST_F(ProjectBlocksTest, ABlockThatNeverComesIsGivenUpAfterTheWait) {
  Project project = TreeProject(8, 1, glm::ivec3(4), glm::ivec3(4));
  m_backend->blocks.erase({0, 3});  // the store keeps saying it is on its way
  const int64_t previous = GetBlockWaitMs();
  SetBlockWaitMs(100);
  vxtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const PositionedBlock block = GetBlockAtPosition(project, 0, 1, glm::vec3(0, 4, 0), false);
  const Raster box = GetCustomBlock(project, 0, 1, glm::vec3(2, 2, 0), glm::vec3(4, 4, 1));
  SetBlockWaitMs(previous);
  EXPECT_FALSE(block.block.Valid());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // the usual wait is 30 s
  EXPECT_NE(log.Text().find("Block 3 of frame 0 did not arrive within 100 ms"), std::string::npos)
      << log.Text();
  // The three blocks that came are in the box; the missing one's quarter is 0.
  ASSERT_TRUE(box.Valid());
  EXPECT_EQ(box.GetSize(), glm::ivec3(4, 4, 1));
  const auto at = [&](int x, int y) {
    return reinterpret_cast<const uint16_t*>(box.GetScanLinePtr(y, 0))[x];
  };
  EXPECT_EQ(at(0, 0), 1);
  EXPECT_EQ(at(3, 0), 2);
  EXPECT_EQ(at(0, 3), 0);  // block 3 (index 2) never came
  EXPECT_EQ(at(3, 3), 4);
}

TEST_F(ProjectBlocksTest, MaxValueScansTheBoxOfOneByteVoxels) {
  Raster r = Raster::ConstructEmpty(Raster::R8, glm::ivec3(6, 4, 3));
  r.GetScanLinePtr(1, 1)[2] = 90;
  r.GetScanLinePtr(3, 2)[5] = 200;
  const struct {
    glm::ivec3 from, to;
    int max;
  } cases[] = {
      {{0, 0, 0}, {6, 4, 3}, 200}, {{0, 0, 0}, {5, 4, 3}, 90},
      {{2, 1, 1}, {3, 2, 2}, 90},  {{3, 0, 0}, {3, 4, 3}, 0},          // empty along x
      {{0, 0, 0}, {0, 0, 0}, 0},   {{-4, -4, -4}, {60, 60, 60}, 200},  // only the raster's voxels
  };
  for (const auto& c : cases) EXPECT_EQ(GetMaxValue(r, c.from, c.to), c.max) << c.from.x << " " << c.to.x;
}

// A project of 8-voxel 16-bit blocks, height 2 (a 32-voxel finest level).
TEST_F(ProjectBlocksTest, BoxesEqualNumpyCutsOfTheLevel) {
  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  {
    Project p = CreateProject(root, "Tree");
    p.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 2);
    for (int id = 0; id < 73; ++id)
      ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(uint32_t(2 * id + 1), glm::ivec3(8)), 0, id,
                             MemoryReservation(), false));
    p.FinilizeConversion();
  }
  Project project = OpenProject(root / "Tree");
  ASSERT_EQ(project.GetStatus(), PS_VALID);

  const struct {
    int level;
    glm::ivec3 position, size;
  } boxes[] = {
      {2, {3, 5, 2}, {20, 6, 7}},      // from mid-block across three blocks along x
      {2, {20, 28, 25}, {16, 8, 10}},  // reaching past the level
      {2, {8, 8, 8}, {8, 8, 8}},       // exactly one block
      {1, {5, 1, 9}, {9, 14, 3}},     {0, {1, 2, 3}, {4, 5, 2}},
  };
  Json::Value cases(Json::arrayValue);
  int n = 0;
  for (const auto& b : boxes)
    for (bool synchronous : {false, true}) {
      const Raster box =
          GetCustomBlock(project, 0, b.level, glm::vec3(b.position), glm::vec3(b.size), synchronous);
      ASSERT_TRUE(box.Valid());
      ASSERT_EQ(box.GetDataType(), Raster::R16);
      ASSERT_EQ(box.GetSize(), b.size);
      const std::string raw = Home() + "/box" + std::to_string(n++) + ".raw";
      std::ofstream(raw, std::ios::binary)
          .write(reinterpret_cast<const char*>(box.GetScanLinePtr(0, 0)), std::streamsize(box.GetDataSize()));
      Json::Value c;
      c["frame"] = 0;
      c["level"] = b.level;
      for (int a = 0; a < 3; ++a) {
        c["position"].append(b.position[a]);
        c["size"].append(b.size[a]);
      }
      c["raw"] = raw;
      cases.append(c);
    }
  const std::string file = Home() + "/cases.json";
  std::ofstream(file) << cases;
  EXPECT_ORACLE_OK(vxtest::RunOracle("blocklevel.py", {"boxes", project.GetPathToVxgFile().string(), file}));
}

}  // namespace
