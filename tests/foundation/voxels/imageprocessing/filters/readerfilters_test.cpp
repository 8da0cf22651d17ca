/*
 * Checks the reader filters, which wrap one or more providers and compute their result when a
 * block is read. Filters over TIFF fixtures are compared plane by plane with stored expected data,
 * while filters over empty readers show what a result reports about itself: type, channels, size,
 * frames and names. Further tests capture the log around a read to see how unusable inputs are
 * reported, and use a small reader with two layers to see that layer and voxel size pass through a
 * filter.
 */
#include "foundation/voxels/imageprocessing/filters/readerfilters.h"

#include <gtest/gtest.h>

#include "foundation/voxels/emptyreader.h"
#include "foundation/voxels/tifffixtures.h"
#include "support/logcapture.h"

using vxtest::Fixture;
using vxtest::OpenTiff;

namespace {

DataProvider Tiff(const std::string& name) { return DataProvider(OpenTiff(Fixture(name))); }

DataProvider Sequence() {
  std::vector<std::string> files;
  for (int i = 0; i < 120; ++i) files.push_back(vxtest::SequenceFile(i));
  auto reader = std::make_shared<TIFFReader>();
  reader->OpenFiles(files, false);
  return DataProvider(reader);
}

// The channel count is cast straight to the enum, so the enum's values have to equal the number of
// channels.
DataProvider Empty(ProjectIO::DataType type, int channels, glm::ivec3 size = glm::ivec3(4, 3, 2),
                   int frames = 1) {
  return OpenEmptyReader(size, static_cast<ProjectIO::Channels>(channels), type, frames);
}

// Two layers and a voxel size; the first voxel of a block holds 10 + its layer.
class LayeredReader : public EmptyReader {
 public:
  LayeredReader() : EmptyReader(glm::ivec3(8), ProjectIO::SingleChannel, ProjectIO::UINT8, 1) {}
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) override {
    // The qualified call matters: an unqualified one would reach the three-argument override
    // below, which calls this method again without end.
    Raster r = EmptyReader::ReadBlock(offset, size, frame);
    // Layer 0 yields 10 and layer 1 yields 11. Writing a single byte fits because the constructor
    // fixes the type to UINT8 with one channel.
    r.GetScanLinePtr(0, 0)[0] = static_cast<unsigned char>(10 + layer);
    return r;
  }
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override {
    return ReadBlock(offset, size, frame, 0);
  }
  int GetResolutionLayersCount() const override { return 2; }
  glm::vec3 GetVoxelDimensions() override { return glm::vec3(0.5f, 0.5f, 2.0f); }
};

}  // namespace

TEST(ReaderFilters, OverTIFFSourcesEqualNumpy) {
  const DataProvider a = Tiff("stack16.tif");
  const DataProvider b = Tiff("stack16b.tif");
  // Combining adds up the inputs' channels, and the same source may appear more than once.
  // Inverting twice, or converting 16-bit data to 16 bit, has to give back the source's own
  // planes.
  const struct Case {
    const char* expected;
    DataProvider filter;
    ProjectIO::DataType type;
    int channels;
  } cases[] = {
      {"f_combine2", Combine2(a, b), ProjectIO::UINT16, 2},
      {"f_combine3", Combine3(a, b, a), ProjectIO::UINT16, 3},
      {"f_combine4", Combine4(b, a, a, b), ProjectIO::UINT16, 4},
      {"f_to8", ConvertTo8Bit(a), ProjectIO::UINT8, 1},
      {"f_tofloat", ConvertToFloat(a), ProjectIO::FLOAT, 1},
      {"f_invert", Invert(a), ProjectIO::UINT16, 1},
      {"stack16", Invert(Invert(a)), ProjectIO::UINT16, 1},
      {"stack16", ConvertTo16Bit(a), ProjectIO::UINT16, 1},
      {"f_transform", ApplyTransform(Sequence(), 0.5f, 10.0f), ProjectIO::UINT8, 1},
      {"f_extract", ExtractChannel(Tiff("rgb.tif"), 1), ProjectIO::UINT8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    DataProvider filter = c.filter;
    EXPECT_EQ(filter.GetDataType(), c.type);
    EXPECT_EQ(filter.GetChannelsCount(), c.channels);
    EXPECT_FALSE(filter.HasSupportOfArbitraryReads());
    vxtest::ExpectPlanesEqual(filter, c.expected);
  }
}

TEST(ReaderFilters, DescribeTheirResult) {
  // This input has 3 frames and the one combined with it has 1, so the frame count below is that
  // of the first input, which is also the larger.
  const DataProvider first = Empty(ProjectIO::UINT8, 1, glm::ivec3(5, 6, 7), 3);
  const DataProvider combined = Combine2(first, Empty(ProjectIO::UINT8, 2, glm::ivec3(5, 6, 7)));
  EXPECT_EQ(combined.GetDataType(), ProjectIO::UINT8);
  EXPECT_EQ(combined.GetChannelsCount(), 3);
  EXPECT_EQ(combined.GetSize(), glm::ivec3(5, 6, 7));
  EXPECT_EQ(combined.GetFrameCount(), 3);
  // Names are numbered from 1 across the combined channels: 1 from the first input plus 2 from the
  // second give three.
  EXPECT_EQ(DataProvider(combined).GetChannelNames(),
            (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}));
  EXPECT_EQ(DataProvider(combined).ReadBlock(glm::ivec3(0), glm::ivec3(2), 0).GetDataType(),
            Raster::RGB8);
  EXPECT_EQ(ExtractChannel(Empty(ProjectIO::UINT8, 4), 1).GetChannelsCount(), 1);
  EXPECT_EQ(ConvertTo8Bit(Empty(ProjectIO::UINT16, 1)).GetDataType(), ProjectIO::UINT8);
  EXPECT_EQ(ConvertToFloat(Empty(ProjectIO::UINT8, 1)).GetDataType(), ProjectIO::FLOAT);
  EXPECT_EQ(ConvertTo16Bit(Empty(ProjectIO::UINT8, 2)).GetDataType(), ProjectIO::UINT16);
  EXPECT_EQ(Combine3(Empty(ProjectIO::UINT16, 1), Empty(ProjectIO::UINT16, 1),
                     Empty(ProjectIO::UINT16, 1))
                .ReadBlock(glm::ivec3(0), glm::ivec3(2), 0)
                .GetDataType(),
            Raster::RGB16);
}

TEST(ReaderFilters, MismatchedCombinationsAreReportedOnRead) {
  // Building the filter succeeds with 2 + 2 + 2 channels and the sum is reported as it is; the
  // limit of 4 shows up in the log once a block is read.
  DataProvider six = Combine3(Empty(ProjectIO::UINT8, 2), Empty(ProjectIO::UINT8, 2),
                              Empty(ProjectIO::UINT8, 2));
  EXPECT_EQ(six.GetChannelsCount(), 6);  // not capped
  vxtest::LogCapture log;
  six.ReadBlock(glm::ivec3(0), glm::ivec3(2), 0);
  EXPECT_TRUE(log.Contains("Too many channels. 4 is maximum!"));
  // Emptying the log keeps a message of the previous step from satisfying the next check.
  log.Clear();
  // Both inputs have one channel and the same size, so the data type is the only mismatch.
  Combine2(Empty(ProjectIO::UINT8, 1), Empty(ProjectIO::UINT16, 1)).ReadBlock(glm::ivec3(0), glm::ivec3(2), 0);
  EXPECT_TRUE(log.Contains("Different datatypes!"));
  log.Clear();
  EXPECT_FALSE(Invert(Empty(ProjectIO::HALF_FLOAT, 1)).ReadBlock(glm::ivec3(0), glm::ivec3(2), 0).Valid());
  EXPECT_TRUE(log.Contains("Data type not supported"));
}

TEST(ReaderFilters, PassOnVoxelSizeAndLayersOfTheirInput) {
  DataProvider source(std::make_shared<LayeredReader>());
  for (DataProvider filter : {Invert(source), Combine2(source, source), ConvertTo16Bit(source)}) {
    // Same object seen through the base interface, so the virtual overload that takes a layer is
    // the one exercised.
    IReader& asReader = filter;
    EXPECT_EQ(asReader.GetVoxelDimensions(), glm::vec3(0.5f, 0.5f, 2.0f));
    EXPECT_EQ(filter.GetResolutionLayersCount(), 2);
    // The source's first voxel is 11 here and 10 in the plain read below. A filter that dropped
    // the layer argument would read layer 0 both times and give equal blocks. Filters may change
    // the values themselves, so only the difference is checked.
    const Raster layer1 = asReader.ReadBlock(glm::ivec3(0), glm::ivec3(4), 0, 1);
    const Raster layer0 = filter.ReadBlock(glm::ivec3(0), glm::ivec3(4), 0);
    EXPECT_TRUE(layer1.Valid());
    EXPECT_NE(vxtest::Unpadded(layer1), vxtest::Unpadded(layer0));  // another layer was read
  }
  // A filter over a filter keeps them too.
  EXPECT_EQ(DataProvider(ConvertTo8Bit(Invert(source))).GetVoxelDimensions(),
            glm::vec3(0.5f, 0.5f, 2.0f));
}

TEST(ReaderFilters, ProviderWithoutReaderGivesProviderWithoutReader) {
  vxtest::LogCapture log;
  EXPECT_FALSE(Invert(DataProvider()).Valid());
  // One input without a reader is enough to make the whole combination invalid, even when the
  // other is usable.
  EXPECT_FALSE(Combine2(Empty(ProjectIO::UINT8, 1), DataProvider()).Valid());
  EXPECT_TRUE(log.Contains("Filter input has no reader"));
}
