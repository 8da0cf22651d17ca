/*
 * Checks a reader that stores no voxels: its default shape, the zero-filled blocks it gives for
 * any box through a DataProvider, and the invalid raster it gives when its channel count is zero.
 */
#include "foundation/voxels/emptyreader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Walks GetDataSize() bytes from the first scan line, so it relies on the raster lying in one
// contiguous run.
bool AllZero(const Raster& r) {
  const unsigned char* data = r.GetScanLinePtr(0, 0);
  return std::all_of(data, data + r.GetDataSize(), [](unsigned char b) { return b == 0; });
}

}  // namespace

TEST(EmptyReader, DefaultShape) {
  EmptyReader reader;
  EXPECT_EQ(reader.GetSize(), glm::ivec3(0));
  EXPECT_EQ(reader.GetChannelsCount(), ProjectIO::SingleChannel);
  EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT8);
  EXPECT_EQ(reader.GetFrameCount(), 1);
  EXPECT_TRUE(reader.HasSupportOfArbitraryReads());
  EXPECT_EQ(reader.ReadBlock(glm::ivec3(0), glm::ivec3(3, 2, 1), 0).GetDataType(), Raster::R8);
  EXPECT_TRUE(OpenEmptyReader().Valid());
}

TEST(EmptyReader, ServesZeroBlocksOfAnyFrameAndPlace) {
  DataProvider provider =
      OpenEmptyReader(glm::ivec3(64, 64, 10), ProjectIO::ThreeChannels, ProjectIO::UINT16, 5);
  EXPECT_EQ(provider.GetFrameCount(), 5);
  EXPECT_EQ(provider.GetSize(), glm::ivec3(64, 64, 10));
  struct Case {
    glm::ivec3 offset, size;
    int frame;
  } cases[] = {
      {{0, 0, 0}, {64, 64, 10}, 0},
      {{3, 5, 7}, {5, 3, 2}, 4},
      {{60, 60, 8}, {16, 16, 4}, 7},        // partly outside, past the last frame
      {{-100, 200, 50}, {2, 2, 2}, 1},      // wholly outside
  };
  for (const Case& c : cases) {
    // The third case reaches x = 60 + 16 = 76 in a volume 64 wide; the raster must keep the
    // requested size and not be cut to the volume.
    const Raster r = provider.ReadBlock(c.offset, c.size, c.frame);
    EXPECT_EQ(r.GetDataType(), Raster::RGB16);
    EXPECT_EQ(r.GetSize(), c.size);
    // Stops the test here, because AllZero reads through the data pointer.
    ASSERT_TRUE(r.Valid());
    EXPECT_TRUE(AllZero(r));
  }
  // Copies keep the shape.
  EmptyReader copy = *std::static_pointer_cast<EmptyReader>(provider.GetReader());
  EXPECT_EQ(copy.GetFrameCount(), 5);
}

TEST(EmptyReader, InvalidChannelsGiveAnInvalidRaster) {
  // The cast forces a channel count of zero, which the constructor has to accept; ReadBlock then
  // reports it through the raster.
  EmptyReader reader(glm::ivec3(4), static_cast<ProjectIO::Channels>(0), ProjectIO::UINT8, 1);
  const Raster r = reader.ReadBlock(glm::ivec3(0), glm::ivec3(4), 0);
  EXPECT_EQ(static_cast<int>(r.GetDataType()), -1);
  EXPECT_EQ(r.GetDataSize(), 0u);
  EXPECT_FALSE(r.Valid());
}
