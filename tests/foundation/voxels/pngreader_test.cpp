#include "foundation/voxels/pngreader.h"

#include <gtest/gtest.h>

#include "foundation/voxels/imagesequencefixtures.h"
#include "support/logcapture.h"

using vxtest::FilesIn;
using vxtest::ReadWholePlane;
using vxtest::StackFixtures;

namespace {

struct StackCase {
  const char* name;
  glm::ivec3 size;
  ProjectIO::DataType type;
  int channels;
};

}  // namespace

// Every plane equals Pillow's decoding: 16-bit samples in PNG's byte order
// (most significant first) become native values, 1/2/4-bit grey is scaled to
// 0..255 with the leftmost pixel in the high bits, palettes become RGB.
TEST(PNGReader, PlanesEqualPillow) {
  const StackCase cases[] = {
      {"rgb8", {13, 9, 3}, ProjectIO::UINT8, 3},
      {"palette4", {11, 7, 2}, ProjectIO::UINT8, 3},
      {"palette8", {11, 7, 2}, ProjectIO::UINT8, 3},
      {"greyalpha", {5, 6, 2}, ProjectIO::UINT8, 2},
      {"grey16", {7, 8, 3}, ProjectIO::UINT16, 1},
      {"grey1", {19, 5, 2}, ProjectIO::UINT8, 1},
      {"grey2", {11, 6, 2}, ProjectIO::UINT8, 1},
      {"grey4", {11, 6, 2}, ProjectIO::UINT8, 1},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    PNGReader reader;
    ASSERT_TRUE(reader.OpenFiles(FilesIn(StackFixtures().File(c.name), ".png")));
    EXPECT_EQ(reader.GetSize(), c.size);
    EXPECT_EQ(reader.GetDataType(), c.type);
    EXPECT_EQ(reader.GetChannelsCount(), c.channels);
    EXPECT_EQ(reader.GetFrameCount(), 1);
    EXPECT_FALSE(reader.HasSupportOfArbitraryReads());
    vxtest::ExpectPlanesEqualRaw(reader, StackFixtures().File(std::string(c.name) + ".raw"));
  }
}

TEST(PNGReader, PlaneIndexWrapsAndOnlyWholePlanesAreRead) {
  PNGReader reader;
  ASSERT_TRUE(reader.OpenFiles(FilesIn(StackFixtures().File("rgb8"), ".png")));
  EXPECT_EQ(vxtest::PlaneBytes(ReadWholePlane(reader, 4)), vxtest::PlaneBytes(ReadWholePlane(reader, 1)));
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(1, 0, 0), glm::ivec3(12, 9, 1), 0).Valid());
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0, 0, 0), glm::ivec3(13, 9, 2), 0).Valid());
}

// A file that cannot be decoded or has another size gives no plane (not a
// zero plane) and a log line naming it; the other planes still read.
TEST(PNGReader, BadFilesAreReportedByName) {
  {
    const std::vector<std::string> files = FilesIn(StackFixtures().File("broken"), ".png");
    PNGReader reader;
    ASSERT_TRUE(reader.OpenFiles(files));
    vxtest::LogCapture log;
    EXPECT_FALSE(ReadWholePlane(reader, 1).Valid());
    EXPECT_TRUE(log.Contains(files[1])) << log.Text();
    EXPECT_TRUE(ReadWholePlane(reader, 2).Valid());
  }
  {
    const std::vector<std::string> files = FilesIn(StackFixtures().File("mixed"), ".png");
    PNGReader reader;
    ASSERT_TRUE(reader.OpenFiles(files));
    vxtest::LogCapture log;
    EXPECT_FALSE(ReadWholePlane(reader, 1).Valid());
    EXPECT_TRUE(log.Contains(files[1]) && log.Contains("differs")) << log.Text();
  }
  {
    vxtest::LogCapture log;
    PNGReader empty;
    EXPECT_FALSE(empty.OpenFiles({}));
    PNGReader missing;
    EXPECT_FALSE(missing.OpenFiles({StackFixtures().File("nothing.png")}));
    EXPECT_TRUE(log.Contains("nothing.png")) << log.Text();
  }
}
