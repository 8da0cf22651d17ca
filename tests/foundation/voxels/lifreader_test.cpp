#include "foundation/voxels/lifreader.h"

#include <gtest/gtest.h>

#include "foundation/voxels/containerfixtures.h"
#include "support/logcapture.h"

using vxtest::MakeFixture;
using vxtest::PackedBytes;

namespace {

std::string LifFixture(const std::string& kind) {
  return MakeFixture("lif_fixture.py", kind + ".lif", {kind});
}

// Plane (frame, z, channel) of the generator's raw file (frames, z, c, y, x).
std::string ExpectedPlane(const std::string& file, glm::ivec3 size, int channels, size_t bytes, int frame, int z,
                          int channel) {
  const std::string all = vxtest::ReadFile(file + ".raw");
  const size_t plane = bytes * size.x * size.y;
  const size_t at = ((static_cast<size_t>(frame) * size.z + z) * channels + channel) * plane;
  return at + plane <= all.size() ? all.substr(at, plane) : std::string("missing");
}

struct PlaneCase {
  const char* kind;
  glm::ivec3 size;
  int frames;
  int storedChannels;
  int channels;
  ProjectIO::DataType type;
  size_t bytes;
  glm::vec3 voxel;
};

}  // namespace

// Every plane equals the one the generator wrote, for each layout.
TEST(LIFReader, PlanesEqualTheGenerator) {
  const PlaneCase cases[] = {
      // Width 510: raster rows are padded, file rows are not. An empty block
      // between the two frames takes no frame number.
      {"gray8", {510, 7, 3}, 2, 1, 1, ProjectIO::UINT8, 1, {1.1625e-4f / 510, 5.8e-5f / 7, 2e-5f / 3}},
      {"multi12", {13, 5, 4}, 1, 3, 3, ProjectIO::UINT16, 2, {1.1625e-4f / 13, 5.8e-5f / 5, 2e-5f / 4}},
      {"five", {9, 6, 2}, 1, 5, 4, ProjectIO::UINT8, 1, {1.1625e-4f / 9, 5.8e-5f / 6, 2e-5f / 2}},
      // Version 2 with a first block of 5 GiB (sparse): frame 1 lies beyond it.
      {"huge", {64, 32, 2}, 2, 1, 1, ProjectIO::UINT8, 1, {1.1625e-4f / 64, 5.8e-5f / 32, 2e-5f / 2}},
  };
  for (const PlaneCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string file = LifFixture(c.kind);
    LIFReader reader;
    ASSERT_TRUE(reader.OpenFile(file));
    EXPECT_EQ(reader.GetSize(), c.size);
    EXPECT_EQ(reader.GetFrameCount(), c.frames);
    EXPECT_EQ(reader.GetChannelsCount(), c.channels);
    EXPECT_EQ(reader.GetDataType(), c.type);
    EXPECT_FALSE(reader.HasSupportOfArbitraryReads());
    EXPECT_EQ(reader.GetResolutionLayersCount(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(reader.GetVoxelDimensions()[i], c.voxel[i]);
    for (int f = 0; f < c.frames; ++f) {
      for (int z = 0; z < c.size.z; ++z) {
        const Raster plane = reader.ReadBlock({0, 0, z}, {c.size.x, c.size.y, 1}, f);
        ASSERT_TRUE(plane.Valid()) << f << " " << z;
        EXPECT_EQ(plane.GetDataType(), ProjectIO::DataTypeAndChannelToRasterType(c.type, c.channels));
        for (int ch = 0; ch < c.channels; ++ch) {
          const Raster one = c.channels == 1 ? plane : plane.ExtractChannel(ch);
          EXPECT_TRUE(PackedBytes(one) == ExpectedPlane(file, c.size, c.storedChannels, c.bytes, f, z, ch))
              << "frame " << f << " z " << z << " channel " << ch;
        }
      }
    }
  }
}

// A single plane (no z dimension) is a volume of one plane that reads.
TEST(LIFReader, TwoDimensionsAndNoTimeStamps) {
  const std::string file = LifFixture("flat");
  LIFReader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  EXPECT_EQ(reader.GetSize(), glm::ivec3(6, 4, 1));
  EXPECT_EQ(reader.GetFrameCount(), 1);
  EXPECT_FLOAT_EQ(reader.GetVoxelDimensions().x, 5e-6f);
  EXPECT_FLOAT_EQ(reader.GetVoxelDimensions().z, 5e-6f);
  const Raster plane = reader.ReadBlock({0, 0, 0}, {6, 4, 1}, 0);
  ASSERT_TRUE(plane.Valid());
  EXPECT_TRUE(PackedBytes(plane) == ExpectedPlane(file, {6, 4, 1}, 1, 1, 0, 0, 0));
}

TEST(LIFReader, RequestsOtherThanWholePlanesAndMissingFramesAreRefused) {
  const std::string file = LifFixture("missingframe");
  LIFReader reader;
  ASSERT_TRUE(reader.OpenFile(file));
  EXPECT_EQ(reader.GetFrameCount(), 3);
  vxtest::LogCapture log;
  EXPECT_EQ(PackedBytes(reader.ReadBlock({0, 0, 0}, {6, 4, 1}, 1)), ExpectedPlane(file, {6, 4, 1}, 1, 1, 1, 0, 0));
  // Three time stamps, two blocks: frame 2 has no data of its own.
  EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {6, 4, 1}, 2).Valid());
  EXPECT_TRUE(log.Contains("no data for frame 2"));
  EXPECT_FALSE(reader.ReadBlock({0, 0, 1}, {6, 4, 1}, 0).Valid());
  EXPECT_FALSE(reader.ReadBlock({1, 0, 0}, {5, 4, 1}, 0).Valid());
  EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {6, 4, 2}, 0).Valid());
  EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {6, 4, 1}, -1).Valid());
}

// Damaged or foreign files end with an error, never a loop or a crash.
TEST(LIFReader, BadFilesAreRefused) {
  const vxtest::TempDir dir;
  const std::pair<std::string, const char*> cases[] = {
      {LifFixture("damaged"), "memory blocks of the LIF file"},
      {LifFixture("negative"), "memory blocks of the LIF file"},
      {LifFixture("truncated"), "memory blocks of the LIF file"},
      {LifFixture("badversion"), "Unsupported LIF header version 3"},
      {LifFixture("nochannels"), "describes no channels"},
      {LifFixture("notlif"), "Incorrect test byte"},
      {dir.File("missing.lif"), "ERROR: Could not open specified LIF file"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    vxtest::LogCapture log;
    LIFReader reader;
    EXPECT_FALSE(reader.OpenFile(path));
    EXPECT_TRUE(log.Contains(message)) << log.Text();
    EXPECT_EQ(reader.GetSize(), glm::ivec3(0));
    EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {6, 4, 1}, 0).Valid());
  }
}
