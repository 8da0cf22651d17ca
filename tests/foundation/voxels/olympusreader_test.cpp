/*
 * Exercises OlympusReader against a fake image library whose samples are computed from the area
 * tag, image channel, axis positions and pixel, so data fetched from the wrong place shows up as a
 * wrong number. ThreeChannels and FillFile describe the file the fake serves; Voxel and Expected
 * give the two sides of each comparison. The fake also logs image calls and rectangles, and a test
 * that reads several times clears those logs before the read it inspects. The fake has to exist
 * before the reader; the first test creates none on purpose.
 */
#include "foundation/voxels/olympusreader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/voxels/fakeolympus.h"
#include "foundation/voxels/olympushelpers/olympusarea.h"
#include "support/logcapture.h"

using vxtest::FakeOlympusArea;
using vxtest::FakeOlympusLibrary;

namespace {

// An area of 10 x 6 pixels, 3 z positions, 2 frames and three 16-bit channels;
// channel B has two image channels of its own.
FakeOlympusArea ThreeChannels(int tag, int depth = 2) {
  FakeOlympusArea a;
  a.tag = tag;
  a.width = 10;
  a.height = 6;
  a.axes = {{u"ZSTACK", 3}, {u"TIMELAPSE", 2}};
  a.channels = {{u"A", {}}, {u"B", {u"B1", u"B2"}}, {u"C", {}}};
  // Keyed by image channel, not by channel: B has no entry of its own, only B1 and B2. The number
  // is the sample depth in bytes.
  a.channelInfo = {{u"A", {u"DAPI", depth}}, {u"B1", {u"GFP", depth}}, {u"B2", {u"GFP2", depth}},
                   {u"C", {u"RFP\u00e9", depth}}};
  return a;
}

// Two groups of two levels of two areas; tags 100 g + 10 level + area.
void FillFile(FakeOlympusLibrary& library) {
  // Creates the groups and their empty levels first, so the loops only append areas. The last one,
  // group 1, level 1, area 1, gets tag 111.
  library.groups.assign(2, std::vector<std::vector<FakeOlympusArea>>(2));
  for (int g = 0; g < 2; ++g)
    for (int l = 0; l < 2; ++l)
      for (int a = 0; a < 2; ++a) library.groups[g][l].push_back(ThreeChannels(100 * g + 10 * l + a));
}

uint32_t Voxel(const Raster& r, int x, int y, int z, int slot, int sampleBytes) {
  // Starting from zero keeps the upper bytes clear when the sample is narrower than four bytes;
  // the copy fills the low bytes, which assumes a little-endian host.
  uint32_t v = 0;
  std::memcpy(&v, r.GetScanLinePtr(y, z) + x * r.GetBytesPerVoxel() + slot * sampleBytes, sampleBytes);
  return v;
}

uint32_t Expected(int tag, const std::u16string& id, int z, int frame, int x, int y, int sampleBytes) {
  std::vector<Olympus::AxisPosition> axes(2);
  axes[0].axis = Olympus::AXIS_Z;
  axes[0].index = z;
  axes[1].axis = Olympus::AXIS_TIME;
  axes[1].index = frame;
  const uint32_t v = FakeOlympusLibrary::Sample(tag, id, axes, x, y);
  // Cuts the 32-bit sample to the stored width: two bytes give the mask 0xFFFF. Four bytes are
  // returned early because shifting a 32-bit value by 32 is undefined.
  return sampleBytes == 4 ? v : v & ((1u << (8 * sampleBytes)) - 1);
}

}  // namespace

TEST(OlympusReader, WithoutTheRuntimeNothingOpens) {
  // The test only means something on a machine without the real runtime and with no fake alive.
  ASSERT_FALSE(Olympus::IsRuntimePresent());
  vxtest::LogCapture log;
  OlympusReader reader;
  EXPECT_FALSE(reader.OpenFile("/data/cells.oir"));
  EXPECT_TRUE(log.Contains("the Olympus image-access library is not available"));
  EXPECT_EQ(reader.GetSize(), glm::ivec3(0, 0, 1));
  EXPECT_EQ(reader.GetFrameCount(), 1);
  EXPECT_EQ(reader.GetChannelsCount(), 0);
  EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {4, 4, 1}, 0).Valid());
}

TEST(OlympusReader, DescribesTheFirstArea) {
  FakeOlympusLibrary library;
  FillFile(library);
  library.groups[0][0][0].channelInfo[u"A"].second = 2;
  {
    OlympusReader reader;
    OlympusReader second;
    // Two live readers share one initialization. The inner scope destroys both before the
    // terminate count and the outstanding objects are checked.
    EXPECT_EQ(library.initializeCalls, 1);
    ASSERT_TRUE(reader.OpenFile("/data/cells\u00e9.oir"));
    EXPECT_EQ(reader.GetSize(), glm::ivec3(10, 6, 3));
    EXPECT_EQ(reader.GetFrameCount(), 2);
    EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT16);
    EXPECT_EQ(reader.GetChannelsCount(), 3);
    // Channel B is reported under the name of its first image channel, and the UTF-16 é comes out
    // as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(reader.GetChannelNames(), (std::vector<std::string>{"DAPI", "GFP", "RFP\xC3\xA9"}));
    EXPECT_TRUE(reader.HasSupportOfArbitraryReads());
    EXPECT_FALSE(reader.OpenFile("/data/missing.oir"));
  }
  EXPECT_EQ(library.terminateCalls, 1);
  EXPECT_EQ(library.Outstanding(), 0);

  // Depth of the first channel decides the type; no axes give depth 1 and one frame.
  const std::pair<int, ProjectIO::DataType> depths[] = {
      {1, ProjectIO::UINT8}, {2, ProjectIO::UINT16}, {4, ProjectIO::UINT32}, {3, ProjectIO::FLOAT}};
  for (const auto& [depth, type] : depths) {
    // The area is replaced before a fresh reader opens the file. A depth of 3 bytes matches no
    // integer type and is reported as FLOAT.
    library.groups[0][0][0] = ThreeChannels(0, depth);
    library.groups[0][0][0].axes.clear();
    OlympusReader reader;
    ASSERT_TRUE(reader.OpenFile("f.vsi"));
    EXPECT_EQ(reader.GetDataType(), type) << depth;
    EXPECT_EQ(reader.GetSize(), glm::ivec3(10, 6, 1));
    EXPECT_EQ(reader.GetFrameCount(), 1);
  }
}

// Slots follow the included list in area order; the box is clipped to the
// image; only the chosen group, level and area are read.
TEST(OlympusReader, SlotAndChannelPlacement) {
  FakeOlympusLibrary library;
  FillFile(library);
  OlympusReader reader;
  ASSERT_TRUE(reader.OpenFile("cells.oir"));

  const struct {
    std::vector<int> included;
    std::vector<std::u16string> slotImages;  // image channel that ends in each slot
  } cases[] = {
      {{}, {u"A", u"B2", u"C"}},  // nothing included: every enabled channel
      {{0, 2}, {u"A", u"C"}},
      {{2, 0}, {u"A", u"C"}},  // slots follow the area's order, not the list's
      {{1}, {u"B2"}},          // the last image channel of a channel stays
  };
  // On x, 6 + 8 = 14 is cut to 10, leaving 4 columns; on y, 2 + 7 = 9 is cut to 6, leaving 4 rows;
  // on z, slices 1 and 2 remain.
  const glm::ivec3 offset(6, 2, 1), size(8, 7, 3);  // reaches past the right, bottom and last slice
  for (const auto& c : cases) {
    reader.SetIncludedChannels(c.included);
    library.imageCalls.clear();
    library.bodyRects.clear();
    const Raster block = reader.ReadBlock(offset, size, 1);
    ASSERT_TRUE(block.Valid());
    const int slots = static_cast<int>(c.slotImages.size());
    EXPECT_EQ(block.GetDataType(), ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT16, slots));
    // Tag 0 is the first area of the first level and group, which is what a reader uses until
    // SelectArea is called.
    for (const auto& call : library.imageCalls) EXPECT_EQ(call.areaTag, 0);
    for (const auto& rect : library.bodyRects) {
      EXPECT_EQ(rect.x, 6);
      EXPECT_EQ(rect.y, 2);
      EXPECT_EQ(rect.width, 4);
      EXPECT_EQ(rect.height, 4);
    }
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
          for (int s = 0; s < slots; ++s) {
            // The block keeps the full requested size, so voxels beyond the image must exist and
            // be zero: x = 4 lands on column 10, already outside.
            const bool inside = offset.x + x < 10 && offset.y + y < 6 && offset.z + z < 3;
            const uint32_t want =
                inside ? Expected(0, c.slotImages[s], offset.z + z, 1, offset.x + x, offset.y + y, 2) : 0;
            ASSERT_EQ(Voxel(block, x, y, z, s, 2), want) << x << "," << y << "," << z << " slot " << s;
          }
  }

  // Another area: only it is read.
  reader.SelectArea(1, 1, 1);
  // The last case left only channel 1 included; choosing channel 0 puts image channel A in slot 0,
  // as the final check expects.
  reader.SetIncludedChannels({0});
  library.imageCalls.clear();
  const Raster other = reader.ReadBlock({0, 0, 0}, {10, 6, 3}, 0);
  // Without this, an empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(library.imageCalls.empty());
  for (const auto& call : library.imageCalls) EXPECT_EQ(call.areaTag, 111);
  EXPECT_EQ(Voxel(other, 3, 4, 2, 0, 2), Expected(111, u"A", 2, 0, 3, 4, 2));
}

TEST(OlympusReader, RefusesMoreThanFourChannelsAndSkipsMissingImages) {
  FakeOlympusLibrary library;
  library.groups = {{{ThreeChannels(0)}}};
  auto& area = library.groups[0][0][0];
  // Brings the area to eight channels. The added ones get no image information, and D sits at
  // index 3.
  for (char16_t id : std::u16string(u"DEFGH")) area.channels.push_back({std::u16string(1, id), {}});
  OlympusReader reader;
  ASSERT_TRUE(reader.OpenFile("wide.oir"));
  vxtest::LogCapture log;
  // No channels are included yet, so all eight count and the limit of four is exceeded.
  EXPECT_FALSE(reader.ReadBlock({0, 0, 0}, {4, 4, 1}, 0).Valid());
  EXPECT_TRUE(log.Contains("1 to 4 channels"));
  // Channel D has no image: its slot stays zero.
  reader.SetIncludedChannels({0, 3});
  const Raster block = reader.ReadBlock({0, 0, 0}, {4, 4, 1}, 0);
  // The missing image does not shrink the raster: two included channels still give two slots.
  ASSERT_EQ(block.GetDataType(), Raster::RG16);
  EXPECT_EQ(Voxel(block, 2, 1, 0, 0, 2), Expected(0, u"A", 0, 0, 2, 1, 2));
  EXPECT_EQ(Voxel(block, 2, 1, 0, 1, 2), 0u);
}

// The axis positions of a frame, by regions of interest and axes.
TEST(OlympusReader, SelectFrameAxes) {
  using Axes = std::map<std::u16string, OlympusAxisInfo>;
  // The number for each axis is its size. The indices passed below, 7, 8 and 9, exceed these sizes
  // on purpose or not, yet come back unchanged: sizes only tell whether an axis is present.
  const Axes lzt = {{u"LAMBDA", {4}}, {u"ZSTACK", {5}}, {u"TIMELAPSE", {6}}};
  const Axes zt = {{u"ZSTACK", {5}}, {u"TIMELAPSE", {6}}};
  const Axes z = {{u"ZSTACK", {5}}};
  const Axes t = {{u"TIMELAPSE", {6}}};
  const Axes none;
  // An axis of size zero counts as absent, so this gives the same result as no axes.
  const Axes zeroZ = {{u"ZSTACK", {0}}};
  using P = std::vector<std::pair<int, int>>;  // (axis, index); lambda 7, z 8, frame 9
  // The expected order matters as well as the content. A point type wins over a line type in the
  // same list, and a time position is returned even with no axes when there are no regions, but
  // not for a line region.
  const struct {
    std::vector<std::u16string> rois;
    Axes axes;
    P expected;
  } cases[] = {
      {{u"PointROI"}, lzt, {{0, 9}}},
      {{u"MultiPointROI", u"LineROI"}, zt, {{0, 9}}},
      {{u"MappingROI"}, zt, {{1, 8}, {0, 9}}},
      {{u"MappingROI"}, t, {{0, 9}}},
      {{u"LineROI"}, lzt, {}},
      {{u"FreeLineROI"}, zt, {{1, 8}, {0, 9}}},
      {{u"LineROI"}, z, {{1, 8}}},
      {{u"LineROI"}, t, {{0, 9}}},
      {{u"LineROI"}, none, {}},
      {{}, lzt, {{2, 7}, {1, 8}, {0, 9}}},
      {{u"RectangleROI"}, z, {{1, 8}}},
      {{}, none, {{0, 9}}},
      {{}, zeroZ, {{0, 9}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Room for one position per axis: lambda, z and time.
    Olympus::AxisPosition positions[3];
    const int count = SelectFrameAxes(OlympusRoiList(cases[i].rois), OlympusAxisMap(cases[i].axes), 7, 8, 9, positions);
    P got;
    for (int k = 0; k < count; ++k) got.emplace_back(positions[k].axis, static_cast<int>(positions[k].index));
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

TEST(OlympusReader, PointRoiAreaIsReadWithTheTimePositionOnly) {
  FakeOlympusLibrary library;
  library.groups = {{{ThreeChannels(0)}}};
  // The point type comes second, so the whole list has to be searched, not just its first entry.
  library.groups[0][0][0].roiTypes = {u"RectangleROI", u"PointROI"};
  OlympusReader reader;
  ASSERT_TRUE(reader.OpenFile("point.oir"));
  reader.SetIncludedChannels({0});
  // Two slices are requested from an area that has a z axis, yet no call may carry a z position.
  // Only the logged calls matter, so the raster is dropped.
  reader.ReadBlock({0, 0, 0}, {2, 2, 2}, 1);
  ASSERT_FALSE(library.imageCalls.empty());
  for (const auto& call : library.imageCalls) {
    ASSERT_EQ(call.positions.size(), 1u);
    EXPECT_EQ(call.positions[0].axis, Olympus::AXIS_TIME);
    EXPECT_EQ(call.positions[0].index, 1);
  }
}
