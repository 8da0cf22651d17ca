// The ROI manager: stored regions read back by the plyvel/struct oracle, ids
// and order, the session records, undo pairs and data sizes; the box, its
// handles, the 2-D slice and the fixed-level limit on a real volume project;
// the drawn geometry read back from a geometry renderer.
#include "foundation/roimanager/roimanager.h"

#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"

namespace {

void ExpectVec(const glm::vec3& got, const glm::vec3& want, const std::string& what = "") {
  EXPECT_FLOAT_EQ(got.x, want.x) << what;
  EXPECT_FLOAT_EQ(got.y, want.y) << what;
  EXPECT_FLOAT_EQ(got.z, want.z) << what;
}

std::vector<int> Ids(const ROIManager& roi) {
  std::vector<int> ids;
  for (const ROIManager::RoiMeta& meta : roi.GetRoiList()) ids.push_back(meta.id);
  return ids;
}

TEST(ROIManagerTest, BoxExtendTellsWhetherThePointLayOutside) {
  ROIManager::aabbf box;  // empty: the first point lies outside
  struct Step {
    glm::vec3 point;
    bool outside;
    glm::vec3 min, max;
  };
  const Step steps[] = {
      {{1, 2, 3}, true, {1, 2, 3}, {1, 2, 3}},
      {{1, 2, 3}, false, {1, 2, 3}, {1, 2, 3}},
      {{-1, 5, 3}, true, {-1, 2, 3}, {1, 5, 3}},
      {{0, 3, 3}, false, {-1, 2, 3}, {1, 5, 3}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(box.Extend(step.point), step.outside);
    ExpectVec(box.min, step.min);
    ExpectVec(box.max, step.max);
  }
}

TEST(ROIManagerTest, SavingGoesToTheSaverOrReportsThatThereIsNone) {
  ROIManager roi(nullptr, false);
  EXPECT_FALSE(roi.SaveMaskBlock(3, true));
  int saved = -1;
  roi.SetMaskBlockSaver([&](int node, bool) { saved = node; });
  EXPECT_TRUE(roi.SaveMaskBlock(3, false));
  EXPECT_EQ(saved, 3);
}

TEST(ROIManagerTest, ListOrderUndoPairsAndSizeTexts) {
  std::vector<ROIManager::RoiMeta> list(4);
  const int ids[] = {2, -1, 1, -3};
  for (int i = 0; i < 4; ++i) list[size_t(i)].id = ids[i];
  std::sort(list.begin(), list.end(), ROIManager::RoiMetaCompare);
  std::vector<int> sorted;
  for (const auto& meta : list) sorted.push_back(meta.id);
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, -1, -3}));

  ROIManager roi(nullptr, false);
  for (ROIManager::IdPair pair : {ROIManager::IdPair{3, 3}, {0, 4}, {1, 2}, {1, 2}, {5, 1}}) roi.PushUndoIdPair(pair);
  EXPECT_EQ(roi.PopUndoIdPair(), (ROIManager::IdPair{5, 1}));
  EXPECT_EQ(roi.PopUndoIdPair(), (ROIManager::IdPair{1, 2}));  // pushed once
  EXPECT_EQ(roi.PopUndoIdPair(), (ROIManager::IdPair{0, 0}));  // empty
  roi.PushUndoIdPair({1, 2});
  roi.SelectRoiByID(1);
  EXPECT_EQ(roi.PopUndoIdPair(), (ROIManager::IdPair{0, 0}));  // selecting empties it

  const struct {
    uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0.00  B"},           {1000, "1000.00  B"},         {1001, "1.00  KB"},
               {2048, "2.05  KB"},       {1500000, "1.50  MB"},        {2000000001, "2.00  GB"},
               {3000000000000, "3.00  TB"}};
  for (const auto& s : sizes) EXPECT_EQ(ROIManager::ConvertROIDataSizeToString(s.bytes), s.text) << s.bytes;
}

// ---- Records, on a database in a temporary home ----

class ROIRecordsTest : public vxtest::AnnotationTest {
 protected:
  std::unique_ptr<ROIManager> Load() {
    auto roi = std::make_unique<ROIManager>(m_core.get(), false);
    roi->InjectDB(m_db);
    return roi;
  }
};

TEST_F(ROIRecordsTest, SavedRegionsAreStoredInBothUnitsAndShared) {
  m_db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
  auto roi = Load();
  Client().SetState(MultiplayerClient::Connected);

  roi->SaveRoiMeta();  // a zero box: nothing stored or sent
  EXPECT_EQ(roi->GetROICount(), 0);
  EXPECT_TRUE(Client().GetQueuedRecords().empty());

  // Without a project nothing clamps the box; the corners are ordered.
  roi->SetRoiBB(glm::vec3(5, 5, 6), glm::vec3(1, 2, 4), false);
  ExpectVec(roi->GetMin(), glm::vec3(1, 2, 4));
  ExpectVec(roi->GetROIDimensions(), glm::vec3(4, 3, 2));
  roi->SaveRoiMeta(true);
  roi->SaveRoiMeta(true);
  roi->SaveRoiMeta();
  EXPECT_EQ(Ids(*roi), (std::vector<int>{1, -1, -2}));
  EXPECT_EQ(roi->GetSelectedRoiID(), 1);
  EXPECT_EQ(roi->GetROICount(), 3);

  // Three records per save: the box, locked, and the temporary flag.
  const std::vector<std::string>& queued = Client().GetQueuedRecords();
  ASSERT_EQ(queued.size(), 9u);
  const Json::Value box = Decode(queued[0]);
  const float want[] = {1, 2, 4, 5, 5, 6};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(box[i].asFloat(), want[i]);
  EXPECT_TRUE(Decode(queued[1]).asBool());
  EXPECT_TRUE(Decode(queued[2]).asBool());   // temporary
  EXPECT_FALSE(Decode(queued[8]).asBool());  // the stored one

  // Demo mode keeps the region in the list and writes only the corners.
  ConfigManager::SetVariable("demoMode", true);
  roi->SaveRoiMeta();
  EXPECT_EQ(Ids(*roi), (std::vector<int>{1, 2, -1, -2}));
  ConfigManager::SetVariable("demoMode", false);

  roi.reset();
  const Json::Value rois = Dump()["rois"];
  EXPECT_EQ(rois["meta"].getMemberNames(), (std::vector<std::string>{"-1", "-2", "1"}));
  const Json::Value& meta = rois["meta"]["1"];
  const float voxels[] = {1, 2, 4, 2, 10, 10, 3};  // id, then min and max in voxel units
  EXPECT_EQ(meta[0].asInt(), 1);
  for (int i = 1; i < 7; ++i) EXPECT_FLOAT_EQ(meta[i].asFloat(), voxels[i]) << i;
  EXPECT_EQ(meta[7].asInt(), 28);
  EXPECT_EQ(rois["min"].getMemberNames(), (std::vector<std::string>{"-1", "-2", "1", "2"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(rois["min"]["2"][i].asFloat(), want[i]);  // project units, also in demo mode
    EXPECT_FLOAT_EQ(rois["max"]["2"][i].asFloat(), want[3 + i]);
  }
}

TEST_F(ROIRecordsTest, LoadingScalesOrdersSkipsDamageAndNumbersOn) {
  OracleWrites("write-rois");
  vxtest::LogCapture log;
  auto roi = Load();
  // 7 is short, 8 not finite, 0 is no id: skipped, and not counted for ids.
  EXPECT_EQ(Ids(*roi), (std::vector<int>{2, 3, -2}));
  EXPECT_TRUE(log.Contains("roiMeta::7"));
  EXPECT_TRUE(log.Contains("roiMeta::8"));
  EXPECT_TRUE(log.Contains("reordered"));
  const std::vector<ROIManager::RoiMeta> list = roi->GetRoiList();
  ExpectVec(list[1].bb.min, glm::vec3(5, 5, 4), "scaled by the voxel size");
  ExpectVec(list[1].bb.max, glm::vec3(10, 10, 8));
  ExpectVec(list[0].bb.min, glm::vec3(2, 2, 8), "swapped corners");
  ExpectVec(list[0].bb.max, glm::vec3(3, 3, 12));

  roi->InjectDB(m_db);  // a second load replaces the list
  EXPECT_EQ(Ids(*roi), (std::vector<int>{2, 3, -2}));
  EXPECT_EQ(roi->GetROICount(), 3);

  roi->SetRoiBB(glm::vec3(1), glm::vec3(2), false);
  roi->SaveRoiMeta();
  roi->SaveRoiMeta(true);
  EXPECT_EQ(Ids(*roi), (std::vector<int>{2, 3, 4, -2, -3}));

  // Erasing: unknown ids change nothing; keepMeta keeps the record; the
  // mask goes; the corners stay for their other readers.
  roi->EraseROI(99, false);
  EXPECT_EQ(roi->GetROICount(), 5);
  roi->EraseROI(3, false);
  roi->EraseROI(4, true);
  EXPECT_EQ(Ids(*roi), (std::vector<int>{2, -2, -3}));
  EXPECT_EQ(roi->GetROICount(), 3);
  roi.reset();
  const Json::Value rois = Dump()["rois"];
  EXPECT_FALSE(rois["meta"].isMember("3"));
  EXPECT_TRUE(rois["meta"].isMember("4"));
  EXPECT_EQ(rois["mask"].size(), 0u);
  EXPECT_TRUE(rois["min"].isMember("3"));
}

TEST_F(ROIRecordsTest, KeysTooLongForTheirBufferAreRefused) {
  const std::string experiment(1100, 'e');
  m_db.AddDirectory(experiment);
  m_db.SetCurrentExperiment(experiment);
  vxtest::LogCapture log;
  auto roi = Load();
  roi->SetRoiBB(glm::vec3(1), glm::vec3(2), false);
  roi->SaveRoiMeta();
  EXPECT_EQ(Ids(*roi), (std::vector<int>{1}));  // kept in memory
  EXPECT_TRUE(log.Contains("too long"));
  roi.reset();
  EXPECT_EQ(Dump(experiment)["rois"]["meta"].size(), 0u);
}

// ---- The box on a volume project (headless GL) ----

// A 32^3-voxel project (8^3 blocks, pyramid height 2) with voxels (1, 1, 2):
// the project box is (-16, -16, -32) to (16, 16, 32).
class ROIBoxTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    vxtest::UseShippedRenderSchemes();
    // The smallest block cache the driver keeps: 27 blocks.
    ConfigManager::SetVariable("freeVideoMemoryKiB", 1);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(Home()) / "projects";
    std::filesystem::create_directories(root);
    {
      ProjectIO::Project p = ProjectIO::CreateProject(root, "Box");
      p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 2);
      EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      p.SetVoxelSize(glm::vec3(1.0f, 1.0f, 2.0f));
      p.SetVoxelUnit("um");
      p.FinilizeConversion();
    }
    m_project = new VoxelProject(m_core.get());
    m_project->Init();
    m_core->SetProject(m_project);
    ASSERT_TRUE(m_project->OpenProjectFile((root / "Box").string().c_str(), false));
    m_roi = m_project->GetROIManager();
    ASSERT_NE(m_roi, nullptr);
  }
  void TearDown() override {
    m_core.reset();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    TextEngine::GetInstance().Free();
    SettingsHomeTest::TearDown();
  }
  // Draws into a fresh renderer so that the handles exist.
  std::unique_ptr<GeometryRenderer> Draw() {
    auto renderer = std::make_unique<GeometryRenderer>(10);
    m_roi->DrawBox(renderer.get());
    return renderer;
  }

  std::unique_ptr<Core> m_core;
  VoxelProject* m_project = nullptr;
  ROIManager* m_roi = nullptr;
};

TEST_F(ROIBoxTest, BoxIsOrderedClampedDraggedAndMovedInsideTheProject) {
  ExpectVec(m_project->GetStackSize(), glm::vec3(32, 32, 64), "fixture");

  m_roi->SetRoiBB(glm::vec3(5, 5, 5), glm::vec3(1, 2, 3), true);
  ExpectVec(m_roi->GetMin(), glm::vec3(1, 2, 3));
  ExpectVec(m_roi->GetMax(), glm::vec3(5, 5, 5));
  m_roi->SetRoiBB(glm::vec3(-20, 0, 0), glm::vec3(4, 40, 70), true);
  ExpectVec(m_roi->GetMin(), glm::vec3(-16, 0, 0), "onto the surface");
  ExpectVec(m_roi->GetMax(), glm::vec3(4, 16, 32));

  // Corner 0 dragged past the maximum on x becomes corner 4.
  m_roi->SetRoiBB(glm::vec3(0), glm::vec3(1), true);
  Draw();
  m_roi->HighlightCorner(0);
  glm::vec3 target(2, 0.5f, 0.5f);
  m_roi->DragCorner(target);
  ExpectVec(m_roi->GetMin(), glm::vec3(1, 0.5f, 0.5f));
  ExpectVec(m_roi->GetMax(), glm::vec3(2, 1, 1));
  EXPECT_EQ(m_roi->GetHighlightedCornerIndex(), 4);
  ExpectVec(m_roi->GetROIDimensions(), glm::vec3(1, 0.5f, 0.5f));
  target = glm::vec3(100, 1, 1);  // clamped in place
  Draw();
  m_roi->DragCorner(target);
  ExpectVec(target, glm::vec3(16, 1, 1));

  // No highlighted edge: neither the box nor the target moves.
  m_roi->SetRoiBB(glm::vec3(0), glm::vec3(4), true);
  Draw();
  target = glm::vec3(9, 9, 9);
  m_roi->DragEdge(target);
  ExpectVec(target, glm::vec3(9, 9, 9));
  ExpectVec(m_roi->GetMin(), glm::vec3(0));

  // Edge 0 runs along z at the low x and y: the whole box moves, stopped at
  // the project's faces.
  m_roi->HighlightEdge(0);
  target = glm::vec3(20, -20, 2);
  m_roi->DragEdge(target);
  ExpectVec(target, glm::vec3(12, -16, 2));
  ExpectVec(m_roi->GetMin(), glm::vec3(12, -16, 0));
  ExpectVec(m_roi->GetMax(), glm::vec3(16, -12, 4));
  ExpectVec(m_roi->GetROIDimensions(), glm::vec3(4));
}

TEST_F(ROIBoxTest, TwoDimensionalSlicesFollowTheConfiguredAxis) {
  ConfigManager::SetVariable("imagingPlaneFor2DSegmentation", 2);
  m_roi->SetEnableResizingForMaskOctree(true);
  m_roi->SetIs2DSegmentationMode(true);
  EXPECT_FALSE(m_roi->GetEnableResizingForMaskOctree());
  EXPECT_EQ(m_roi->Get2DSegmentationSliceCount(), 32);

  const struct {
    int asked, slice;
    float minZ;
  } slices[] = {{0, 1, -32}, {3, 3, -28}, {1000, 32, 30}, {-4, 1, -32}};
  m_roi->SetRoiBB(glm::vec3(-4), glm::vec3(4), true);
  for (const auto& s : slices) {
    m_roi->SetAreMenusDirty({false, false});
    m_roi->Set2DSegmentationSlice(s.asked);
    m_roi->Perform2DSegmentationSlice();
    EXPECT_EQ(m_roi->Get2DSegmentationSliceNumber(), s.slice) << s.asked;
    EXPECT_FLOAT_EQ(m_roi->GetMin().z, s.minZ) << s.asked;
    EXPECT_FLOAT_EQ(m_roi->GetMax().z, s.minZ + 2) << s.asked;
    EXPECT_EQ(m_roi->GetAreMenusDirty(), (ROIManager::BoolPair{true, true}));
  }
  EXPECT_FLOAT_EQ(m_roi->GetMin().x, -4);  // other axes stay

  // A move by an edge snaps along the axis to whole voxels and sets the slice.
  m_roi->Set2DSegmentationSlice(1);
  m_roi->SetRoiBB(glm::vec3(-4), glm::vec3(4), true);
  Draw();
  m_roi->HighlightEdge(0);  // along z at the low x and y
  const std::vector<ROIManager::Edge> edges = m_roi->GetRoiEdges();
  glm::vec3 target = (edges[0].first + edges[0].second) * 0.5f + glm::vec3(1, 1, 4.6f);
  m_roi->DragEdge(target);
  EXPECT_FLOAT_EQ(m_roi->GetMin().z, -28);
  EXPECT_FLOAT_EQ(m_roi->GetMin().x, -3);
  EXPECT_EQ(m_roi->Get2DSegmentationSliceNumber(), 3);

  // Locked, the slab's corners are stored under the selected id.
  m_roi->InjectDB(m_project->GetProject().GetDBAccessor());
  m_roi->SaveRoiMeta();
  m_roi->SetLocked(true);
  m_roi->Set2DSegmentationSlice(5);
  m_roi->Perform2DSegmentationSlice();
  const glm::vec3 stored = m_project->GetProject().GetDBAccessor().GetVec3("default::roiMin::1", glm::vec3(99));
  ExpectVec(stored, m_roi->GetMin());
  EXPECT_FLOAT_EQ(stored.z, -24);

  m_roi->SetIsRoiDrawn(true);
  EXPECT_FALSE(m_roi->GetIs2DSegmentationMode());
}

TEST_F(ROIBoxTest, FixedLevelShrinksTheBoxUntilItsBlocksFitTheCache) {
  OctreeDriver* octree = m_project->GetOctree();
  ASSERT_EQ(octree->GetMaxCachedBlockCount(), 27);
  m_roi->SetRoiBB(glm::vec3(-16, -16, -32), glm::vec3(16, 16, 32), true);  // 4 x 4 x 4 cells at level 2

  octree->SetResolutionMode(0);  // no fixed level: unchanged
  m_roi->LimitRoiForFixedResolutionLevel();
  ExpectVec(m_roi->GetMin(), glm::vec3(-16, -16, -32));

  octree->SetResolutionMode(1);
  ASSERT_EQ(octree->GetFixedLevel(), 2);
  m_roi->LimitRoiForFixedResolutionLevel();  // 27 blocks: 2 x 2 x 2 cells about the centre
  ExpectVec(m_roi->GetMin(), glm::vec3(-8, -8, -16));
  ExpectVec(m_roi->GetMax(), glm::vec3(8, 8, 16));
  m_roi->LimitRoiForFixedResolutionLevel();  // fits now
  ExpectVec(m_roi->GetMin(), glm::vec3(-8, -8, -16));

  // A corner drag keeps the box within the cache while the level is fixed.
  m_roi->SetRoiBB(glm::vec3(-8), glm::vec3(8), true);
  Draw();
  m_roi->HighlightCorner(7);
  glm::vec3 target(16, 16, 32);
  m_roi->DragCorner(target);
  ExpectVec(m_roi->GetROIDimensions(), glm::vec3(16, 16, 32));
}

TEST_F(ROIBoxTest, ShowingHandsTheBoxToTheRenderersAndTheUnitCube) {
  auto dvr = m_project->GetDVR().lock();
  ASSERT_TRUE(dvr);
  m_roi->SetRoiBB(glm::vec3(-8, -8, -16), glm::vec3(8, 8, 16), false);
  EXPECT_TRUE(m_roi->IsRoiValid());  // hidden
  ROIManager::aabbf unit = m_roi->GetNormalizedRoiForMarchingCubes();
  ExpectVec(unit.min, glm::vec3(0));
  ExpectVec(unit.max, glm::vec3(1));
  EXPECT_EQ(dvr->GetROIInverseTransform(), glm::mat4(1.0f));

  RenderSchemes::Render* render = m_project->GetRenderSchemes()->GetCurrentRender();
  ASSERT_NE(render, nullptr);
  EXPECT_FALSE(render->IsOptionEnabled("ROI"));
  m_roi->SetShowRoi(true);
  EXPECT_TRUE(render->IsOptionEnabled("ROI"));
  const ROIManager::aabbf norm = m_roi->GetNormalizedRoiForMarchingCubes();
  ExpectVec(norm.min, glm::vec3(0.25f));
  ExpectVec(norm.max, glm::vec3(0.75f));
  // The renderer's box takes its unit cube onto the normalised box.
  const glm::vec4 corner = glm::inverse(dvr->GetROIInverseTransform()) * glm::vec4(1, 1, 1, 1);
  ExpectVec(glm::vec3(corner), glm::vec3(0.75f));
  EXPECT_TRUE(m_roi->IsRoiValid());
  m_roi->SetRoiBB(glm::vec3(0), glm::vec3(1, 4, 4), true);  // one voxel on x
  EXPECT_FALSE(m_roi->IsRoiValid());

  // A project box without depth normalises to the whole axis, not NaN.
  m_project->GetTransformation()->SetBoundingBox({glm::vec3(-16, -16, 0), glm::vec3(16, 16, 0)});
  m_roi->SetRoiBB(glm::vec3(-8, -8, 0), glm::vec3(8, 8, 0), true);
  const ROIManager::aabbf flat = m_roi->GetNormalizedRoiForMarchingCubes();
  EXPECT_FLOAT_EQ(flat.min.z, 0.0f);
  EXPECT_FLOAT_EQ(flat.max.z, 1.0f);
  const glm::mat4 inverse = dvr->GetROIInverseTransform();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(inverse[c][r]));

  m_roi->SetShowRoi(false);
  EXPECT_EQ(dvr->GetROIInverseTransform(), glm::mat4(1.0f));
  EXPECT_FALSE(render->IsOptionEnabled("ROI"));  // no mask painted
}

TEST_F(ROIBoxTest, DataSizeCountsVoxelsPerAxisBeforeMultiplying) {
  m_project->GetProject().SetVoxelSize(glm::vec3(0.001f));
  ProjectIO::DBAccessor db = m_project->GetProject().GetDBAccessor();
  // A 0.5 mm cube of 0.001 mm voxels, stored as region 1 (voxel units).
  std::string record(28, '\0');
  const int32_t id = 1;
  const float corners[6] = {0, 0, 0, 500, 500, 500};
  std::memcpy(record.data(), &id, 4);
  std::memcpy(record.data() + 4, corners, sizeof corners);
  db.Put("default::roiMeta::1", record);
  m_roi->InjectDB(db);
  ASSERT_EQ(Ids(*m_roi), (std::vector<int>{1}));

  const struct {
    int id, channels;
    uint64_t bytes;
  } cases[] = {
      {1, 1, 500ull * 500 * 500 * 2},  // 16-bit voxels; truncating 0.125 mm^3 first gave 0
      {1, 2, 500ull * 500 * 500 * 4},
      {1, 0, 0},
      {7, 1, 0},  // no such region
  };
  for (const auto& c : cases) EXPECT_EQ(m_roi->GetROIDataSize(c.id, c.channels), c.bytes) << c.id << " " << c.channels;
}

TEST_F(ROIBoxTest, DrawnBoxHandlesColoursAndLabels) {
  m_roi->SetRoiBB(glm::vec3(-2), glm::vec3(2), true);
  m_roi->HighlightCorner(2);
  m_roi->HighlightEdge(5);
  auto renderer = Draw();
  // The wire box: twelve solid edges; then 8 corner and 12 edge spheres.
  EXPECT_EQ(renderer->GetGlowLines().size(), 24u);
  ASSERT_EQ(renderer->GetSWCSpheres().size(), 20u);
  const std::vector<GeometryRenderer::Vertex>& v = renderer->GetVertices();
  EXPECT_EQ(v[0].color[0], 158);  // unlocked line colour
  const GeometryRenderer::Vertex& lit = v[renderer->GetSWCSpheres()[2]];
  EXPECT_FLOAT_EQ(lit.size, 0.0075f);
  EXPECT_EQ(lit.color[1], 235);
  ExpectVec(lit.position, glm::vec3(-2, 2, -2));
  EXPECT_FLOAT_EQ(v[renderer->GetSWCSpheres()[8 + 5]].size, 0.0075f);  // edge 5: (7, 3)
  ExpectVec(v[renderer->GetSWCSpheres()[8 + 5]].position, glm::vec3(0, 2, 2));
  EXPECT_FLOAT_EQ(v[renderer->GetSWCSpheres()[1]].size, 0.005f);
  EXPECT_EQ(m_roi->GetRoiCorners().size(), 8u);
  EXPECT_EQ(m_roi->GetRoiEdges().size(), 12u);

  // Locked: green lines and no handles, unless resizing for the mask octree.
  m_roi->SetLocked(true);
  renderer = Draw();
  EXPECT_EQ(renderer->GetVertices()[0].color[1], 160);
  EXPECT_TRUE(renderer->GetSWCSpheres().empty());
  m_roi->SetEnableResizingForMaskOctree(true);
  EXPECT_EQ(Draw()->GetSWCSpheres().size(), 20u);

  // Dimension labels: one billboard and one leader line per axis.
  ConfigManager::SetVariable("roiShowDimensions", true);
  renderer = Draw();
  EXPECT_EQ(renderer->GetBillboards().size(), 3u);
  EXPECT_EQ(renderer->GetGlowLines().size(), 24u + 3 * 2);
  ConfigManager::SetVariable("roiShowDimensions", false);

  // Nothing while a key-frame video is captured; the handles are forgotten.
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  renderer = Draw();
  EXPECT_TRUE(renderer->GetVertices().empty());
  EXPECT_TRUE(m_roi->GetRoiCorners().empty());
  EXPECT_EQ(m_roi->GetHighlightedCornerIndex(), -1);
  EXPECT_EQ(m_roi->GetHighlightedEdgeIndex(), -1);
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  m_roi->SetShowRoi(false);
  EXPECT_TRUE(Draw()->GetVertices().empty());
}

TEST_F(ROIBoxTest, ChangingTheBoxRefreshesTheCountingMenus) {
  CountingPointManager* points = m_project->GetCountingPointManager();
  points->SetAreMenusDirty({false, false});
  m_roi->SetRoiBB(glm::vec3(0), glm::vec3(1), false);
  EXPECT_EQ(points->GetAreMenusDirty(), (CountingPointManager::BoolPair{true, true}));
  points->SetState(1);  // proofreading: left alone
  points->SetAreMenusDirty({false, false});
  m_roi->SetRoiBB(glm::vec3(0), glm::vec3(2), false);
  EXPECT_EQ(points->GetAreMenusDirty(), (CountingPointManager::BoolPair{false, false}));
}

}  // namespace
