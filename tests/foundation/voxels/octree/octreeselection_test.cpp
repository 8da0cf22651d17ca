#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeprojects.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxcamera.h"
#include "support/logcapture.h"

namespace {

// A driver over a real project, the viewer outside the unit box at
// (0.3, 0.2, 2) looking down -z at all of it.
class OctreeSelectionTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    vxtest::VolumeRenderTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("blockStop", 1000.0f);
    ConfigManager::SetVariable("maxLevel", 0);
  }

  void Bind(const std::filesystem::path& vxg) {
    m_project = ProjectIO::OpenProject(vxg);
    ASSERT_EQ(m_project.GetStatus(), ProjectIO::PS_VALID);
    m_driver.Init(m_project, &m_transformation, nullptr, nullptr, &m_core, false);
    QX::Camera camera;
    camera.SetPosition(kEye);
    camera.SetDirection(glm::vec3(0.0f, 0.0f, -1.0f));
    camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.UpdateView();
    m_driver.SetSelectionCamera(camera);
    m_driver.SetUseFakeHeadPosition(true);
    m_driver.SetFakeHeadPosition(kEye);
    m_driver.SetHeadReferencePoint(kEye);
  }

  // Runs frames until the condition holds (at most a few seconds).
  bool UpdateUntil(const std::function<bool()>& condition) {
    return vxtest::PollUntil([&] {
      m_driver.Update();
      return condition();
    });
  }

  std::filesystem::path Folder() const { return std::filesystem::path(Home()) / "projects"; }

  static constexpr glm::vec3 kEye{0.3f, 0.2f, 2.0f};
  UserCoordinateFrameTransformation m_transformation = [] {
    UserCoordinateFrameTransformation t;
    t.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
    return t;
  }();
  Core m_core;  // no vendor memory query: the setting answers
  ProjectIO::Project m_project;
  OctreeDriver m_driver;
};

TEST_F(OctreeSelectionTest, ScriptedCameraRequestsNearestFirstAndStopsAskingForADamagedBlock) {
  auto vxg = vxtest::WriteOctreeProject(Folder(), "scripted", ProjectIO::UINT8, 1, glm::ivec3(8), 1, vxtest::Pattern);
  vxtest::DamageBlockRecord(vxg, 0, 6);  // child 5: upper x and z, lower y
  Bind(vxg);
  vxtest::LogCapture log;

  // The root first, on its own until it arrives; the frame it arrives in
  // asks for its eight children, nearest to the eye first: the upper-z half,
  // (+x,+y), (+x,-y), (-x,+y), (-x,-y), then the lower half in the same order.
  ASSERT_TRUE(UpdateUntil([&] { return m_driver.IsLoaded(0); }));
  EXPECT_GT(m_driver.GetFreeVideoMemoryKiB(), 0);
  std::vector<int> requests = m_driver.TakeRequestLog();
  const auto children = std::find_if(requests.begin(), requests.end(), [](int id) { return id != 0; });
  ASSERT_GE(requests.end() - children, 8);
  EXPECT_NE(children, requests.begin());
  const std::vector<int> nearestFirst = {8, 6, 7, 5, 4, 2, 3, 1};
  EXPECT_EQ(std::vector<int>(children, children + 8), nearestFirst);

  // All arrive but the damaged one, which becomes absent and is not asked for again.
  ASSERT_TRUE(UpdateUntil([&] { return m_driver.IsAbsent(6) && m_driver.GetCountOfMissingBlock() == 0; }));
  for (int id : {1, 2, 3, 4, 5, 7, 8}) EXPECT_TRUE(m_driver.IsLoaded(id)) << id;
  EXPECT_FALSE(m_driver.IsLoaded(6));
  EXPECT_EQ(m_driver.GetResidentBlockCount(), 8u);
  m_driver.TakeRequestLog();
  m_driver.Update();
  m_driver.Update();
  EXPECT_TRUE(m_driver.TakeRequestLog().empty());
  EXPECT_TRUE(m_driver.CanKeyFramingProceed());
  EXPECT_TRUE(log.Contains("Block 6 of frame 0 is damaged"));

  // The draw list: the seven children, nearest first, the absent one left out.
  m_driver.CollectDrawList(0, m_driver.GetRootBox());
  std::vector<int> drawn;
  for (const DrawListEntry& entry : m_driver.GetDrawList()) drawn.push_back(entry.id);
  EXPECT_EQ(drawn, (std::vector<int>{8, 7, 5, 4, 2, 3, 1}));
}

TEST_F(OctreeSelectionTest, LevelOfDetailStopsAtMaxLevelAndOutsideTheView) {
  auto vxg = vxtest::WriteOctreeProject(Folder(), "lod", ProjectIO::UINT8, 1, glm::ivec3(8), 2, nullptr);
  Bind(vxg);
  // "maxLevel" 1: the root is a leaf and nothing below it is asked for.
  ConfigManager::SetVariable("maxLevel", 1);
  ASSERT_TRUE(UpdateUntil([&] { return m_driver.IsLoaded(0); }));
  m_driver.TakeRequestLog();
  m_driver.Update();
  EXPECT_TRUE(m_driver.TakeRequestLog().empty());
  EXPECT_TRUE(m_driver.IsStop(0));

  // Unlimited, but with so low a stop value even the root is too detailed
  // at this distance: it stays the leaf.
  ConfigManager::SetVariable("maxLevel", 0);
  ConfigManager::SetVariable("blockStop", 1.0f);
  m_driver.Update();
  EXPECT_TRUE(m_driver.TakeRequestLog().empty());

  // Looking away from the volume: nothing is visible.
  ConfigManager::SetVariable("blockStop", 1000.0f);
  QX::Camera away;
  away.SetPosition(kEye);
  away.SetDirection(glm::vec3(0.0f, 0.0f, 1.0f));
  away.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
  away.UpdateView();
  m_driver.SetSelectionCamera(away);
  m_driver.Update();
  EXPECT_TRUE(m_driver.TakeRequestLog().empty());
  EXPECT_FALSE(m_driver.IsBlockVisible(m_driver.GetRootBox()));

  // The head inside a box: detail 0.
  m_driver.SetFakeHeadPosition(glm::vec3(0.1f));
  m_driver.Update();
  EXPECT_EQ(m_driver.GetBlockDetail(m_driver.GetRootBox()), 0.0f);
}

TEST_F(OctreeSelectionTest, FixedLevelDrawsOnlyThatLevelAndEvictsTheRest) {
  auto vxg = vxtest::WriteOctreeProject(Folder(), "fixed", ProjectIO::UINT8, 1, glm::ivec3(8), 2, vxtest::Pattern);
  Bind(vxg);
  // View-dependent first: everything refines down to the finest level.
  ASSERT_TRUE(UpdateUntil([&] { return m_driver.GetResidentBlockCount() == 73 && m_driver.GetCountOfMissingBlock() == 0; }));

  // Level 1 fixed ("maxLevel" 2 = levels 0 and 1).
  ConfigManager::SetVariable("maxLevel", 2);
  m_driver.SetResolutionMode(1);
  m_driver.Update();
  EXPECT_EQ(m_driver.GetFixedLevel(), 1);
  for (int id = 1; id <= 8; ++id) EXPECT_TRUE(m_driver.IsStop(id)) << id;
  EXPECT_FALSE(m_driver.IsStop(0));

  std::set<int> kept;
  m_driver.CollectFixedLevelDrawList(0, m_driver.GetRootBox(), kept);
  std::vector<int> drawn;
  for (const DrawListEntry& entry : m_driver.GetDrawList()) drawn.push_back(entry.id);
  EXPECT_EQ(drawn, (std::vector<int>{8, 6, 7, 5, 4, 2, 3, 1}));
  EXPECT_EQ(kept, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  m_driver.ReduceCacheByIDs(kept);
  EXPECT_EQ(m_driver.GetResidentBlockCount(), 8u);
  EXPECT_FALSE(m_driver.IsLoaded(0));
  for (int id = 9; id < 73; ++id) ASSERT_FALSE(m_driver.GetNodeByID(id).IsAllocated()) << id;

  // The cache emptied completely.
  m_driver.ClearCache();
  EXPECT_EQ(m_driver.GetResidentBlockCount(), 0u);
  EXPECT_FALSE(m_driver.GetNodeByID(1).IsAllocated());
}

TEST_F(OctreeSelectionTest, UploadsStopOneBlockPastTheFrameCap) {
  // 32 MiB blocks: an upload count of 4 is exactly 128 MiB and still lets a
  // fifth block through; the rest of the frame's blocks wait for the next.
  auto vxg = vxtest::WriteOctreeProject(Folder(), "cap", ProjectIO::UINT16, 1, glm::ivec3(256), 1, nullptr);
  Bind(vxg);
  // Every block waits in the project's cache before the first frame.
  ASSERT_TRUE(vxtest::PollUntil([&] {
    bool all = true;
    for (int id = 0; id <= 8; ++id) all = m_project.GetBlock(0, id, true).Valid() && all;
    return all;
  }));
  // The root and three children make 128 MiB; a fourth child still passes.
  m_driver.Update();
  EXPECT_EQ(m_driver.GetUploadedThisFrame(), 5u);
  EXPECT_EQ(m_driver.GetResidentBlockCount(), 5u);
  EXPECT_EQ(m_driver.GetCountOfMissingBlock(), 4);
  EXPECT_FALSE(m_driver.CanKeyFramingProceed());
  m_driver.Update();
  EXPECT_EQ(m_driver.GetResidentBlockCount(), 9u);
  EXPECT_EQ(m_driver.GetCountOfMissingBlock(), 0);
}

TEST_F(OctreeSelectionTest, StillWantedPredicateDropsLoadsNoLongerVisible) {
  auto vxg = vxtest::WriteOctreeProject(Folder(), "predicate", ProjectIO::UINT8, 1, glm::ivec3(8), 1, vxtest::Pattern);
  Bind(vxg);
  // Everything at x < 2 is cut away: only the root loads (it always does),
  // and a load queued for a box there is dropped by the reader and no longer
  // counted missing.
  m_driver.SetCutPlaneObject(glm::vec4(1, 0, 0, -2), false);
  ASSERT_TRUE(UpdateUntil([&] { return m_driver.IsLoaded(0); }));
  m_driver.TakeRequestLog();
  m_driver.Update();
  ASSERT_TRUE(m_driver.TakeRequestLog().empty());
  const OctreeDriver::Box box = OctreeDriver::GetChildBox(m_driver.GetRootBox(), 0, 8);
  const int missingBefore = m_driver.GetCountOfMissingBlock();
  // Counted missing here, then taken back by the reader.
  m_driver.LoadCandidate({1, 1.0f, box, box});
  EXPECT_TRUE(vxtest::PollUntil([&] { return m_driver.GetCountOfMissingBlock() == missingBefore; }));
  m_project.Wait();
  EXPECT_FALSE(m_project.GetBlock(0, 1, false).Valid());
}

// A finished project whose children 3 and 6 were never written (index entries
// 0): each is asked for once, marked absent, and no frame waits for it; the
// value query inside one answers 0 at once.
TEST_F(OctreeSelectionTest, BlocksNeverWrittenAreAbsentAtOnceAndNothingWaitsForThem) {
  auto vxg =
      vxtest::WriteOctreeProject(Folder(), "holes", ProjectIO::UINT8, 1, glm::ivec3(8), 1, vxtest::Pattern, {3, 6});
  Bind(vxg);
  ASSERT_TRUE(UpdateUntil([&] { return m_driver.GetResidentBlockCount() == 7 && m_driver.GetCountOfMissingBlock() == 0; }));
  EXPECT_TRUE(m_driver.IsAbsent(3));
  EXPECT_TRUE(m_driver.IsAbsent(6));
  const std::vector<int> requests = m_driver.TakeRequestLog();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), 3), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), 6), 1);
  m_driver.Update();
  EXPECT_TRUE(m_driver.TakeRequestLog().empty());
  EXPECT_TRUE(m_driver.CanKeyFramingProceed());

  m_driver.CollectDrawList(0, m_driver.GetRootBox());
  std::vector<int> drawn;
  for (const DrawListEntry& entry : m_driver.GetDrawList()) drawn.push_back(entry.id);
  EXPECT_EQ(drawn, (std::vector<int>{8, 7, 5, 4, 2, 1}));

  // Child index 2 (block 3) holds the upper y half at lower x and z.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_driver.GetValueAtPosition(0, 0, glm::vec3(-4.5f, 3.5f, -4.5f)), 0);
  // Well below the wait for a block that is still being read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OctreeDriver::kValueWaitMs / 2));
  EXPECT_EQ(m_driver.GetValueAtPosition(0, 0, glm::vec3(-4.5f, -4.5f, -4.5f)),
            int(vxtest::Pattern(glm::ivec3(3, 3, 3), 0)));
}

// Without a Core the viewer is the drawing camera: a camera far out on +x
// refines the near (+x) half of the volume and not the far one.
TEST_F(OctreeSelectionTest, WithoutACoreTheCamerasEyeSelects) {
  auto vxg = vxtest::WriteOctreeProject(Folder(), "eye", ProjectIO::UINT8, 1, glm::ivec3(8), 2, vxtest::Pattern);
  m_project = ProjectIO::OpenProject(vxg);
  ASSERT_EQ(m_project.GetStatus(), ProjectIO::PS_VALID);
  m_driver.Init(m_project, &m_transformation, nullptr, nullptr, nullptr, false);
  const glm::vec3 eye(6.0f, 0.0f, 0.0f);
  QX::Camera camera;
  camera.SetPosition(eye);
  camera.SetDirection(glm::vec3(-1.0f, 0.0f, 0.0f));
  camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
  camera.UpdateView();
  m_driver.SetSelectionCamera(camera);
  m_driver.SetHeadReferencePoint(eye);
  // Seen from there a level-1 block on the near side spreads over 88 voxels
  // a radian, one on the far side over 96: only the near ones refine.
  ConfigManager::SetVariable("blockStop", 92.0f);
  // The root, its eight children and the 32 grandchildren of the near ones.
  ASSERT_TRUE(UpdateUntil(
      [&] { return m_driver.GetResidentBlockCount() >= 41 && m_driver.GetCountOfMissingBlock() == 0; }));
  m_driver.Update();
  m_driver.Update();
  int near = 0, far = 0;
  for (int id = 9; id < 73; ++id) {
    if (!m_driver.IsLoaded(id)) continue;
    const int child = (id - 1) / 8 - 1;  // index of the level-1 ancestor
    ++((child & 1) ? near : far);
  }
  EXPECT_EQ(near, 32);
  EXPECT_EQ(far, 0);
}

}  // namespace
