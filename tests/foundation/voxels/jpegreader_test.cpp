#include "foundation/voxels/jpegreader.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "foundation/voxels/imagesequencefixtures.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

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

// A file of several scans whose frame header claims a huge image opens at
// that size without the decoder's whole-image buffers: a few hundred bytes
// must not cost gigabytes before a plane is asked for.
TEST(JPEGReader, AHugeClaimedImageOpensWithoutTheDecodersBuffers) {
  vxtest::TempDir dir;
  std::string ppm = "P6\n16 16\n255\n";
  for (int i = 0; i < 16 * 16 * 3; ++i) ppm += static_cast<char>(i * 7);
  vxtest::WriteFile(dir.File("small.ppm"), ppm);
  const auto made = vxtest::RunProcess({"cjpeg", "-progressive", "-outfile", dir.File("huge.jpg"), dir.File("small.ppm")});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::string bytes = vxtest::ReadFile(dir.File("huge.jpg"));
  const size_t sof = bytes.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  // Marker, length, precision, then height and width.
  for (size_t at : {sof + 5, sof + 7}) {
    bytes[at] = static_cast<char>(20000 >> 8);
    bytes[at + 1] = static_cast<char>(20000 & 0xFF);
  }
  vxtest::WriteFile(dir.File("huge.jpg"), bytes);

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  JPEGReader reader;
  ASSERT_TRUE(reader.OpenFiles({dir.File("huge.jpg")}));
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(reader.GetSize(), glm::ivec3(20000, 20000, 1));
  EXPECT_EQ(reader.GetChannelsCount(), 3);
  // Its coefficients alone would be 2.4 GB, cleared on start.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L << 10) << "KiB";
}
