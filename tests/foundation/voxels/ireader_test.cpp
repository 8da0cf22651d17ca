/*
 * Checks the default answers of the reader interface and how DataProvider forwards to the reader
 * it holds, mostly with two readers that make their blocks in memory; the last test opens a TIFF
 * fixture instead. The first byte of a block shows which read produced it: 77 from PlainReader, 10
 * plus the layer from LayeredReader. PlainReader leaves optional calls to the interface, while
 * LayeredReader overrides the layer and voxel size calls, so an answer lost on the way through a
 * provider shows up as a default value. Messages are checked through a LogCapture created before
 * the call that logs.
 */
#include "foundation/voxels/ireader.h"

#include <gtest/gtest.h>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/tifffixtures.h"
#include "support/logcapture.h"

namespace {

// A reader with a voxel size and several layers; the first voxel of every
// block holds 10 + the layer it was read from.
class LayeredReader : public IReader {
 public:
  LayeredReader(ProjectIO::DataType type, ProjectIO::Channels channels, int layers,
                glm::vec3 voxelSize)
      : m_type(type), m_channels(channels), m_layers(layers), m_voxelSize(voxelSize) {}

  // Offset and frame don't influence the block, so a test can tell only the layer from it: layer 2
  // gives 12. The mark has to fit one byte, which keeps layers up to 245 distinct.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int layer) override {
    Raster r = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_type, m_channels), size);
    if (r.Valid()) r.GetScanLinePtr(0, 0)[0] = static_cast<unsigned char>(10 + layer);
    return r;
  }
  // A read without a layer is layer 0, so it is marked 10.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override {
    return ReadBlock(offset, size, frame, 0);
  }
  glm::ivec3 GetSize() const override { return glm::ivec3(8, 8, 8); }
  int GetFrameCount() const override { return 1; }
  glm::vec3 GetVoxelDimensions() override { return m_voxelSize; }
  ProjectIO::DataType GetDataType() const override { return m_type; }
  ProjectIO::Channels GetChannelsCount() const override { return m_channels; }
  bool HasSupportOfArbitraryReads() const override { return true; }
  int GetResolutionLayersCount() const override { return m_layers; }

 private:
  ProjectIO::DataType m_type;
  ProjectIO::Channels m_channels;
  int m_layers;
  glm::vec3 m_voxelSize;
};

// Only the required operations: every other answer is the interface's default.
class PlainReader : public IReader {
 public:
  // Takes the channel count as a plain int and casts it, so that a test can also ask for 0
  // channels.
  PlainReader(ProjectIO::DataType type, int channels)
      : m_type(type), m_channels(static_cast<ProjectIO::Channels>(channels)) {}
  using IReader::ReadBlock;
  // The using-declaration above keeps the interface's four-argument ReadBlock visible; this
  // override would otherwise hide it from calls made on a PlainReader.
  Raster ReadBlock(glm::ivec3, glm::ivec3 size, int) override {
    Raster r = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_type, m_channels), size);
    if (r.Valid()) r.GetScanLinePtr(0, 0)[0] = 77;
    return r;
  }
  glm::ivec3 GetSize() const override { return glm::ivec3(4, 4, 4); }
  int GetFrameCount() const override { return 1; }
  ProjectIO::DataType GetDataType() const override { return m_type; }
  ProjectIO::Channels GetChannelsCount() const override { return m_channels; }
  bool HasSupportOfArbitraryReads() const override { return true; }

 private:
  ProjectIO::DataType m_type;
  ProjectIO::Channels m_channels;
};

// An invalid block gives 0, which neither reader uses as a mark, so a failed read can't pass for a
// successful one.
unsigned FirstByte(const Raster& r) { return r.Valid() ? r.GetScanLinePtr(0, 0)[0] : 0u; }

}  // namespace

TEST(IReader, DefaultsOfTheInterface) {
  PlainReader rgb16(ProjectIO::UINT16, 3);
  EXPECT_EQ(rgb16.GetChannelNames(),
            (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"}));
  EXPECT_TRUE(PlainReader(ProjectIO::UINT8, 0).GetChannelNames().empty());
  // Three channels of two bytes each.
  EXPECT_EQ(rgb16.GetBytesPerVoxel(), 6u);
  EXPECT_EQ(rgb16.GetVoxelDimensions(), glm::vec3(1.0f));
  // Asking with a unit gives zeros by default, unlike the call without one, which gives ones.
  EXPECT_EQ(rgb16.GetVoxelDimensions("um"), glm::vec3(0.0f));
  EXPECT_EQ(rgb16.GetResolutionLayersCount(), 1);
  EXPECT_FALSE(rgb16.HasWindow());
  EXPECT_EQ(rgb16.GetWindowString(), "");
  EXPECT_EQ(rgb16.GetNativeHDF5Reader(), nullptr);
  EXPECT_TRUE(rgb16.GetIncludedChannels().empty());
  rgb16.SetIncludedChannels({0, 2});
  EXPECT_EQ(rgb16.GetIncludedChannels(), (std::vector<int>{0, 2}));
  // A layer read of a one-layer reader is the full-resolution block.
  EXPECT_EQ(FirstByte(rgb16.ReadBlock(glm::ivec3(0), glm::ivec3(2, 2, 1), 0, 3)), 77u);
}

// The reader's figure rounds the width up in voxels: 5 becomes 8, so 8 * 2 * 3 is 48 bytes at one
// byte per voxel and 96 at two. The raster pads its rows in bytes: a 16-bit row of 10 bytes takes
// 12, which makes 72. The two agree for R8 here but not for R16.
TEST(IReader, DataSizeForBlockPadsTheWidthToFourVoxels) {
  const glm::ivec3 block(5, 2, 3);
  PlainReader r8(ProjectIO::UINT8, 1), r16(ProjectIO::UINT16, 1);
  EXPECT_EQ(r8.GetDataSizeForBlock(block), 48u);
  EXPECT_EQ(Raster::ConstructEmpty(Raster::R8, block).GetDataSize(), 48u);
  EXPECT_EQ(r16.GetDataSizeForBlock(block), 96u);
  EXPECT_EQ(Raster::ConstructEmpty(Raster::R16, block).GetDataSize(), 72u);
  EXPECT_EQ(r16.GetDataSizeForBlock(glm::ivec3(5, 1, 1)), 16u);
  // A negative width gives 0 instead of wrapping round to a huge unsigned size.
  EXPECT_EQ(r16.GetDataSizeForBlock(glm::ivec3(-5, 1, 1)), 0u);
}

TEST(IReader, SamplingIsReportedAsNotSupported) {
  PlainReader reader(ProjectIO::UINT8, 1);
  vxtest::LogCapture log;
  EXPECT_EQ(reader.GetSampleMagnitude(), 0.0f);
  EXPECT_TRUE(log.Contains("Sampling not supported for this reader."));
  // Both calls log the same text, so without clearing, the first message would satisfy the second
  // check.
  log.Clear();
  DataProvider(std::make_shared<PlainReader>(reader)).SetSampleMagnitude(3.0f);
  EXPECT_TRUE(log.Contains("Sampling not supported for this reader."));
}

TEST(DataProvider, CopiesShareTheReader) {
  DataProvider a(std::make_shared<PlainReader>(ProjectIO::UINT8, 3));
  DataProvider b = a;
  DataProvider c;
  c = b;
  EXPECT_EQ(a.GetReader(), c.GetReader());
  // The list is kept in the shared reader, so setting it through one provider changes what the
  // others return.
  c.SetIncludedChannels({0, 2});
  EXPECT_EQ(a.GetIncludedChannels(), (std::vector<int>{0, 2}));
  EXPECT_EQ(b.GetIncludedChannels(), (std::vector<int>{0, 2}));
  EXPECT_EQ(a.GetReader().use_count(), 4);  // three providers and this expression's copy
}

TEST(DataProvider, ForwardsLayersAndVoxelSizeAlsoThroughTheInterface) {
  DataProvider provider(std::make_shared<LayeredReader>(ProjectIO::UINT8, ProjectIO::SingleChannel,
                                                        3, glm::vec3(0.5f, 0.5f, 2.0f)));
  const glm::ivec3 o(0), s(4, 4, 1);
  EXPECT_EQ(FirstByte(provider.ReadBlockAtResolution(o, s, 0, 1)), 11u);
  EXPECT_EQ(FirstByte(provider.ReadBlock(o, s, 0)), 10u);
  const DataProvider& constProvider = provider;
  EXPECT_EQ(constProvider.GetVoxelDimensions(), glm::vec3(0.5f, 0.5f, 2.0f));
  EXPECT_EQ(provider.GetResolutionLayersCount(), 3);

  // Conversion and the filters see the provider as an IReader: nothing is lost.
  IReader& asReader = provider;
  // The interface's GetVoxelDimensions is not const. A provider offering only a const version
  // would hide it rather than override it, and this call would then return the default of ones.
  EXPECT_EQ(asReader.GetVoxelDimensions(), glm::vec3(0.5f, 0.5f, 2.0f));
  // The default layer read falls back to the three-argument one, which would give 10 here; 12
  // shows that the layer reached the reader.
  EXPECT_EQ(FirstByte(asReader.ReadBlock(o, s, 0, 2)), 12u);

  // One layer: a layer read is the three-argument read.
  DataProvider plain(std::make_shared<PlainReader>(ProjectIO::UINT8, 1));
  EXPECT_EQ(FirstByte(plain.ReadBlockAtResolution(o, s, 0, 2)), 77u);
}

TEST(DataProvider, WithoutReaderIsInvalidAndAnswersNeutralValues) {
  vxtest::LogCapture log;
  for (const DataProvider& p : {DataProvider(), DataProvider(std::shared_ptr<IReader>())}) {
    // Elements of the braced list are const, so the calls that change a provider need a copy.
    DataProvider provider = p;
    EXPECT_FALSE(provider.Valid());
    EXPECT_FALSE(provider.ReadBlock(glm::ivec3(0), glm::ivec3(1), 0).Valid());
    EXPECT_FALSE(provider.ReadBlockAtResolution(glm::ivec3(0), glm::ivec3(1), 0, 1).Valid());
    EXPECT_EQ(provider.GetSize(), glm::ivec3(0));
    EXPECT_EQ(provider.GetChannelNames().size(), 0u);
    // With no reader to hold the list, the setting is dropped and the next query stays empty.
    provider.SetIncludedChannels({1});
    EXPECT_TRUE(provider.GetIncludedChannels().empty());
  }
  EXPECT_TRUE(log.Contains("DataProvider used without a reader"));
}

TEST(DataProvider, OverTIFFReader) {
  DataProvider provider(vxtest::OpenTiff(vxtest::Fixture("stack16.tif")));
  EXPECT_EQ(provider.GetNativeHDF5Reader(), nullptr);
  EXPECT_FALSE(provider.HasSupportOfArbitraryReads());
  vxtest::LogCapture log;
  // The reader's refusal passes through the provider as an invalid raster of size 0, with the
  // reader's own message in the log.
  const Raster refused = provider.ReadBlock(glm::ivec3(0), glm::ivec3(8, 8, 1), 0);
  EXPECT_FALSE(refused.Valid());
  EXPECT_EQ(refused.GetDataSize(), 0u);
  EXPECT_TRUE(log.Contains("Reading arbitrary block from tiff not supported"));
}
