// The host's picture of a project: the example host draws the stent CT scan
// through the octree driver on its own headless context and the picture is
// compared with a numpy maximum-intensity projection of the same voxels along
// the same rays (tests/oracles/octreepicture.py). Once as the host converts
// the scan (one block), once as a three-level pyramid of 64^3 blocks that the
// driver has to stream level by level and draw front to back across seams,
// and once each as an Imaris file and a MouseLight tree opened as they are.
//
// Nearest-voxel sampling (setting "interpolateVoxels" off) keeps the maxima
// exact. The renderer takes one sample per voxel of ray length and the
// reference two, so a thin wire can lose its brightest voxel in a few pixels:
// the whole picture may differ by 1 grey level on average (measured: 0.2 to
// 0.45), the bright pixels (the stent, >= 128 in the reference) by 6
// (measured: 1.2 to 1.8). Coarser blocks (means of the wires) or a missing
// block darken the stent by far more.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMeanTolerance = 1.0;
constexpr double kBrightTolerance = 6.0;

class OctreePictureTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    vxtest::AddProgramDataToResources();
    // The host reads the settings of this home.
    ConfigManager::Init();
    ConfigManager::LoadConfig();
    ConfigManager::SetVariable("interpolateVoxels", false);
  }

  void TearDown() override {
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }

  // Draws the project with the host and compares with the reference; the
  // host's output on failure.
  void DrawAndCompare(const fs::path& project, const std::string& raw, glm::ivec3 size, const std::string& view) {
    const std::string picture = m_folder.File("picture-" + view + ".png");
    const std::string matrix = m_folder.File("matrix.txt");
    const vxtest::ProcessResult drawn =
        vxtest::RunProcess({VOXENTA_CONVERT_EXE, "draw", project.string(), picture, "--render", "mip", "--view", view,
                            "--size", "256", "--window", "0", "2000", "--matrix", matrix});
    ASSERT_EQ(drawn.exitCode, 0) << drawn.output;
    EXPECT_NE(drawn.output.find("picture: " + picture + "\n"), std::string::npos) << drawn.output;
    const vxtest::ProcessResult compared = vxtest::RunOracle(
        "octreepicture.py", {"compare", raw, std::to_string(size.x), std::to_string(size.y), std::to_string(size.z),
                             matrix, picture, "0", "2000", std::to_string(kMeanTolerance),
                             std::to_string(kBrightTolerance)});
    EXPECT_ORACLE_OK(compared);
    std::cout << view << ": " << compared.output;
    // Kept for a person to look at.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::create_directories(VOXENTA_TEST_PICTURES_DIR);
    std::error_code ec;
    fs::copy_file(picture,
                  fs::path(VOXENTA_TEST_PICTURES_DIR) / (std::string(test->name()) + "-" + view + ".png"),
                  fs::copy_options::overwrite_existing, ec);
  }

  vxtest::TempDir m_folder;
};

TEST_F(OctreePictureTest, ConvertedStentMatchesTheProjection) {
  const std::string raw = m_folder.File("stent.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "stent", m_folder.File("tiff"), raw}));
  const vxtest::ProcessResult converted =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", m_folder.File("tiff"), m_folder.Path(), "--name", "stent"});
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  const fs::path project = fs::path(m_folder.Path()) / "stent" / "stent.vxg";
  for (const char* view : {"x", "z"}) DrawAndCompare(project, raw, glm::ivec3(128, 128, 256), view);
}

// The padded scan (256^3, stent at x, y 64..192) as a pyramid of 64^3 blocks
// over three levels; each coarser voxel is the mean of its eight children.
TEST_F(OctreePictureTest, StreamedPyramidMatchesTheProjection) {
  const std::string raw = m_folder.File("padded.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "padded", m_folder.File("tiff"), raw}));
  constexpr int kSize = 256, kBlock = 64, kHeight = 2;
  std::vector<uint16_t> level(size_t(kSize) * kSize * kSize);
  {
    std::ifstream in(raw, std::ios::binary);
    in.read(reinterpret_cast<char*>(level.data()), std::streamsize(level.size() * 2));
    ASSERT_TRUE(in.good());
  }
  {
    ProjectIO::Project project = ProjectIO::CreateProject(m_folder.Path(), "pyramid");
    project.Init(ProjectIO::UINT16, ProjectIO::Channels(1), glm::ivec3(kBlock), 1, kHeight);
    int edge = kSize;
    for (int l = kHeight; l >= 0; --l) {
      const int first = ProjectIO::GetFirstIdOfLevel(8, l);
      for (int id = first; id < ProjectIO::GetFirstIdOfLevel(8, l + 1); ++id) {
        const glm::ivec3 origin = ProjectIO::GetBlockCoordinates(8, id) * kBlock;
        Raster block = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBlock));
        for (int z = 0; z < kBlock; ++z)
          for (int y = 0; y < kBlock; ++y) {
            auto* row = reinterpret_cast<uint16_t*>(block.GetScanLinePtr(y, z));
            const size_t at = (size_t(origin.z + z) * edge + size_t(origin.y + y)) * edge + size_t(origin.x);
            std::copy(level.begin() + std::ptrdiff_t(at), level.begin() + std::ptrdiff_t(at + kBlock), row);
          }
        ASSERT_TRUE(project.AddBlock(block, 0, id, MemoryReservation(), false));
      }
      // The next coarser level: means of 2^3 voxels.
      const int half = edge / 2;
      std::vector<uint16_t> coarser(size_t(half) * half * half);
      for (int z = 0; z < half; ++z)
        for (int y = 0; y < half; ++y)
          for (int x = 0; x < half; ++x) {
            uint32_t sum = 0;
            for (int c = 0; c < 8; ++c)
              sum += level[(size_t(2 * z + (c >> 2)) * edge + size_t(2 * y + (c >> 1 & 1))) * edge +
                           size_t(2 * x + (c & 1))];
            coarser[(size_t(z) * half + size_t(y)) * half + size_t(x)] = uint16_t((sum + 4) / 8);
          }
      level.swap(coarser);
      edge = half;
    }
    project.FinilizeConversion();
    project.Close();
  }
  const fs::path project = fs::path(m_folder.Path()) / "pyramid" / "pyramid.vxg";
  for (const char* view : {"x", "y"}) DrawAndCompare(project, raw, glm::ivec3(kSize), view);
}

// The scan as an Imaris file (three levels, gzip chunks) opened without
// conversion: under 128 MiB it is one block, the whole of the finest level.
TEST_F(OctreePictureTest, ImarisFileMatchesTheProjection) {
  const std::string raw = m_folder.File("stent.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "stent", m_folder.File("tiff"), raw}));
  const std::string file = m_folder.File("stent.ims");
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"volume", file, raw, "128", "128", "256", "3"}));
  for (const char* view : {"x", "z"}) DrawAndCompare(file, raw, glm::ivec3(128, 128, 256), view);
}

// The padded scan as a MouseLight tree of 64^3 blocks over three levels,
// opened through its description.
TEST_F(OctreePictureTest, MouselightTreeMatchesTheProjection) {
  const std::string raw = m_folder.File("padded.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "padded", m_folder.File("tiff"), raw}));
  const std::string tree = m_folder.File("tree");
  ASSERT_ORACLE_OK(
      vxtest::RunOracle("mouselight_fixture.py", {"volume", raw, "256", "256", "256", tree, "stent", "2", "64"}));
  for (const char* view : {"x", "y"}) DrawAndCompare(fs::path(tree) / "stent.json", raw, glm::ivec3(256), view);
}

TEST_F(OctreePictureTest, BadInputIsRefusedWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::string picture = m_folder.File("never.png");
  const Case cases[] = {
      {{"draw", m_folder.File("missing.vxg"), picture}, "is not a readable project"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--render", "surface"}, "unknown render surface"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--view", "w"}, "unknown view w"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--size", "8"}, "picture size 8 is outside"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--window", "5", "5"}, "must be above its low value"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--size"}, "usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VOXENTA_CONVERT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vxtest::ProcessResult result = vxtest::RunProcess(argv);
    EXPECT_NE(result.exitCode, 0) << c.message;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(picture)) << c.message;
  }
}

}  // namespace
