// The mask octree reader against ".vxk" files written by the Python writer,
// and the node and origin arithmetic of the block tree.
#include "projectfileio/maskoctreereader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "projectfileio/storetestsupport.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

// Mask blocks are stored two voxels larger in x and y than project blocks, but their origins still
// step by the project block size, so neighbours start 30 voxels apart, not 32.
const glm::ivec3 kProjectBlock(30, 30, 16);
const glm::ivec3 kMaskBlock(32, 32, 16);

// The thousands give the node and the rest the position, so a voxel from the wrong block or place
// shows up: node 6 at (31, 0, 0) gives 6031. Nodes up to 64 fit into 16 bits.
uint16_t MaskValue(int node, glm::ivec3 p) { return uint16_t(node * 1000 + (p.x + p.y * 3 + p.z * 7) % 1000); }

// SetUp leaves a finished project without a mask file. A test that needs one calls WriteMasks
// before InitReader, which opens the project again and sets up the reader on it.
class MaskOctreeReaderTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    folder = fs::path(Home()) / "projects";
    Project p = CreateProject(folder, "Brain");
    p.Init(UINT16, SingleChannel, kProjectBlock, 1, 1);
    ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, kProjectBlock), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
  }

  // Mask blocks of frame 0 at the given nodes, written by the Python writer.
  void WriteMasks(const std::vector<int>& nodes) {
    std::string blocks;
    for (int node : nodes) {
      const fs::path data = fs::path(Home()) / ("mask" + std::to_string(node) + ".raw");
      // The stream is closed at the end of each pass, so the data is on disk before the Python
      // writer runs. Voxels go out with x fastest, then y, then z.
      std::ofstream out(data, std::ios::binary);
      for (int z = 0; z < kMaskBlock.z; ++z)
        for (int y = 0; y < kMaskBlock.y; ++y)
          for (int x = 0; x < kMaskBlock.x; ++x) {
            const uint16_t v = MaskValue(node, {x, y, z});
            out.write(reinterpret_cast<const char*>(&v), 2);
          }
      blocks += (blocks.empty() ? "" : ",") + std::string("{\"frame\": 0, \"node\": ") + std::to_string(node) +
                ", \"data\": \"" + data.string() + "\"}";
    }
    const fs::path spec = fs::path(Home()) / "mask.json";
    // The unnamed stream closes at the end of this statement, so the writer started next finds the
    // whole file.
    std::ofstream(spec) << "{\"blockSize\": [30, 30, 16], \"frameCount\": 1, \"pyramidHeight\": 1, \"blocks\": ["
                        << blocks << "]}";
    ASSERT_ORACLE_OK(vxtest::RunOracle("maskoctree.py", {"write", VxkPath().string(), spec.string()}));
  }

  fs::path VxkPath() const { return folder / "Brain" / "Brain.vxk"; }

  void InitReader(MaskOctreeReader& reader) {
    project = OpenProject(folder / "Brain");
    // A failed assertion here leaves only this helper: the calling test would go on with a reader
    // that was never initialised.
    ASSERT_EQ(project.GetStatus(), PS_VALID);
    reader.Init(project, UINT16, 1, kProjectBlock, 0, 1);
  }

  // The project is a member so that it outlives the readers, which are locals of the tests.
  fs::path folder;
  Project project;
};

TEST_F(MaskOctreeReaderTest, ReadsBlocksWrittenByThePythonWriter) {
  // The nodes are deliberately out of order, so blocks must be found by node number and not by
  // their position in the list.
  WriteMasks({0, 6, 2});
  MaskOctreeReader reader;
  InitReader(reader);
  ASSERT_TRUE(reader.HasFile());
  for (int node : {0, 2, 6}) {
    Raster r = reader.GetBlock(0, node, project.GetReserver().MakeReservation(1 << 20));
    ASSERT_TRUE(r.Valid()) << node;
    EXPECT_EQ(r.GetSize(), kMaskBlock);
    EXPECT_EQ(r.GetDataType(), Raster::R16);
    // The points with 31 in x or y lie in the part of the mask block beyond the project block's 30
    // voxels.
    for (glm::ivec3 p : {glm::ivec3(0), glm::ivec3(31, 0, 0), glm::ivec3(5, 31, 15), glm::ivec3(17, 9, 3)})
      EXPECT_EQ(reinterpret_cast<const uint16_t*>(r.GetScanLinePtr(p.y, p.z))[p.x], MaskValue(node, p)) << node;
  }
  EXPECT_FALSE(reader.GetBlock(0, 3, MemoryReservation()).Valid());

  // Upper x and z, lower y at level 1: Morton 5, node 6.
  auto [block, origin] = reader.GetBlockByPoint(0, 1, glm::vec3(40, 3, 20));
  EXPECT_TRUE(block.Valid());
  EXPECT_EQ(origin, glm::vec3(30, 0, 16));
  // Block (0, 1, 0) has Morton 2, thus node 3, which was not written. The origin is still
  // returned, as it comes from the point alone.
  auto [absent, absentOrigin] = reader.GetBlockByPoint(0, 1, glm::vec3(3, 40, 3));
  EXPECT_FALSE(absent.Valid());
  EXPECT_EQ(absentOrigin, glm::vec3(0, 30, 0));

  // A region over four blocks, two of them painted.
  const glm::ivec3 regionOrigin(20, 0, 10), regionSize(20, 10, 10);
  // The region ends before (40, 10, 26), so it crosses x = 30 and z = 16 and touches nodes 1, 2, 5
  // and 6.
  Raster region = reader.GetCustomBlock(0, 1, glm::vec3(regionOrigin), glm::vec3(regionSize));
  ASSERT_TRUE(region.Valid());
  int checked = 0;
  for (int z = 0; z < regionSize.z; ++z)
    for (int y = 0; y < regionSize.y; ++y)
      for (int x = 0; x < regionSize.x; ++x) {
        const glm::ivec3 global = regionOrigin + glm::ivec3(x, y, z);
        const glm::ivec3 coords = global / kProjectBlock;
        // Here 0 stands for "not painted" (nodes 1 and 5), not for the root. The root block does
        // exist in the file, but its values must not show through at level 1.
        const int node = coords.x == 1 ? (coords.z == 1 ? 6 : 2) : 0;
        const uint16_t want = node == 0 ? 0 : MaskValue(node, global - coords * kProjectBlock);
        // Matches are counted so that a fault gives one failure instead of up to 2000. Global (35,
        // 2, 20) is local (5, 2, 4) of node 6 and should read 6039.
        checked += reinterpret_cast<const uint16_t*>(region.GetScanLinePtr(y, z))[x] == want;
      }
  EXPECT_EQ(checked, regionSize.x * regionSize.y * regionSize.z);
}

TEST(MaskOctreeNodes, NodesAndOffsetsOfPoints) {
  const glm::ivec3 b(64, 64, 32);
  struct Case {
    int k, level;
    glm::vec3 point;
    int morton, node;
    glm::vec3 origin;
  };
  // A node number is the Morton number plus the count of nodes on the levels above: 1 + 8 = 9 for
  // level 2 with k = 8, but 1 + 4 = 5 with k = 4. Point x = 130 is block 2, Morton 4 with k = 4,
  // hence node 9.
  const std::vector<Case> cases = {
      {8, 0, {100, 100, 10}, 0, 0, {0, 0, 0}},
      {8, 1, {70, 10, 40}, 5, 6, {64, 0, 32}},
      {8, 1, {10, 70, 10}, 2, 3, {0, 64, 0}},
      {8, 2, {200, 10, 10}, 9, 18, {192, 0, 0}},  // block (3, 0, 0): Morton 1 + 8
      {8, 2, {255, 255, 127}, 63, 72, {192, 192, 96}},
      {4, 1, {70, 70, 500}, 3, 4, {64, 64, 0}},     // z never divided
      {4, 1, {70, 70, 0}, 3, 4, {64, 64, 0}},
      {4, 2, {130, 10, 9}, 4, 9, {128, 0, 0}},
  };
  for (const Case& c : cases) {
    // No case expects -1, so an output that is never set fails the check.
    int morton = -1;
    EXPECT_EQ(MaskOctreeReader::NodeOfPoint(c.k, c.level, c.point, b, &morton), c.node) << c.k << " " << c.level;
    EXPECT_EQ(morton, c.morton);
    // This takes the expected Morton number, not the computed one, so the way back is checked
    // independently of NodeOfPoint.
    EXPECT_EQ(MaskOctreeReader::BlockOffset(c.k, c.level, c.morton, b), c.origin) << c.k << " " << c.level;
  }
}

TEST_F(MaskOctreeReaderTest, WithoutAFileEveryBlockIsAbsent) {
  MaskOctreeReader reader;
  InitReader(reader);
  EXPECT_FALSE(reader.HasFile());
  auto [block, origin] = reader.GetBlockByPoint(0, 1, glm::vec3(40, 40, 3));
  EXPECT_FALSE(block.Valid());
  EXPECT_EQ(origin, glm::vec3(30, 30, 0));
  // Unlike a single block, a region is a valid raster of the mask's type even when there is
  // nothing to read.
  Raster region = reader.GetCustomBlock(0, 1, glm::vec3(0), glm::vec3(8));
  ASSERT_TRUE(region.Valid());
  EXPECT_EQ(region.GetDataType(), Raster::R16);
}

TEST_F(MaskOctreeReaderTest, TruncatedAndDamagedMaskFilesReadAsAbsent) {
  WriteMasks({0, 6});
  const uint64_t size = fs::file_size(VxkPath());
  {
    // The record of node 6 loses its start marker.
    std::fstream f(VxkPath(), std::ios::binary | std::ios::in | std::ios::out);
    // The last 12 bytes of the file begin with the index offset. The index has 12 bytes before its
    // table of 8-byte record offsets, so the entry of node 6 is at 12 + 48 = 60 bytes into it.
    uint64_t indexOffset = 0, offset = 0;
    f.seekg(-12, std::ios::end);
    f.read(reinterpret_cast<char*>(&indexOffset), 8);
    f.seekg(std::streamoff(indexOffset + 12 + 8 * 6));
    f.read(reinterpret_cast<char*>(&offset), 8);
    // A file stream needs a seek between reading and writing; this one also moves to the start of
    // the record.
    f.seekp(std::streamoff(offset));
    f.write("XXXX", 4);
  }
  MaskOctreeReader damaged;
  InitReader(damaged);
  // Damage to one record must not cost the others.
  EXPECT_TRUE(damaged.GetBlock(0, 0, MemoryReservation()).Valid());
  EXPECT_FALSE(damaged.GetBlock(0, 6, MemoryReservation()).Valid());

  // Five bytes less cut into the 12-byte trailer that locates the index, so the whole file counts
  // as absent, even node 0.
  fs::resize_file(VxkPath(), size - 5);
  MaskOctreeReader truncated;
  InitReader(truncated);
  EXPECT_FALSE(truncated.HasFile());
  EXPECT_FALSE(truncated.GetBlock(0, 0, MemoryReservation()).Valid());
}

}  // namespace
