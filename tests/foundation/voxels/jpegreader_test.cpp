#include "foundation/voxels/jpegreader.h"

#include <gtest/gtest.h>

#include "foundation/voxels/imagesequencefixtures.h"
#include "support/logcapture.h"

using vxtest::FilesIn;
using vxtest::ReadWholePlane;
using vxtest::StackFixtures;

// Planes of stacks made by cjpeg equal djpeg's output exactly.
TEST(JPEGReader, PlanesEqualDjpeg) {
  struct Case {
    const char* name;
    glm::ivec3 size;
    int channels;
  } cases[] = {{"jpeggrey", {21, 13, 3}, 1}, {"jpegrgb", {17, 10, 2}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JPEGReader reader;
    ASSERT_TRUE(reader.OpenFiles(FilesIn(StackFixtures().File(c.name), ".jpg")));
    EXPECT_EQ(reader.GetSize(), c.size);
    EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT8);
    EXPECT_EQ(reader.GetChannelsCount(), c.channels);
    vxtest::ExpectPlanesEqualRaw(reader, StackFixtures().File(std::string(c.name) + ".raw"));
    EXPECT_EQ(vxtest::PlaneBytes(ReadWholePlane(reader, c.size.z)),
              vxtest::PlaneBytes(ReadWholePlane(reader, 0)));
  }
}

TEST(JPEGReader, CutFileInTheMiddleIsReportedByName) {
  const std::vector<std::string> files = FilesIn(StackFixtures().File("jpegbroken"), ".jpg");
  JPEGReader reader;
  ASSERT_TRUE(reader.OpenFiles(files));
  vxtest::LogCapture log;
  EXPECT_FALSE(ReadWholePlane(reader, 1).Valid());
  EXPECT_TRUE(log.Contains(files[1])) << log.Text();
  EXPECT_TRUE(ReadWholePlane(reader, 2).Valid());
  EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0, 0, 0), glm::ivec3(4, 4, 1), 0).Valid());
  JPEGReader empty;
  EXPECT_FALSE(empty.OpenFiles({}));
}
