// The automatic counting driver: how it cuts the region into tiles and picks
// bricks, what it refuses, and whole direct and background runs over a
// converted volume of blobs made resident by the octree driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/voxels/autocount/autocounter.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "projectfileio/testbackend.h"
#include "projects/usercoordinateframetransformation.h"
#include "support/logcapture.h"
#include "taskmanager/taskmanager.h"
#include "../conversion/conversiontesting.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVolume = 128;
constexpr int kBlock = 64;
constexpr int kBlobs = 50;

// A back end of a flat (quadtree) project: four children per node.
class FlatBackend : public vxtest::TestBackend {
 public:
  using vxtest::TestBackend::TestBackend;
  int GetTreeK() override { return 4; }
  // z is never split: the full depth at every level.
  glm::vec3 GetProjectDimensions(glm::vec3 voxelSize) override {
    return glm::vec3(blockSize.x * 4, blockSize.y * 4, blockSize.z) * voxelSize;
  }
};

// 50 bell-shaped blobs (sigma 2.5 voxels, peak 220) on distinct places of a
// grid 12 or more voxels apart, none near a brick boundary.
std::vector<glm::ivec3> BlobCentres() {
  const int places[] = {12, 26, 40, 52, 76, 90, 104, 116};
  std::vector<glm::ivec3> centres;
  std::set<int> taken;
  uint32_t state = 2024;
  while (static_cast<int>(centres.size()) < kBlobs) {
    state = state * 1664525u + 1013904223u;
    const int pick = static_cast<int>((state >> 8) % 512);
    if (!taken.insert(pick).second) continue;
    centres.emplace_back(places[pick % 8], places[(pick / 8) % 8], places[pick / 64]);
  }
  return centres;
}

Raster BlobVolume(const std::vector<glm::ivec3>& centres) {
  Raster volume = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kVolume));
  for (const glm::ivec3& c : centres)
    for (int z = c.z - 9; z <= c.z + 9; ++z)
      for (int y = c.y - 9; y <= c.y + 9; ++y)
        for (int x = c.x - 9; x <= c.x + 9; ++x) {
          const float r2 = static_cast<float>((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z));
          unsigned char& v = volume.GetScanLinePtr(y, z)[x];
          v = static_cast<unsigned char>(std::max<float>(v, std::round(220.0f * std::exp(-r2 / 12.5f))));
        }
  return volume;
}

class AutoCounterTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    if (IsSkipped()) return;
    // Made here, in the temporary home: the manager saves the settings.
    m_pointsOwner = std::make_unique<CountingPointManager>();
    ConfigManager::SetVariable("autoCountKernel", 4.0f);
    ConfigManager::SetVariable("autoCountChn", 0);
    ConfigManager::SetVariable("autoCountUseLowRes", false);
    m_transformation.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
  }
  void TearDown() override {
    m_tasks.Stop();
    m_driver.reset();
    m_project = ProjectIO::Project();
    m_pointsOwner.reset();
    VolumeRenderTest::TearDown();
  }

  fs::path Folder() const { return fs::path(Home()) / "projects"; }

  // The volume converted into frame 1 of a project of 64^3 blocks (height 1).
  void Convert(const Raster& volume) {
    m_project = vxtest::MakeZeroProject(Folder(), "blobs", glm::ivec3(kBlock), 1, ProjectIO::UINT8);
    ASSERT_EQ(m_project.GetStatus(), ProjectIO::PS_VALID);
    ConversionDriver conversion;
    conversion.SetInput(DataProvider(std::make_shared<vxtest::RasterReader>(volume)));
    conversion.SetOutput(m_project);
    conversion.AddTimepoint();
    ASSERT_FALSE(conversion.HasFailed()) << conversion.GetLastError();
    StartDriver(m_project, 1);
  }

  void StartDriver(ProjectIO::Project project, int frame) {
    m_driver = std::make_unique<OctreeDriver>();
    m_driver->Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
    m_driver->SetFrame(frame);
  }

  // Frames at full resolution until the eight leaves are on the GPU.
  bool MakeLeavesResident() {
    m_driver->SetForceHighRes(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      m_driver->Update();
      bool all = true;
      for (int id = 1; id <= 8; ++id) all = all && m_driver->GetNodeByID(id).IsAllocated();
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::shared_ptr<AutoCounterDisField> Counter(bool background, glm::vec3 roiMin = glm::vec3(0.0f),
                                               glm::vec3 roiMax = glm::vec3(0.0f), float threshold = 0.25f) {
    return std::make_shared<AutoCounterDisField>(m_driver.get(), m_project, roiMin, roiMax, &m_points(), &m_tasks,
                                                 threshold, background);
  }

  // Found points within 1.5 voxels of a centre (each centre once), and the rest.
  static std::pair<int, int> Score(const std::vector<glm::vec3>& points, const std::vector<glm::ivec3>& centres) {
    std::vector<bool> used(centres.size(), false);
    int found = 0, wrong = 0;
    for (const glm::vec3& p : points) {
      int best = -1;
      float bestDistance = 1.5f;
      for (size_t i = 0; i < centres.size(); ++i) {
        const glm::vec3 truth = glm::vec3(centres[i]) + 0.5f - kVolume * 0.5f;
        const float d = glm::length(p - truth);
        if (!used[i] && d <= bestDistance) {
          bestDistance = d;
          best = static_cast<int>(i);
        }
      }
      if (best < 0) {
        ++wrong;
      } else {
        used[static_cast<size_t>(best)] = true;
        ++found;
      }
    }
    return {found, wrong};
  }

  UserCoordinateFrameTransformation m_transformation;
  ProjectIO::Project m_project;
  std::unique_ptr<OctreeDriver> m_driver;
  std::unique_ptr<CountingPointManager> m_pointsOwner;
  CountingPointManager& m_points() { return *m_pointsOwner; }
  TaskManager m_tasks{4};
};

// The end of a tile is pulled back by its part in the last brick, once per
// brick boundary crossed, and always stays above the start.
TEST_F(AutoCounterTest, TileEndsFollowTheBrickRule) {
  struct Case {
    int a, b, block, cut;
  };
  const Case cases[] = {{0, 256, 64, 64}, {10, 266, 64, 226}, {64, 128, 64, 128}, {0, 50, 64, 50},
                        {70, 200, 64, 184}, {0, 256, 256, 256}, {3, 9, 4, 7}, {4, 8, 4, 8}};
  for (const Case& c : cases) {
    const int cut = AutoCounterDisField::CutAtBrick(c.a, c.b, c.block);
    EXPECT_EQ(cut, c.cut) << c.a << ".." << c.b << " in bricks of " << c.block;
    EXPECT_GT(cut, c.a);
  }
}

TEST_F(AutoCounterTest, TilesReadTheFinestResidentBrickOrTheRoot) {
  Convert(BlobVolume(BlobCentres()));
  ASSERT_NO_FATAL_FAILURE();

  // Nothing on the GPU yet: the root, at spacing 2, for each of the 8 tiles
  // of the whole volume (an all-zero region).
  std::vector<AutoCounterDisField::Tile> tiles = Counter(false)->PlanTiles();
  ASSERT_EQ(tiles.size(), 8u);
  EXPECT_EQ(tiles[1].first, glm::ivec3(0, 0, 64));  // z innermost
  EXPECT_EQ(tiles[7].end, glm::ivec3(128));
  for (const auto& tile : tiles) {
    EXPECT_EQ(tile.node, 0);
    EXPECT_EQ(tile.spacing, glm::vec3(2.0f));
    EXPECT_EQ(tile.regionSize, glm::ivec3(32));
    EXPECT_EQ(tile.regionMin, tile.first / 2);
  }

  ASSERT_TRUE(MakeLeavesResident());
  tiles = Counter(false)->PlanTiles();
  ASSERT_EQ(tiles.size(), 8u);
  for (size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].depth, 1);
    EXPECT_EQ(tiles[i].spacing, glm::vec3(1.0f));
    EXPECT_EQ(tiles[i].regionMin, glm::ivec3(0));
    EXPECT_EQ(tiles[i].regionSize, glm::ivec3(64));
    EXPECT_EQ(tiles[i].centre, glm::vec3(tiles[i].first + 32) - 64.0f);
  }
  std::set<int> nodes;
  for (const auto& tile : tiles) nodes.insert(tile.node);
  EXPECT_EQ(nodes, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Low resolution reads the root although the leaves are there.
  ConfigManager::SetVariable("autoCountUseLowRes", true);
  for (const auto& tile : Counter(false)->PlanTiles()) {
    EXPECT_EQ(tile.node, 0);
    EXPECT_EQ(tile.spacing, glm::vec3(2.0f));
  }
  ConfigManager::SetVariable("autoCountUseLowRes", false);

  // A region inside one brick: one tile of that brick, its size rounded up to 4.
  tiles = Counter(false, glm::vec3(-60, -60, -60), glm::vec3(-30, -45, -50))->PlanTiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].node, 1);
  EXPECT_EQ(tiles[0].regionMin, glm::ivec3(4));
  EXPECT_EQ(tiles[0].regionSize, glm::ivec3(32, 16, 12));

  // Regions that are thinner than a voxel or outside the volume: no tile.
  EXPECT_TRUE(Counter(false, glm::vec3(-10), glm::vec3(-9.5f, 10, 10))->PlanTiles().empty());
  EXPECT_TRUE(Counter(false, glm::vec3(70), glm::vec3(90))->PlanTiles().empty());
  // Partly outside: only the inside part.
  tiles = Counter(false, glm::vec3(40, 40, 40), glm::vec3(100, 100, 100))->PlanTiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].first, glm::ivec3(104));
  EXPECT_EQ(tiles[0].end, glm::ivec3(128));
}

TEST_F(AutoCounterTest, FlatVolumesKeepFullDepthTiles) {
  auto backend = std::make_shared<FlatBackend>(Folder(), "flat");
  backend->SetPointer(backend);
  backend->height = 2;  // dimensions 128 x 128 x 8
  backend->blockSize = glm::ivec3(32, 32, 8);
  m_project = ProjectIO::Project(backend);
  StartDriver(m_project, 0);
  const std::vector<AutoCounterDisField::Tile> tiles = Counter(false)->PlanTiles();
  ASSERT_FALSE(tiles.empty());
  for (const auto& tile : tiles) {
    EXPECT_EQ(tile.spacing, glm::vec3(4.0f, 4.0f, 1.0f));
    EXPECT_EQ(tile.first.z, 0);
    EXPECT_EQ(tile.end.z, 8);
  }
}

TEST_F(AutoCounterTest, BadSettingsAndEmptyRegionsCountNothing) {
  Convert(BlobVolume(BlobCentres()));
  ASSERT_NO_FATAL_FAILURE();
  struct Case {
    float kernel;
    int channel;
    const char* line;
  };
  const Case cases[] = {{0.0f, 0, "autoCountKernel"},
                        {-3.0f, 0, "autoCountKernel"},
                        {std::numeric_limits<float>::quiet_NaN(), 0, "autoCountKernel"},
                        {4.0f, 1, "autoCountChn"},
                        {4.0f, -1, "autoCountChn"}};
  for (const Case& c : cases) {
    ConfigManager::SetVariable("autoCountKernel", c.kernel);
    ConfigManager::SetVariable("autoCountChn", c.channel);
    vxtest::LogCapture log;
    for (bool background : {false, true}) {
      auto counter = Counter(background);
      counter->Run();
      EXPECT_EQ(log.Count(c.line), background ? 2 : 1) << c.kernel << " " << c.channel;
      EXPECT_FLOAT_EQ(counter->GetProgress(), 1.0f);
    }
    m_tasks.Update();
    EXPECT_TRUE(m_points().GetTempPoints().empty());
    EXPECT_FALSE(m_points().GetDrawTempPoints());
  }
  ConfigManager::SetVariable("autoCountKernel", 4.0f);
  ConfigManager::SetVariable("autoCountChn", 0);

  // A region thinner than a voxel: nothing queued, progress 1, and a direct
  // run still shows the (empty) temporary points.
  for (bool background : {false, true}) {
    auto counter = Counter(background, glm::vec3(-10), glm::vec3(-9.5f, 10, 10));
    counter->Run();
    EXPECT_EQ(counter->GetTotalTiles(), 0);
    EXPECT_FLOAT_EQ(counter->GetProgress(), 1.0f);
  }
  m_tasks.Update();
  EXPECT_TRUE(m_points().GetTempPoints().empty());
  EXPECT_TRUE(m_points().GetDrawTempPoints());
}

TEST_F(AutoCounterTest, DirectAndBackgroundRunsFindTheBlobsOnTheMainThread) {
  const std::vector<glm::ivec3> centres = BlobCentres();
  Convert(BlobVolume(centres));
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_TRUE(MakeLeavesResident());

  auto direct = Counter(false);
  direct->Run();
  EXPECT_FLOAT_EQ(direct->GetProgress(), 1.0f);
  EXPECT_TRUE(m_points().GetDrawTempPoints());
  const auto [found, wrong] = Score(m_points().GetTempPoints(), centres);
  EXPECT_GE(found, 48) << "direct run";
  EXPECT_LE(wrong, 2) << "direct run";

  CountingPointManager backgroundPoints;
  auto background = std::make_shared<AutoCounterDisField>(m_driver.get(), m_project, glm::vec3(0), glm::vec3(0),
                                                          &backgroundPoints, &m_tasks, 0.25f, true);
  vxtest::LogCapture log;
  background->Run();
  EXPECT_EQ(background->GetTotalTiles(), 8);
  EXPECT_TRUE(backgroundPoints.GetTempPoints().empty());  // nothing before the main-thread jobs
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (backgroundPoints.GetTempPoints().empty() && std::chrono::steady_clock::now() < end) {
    m_tasks.Update();
    const float progress = background->GetProgress();
    EXPECT_GE(progress, 0.0f);
    EXPECT_LE(progress, 1.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FLOAT_EQ(background->GetProgress(), 1.0f);
  EXPECT_TRUE(backgroundPoints.GetDrawTempPoints());
  const auto [bgFound, bgWrong] = Score(backgroundPoints.GetTempPoints(), centres);
  EXPECT_GE(bgFound, 48) << "background run";
  EXPECT_LE(bgWrong, 2) << "background run";
  EXPECT_EQ(log.Count("points before filtering"), 1);
  EXPECT_EQ(log.Count("points after filtering"), 1);
  EXPECT_EQ(log.Count("---------------------- time = "), 1);
}

// A counter dropped while its work is queued does nothing more.
TEST_F(AutoCounterTest, DroppedBackgroundCounterLeavesThePointsAlone) {
  Convert(BlobVolume(BlobCentres()));
  ASSERT_NO_FATAL_FAILURE();
  auto counter = Counter(true);
  counter->Run();
  EXPECT_EQ(counter->GetTotalTiles(), 8);
  counter.reset();
  m_tasks.Update();
  m_tasks.WaitUntilIdle();
  m_tasks.Update();
  EXPECT_TRUE(m_points().GetTempPoints().empty());
}

}  // namespace
