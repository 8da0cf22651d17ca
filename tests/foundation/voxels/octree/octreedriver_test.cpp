#include "foundation/voxels/octree/octreedriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreeprojects.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "projectfileio/testbackend.h"
#include "projects/usercoordinateframetransformation.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

// A back end whose loads wait until the test runs their still-wanted
// predicates; nothing ever arrives.
class HeldLoads : public vxtest::TestBackend {
 public:
  using vxtest::TestBackend::TestBackend;
  using vxtest::TestBackend::GetBlock;
  Raster GetBlock(int, int, bool load, std::function<bool()> stillWanted) override {
    if (load && stillWanted) held.push_back(std::move(stillWanted));
    return {};
  }
  std::vector<std::function<bool()>> Take() {
    std::vector<std::function<bool()>> taken;
    taken.swap(held);
    return taken;
  }
  std::vector<std::function<bool()>> held;
};

class OctreeDriverTest : public vxtest::VolumeRenderTest {
 protected:
  std::filesystem::path Folder() const { return std::filesystem::path(Home()) / "projects"; }

  ProjectIO::Project Open(const std::filesystem::path& vxg) {
    ProjectIO::Project project = ProjectIO::OpenProject(vxg);
    EXPECT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
    return project;
  }

  UserCoordinateFrameTransformation m_transformation = [] {
    UserCoordinateFrameTransformation t;
    t.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
    return t;
  }();
};

TEST(OctreeTreeArithmetic, NodeCountsLevelsAndChildBoxes) {
  EXPECT_EQ(OctreeDriver::NodeCount(8, 0), 1);
  EXPECT_EQ(OctreeDriver::NodeCount(8, 3), 585);
  EXPECT_EQ(OctreeDriver::NodeCount(4, 3), 85);
  EXPECT_EQ(OctreeDriver::NodeCount(8, 4), 4681);

  EXPECT_EQ(OctreeDriver::LevelOfNode(0, 8), 0);
  EXPECT_EQ(OctreeDriver::LevelOfNode(8, 8), 1);
  EXPECT_EQ(OctreeDriver::LevelOfNode(9, 8), 2);
  EXPECT_EQ(OctreeDriver::LevelOfNode(72, 8), 2);
  EXPECT_EQ(OctreeDriver::LevelOfNode(73, 8), 3);
  EXPECT_EQ(OctreeDriver::LevelOfNode(4, 4), 1);
  EXPECT_EQ(OctreeDriver::LevelOfNode(5, 4), 2);

  const OctreeDriver::Box parent{glm::vec3(0.0f), glm::vec3(2.0f, 4.0f, 8.0f)};
  const OctreeDriver::Box c5 = OctreeDriver::GetChildBox(parent, 5, 8);  // upper x, lower y, upper z
  EXPECT_EQ(c5.min, glm::vec3(1.0f, 0.0f, 4.0f));
  EXPECT_EQ(c5.max, glm::vec3(2.0f, 2.0f, 8.0f));
  const OctreeDriver::Box flat = OctreeDriver::GetChildBox(parent, 2, 4);  // upper y, z undivided
  EXPECT_EQ(flat.min, glm::vec3(0.0f, 2.0f, 0.0f));
  EXPECT_EQ(flat.max, glm::vec3(1.0f, 4.0f, 8.0f));

  vxtest::LogCapture log;
  const OctreeDriver::Box badK = OctreeDriver::GetChildBox(parent, 1, 3);
  EXPECT_EQ(badK.min, glm::vec3(0.0f));
  EXPECT_EQ(badK.max, glm::vec3(0.0f));
  const OctreeDriver::Box badChild = OctreeDriver::GetChildBox(parent, 8, 8);
  EXPECT_EQ(badChild.max, parent.max);
}

TEST_F(OctreeDriverTest, InitSizesTheTreeAndTheBrickBudget) {
  // 256^3 16-bit: 33,554,432 bytes a block; 2,097,152 KiB free -> 80 % is
  // 1,717,986,918 bytes, 51 blocks. Only the root is written: nothing reads it.
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "budget", ProjectIO::UINT16, 1, glm::ivec3(256), 0, nullptr);
  ProjectIO::Project project = Open(vxg);

  ConfigManager::SetVariable("freeVideoMemoryKiB", 2097152);
  Core core;  // query name 0: the setting answers
  OctreeDriver driver;
  driver.Init(project, &m_transformation, nullptr, nullptr, &core, false);
  EXPECT_EQ(driver.GetNodeCount(), 1);
  EXPECT_EQ(driver.GetBlockByteSize(), 33554432);
  EXPECT_EQ(driver.GetFreeVideoMemoryKiB(), 2097152);
  EXPECT_EQ(driver.GetBudgetCeiling(), 1717986918u);
  EXPECT_EQ(driver.GetMaxCachedBlockCount(), 51);
  EXPECT_EQ(driver.GetFrameBudget(), 1073741824u);
  EXPECT_EQ(driver.GetCountOfMissingBlock(), 0);

  // Little (or no, or nonsense) memory still leaves room for 27 blocks; no
  // Core reads the setting too.
  for (int kib : {1, 0, -5}) {
    ConfigManager::SetVariable("freeVideoMemoryKiB", kib);
    OctreeDriver small;
    small.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(small.GetBudgetCeiling(), 27u * 33554432u) << kib;
    EXPECT_EQ(small.GetMaxCachedBlockCount(), 27) << kib;
  }
}

// A tree read in place takes its height from its description: when its
// per-node state would not fit the project's memory budget the driver
// refuses it, sizes nothing and is left bound to nothing; at the budget it binds.
TEST_F(OctreeDriverTest, ReadOnlyTreesBeyondTheMemoryBudgetAreRefused) {
  const std::filesystem::path root = Folder() / "tree", expected = Folder() / "expected";
  ASSERT_ORACLE_OK(vxtest::RunOracle("mouselight_fixture.py", {"tree", root.string(), "tree", "4", "5", "4", "3",
                                                               "uint16", "1", expected.string(), ""}));
  ProjectIO::Project tree = Open(root / "tree.json");
  ASSERT_EQ(tree.GetPyramidHeight(), 4);
  const uint64_t state = uint64_t(OctreeDriver::NodeCount(8, 4)) * OctreeDriver::StateBytesPerNode(false);
  tree.SetMinCacheSize(0);
  struct Case {
    uint64_t budget;
    bool bound;
  };
  for (const Case& c : {Case{state - 1, false}, Case{state, true}, Case{state / 100, false}}) {
    SCOPED_TRACE(c.budget);
    tree.SetMaxCacheSize(c.budget);
    ASSERT_EQ(tree.GetCacheSize(), c.budget);
    vxtest::LogCapture log;
    OctreeDriver driver;
    EXPECT_EQ(driver.Init(tree, &m_transformation, nullptr, nullptr, nullptr, false), c.bound);
    EXPECT_EQ(driver.GetNodeCount(), c.bound ? 4681 : 0);
    EXPECT_EQ(log.Contains("has 4681 blocks, whose state needs"), !c.bound) << log.Text();
    if (!c.bound) { EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(0.0f)), 0); }
  }
  // A driver bound before lets the earlier tree go when the next is refused.
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "small", ProjectIO::UINT8, 1, glm::ivec3(8), 1, nullptr);
  OctreeDriver driver;
  ASSERT_TRUE(driver.Init(Open(vxg), &m_transformation, nullptr, nullptr, nullptr, false));
  EXPECT_EQ(driver.GetNodeCount(), 9);
  tree.SetMaxCacheSize(state - 1);
  EXPECT_FALSE(driver.Init(tree, &m_transformation, nullptr, nullptr, nullptr, false));
  EXPECT_EQ(driver.GetNodeCount(), 0);
  EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(0.0f)), 0);
}

TEST_F(OctreeDriverTest, MaxLevelSettingCountsLevels) {
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "levels", ProjectIO::UINT8, 1, glm::ivec3(4), 2, nullptr);
  ProjectIO::Project project = Open(vxg);
  struct Case {
    int maxLevel;
    int limit;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{7, 2}}) {
    ConfigManager::SetVariable("maxLevel", c.maxLevel);
    OctreeDriver driver;
    driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(driver.GetNodeCount(), 73);
    EXPECT_EQ(driver.GetFixedLevel(), c.limit) << "maxLevel " << c.maxLevel;
  }
}

TEST_F(OctreeDriverTest, SettingsAndRequests) {
  OctreeDriver driver;
  driver.SetAutoWindowSaturatedPercentage(glm::vec2(0.6f, 0.5f));
  EXPECT_EQ(driver.GetAutoWindowSaturatedPercentage(), glm::vec2(0.5f, 0.5f));
  driver.SetAutoWindowSaturatedPercentage(glm::vec2(0.2f, 0.3f));
  EXPECT_EQ(driver.GetAutoWindowSaturatedPercentage(), glm::vec2(0.2f, 0.3f));

  driver.SetCreateHistogram(true, 2, true);
  EXPECT_TRUE(driver.GetIsHistogramPending());
  driver.SetCreateHistogram(false, 0, false);  // ignored while pending
  EXPECT_TRUE(driver.GetIsHistogramPending());

  EXPECT_TRUE(driver.GetMaskedTags().empty());
  EXPECT_EQ(driver.GetMaskedVolumeByID(0), 0.0f);
}

TEST_F(OctreeDriverTest, CutPlaneIndexAndEditing) {
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "planes", ProjectIO::UINT8, 1, glm::ivec3(4), 0, nullptr);
  ProjectIO::Project project = Open(vxg);
  OctreeDriver driver;
  driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(driver.GetCutPlaneList().size(), 10u);

  driver.SelectCutplaneIndex(9);
  driver.NextCutplane();
  EXPECT_EQ(driver.GetCutplaneIndex(), 0);
  driver.PreviousCutplane();
  EXPECT_EQ(driver.GetCutplaneIndex(), 0);

  // Planes 0..4, then from index 2 the next plane goes to 3.
  for (int i = 0; i < 5; ++i) {
    driver.SelectCutplaneIndex(i);
    EXPECT_EQ(driver.SetCutPlaneObject(glm::vec4(float(i + 1), 0, 0, 0), false), i + 1);
  }
  driver.SelectCutplaneIndex(2);
  driver.NextCutplane();
  EXPECT_EQ(driver.SetCutPlaneObject(glm::vec4(0, 7, 0, 0), false), 4);
  EXPECT_EQ(driver.GetCutPlaneCount(), 5);

  driver.RemoveCutplane(3);
  EXPECT_EQ(driver.GetCutPlaneCount(), 4);
  EXPECT_EQ(driver.GetCutplaneIndex(), 4);
  std::vector<glm::vec4> planes = driver.GetCutPlaneList();
  EXPECT_EQ(planes[3], glm::vec4(5, 0, 0, 0));  // the later plane moved down
  EXPECT_EQ(planes[9], glm::vec4(0.0f));
  driver.RemoveCutplane(10);  // outside: nothing
  EXPECT_EQ(driver.GetCutPlaneCount(), 4);

  // An index set out of range stores nothing (and writes nothing outside).
  vxtest::LogCapture log;
  driver.SelectCutplaneIndex(12);
  EXPECT_EQ(driver.SetCutPlaneObject(glm::vec4(1.0f), false), 0);
  EXPECT_EQ(driver.GetCutPlaneCount(), 4);

  driver.ResetCutplane(false);
  EXPECT_EQ(driver.GetCutPlaneCount(), 0);
  EXPECT_EQ(driver.GetCutplaneIndex(), 0);
  for (const glm::vec4& plane : driver.GetCutPlaneList()) EXPECT_EQ(plane, glm::vec4(0.0f));
}

TEST_F(OctreeDriverTest, CutPlanesCullBoxesUntilTheFirstZeroPlane) {
  OctreeDriver::Box box{glm::vec3(0.0f), glm::vec3(1.0f)};
  // x >= 2 keeps only what lies beyond x = 2: the box is behind it.
  EXPECT_TRUE(OctreeDriver::IsBoxBehindPlane(box, glm::vec4(1, 0, 0, -2)));
  EXPECT_FALSE(OctreeDriver::IsBoxBehindPlane(box, glm::vec4(1, 0, 0, -0.5f)));
  EXPECT_FALSE(OctreeDriver::IsBoxBehindPlane(box, glm::vec4(-1, 0, 0, 0.5f)));

  const auto vxg = vxtest::WriteOctreeProject(Folder(), "cull", ProjectIO::UINT8, 1, glm::ivec3(4), 0, nullptr);
  ProjectIO::Project project = Open(vxg);
  OctreeDriver driver;
  driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
  driver.SetResolutionMode(1);  // no frustum or detail test
  EXPECT_TRUE(driver.IsBlockVisible(box));
  driver.SelectCutplaneIndex(1);
  driver.SetCutPlaneObject(glm::vec4(1, 0, 0, -2), false);  // plane 0 stays zero
  EXPECT_TRUE(driver.IsBlockVisible(box));
  driver.SelectCutplaneIndex(0);
  driver.SetCutPlaneObject(glm::vec4(1, 0, 0, -2), false);
  EXPECT_FALSE(driver.IsBlockVisible(box));
}

// The voxel at global position g of a 16^3 volume (two levels, 8^3 blocks)
// sits at local position g - 8 (+ a fraction).
TEST_F(OctreeDriverTest, ValueAtPositionReadsTheFinestBlockOfEveryType) {
  struct Case {
    ProjectIO::DataType type;
    int channels;
    double scale;
  };
  const Case cases[] = {{ProjectIO::UINT8, 1, 1.0},     {ProjectIO::UINT16, 1, 300.0},  {ProjectIO::UINT16, 2, 300.0},
                        {ProjectIO::UINT32, 1, 70000.0}, {ProjectIO::FLOAT, 1, 1.5},     {ProjectIO::HALF_FLOAT, 1, 0.5}};
  const std::vector<glm::ivec3> points = {{0, 0, 0}, {3, 1, 2}, {8, 8, 8}, {15, 15, 15}, {9, 2, 13}, {7, 12, 4}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "value" + std::to_string(n++);
    auto formula = [&c](glm::ivec3 g, int channel) { return std::floor(vxtest::Pattern(g, channel) * c.scale); };
    const auto vxg = vxtest::WriteOctreeProject(Folder(), name, c.type, c.channels, glm::ivec3(8), 1, formula);
    ProjectIO::Project project = Open(vxg);
    OctreeDriver driver;
    driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
    for (const glm::ivec3& g : points)
      for (int channel = 0; channel < c.channels; ++channel) {
        const glm::vec3 position = glm::vec3(g) - glm::vec3(8.0f) + glm::vec3(0.25f, 0.5f, 0.75f);
        const double expected = formula(g, channel);
        // Half floats keep 11 significant bits.
        const double tolerance = c.type == ProjectIO::HALF_FLOAT ? std::ceil(expected / 1024.0) : 0.0;
        EXPECT_NEAR(driver.GetValueAtPosition(0, channel, position), expected, tolerance)
            << name << " at " << g.x << "," << g.y << "," << g.z << " channel " << channel;
      }
    // Outside the volume, and channels the project does not have.
    EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(-9.0f, 0.0f, 0.0f)), 0) << name;
    EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(8.5f, 0.0f, 0.0f)), 0) << name;
    EXPECT_EQ(driver.GetValueAtPosition(0, c.channels, glm::vec3(0.5f)), 0) << name;
  }
}

TEST_F(OctreeDriverTest, ValueAtPositionOfASingleBlockProject) {
  auto formula = [](glm::ivec3 g, int) { return double(g.x + 10 * g.y + 40 * g.z); };
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "single", ProjectIO::UINT8, 1, glm::ivec3(4), 0, formula);
  ProjectIO::Project project = Open(vxg);
  OctreeDriver driver;
  driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(-2.0f, -2.0f, -2.0f)), 0);
  EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(1.5f, -0.5f, 0.0f)), 3 + 10 + 80);
}

TEST_F(OctreeDriverTest, DamagedBlockAnswersZeroPromptlyAndTheRestStillReads) {
  const auto vxg =
      vxtest::WriteOctreeProject(Folder(), "damaged", ProjectIO::UINT8, 1, glm::ivec3(16), 1, vxtest::Pattern);
  vxtest::DamageBlockRecord(vxg, 0, 1);  // child 0: the lower corner
  ProjectIO::Project project = Open(vxg);
  OctreeDriver driver;
  driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);

  vxtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(-10.5f, -3.5f, -1.5f)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OctreeDriver::kValueWaitMs / 2));
  EXPECT_FALSE(project.DoesBlockExist(0, 1));
  // Asked again, it is not read again.
  EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(-10.5f, -3.5f, -1.5f)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OctreeDriver::kValueWaitMs / 2));

  const glm::ivec3 inSeven(20, 30, 17);  // block 8
  EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(inSeven) - glm::vec3(16.0f) + glm::vec3(0.5f)),
            int(vxtest::Pattern(inSeven, 0)));
}

// Loads still queued from an earlier frame, or for an earlier project, take
// nothing off the count of this one; and the count never goes below zero.
TEST_F(OctreeDriverTest, MissingBlockCountBelongsToOneFrameAndOneProject) {
  auto makeBackend = [&](const std::string& name) {
    auto backend = std::make_shared<HeldLoads>(std::filesystem::path(Home()), name);
    backend->SetPointer(backend);
    backend->height = 1;
    backend->blockSize = glm::ivec3(8);
    return backend;
  };
  std::shared_ptr<HeldLoads> held = makeBackend("held");
  OctreeDriver driver;
  driver.Init(ProjectIO::Project(held), &m_transformation, nullptr, nullptr, nullptr, false);
  // Forced full resolution with an empty draw list: no queued child load is
  // still wanted when the reader gets to it.
  driver.SetForceHighRes(true);
  driver.Update();
  EXPECT_EQ(driver.GetCountOfMissingBlock(), 9);  // the root and its eight children
  std::vector<std::function<bool()>> first = held->Take();
  ASSERT_EQ(first.size(), 9u);

  driver.Update();
  std::vector<std::function<bool()>> second = held->Take();
  for (auto& stillWanted : first) stillWanted();
  EXPECT_EQ(driver.GetCountOfMissingBlock(), 9);
  for (auto& stillWanted : second) stillWanted();
  EXPECT_EQ(driver.GetCountOfMissingBlock(), 1);  // the root is always wanted
  for (auto& stillWanted : second) stillWanted();
  EXPECT_EQ(driver.GetCountOfMissingBlock(), 0);

  driver.Update();
  std::vector<std::function<bool()>> third = held->Take();
  std::shared_ptr<HeldLoads> other = makeBackend("other");
  driver.Init(ProjectIO::Project(other), &m_transformation, nullptr, nullptr, nullptr, false);
  for (auto& stillWanted : third) stillWanted();
  EXPECT_EQ(driver.GetCountOfMissingBlock(), 0);
}

// Node ids from outside (hosts, peers, saved state) that the tree does not
// have are reported and touch no other node.
TEST_F(OctreeDriverTest, NodeIdsOutsideTheTreeTouchNothing) {
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "ids", ProjectIO::UINT8, 1, glm::ivec3(4), 0, nullptr);
  ProjectIO::Project project = Open(vxg);
  OctreeDriver driver;
  driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
  vxtest::LogCapture log;
  for (int node : {-1, 1, 1 << 30}) {
    EXPECT_FALSE(driver.GetNodeByID(node).IsAllocated()) << node;
    EXPECT_FALSE(driver.GetMaskOctreeVoxelGrid(node).IsAllocated()) << node;
    EXPECT_FALSE(driver.IsLoaded(node) || driver.IsAbsent(node) || driver.IsStop(node)) << node;
    EXPECT_EQ(driver.GetLastUse(node), OctreeDriver::kNeverUsed) << node;
  }
  EXPECT_TRUE(log.Contains("outside the block tree")) << log.Text();
}

// Float voxels and positions that have no int: NaN answers 0, values beyond
// the int range its ends; a position that is no number finds no block.
TEST_F(OctreeDriverTest, ValueAtPositionTurnsOnlyRealNumbersIntoInts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {nan, inf, -inf, 3e9, -3e9, 12.75};
  const int expected[] = {0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 12};
  for (ProjectIO::DataType type : {ProjectIO::FLOAT, ProjectIO::HALF_FLOAT}) {
    const std::string name = type == ProjectIO::FLOAT ? "float" : "half";
    auto formula = [&](glm::ivec3 g, int) { return values[g.x % 6]; };
    const auto vxg = vxtest::WriteOctreeProject(Folder(), name, type, 1, glm::ivec3(8), 0, formula);
    ProjectIO::Project project = Open(vxg);
    OctreeDriver driver;
    driver.Init(project, &m_transformation, nullptr, nullptr, nullptr, false);
    for (int x = 0; x < 6; ++x) {
      // Half floats hold no 3e9: it becomes an infinity.
      EXPECT_EQ(driver.GetValueAtPosition(0, 0, glm::vec3(float(x) - 3.5f, 0.5f, 0.5f)), expected[x])
          << name << " x " << x;
    }
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    for (const glm::vec3& position : {glm::vec3(nanf, 0.0f, 0.0f), glm::vec3(0.0f, float(inf), 0.0f),
                                      glm::vec3(0.0f, 0.0f, 1e30f)})
      EXPECT_EQ(driver.GetValueAtPosition(0, 0, position), 0) << name;
  }
}

}  // namespace
