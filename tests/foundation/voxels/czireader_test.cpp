/*
 * Holds the CZI reader to files that a Python script generates, each picked by a kind name. For
 * kinds that must decode, the script's raw dump beside the file is the reference: Volume cuts one
 * frame and channel out of it, and PackedBox and PackedBytes bring the expected box and the raster
 * read to comparable bytes. Kinds that must be refused are judged by the invalid result together
 * with the logged message. Each case makes its own reader, so channel choices and open files do
 * not carry over to the next.
 */
#include "foundation/voxels/czireader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <glm/common.hpp>

#include "foundation/voxels/containerfixtures.h"
#include "support/logcapture.h"

using vxtest::MakeFixture;
using vxtest::PackedBox;
using vxtest::PackedBytes;

namespace {

// The kind serves twice, as the file's stem and as the script's argument, so a new kind needs a
// branch in the script and no change here.
std::string CziFixture(const std::string& kind) { return MakeFixture("czi_fixture.py", kind + ".czi", {kind}); }

// The (z, y, x) volume of one frame and channel from the generator's raw file.
std::string Volume(const std::string& file, glm::ivec3 size, int channels, size_t bytes, int frame, int channel) {
  // The dump holds whole volumes, channels varying faster than frames. For 23 x 17 x 5 voxels of 2
  // bytes a volume is 3910 bytes, so frame 1, channel 2 of 3 is volume 5 and starts at byte 19550.
  const std::string all = vxtest::ReadFile(file + ".raw");
  const size_t volume = bytes * size.x * size.y * size.z;
  const size_t at = (static_cast<size_t>(frame) * channels + channel) * volume;
  // A dump that is too short yields a marker text instead of an exception from substr, and the
  // caller's comparison then fails.
  return at + volume <= all.size() ? all.substr(at, volume) : std::string("missing");
}

}  // namespace

TEST(CZIReader, SegmentKinds) {
  const std::pair<const char*, CZISegmentKind> cases[] = {
      {"ZISRAWFILE", CZISegmentKind::ZISRAWFILE},         {"ZISRAWDIRECTORY", CZISegmentKind::ZISRAWDIRECTORY},
      {"ZISRAWSUBBLOCK", CZISegmentKind::ZISRAWSUBBLOCK}, {"ZISRAWMETADATA", CZISegmentKind::ZISRAWMETADATA},
      {"ZISRAWATTACH", CZISegmentKind::ZISRAWATTACH},     {"ZISRAWATTDIR", CZISegmentKind::ZISRAWATTDIR},
      {"DELETED", CZISegmentKind::DELETED},               {"ZISRAWFILEX", CZISegmentKind::UNKNOWN},
      {"", CZISegmentKind::UNKNOWN},
  };
  for (const auto& [name, kind] : cases) {
    // The zeroed array pads each name to the fixed 16 bytes. The longest name here has 15
    // characters, so at least one NUL ends it.
    char identifier[16] = {};
    std::memcpy(identifier, name, std::min<size_t>(std::strlen(name), 16));
    EXPECT_EQ(GetSegmentKind(identifier), kind) << name;
  }
  // Sixteen characters without a terminator are read as sixteen.
  EXPECT_EQ(GetSegmentKind("ZISRAWDIRECTORYX"), CZISegmentKind::UNKNOWN);
}

// Blocks of every frame and channel equal numpy's volume, across sub-block
// boundaries, with rows stored bottom-up; empty, short-entry and pyramid
// sub-blocks contribute nothing.
TEST(CZIReader, BlocksEqualTheGenerator) {
  // The byte count must fit the type, because Volume and PackedBox compute their offsets in the
  // dump from it.
  const struct {
    const char* kind;
    ProjectIO::DataType type;
    size_t bytes;
  } cases[] = {{"gray16", ProjectIO::UINT16, 2}, {"gray32", ProjectIO::UINT32, 4}};
  // Three different side lengths make swapped axes show up as wrong sizes or bytes.
  const glm::ivec3 size(23, 17, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string file = CziFixture(c.kind);
    CZIReader reader;
    ASSERT_TRUE(reader.OpenFile(file));
    EXPECT_EQ(reader.GetSize(), size);
    EXPECT_EQ(reader.GetFrameCount(), 2);
    EXPECT_EQ(reader.GetDataType(), c.type);
    EXPECT_EQ(reader.GetChannelsCount(), 3);
    EXPECT_EQ(reader.GetIncludedChannels(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(reader.GetChannelNames(), (std::vector<std::string>{"DAPI", "GFP", "RFP"}));
    EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(2.5f, 2.5f, 10.0f));
    EXPECT_FALSE(reader.IsTiled());
    // Besides the whole volume these are an inner box, a 2 x 2 x 2 box, the very last voxel, and a
    // box that runs past the right edge: x from 20 to 28 in a width of 23.
    const glm::ivec3 boxes[][2] = {{{0, 0, 0}, size}, {{5, 3, 1}, {10, 11, 3}}, {{11, 8, 2}, {2, 2, 2}},
                                   {{22, 16, 4}, {1, 1, 1}}, {{20, 0, 0}, {8, 4, 2}}};
    for (int frame = 0; frame < 2; ++frame) {
      const Raster all = reader.ReadBlock({0, 0, 0}, size, frame);
      ASSERT_TRUE(all.Valid());
      EXPECT_EQ(all.GetDataType(), ProjectIO::DataTypeAndChannelToRasterType(c.type, 3));
      for (const auto& box : boxes) {
        const Raster block = reader.ReadBlock(box[0], box[1], frame);
        ASSERT_TRUE(block.Valid());
        for (int ch = 0; ch < 3; ++ch) {
          const std::string full = Volume(file, size, 3, c.bytes, frame, ch);
          // Outside the volume (the last box) the block stays zero.
          const glm::ivec3 inside = glm::min(box[1], size - box[0]);
          // For the box that overruns, min(8, 23 - 20) leaves 3 columns to compare; for the others
          // the crop keeps the full box.
          const Raster part = block.ExtractChannel(ch).Crop({0, 0, 0}, inside);
          EXPECT_TRUE(PackedBytes(part) == PackedBox(full, size, box[0], inside, c.bytes))
              << "frame " << frame << " channel " << ch << " box " << box[0].x << "," << box[0].y;
        }
      }
    }
    // Channel choice and order.
    reader.SetIncludedChannels({2});
    EXPECT_EQ(reader.GetChannelsCount(), 1);
    // With one channel included the block is that channel's plain volume, so it compares without
    // ExtractChannel.
    EXPECT_TRUE(PackedBytes(reader.ReadBlock({0, 0, 0}, size, 1)) == Volume(file, size, 3, c.bytes, 1, 2));
    reader.SetIncludedChannels({2, 0});
    const Raster pair = reader.ReadBlock({0, 0, 0}, size, 0);
    // ExtractChannel counts positions in the chosen list, not channels of the file: position 1 of
    // {2, 0} is file channel 0. A reader that sorted the list would return channel 2 here.
    EXPECT_TRUE(PackedBytes(pair.ExtractChannel(1)) == Volume(file, size, 3, c.bytes, 0, 0));
    // Five entries, with 0 and 1 repeated, must make the read fail rather than return a raster of
    // fewer channels.
    reader.SetIncludedChannels({0, 1, 2, 0, 1});
    EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, size, 0).Valid());
  }
}

TEST(CZIReader, DefaultsAndChannelCap) {
  {
    const std::string file = CziFixture("gray8");
    CZIReader reader;
    ASSERT_TRUE(reader.OpenFile(file));
    EXPECT_EQ(reader.GetSize(), glm::ivec3(13, 11, 1));  // SizeZ absent
    EXPECT_EQ(reader.GetIncludedChannels(), std::vector<int>{0});  // SizeC absent
    EXPECT_EQ(reader.GetFrameCount(), 1);
    EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT8);
    EXPECT_FLOAT_EQ(reader.GetVoxelDimensions().x, 1.0f);  // 1.0E-07
    EXPECT_FLOAT_EQ(reader.GetVoxelDimensions().z, 1.0f);  // 0 becomes 1
    // With one frame and one channel the dump is a single volume of 13 x 11 x 1 = 143 bytes and is
    // compared whole.
    EXPECT_TRUE(PackedBytes(reader.ReadBlock({0, 0, 0}, {13, 11, 1}, 0)) == vxtest::ReadFile(file + ".raw"));
  }
  {
    const std::string file = CziFixture("six");
    CZIReader reader;
    ASSERT_TRUE(reader.OpenFile(file));
    // Of six channels the first four are included by default, while the name list keeps all six.
    EXPECT_EQ(reader.GetIncludedChannels(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(reader.GetChannelsCount(), 4);
    EXPECT_EQ(reader.GetChannelNames().size(), 6u);
    // A channel beyond the default four can still be chosen. Its volume of 70 bytes starts at 5 *
    // 70 = 350 in the dump.
    reader.SetIncludedChannels({5});
    EXPECT_TRUE(PackedBytes(reader.ReadBlock({0, 0, 0}, {7, 5, 2}, 0)) == Volume(file, {7, 5, 2}, 6, 1, 0, 5));
  }
}

// Sub-blocks and pixel types the reader does not decode are refused, never
// read as raw 8-bit data; damaged files end with an error.
TEST(CZIReader, UnsupportedOrDamagedFilesAreRefused) {
  // Where opens is true, the fault only shows once sub-blocks are read, so the refusal is expected
  // from ReadBlock. The message is a part of the log text, not the whole line.
  const struct {
    const char* kind;
    bool opens;
    const char* message;
  } cases[] = {
      {"compressed", true, "Compressed CZI sub-blocks (compression 4) are not supported"},
      {"mismatch", true, "CZI sub-blocks of pixel type 3 are not supported"},
      {"shortdata", true, "is damaged"},
      {"rgb", false, "The CZI pixel type \"Bgr24\""},
      {"directoryfirst", false, "WARNING: Input file does not start with a ZISRAWFILE segment."},
      {"nodirectory", false, "WARNING: Missing subblock position."},
      {"nometadata", false, "WARNING: Missing metadata position."},
      {"hugecount", false, "directory of"},
      {"truncated", false, "directory of"},
      {"smalldirectory", false, "directory of"},
      {"notczi", false, "does not start with a ZISRAWFILE segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A capture made anew for each case keeps the message of an earlier kind from satisfying this
    // one.
    vxtest::LogCapture log;
    CZIReader reader;
    EXPECT_EQ(reader.OpenFile(CziFixture(c.kind)), c.opens);
    if (c.opens) {
      EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, reader.GetSize(), 0).Valid());
    }
    // Checked after both calls, since the message may come from opening or from reading.
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  CZIReader missing;
  EXPECT_FALSE(missing.OpenFile(vxtest::ContainerFixtureDir().File("missing.czi")));
  // A failed open must leave the size at zero.
  EXPECT_EQ(missing.GetSize(), glm::ivec3(0));
}
