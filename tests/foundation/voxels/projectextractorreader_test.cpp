// The region of interest of an open three-channel volume (numpy voxels,
// voxel size 0.5 x 0.5 x 2) read as a source: its size in voxels, blocks
// against the numpy crop, channel choice, conversion into a region project
// and the colours and render settings copied there, read back with plyvel.
#include "foundation/voxels/projectextractorreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/projectblocks.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using namespace ProjectIO;

// A world x or y becomes a voxel by (x + 8) / 0.5 and a world z by (z + 8) / 2, because half of
// the 16 units lies on each side of 0.
const glm::ivec3 kSize(32, 32, 8);
const glm::vec3 kVoxel(0.5f, 0.5f, 2.0f);  // the volume spans 16 x 16 x 16, centred on 0

// Each test starts with a one-block volume open in m_core and the same voxels in m_voxels as the
// reference. A test sets the box of the region, reads through the extractor and counts the voxels
// that differ.
class ProjectExtractorReaderTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    m_root = fs::path(Home()) / "projects";
    fs::create_directories(m_root);
    // The render the projects start with: per-channel settings of three and four values.
    std::vector<RenderSchemes::Render>& catalogue = RenderSchemes::GetRenders();
    // The catalogue is shared by the whole process, so it is emptied here and again in TearDown to
    // keep one test's renders out of the next. It must be filled before the project is opened
    // below.
    catalogue.clear();
    catalogue.emplace_back("Vol", "none", "none", "");
    // Appends to the render added last, so that render has to exist before the first call.
    const auto add3 = [&](const char* uniform, glm::vec3 v) {
      RenderParameter<glm::vec3> p(uniform);
      p.uniform = uniform;
      p.value = v;
      catalogue.back().GetVect3().push_back(p);
    };
    // The three values of a setting differ, so a copied number tells which channel it came from: a
    // contrast of 0.2 can only be channel 1.
    add3("u_channelContrasts", {0.1f, 0.2f, 0.3f});
    add3("u_channelThresholdsLow", {0.01f, 0.02f, 0.03f});
    add3("u_channelThresholdsHigh", {0.7f, 0.8f, 0.9f});
    // The fourth component belongs to no channel of the volume; the last test expects it to come
    // through unchanged.
    RenderParameter<glm::vec4> mix("u_mix");
    mix.uniform = "u_mix";
    mix.value = glm::vec4(1, 2, 3, 4);
    catalogue.back().GetVect4().push_back(mix);
    const std::string raw = Home() + "/volume.raw";
    // The fixed seed gives the same voxels in each run. The shape is z, y, x, channel, so x runs
    // fastest after the channel, which is the order At() indexes.
    ASSERT_ORACLE_OK(vxtest::RunPython(
        "import sys, numpy as np\n"
        "np.random.default_rng(9).integers(0, 256, (8, 32, 32, 3), dtype=np.uint8).tofile(sys.argv[1])\n",
        {raw}));
    // 32 * 32 * 8 * 3 = 24576 bytes, one for each channel of each voxel.
    m_voxels.resize(size_t(kSize.x) * kSize.y * kSize.z * 3);
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(m_voxels.data()), std::streamsize(m_voxels.size()));
    {
      // The scope ends the writing handle before the same project is opened again below. The
      // height is 0, so the single block of kSize is the whole volume.
      Project p = CreateProject(m_root, "Source");
      p.Init(UINT8, ThreeChannels, kSize, 1, 0);
      p.SetVoxelSize(kVoxel);
      Raster block = Raster::ConstructEmpty(Raster::RGB8, kSize);
      std::memcpy(block.GetScanLinePtr(0, 0), m_voxels.data(),
                  m_voxels.size());  // rows of 96 bytes: no padding
      ASSERT_TRUE(p.AddBlock(block, 0, 0, MemoryReservation(), false));
      p.FinilizeConversion();
    }
    auto project = std::make_unique<VoxelProject>(&m_core, false);
    project->Init();
    ASSERT_TRUE(project->OpenProjectFile((m_root / "Source").string().c_str(), false));
    // The plain pointer is taken before release() empties the unique_ptr. From then on m_source is
    // only borrowed.
    m_source = project.get();
    m_core.SetProject(project.release());
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so this may run with no
    // project set in the core.
    m_core.CloseProjects();
    RenderSchemes::GetRenders().clear();
    vxtest::SettingsHomeTest::TearDown();
  }

  // The corners are world units centred on 0, not voxel numbers.
  void SetBox(glm::vec3 min, glm::vec3 max) { m_source->GetROIManager()->SetRoiBB(min, max, false); }

  // Channel c of the volume voxel (x, y, z).
  uint8_t At(int x, int y, int z, int c) const {
    // Channels are interleaved and x runs fastest: At(1, 0, 0, 2) is byte 5 and At(0, 1, 0, 0) is
    // byte 96.
    return m_voxels[((size_t(z) * kSize.y + size_t(y)) * kSize.x + size_t(x)) * 3 + size_t(c)];
  }

  // Voxels of `block` (channels of `order`) that differ from the volume at `start`.
  int Differences(const Raster& block, glm::ivec3 start, const std::vector<int>& order) const {
    // Goes row by row through GetScanLinePtr, so padding at the row ends is never compared.
    // Channel c of the block is held against channel order[c] of the volume: with {2, 0} the
    // block's first byte must be the volume's channel 2. It counts samples, not voxels, and
    // expects one byte per sample.
    int differ = 0;
    const glm::ivec3 s = block.GetSize();
    const size_t n = order.size();
    for (int z = 0; z < s.z; ++z)
      for (int y = 0; y < s.y; ++y)
        for (int x = 0; x < s.x; ++x)
          for (size_t c = 0; c < n; ++c)
            differ += block.GetScanLinePtr(y, z)[size_t(x) * n + c] !=
                      At(start.x + x, start.y + y, start.z + z, order[c]);
    return differ;
  }

  Core m_core;
  // Borrowed pointer to the project handed to m_core; null until SetUp has opened it.
  VoxelProject* m_source = nullptr;
  fs::path m_root;
  // The volume as numpy wrote it, kept apart from the project so that reads have an independent
  // reference.
  std::vector<uint8_t> m_voxels;
};

TEST_F(ProjectExtractorReaderTest, SizeFollowsTheBoxAndTheVoxelSize) {
  ProjectExtractorReader reader(&m_core);
  ASSERT_TRUE(reader.IsValid());
  EXPECT_EQ(reader.GetVoxelDimensions(), kVoxel);
  EXPECT_EQ(int(reader.GetChannelsCount()), 3);
  EXPECT_EQ(reader.GetDataType(), UINT8);
  EXPECT_EQ(reader.GetFrameCount(), 1);
  EXPECT_TRUE(reader.HasSupportOfArbitraryReads());
  // A part of a voxel counts as a whole one. The first box is 10 / 0.5 = 20 wide and 10 / 2 = 5
  // deep; 10.2 / 0.5 = 20.4 becomes 21; in the last box 0.25 / 0.5 and 1 / 2 both become 1.
  const struct {
    glm::vec3 min, max;
    glm::ivec3 size;
  } cases[] = {
      {{-8, -8, -8}, {2, 2, 2}, {20, 20, 5}},
      {{-8, -8, -8}, {2.2f, 2, 2}, {21, 20, 5}},
      {{-1, -1, -1}, {-0.75f, 1, 0}, {1, 4, 1}},
  };
  for (const auto& c : cases) {
    SetBox(c.min, c.max);  // read again at every call
    EXPECT_EQ(reader.GetSize(), c.size) << c.max.x;
  }
}

TEST_F(ProjectExtractorReaderTest, BlocksAreTheVolumeCroppedAtTheBoxInTheChosenChannels) {
  SetBox({-6.5f, -6, -4}, {3.5f, 4, 6});  // voxels from (3, 4, 2), 20 x 20 x 5
  DataProvider provider = GetProjectExtractorDataProvider(&m_core);
  ASSERT_TRUE(provider.Valid());
  ASSERT_EQ(provider.GetSize(), glm::ivec3(20, 20, 5));
  // From the lower corner: (-6.5 + 8) / 0.5 = 3, (-6 + 8) / 0.5 = 4 and (-4 + 8) / 2 = 2.
  const glm::ivec3 start(3, 4, 2);
  const Raster all = provider.ReadBlock(glm::ivec3(0), provider.GetSize(), 0);
  ASSERT_TRUE(all.Valid());
  EXPECT_EQ(all.GetDataType(), Raster::RGB8);
  EXPECT_EQ(Differences(all, start, {0, 1, 2}), 0);
  const Raster part =
      provider.ReadBlock(glm::ivec3(5, 2, 1), glm::ivec3(7, 9, 3), 0, 2);  // the level is ignored
  // Block positions count from the corner of the box, so this block begins at volume voxel (8, 6,
  // 3).
  EXPECT_EQ(Differences(part, start + glm::ivec3(5, 2, 1), {0, 1, 2}), 0);

  const struct {
    std::vector<int> channels;
    Raster::DataType type;
  } choices[] = {
      {{2, 0}, Raster::RG8}, {{1}, Raster::R8}, {{2, 1, 0}, Raster::RGB8}, {{0, 1, 2}, Raster::RGB8}};
  for (const auto& c : choices) {
    // One provider serves all the choices: each call replaces the former choice, and the channels
    // come out in the order given, not sorted.
    provider.SetIncludedChannels(c.channels);
    EXPECT_EQ(int(provider.GetChannelsCount()), int(c.channels.size()));
    const Raster block = provider.ReadBlock(glm::ivec3(0), provider.GetSize(), 0);
    ASSERT_TRUE(block.Valid()) << c.channels.size();
    EXPECT_EQ(block.GetDataType(), c.type);
    EXPECT_EQ(Differences(block, start, c.channels), 0) << c.channels[0];
  }
  // No channel at all, four channels, and a channel the volume does not have.
  for (const std::vector<int>& bad : {std::vector<int>{}, {0, 1, 2, 0}, {5}}) {
    // Capturing starts before the choice is made, so the line counts whether the choice or the
    // read writes it.
    vxtest::LogCapture log;
    provider.SetIncludedChannels(bad);
    EXPECT_FALSE(provider.ReadBlock(glm::ivec3(0), provider.GetSize(), 0).Valid()) << bad.size();
    EXPECT_TRUE(log.Contains("cannot be extracted")) << log.Text();
  }
}

TEST_F(ProjectExtractorReaderTest, NoVolumeProjectGivesAnEmptyProvider) {
  Core empty;
  vxtest::LogCapture log;
  // A core without a project and a null core both give an invalid provider. The log check is met
  // by a line from either call.
  EXPECT_FALSE(GetProjectExtractorDataProvider(&empty).Valid());
  EXPECT_FALSE(GetProjectExtractorDataProvider(nullptr).Valid());
  EXPECT_TRUE(log.Contains("No volume project is open")) << log.Text();
}

// The region converted as a host does it, then its colours copied for three
// presets; the closed region project read back with plyvel.
TEST_F(ProjectExtractorReaderTest, ConvertedRegionKeepsVoxelSizeVoxelsAndChosenColours) {
  SetBox({-6.5f, -6, -4}, {3.5f, 4, 6});
  ProjectIO::DBAccessor db = m_source->GetProjectFile().GetDBAccessor();
  // Preset 0 uses the whole key, presets 1 and 2 the key without its first one or two letters.
  // Each list holds one number per channel.
  for (const char* key : {"colorSwitch::", "olorSwitch::", "lorSwitch::"})
    db.PutIntList(db.ExperimentKey(key), {3, 5, 7});
  RenderSchemes* schemes = m_source->GetRenderSchemes();
  ASSERT_NE(schemes, nullptr);
  RenderSchemes::Render* render = schemes->GetRender(schemes->GetCurrentRenderID());
  ASSERT_NE(render, nullptr);

  const fs::path region = m_root / "Region";
  {
    // The scope destroys the store before the project is reopened and its archive unpacked below.
    DataProvider provider = GetProjectExtractorDataProvider(&m_core);
    ASSERT_TRUE(provider.Valid());
    Project store = CreateProject(m_root, "Region");
    ConversionDriver driver(false);
    driver.SetInput(provider);
    driver.SetOutput(store);
    driver.Start();
    ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
    // Set by hand from the provider once the conversion is done; the reopened project must still
    // have it.
    store.SetVoxelSize(provider.GetVoxelDimensions());
    vxtest::LogCapture log;
    // The number is the preset, which also picks the keys written. The list names the source
    // channels in the order wanted: {2, 0} makes source channel 2 the first.
    ProjectExtractorReader::CopyColorsToROIProject(m_source, store, 0, {1});
    ProjectExtractorReader::CopyColorsToROIProject(m_source, store, 1, {2, 0});
    ProjectExtractorReader::CopyColorsToROIProject(m_source, store, 2, {3});
    // Channel 3 has no colour switch entry and no contrast: skipped, with a line each.
    EXPECT_TRUE(log.Contains("no entry for channel 3")) << log.Text();
    EXPECT_TRUE(log.Contains("contrasts have no value for channel 3")) << log.Text();
  }
  {
    Project reopened = OpenProject(region);
    ASSERT_EQ(reopened.GetStatus(), PS_VALID);
    EXPECT_EQ(reopened.GetVoxelSize(), kVoxel);
    // The level numbered by the pyramid height is the finest, so these voxels match the volume one
    // to one from voxel (3, 4, 2) on.
    const Raster voxels =
        GetCustomBlock(reopened, 0, reopened.GetPyramidHeight(), glm::vec3(0), glm::vec3(20, 20, 5), true);
    EXPECT_EQ(Differences(voxels, glm::ivec3(3, 4, 2), {0, 1, 2}), 0);
  }

  std::string archive;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(region))
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  ASSERT_FALSE(archive.empty());
  const std::string folder = Home() + "/unpacked";
  // The .vxm file is a zip archive holding a LevelDB folder, which plyvel can open only once it is
  // unpacked.
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n", {archive, folder}));
  const std::map<std::string, std::string> dump = vxtest::DumpLevelDBWithPlyvel(folder);
  // Stored form of an integer list: a 32-bit count, then the values. {7, 3} becomes the numbers 2,
  // 7, 3 and an empty list four zero bytes. The test for empty keeps memcpy away from the null
  // data() an empty vector may have.
  const auto ints = [](std::vector<int32_t> v) {
    std::string bytes(4 + 4 * v.size(), '\0');
    const int32_t n = int32_t(v.size());
    std::memcpy(bytes.data(), &n, 4);
    if (!v.empty()) std::memcpy(bytes.data() + 4, v.data(), 4 * v.size());
    return vxtest::Hex(bytes);
  };
  // Stored form of a text: a 32-bit length, then the characters, so "0.20000" starts with the
  // number 7.
  const auto text = [](const std::string& s) {
    const int32_t n = int32_t(s.size());
    return vxtest::Hex(std::string(reinterpret_cast<const char*>(&n), 4) + s);
  };
  const std::string name = render->GetName();
  // Channel 1 alone picks 5 from {3, 5, 7} and turns its contrast, and its low and high threshold,
  // into single settings. Channels {2, 0} reorder the first two components and leave the rest:
  // contrasts 0.1, 0.2, 0.3 become 0.3, 0.1, 0.3 and the mix 1, 2, 3, 4 becomes 3, 1, 3, 4.
  // Channel 3 does not exist, so its list is written empty and its contrast not at all.
  const struct {
    std::string key, value;
  } expected[] = {
      {"default::colorSwitch::", ints({5})},
      {"default::olorSwitch::", ints({7, 3})},
      {"default::lorSwitch::", ints({})},
      {"default::renders::" + name + "::u_contrast", text("0.20000")},
      {"default::renders::" + name + "::u_threshold", text("0.02000 0.80000")},
      {"default::renders1::" + name + "::u_channelContrasts", text("0.30000 0.10000 0.30000")},
      {"default::renders1::" + name + "::u_mix", text("3.00000 1.00000 3.00000 4.00000")},
      {"default::renders2::" + name + "::u_mix", ""},  // a single channel writes only the named settings
      {"default::renders2::" + name + "::u_contrast", ""},
  };
  for (const auto& e : expected) {
    auto it = dump.find(vxtest::Hex(e.key));
    // An empty value here means that the key must be absent. The empty list is different: it has a
    // key whose value is a zero count.
    if (e.value.empty()) {
      EXPECT_EQ(it, dump.end()) << e.key;
    } else {
      // This must stop the test, because the next line reads through the iterator.
      ASSERT_NE(it, dump.end()) << e.key;
      EXPECT_EQ(it->second, e.value) << e.key;
    }
  }
}

}  // namespace
