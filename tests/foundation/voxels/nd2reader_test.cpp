/*
 * Checks how the ND2 reader maps z and frame to the library's flat plane index, copies boxes out
 * of planes, and carries state from one opened file to the next. The tests hand the reader a fake
 * library and keep a shared pointer to it, so they can change its loops, metadata or failures
 * between calls and inspect what was fetched. Pixel bytes encode the plane index and row, which
 * lets a single byte show where the data came from. The last test gives the reader no library and
 * expects a refusal.
 */
#include "foundation/voxels/nd2reader.h"

#include <gtest/gtest.h>

#include "platform/nd2/fakend2sdk.h"
#include "support/logcapture.h"

namespace {

std::shared_ptr<vxtest::FakeNd2Sdk> Fake(const std::vector<std::pair<std::string, uint32_t>>& loops,
                                         const std::string& bits = "16", const std::string& comps = "1") {
  auto fake = std::make_shared<vxtest::FakeNd2Sdk>();
  // The embedded comment makes the reader's JSON parsing accept comments; every test plane is 6 x
  // 4 pixels.
  fake->attributes = "{ /* as the library writes it */ \"widthPx\": 6, \"heightPx\": 4, "
                     "\"componentCount\": " + comps + ", \"bitsPerComponentInMemory\": " + bits + " }";
  fake->loops = loops;
  return fake;
}

}  // namespace

// Plane z of frame t is fetched at t x z count + z when time is the outer loop,
// at z x frame count + t when the z stack is.
TEST(Nd2Reader, PlanePlacementFollowsLoopOrder) {
  struct Case {
    std::vector<std::pair<std::string, uint32_t>> loops;
    glm::ivec3 size;
    int frames;
    uint32_t index;  // of z 3, frame 2 (or frame 0 without time loop)
  } cases[] = {
      {{{"TimeLoop", 5}, {"ZStackLoop", 30}}, {6, 4, 30}, 5, 2 * 30 + 3},
      {{{"ZStackLoop", 30}, {"TimeLoop", 5}}, {6, 4, 30}, 5, 3 * 5 + 2},
      {{{"XYPosLoop", 2}, {"ZStackLoop", 12}}, {6, 4, 12}, 1, 3},
      {{}, {6, 4, 1}, 1, 0},
  };
  for (const Case& c : cases) {
    auto fake = Fake(c.loops);
    Nd2Reader reader(fake);
    reader.OpenFile("a.nd2");
    ASSERT_TRUE(reader.LastOpenFileSucceeded());
    EXPECT_EQ(reader.GetSize(), c.size);
    EXPECT_EQ(reader.GetFrameCount(), c.frames);
    // A volume or series too short for z 3 or frame 2 falls back to 0, so the case without loops
    // asks for index 0.
    const int z = c.size.z > 3 ? 3 : 0;
    const int frame = c.frames > 2 ? 2 : 0;
    EXPECT_EQ(reader.SequenceIndex(z, frame), c.index);
    const Raster r = reader.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(6, 4, 1), frame);
    ASSERT_TRUE(r.Valid());
    ASSERT_EQ(fake->fetched.size(), 1u);
    EXPECT_EQ(fake->fetched[0], c.index);
    // The expected value wraps to a byte: index 63, row 2 gives 1010, stored as 242.
    EXPECT_EQ(r.GetScanLinePtr(2, 0)[0], static_cast<uint8_t>(c.index * 16 + 2));
    EXPECT_EQ(fake->strings, 0);
  }
}

TEST(Nd2Reader, BlocksCopyTheRequestedBoxOfEachPlane) {
  auto fake = Fake({{"TimeLoop", 2}, {"ZStackLoop", 8}}, "8", "3");
  Nd2Reader reader(fake);
  reader.OpenFile("a.nd2");
  EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT8);
  EXPECT_EQ(reader.GetChannelsCount(), ProjectIO::ThreeChannels);
  const Raster r = reader.ReadBlock(glm::ivec3(1, 1, 3), glm::ivec3(5, 2, 3), 0);
  ASSERT_TRUE(r.Valid());
  EXPECT_EQ(r.GetDataType(), Raster::RGB8);
  EXPECT_EQ(fake->fetched, (std::vector<uint32_t>{3, 4, 5}));
  for (int z = 0; z < 3; ++z) {
    for (int y = 0; y < 2; ++y) {
      // Byte 14 is the last of a row of five 3-byte pixels. Rows start at y 1, so z 2, y 1 expects
      // 5 * 16 + 2 = 82.
      EXPECT_EQ(r.GetScanLinePtr(y, z)[14], static_cast<uint8_t>((3 + z) * 16 + y + 1));
    }
  }
  // Outside the volume or a plane the library cannot deliver: no raster.
  vxtest::LogCapture log;
  // x runs from 2 to 8 in a plane 6 wide; the next call asks for frame 2 when only 0 and 1 exist.
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(2, 0, 0), glm::ivec3(6, 4, 1), 0).Valid());
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0, 0, 0), glm::ivec3(6, 4, 1), 2).Valid());
  // Index 8 is z 0 of frame 1, as each frame holds 8 planes.
  fake->failingIndex = 8;
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0, 0, 0), glm::ivec3(6, 4, 1), 1).Valid());
}

TEST(Nd2Reader, AttributesMetadataAndReopening) {
  auto fake = Fake({{"TimeLoop", 5}}, "12", "5");
  fake->metadata = R"({"channels": [{"volume": {"axesCalibration": [0.1, 0.2, 0.5]}}]})";
  Nd2Reader reader(fake);
  reader.OpenFile("a.nd2");
  EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT16);
  EXPECT_EQ(reader.GetChannelsCount(), ProjectIO::SingleChannel);
  EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(0.1f, 0.2f, 0.5f));
  EXPECT_EQ(reader.GetFrameCount(), 5);
  // A second file without a time loop has one frame, not the first file's five.
  fake->loops = {{"ZStackLoop", 3}};
  fake->metadata = "{}";
  reader.OpenFile("b.nd2");
  EXPECT_EQ(reader.GetFrameCount(), 1);
  EXPECT_EQ(reader.GetSize().z, 3);
  // Unlike the frame count, the voxel dimensions survive from the first file when the new metadata
  // has no calibration.
  EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(0.1f, 0.2f, 0.5f));
  EXPECT_EQ(fake->openFiles, 1);
  reader.OpenFile("missing.nd2");
  EXPECT_FALSE(reader.LastOpenFileSucceeded());
  // Even a failed open closes the file held before it.
  EXPECT_EQ(fake->openFiles, 0);
}

TEST(Nd2Reader, RefusedOnThisPlatformWithAMessage) {
  vxtest::LogCapture log;
  Nd2Reader reader;
  reader.OpenFile("/data/cells.nd2");
  EXPECT_FALSE(reader.LastOpenFileSucceeded());
  EXPECT_TRUE(log.Contains("/data/cells.nd2") && log.Contains("not available on Linux")) << log.Text();
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0), glm::ivec3(1), 0).Valid());
}
