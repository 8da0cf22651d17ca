// The ROI manager: stored regions read back by the plyvel/struct oracle, ids
// and order, the session records, undo pairs and data sizes; the box, its
// handles, the 2-D slice and the fixed-level limit on a real volume project;
// the drawn geometry read back from a geometry renderer.
#include "foundation/roimanager/roimanager.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "projectfileio/maskoctreewriter.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/jsontext.h"
#include "taskmanager/taskmanager.h"

namespace {

void ExpectVec(const glm::vec3& got, const glm::vec3& want, const std::string& what = "") {
  EXPECT_FLOAT_EQ(got.x, want.x) << what;
  EXPECT_FLOAT_EQ(got.y, want.y) << what;
  EXPECT_FLOAT_EQ(got.z, want.z) << what;
}

std::string Bytes(const Raster& raster) {
  return std::string(reinterpret_cast<const char*>(raster.GetScanLinePtr(0, 0)), raster.GetDataSize());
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

TEST(ROIManagerTest, MaskBlocksNeedAMaskOctree) {
  ROIManager roi(nullptr, false);
  EXPECT_FALSE(roi.SaveMaskBlock(3, true));
  EXPECT_FALSE(roi.SaveMaskBlock(3, false));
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

TEST_F(ROIRecordsTest, ThresholdMaskKeepsTheStoredWindowOnly) {
  // Data values across the range; the mask holds 1 everywhere.
  auto make = [](Raster::DataType type, const std::vector<int>& values) {
    Raster raster = Raster::ConstructEmpty(type, glm::ivec3(4, 2, 1));
    for (size_t i = 0; i < values.size(); ++i) {
      if (type == Raster::R8) {
        raster.GetScanLinePtr(0, 0)[i] = uint8_t(values[i]);
      } else {
        const uint16_t v = uint16_t(values[i]);
        std::memcpy(raster.GetScanLinePtr(0, 0) + 2 * i, &v, 2);
      }
    }
    return raster;
  };
  const std::vector<int> ones(8, 1);
  const struct {
    Raster::DataType type;
    std::vector<int> data;
    const char* window;
    int kept;  // the one value "0 0" keeps, else -1
  } cases[] = {
      {Raster::R8, {0, 10, 128, 200, 255, 255, 3, 60}, "0 0", 255},
      {Raster::R16, {0, 1000, 65535, 30000, 65534, 12, 65535, 9}, "0 0", 65535},
      {Raster::R8, {0, 10, 128, 200, 255, 40, 3, 60}, "-2 -0.5", -1},
      {Raster::R16, {0, 1000, 65535, 30000, 65534, 3000, 40000, 9}, "-3.1 -0.4", -1},
  };
  // No stored window: no thresholding.
  Raster unchanged = ROIManager::ThresholdMask(make(Raster::R8, ones), make(Raster::R8, cases[0].data), m_db);
  EXPECT_EQ(Bytes(unchanged), Bytes(make(Raster::R8, ones)));
  for (const auto& c : cases) {
    Close();
    EXPECT_ORACLE_OK(vxtest::RunOracle("roimask.py", {"write-window", m_dbPath, "default", "Volume", c.window}));
    Reopen();
    const Raster data = make(c.type, c.data);
    const Raster mask = make(c.type, ones);
    const std::string before = Bytes(mask);
    const Raster result = ROIManager::ThresholdMask(mask, data, m_db);
    const vxtest::ProcessResult expected = vxtest::RunOracle(
        "roimask.py", {"threshold", std::to_string(int(c.type)), c.window, vxtest::Hex(Bytes(data)), vxtest::Hex(before)});
    ASSERT_ORACLE_OK(expected);
    EXPECT_EQ(vxtest::Hex(Bytes(result)) + "\n", expected.output) << c.window;
    if (c.kept < 0) continue;
    for (size_t i = 0; i < c.data.size(); ++i) {
      const int voxel = c.type == Raster::R8 ? result.GetScanLinePtr(0, 0)[i] : result.GetScanLinePtr(0, 0)[2 * i];
      EXPECT_EQ(voxel != 0, c.data[i] == c.kept) << c.window << " voxel " << i;
    }
  }
  // Data of another type or size than the mask: refused, the mask unchanged.
  vxtest::LogCapture log;
  const Raster mask = make(Raster::R8, ones);
  const Raster other[] = {make(Raster::R16, ones), Raster::ConstructEmpty(Raster::R8, glm::ivec3(2, 2, 1))};
  for (const Raster& data : other) EXPECT_EQ(Bytes(ROIManager::ThresholdMask(mask, data, m_db)), Bytes(mask));
  EXPECT_TRUE(log.Contains("not of the mask's type and size")) << log.Text();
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
    m_path = root / "Box";
    OpenProject();
  }
  // A new session with the project opened in it.
  void OpenProject() {
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    m_project = new VoxelProject(m_core.get());
    m_project->Init();
    m_core->SetProject(m_project);
    ASSERT_TRUE(m_project->OpenProjectFile(m_path.string().c_str(), false));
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

  std::filesystem::path m_path;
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

// ---- Masks (headless GL; the database read back by plyvel) ----

// R16 voxels i = (i * 37 + 1) % 65521.
Raster Pattern(const glm::ivec3& size) {
  Raster raster = Raster::ConstructEmpty(Raster::R16, size);
  auto* voxels = reinterpret_cast<uint16_t*>(raster.GetScanLinePtr(0, 0));
  for (size_t i = 0; i < raster.GetDataSize() / 2; ++i) voxels[i] = uint16_t((i * 37 + 1) % 65521);
  return raster;
}

using vxtest::ParseJson;

class ROIMaskTest : public ROIBoxTest {
 protected:
  void SetUp() override {
    ROIBoxTest::SetUp();
    if (IsSkipped()) return;
    m_dvr = m_project->GetDVR().lock();
    m_db = m_project->GetProject().GetDBAccessor();
  }
  void TearDown() override {
    m_dvr.reset();
    m_db = ProjectIO::DBAccessor();
    ROIBoxTest::TearDown();
  }
  // The renderer's mask texture holds the raster; its CPU copy is zeroed, so
  // what is saved must come from the texture.
  void Paint(const Raster& mask) {
    m_dvr->SetMaskDimensions(mask.GetSize());
    m_dvr->RefreshMaskTexture(false);
    std::memcpy(m_dvr->GetMaskRaster()->GetScanLinePtr(0, 0), mask.GetScanLinePtr(0, 0), mask.GetDataSize());
    m_dvr->RefreshMaskTexture(true);
    std::memset(m_dvr->GetMaskRaster()->GetScanLinePtr(0, 0), 0, mask.GetDataSize());
    m_dvr->SetHasMaskData(true);
  }
  std::string RasterBytes() const { return Bytes(*m_dvr->GetMaskRaster()); }
  std::string TextureBytes() const {
    std::string bytes(m_dvr->GetMaskRaster()->GetDataSize(), '\0');
    glGetTextureImage(m_dvr->GetMaskTexture().GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT, GLsizei(bytes.size()),
                      bytes.data());
    return bytes;
  }
  // The pool's work done and its completions run.
  void Wait() {
    m_roi->GetTaskPool().WaitUntilIdle();
    m_roi->Update(nullptr, m_project);
  }
  // The oracle's output, run on the closed database.
  std::string Oracle(std::vector<std::string> args) {
    TaskManager::GetInstance()->WaitUntilIdle();  // the project's own writers first
    m_db.CloseDB();
    const vxtest::ProcessResult result = vxtest::RunOracle("roimask.py", args);
    EXPECT_ORACLE_OK(result);
    EXPECT_TRUE(m_db.Open(leveldb::Options()));
    return result.output;
  }
  Json::Value Masks() { return ParseJson(Oracle({"masks", Path(), "default"})); }
  std::string Path() const { return m_db.GetPath().string(); }
  // Stores the box as the next region.
  void Store(float half) {
    m_roi->SetRoiBB(glm::vec3(-half), glm::vec3(half), true);
    m_roi->SaveRoiMeta();
  }

  std::shared_ptr<DenseVoxelRenderer> m_dvr;
  ProjectIO::DBAccessor m_db;
};

TEST_F(ROIMaskTest, MaskIsStoredReloadedWidenedAndDeleted) {
  Store(4);
  Store(2);
  m_roi->SelectRoiByID(1);
  const Raster pattern = Pattern(glm::ivec3(8));
  Paint(pattern);
  m_roi->SaveRoiMask();
  Wait();
  Json::Value masks = Masks();
  EXPECT_EQ(masks["1"]["type"].asInt(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(masks["1"]["size"][i].asInt(), 8);
  EXPECT_EQ(masks["1"]["hex"].asString(), vxtest::Hex(Bytes(pattern)));

  const std::string zeros(pattern.GetDataSize(), '\0');
  m_roi->SelectRoiByID(2);  // nothing stored for it
  EXPECT_EQ(RasterBytes(), zeros);
  m_roi->SelectRoiByID(1);
  EXPECT_EQ(RasterBytes(), Bytes(pattern));
  EXPECT_EQ(TextureBytes(), Bytes(pattern));
  EXPECT_TRUE(m_dvr->HasMaskData());

  // An older 8-bit mask becomes 16 bits under its own key; the region stays listed.
  Oracle({"write-mask8", Path(), "default", "2", "8", "8", "8"});
  m_roi->SelectRoiByID(2);
  std::string wide;
  for (int i = 0; i < 512; ++i) {
    const uint16_t v = uint16_t(i * 7 % 251);
    wide.append(reinterpret_cast<const char*>(&v), 2);
  }
  EXPECT_EQ(RasterBytes(), wide);
  masks = Masks();
  EXPECT_EQ(masks["2"]["type"].asInt(), 1);
  EXPECT_EQ(masks["2"]["hex"].asString(), vxtest::Hex(wide));
  EXPECT_EQ(Ids(*m_roi), (std::vector<int>{1, 2}));

  // Demo mode changes nothing; without mask data the key goes.
  m_dvr->SetHasMaskData(false);
  ConfigManager::SetVariable("demoMode", true);
  m_roi->SaveRoiMask();
  ConfigManager::SetVariable("demoMode", false);
  EXPECT_TRUE(Masks().isMember("2"));
  m_roi->SaveRoiMask();
  EXPECT_FALSE(Masks().isMember("2"));

  // Selecting 0 clears the box, the mask and the overlap mode.
  m_dvr->SetHasMaskData(true);
  m_dvr->SetOverlapMasks(true);
  m_roi->SelectRoiByID(0);
  EXPECT_EQ(m_roi->GetSelectedRoiID(), 0);
  ExpectVec(m_roi->GetMin(), glm::vec3(0));
  ExpectVec(m_roi->GetMax(), glm::vec3(0));
  EXPECT_FALSE(m_roi->GetShowRoi());
  EXPECT_FALSE(m_dvr->HasMaskData());
  EXPECT_FALSE(m_dvr->GetOverlapMasks());
  EXPECT_EQ(RasterBytes(), zeros);
}

TEST_F(ROIMaskTest, DamagedStoredMasksAreSkippedWithALogLine) {
  Store(4);
  const std::string header8 = vxtest::Hex(std::string("\x01\0\0\0\x08\0\0\0\x08\0\0\0\x08\0\0\0", 16));
  const struct {
    const char* what;
    std::string hex;
    const char* logged;
  } cases[] = {
      {"another type", vxtest::Hex(std::string("\x02\0\0\0\x08\0\0\0\x08\0\0\0\x08\0\0\0", 16)) +
                           std::string(2048 * 2, '0'), "Unsupported data type!"},
      {"a short record", header8 + "0102", "holds no raster"},
      {"sizes unlike the renderer's", vxtest::Hex(std::string("\x01\0\0\0\x06\0\0\0\x08\0\0\0\x08\0\0\0", 16)) +
                                           std::string(12 * 64 * 2, '1'), "does not fit"},
  };
  for (const auto& c : cases) {
    Paint(Pattern(glm::ivec3(8)));
    Oracle({"write-raw", Path(), "default::roiMask::1", c.hex});
    vxtest::LogCapture log;
    m_roi->SelectRoiByID(1);
    EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << log.Text();
    EXPECT_EQ(RasterBytes(), std::string(1024, '\0')) << c.what;
    EXPECT_EQ(m_roi->GetSelectedRoiID(), 1) << c.what;
  }
}

TEST_F(ROIMaskTest, ConcurrentSaveKeepsItsRegionAndBytesAndIsNotLostAtClose) {
  Store(4);
  Store(2);
  m_roi->SelectRoiByID(1);
  const Raster first = Pattern(glm::ivec3(8));
  Raster second = Pattern(glm::ivec3(8));
  std::memset(second.GetScanLinePtr(0, 0), 0x5A, 64);
  Paint(first);

  // A save waits behind a busy worker while the user paints on and selects
  // another region: the record holds the first region's bytes of queue time.
  TaskManager& pool = m_roi->GetTaskPool();
  pool.SetWorkerCount(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  pool.AddTask(new TaskManager::Task([gate](std::function<void()>&) { gate.wait(); }));
  m_roi->SaveRoiMask();
  std::memcpy(m_dvr->GetMaskRaster()->GetScanLinePtr(0, 0), second.GetScanLinePtr(0, 0), second.GetDataSize());
  m_roi->SelectRoiByID(2);
  open.set_value();
  Wait();
  Json::Value masks = Masks();
  EXPECT_EQ(masks["1"]["hex"].asString(), vxtest::Hex(Bytes(first)));
  EXPECT_FALSE(masks.isMember("2"));

  // Closing the project with the save still queued writes it.
  Paint(second);
  std::promise<void> reopen;
  std::shared_future<void> gate2 = reopen.get_future().share();
  pool.AddTask(new TaskManager::Task([gate2](std::function<void()>&) { gate2.wait(); }));
  m_roi->SaveRoiMask();
  std::thread opener([&reopen] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reopen.set_value();
  });
  m_dvr.reset();
  m_db = ProjectIO::DBAccessor();
  m_core.reset();
  opener.join();
  OpenProject();
  m_db = m_project->GetProject().GetDBAccessor();
  EXPECT_EQ(Masks()["2"]["hex"].asString(), vxtest::Hex(Bytes(second)));
}

TEST_F(ROIMaskTest, MaskBlockIsWrittenAtItsOffsetAndNothingElseChanges) {
  OctreeDriver* octree = m_project->GetOctree();
  const std::shared_ptr<ProjectIO::MaskOctreeWriter> writer = octree->GetMaskOctreeWriter();
  ASSERT_TRUE(writer);
  const int node = 1;
  const Raster pattern = Pattern(writer->GetBlockSize());
  // The block's texture holds the pattern; its record in the file zeros.
  ASSERT_TRUE(writer->Append(octree->GetFrame(), node));
  ASSERT_TRUE(writer->WritePayload(octree->GetFrame(), node, pattern));
  octree->LoadMaskBlocks({node});
  ASSERT_TRUE(writer->WritePayload(octree->GetFrame(), node, Raster::ConstructEmpty(pattern)));
  const std::string file = octree->GetMaskOctreePath();
  std::filesystem::copy_file(file, file + ".before");

  ASSERT_TRUE(m_roi->SaveMaskBlock(node, false));
  const uint64_t offset = octree->GetOctreeBlockOffsetByID(node);
  const vxtest::ProcessResult result = vxtest::RunPython(
      "import sys\n"
      "after = open(sys.argv[1], 'rb').read()\n"
      "before = open(sys.argv[1] + '.before', 'rb').read()\n"
      "at, n = int(sys.argv[2]), len(sys.argv[3]) // 2\n"
      "f = open(sys.argv[1], 'rb'); f.seek(at)\n"
      "assert f.read(n).hex() == sys.argv[3], 'payload'\n"
      "assert len(after) == len(before) and after[:at] == before[:at] and after[at + n:] == before[at + n:], 'rest'\n",
      {file, std::to_string(offset), vxtest::Hex(Bytes(pattern))});
  EXPECT_ORACLE_OK(result);

  // A block without a texture to read back is not written, and says so.
  vxtest::LogCapture log;
  m_roi->SaveMaskBlock(2, true);
  Wait();
  EXPECT_TRUE(log.Contains("Failed saving mask block 2")) << log.Text();
}

// A writer of the project's mask file whose next payload write fails, as a
// full disk or a lost share makes it fail.
class FailingMaskWriter : public ProjectIO::MaskOctreeWriter {
 public:
  void FailNextWrite() { m_failNext = true; }
  bool WritePayload(int frame, int node, const Raster& raster) override {
    if (m_failNext.exchange(false)) return false;
    return MaskOctreeWriter::WritePayload(frame, node, raster);
  }

 private:
  std::atomic<bool> m_failNext{false};  // the pool's worker writes
};

TEST_F(ROIMaskTest, FailedMaskBlockWriteIsKeptForTheNextSaveAndForClosing) {
  OctreeDriver* octree = m_project->GetOctree();
  std::shared_ptr<ProjectIO::MaskOctreeWriter> writer = octree->GetMaskOctreeWriter();
  ASSERT_TRUE(writer);
  const int node = 1;
  const int frame = octree->GetFrame();
  const Raster pattern = Pattern(writer->GetBlockSize());
  const Raster zeros = Raster::ConstructEmpty(pattern);
  // The block's texture holds the pattern; its record in the file zeros.
  ASSERT_TRUE(writer->Append(frame, node));
  ASSERT_TRUE(writer->WritePayload(frame, node, pattern));
  octree->LoadMaskBlocks({node});
  ASSERT_TRUE(writer->WritePayload(frame, node, zeros));

  ProjectIO::MainHeader header;
  header.blockSize = writer->GetBlockSize();
  header.frameCount = 1;
  header.pyramidHeight = octree->GetPyramidHeight();
  header.channels = 1;
  header.dataType = ProjectIO::UINT16;
  auto failing = std::make_shared<FailingMaskWriter>();
  ASSERT_TRUE(failing->Open(writer->GetPath(), header, 8));
  octree->SetMaskOctreeWriter(failing);
  const std::string file = writer->GetPath();
  writer.reset();

  // The payload at the block's record, read by an independent reader.
  auto stored = [&file](uint64_t offset, const Raster& want) {
    return vxtest::RunPython(
        "import sys\n"
        "f = open(sys.argv[1], 'rb'); f.seek(int(sys.argv[2]))\n"
        "got = f.read(len(sys.argv[3]) // 2).hex()\n"
        "assert got == sys.argv[3], 'the payload differs'\n",
        {file, std::to_string(offset), vxtest::Hex(Bytes(want))});
  };

  // The failed write leaves the block on the queue; the next save writes it.
  failing->FailNextWrite();
  vxtest::LogCapture log;
  ASSERT_TRUE(m_roi->SaveMaskBlock(node, true));
  Wait();
  EXPECT_TRUE(log.Contains("Failed saving mask block 1")) << log.Text();
  const uint64_t offset = octree->GetOctreeBlockOffsetByID(node);
  EXPECT_ORACLE_OK(stored(offset, zeros));
  ASSERT_EQ(octree->GetNextMaskBlockToSave(true), node);
  EXPECT_EQ(octree->GetNextMaskBlockToSave(true), -1);
  ASSERT_TRUE(m_roi->SaveMaskBlock(node, true));
  Wait();
  EXPECT_ORACLE_OK(stored(offset, pattern));
  EXPECT_EQ(octree->GetNextMaskBlockToSave(true), -1);

  // A write that fails just before the project closes is written at close.
  ASSERT_TRUE(failing->MaskOctreeWriter::WritePayload(frame, node, zeros));
  failing->FailNextWrite();
  ASSERT_TRUE(m_roi->SaveMaskBlock(node, true));
  m_roi->GetTaskPool().WaitUntilIdle();
  failing.reset();
  m_dvr.reset();
  m_db = ProjectIO::DBAccessor();
  m_core.reset();
  EXPECT_ORACLE_OK(stored(offset, pattern));
  OpenProject();
  m_db = m_project->GetProject().GetDBAccessor();
}

TEST_F(ROIMaskTest, ClosingWritesTheOwnProjectsPendingBlocksOnly) {
  OctreeDriver* octree = m_project->GetOctree();
  ASSERT_TRUE(octree->GetMaskOctreeWriter());
  const int frame = octree->GetFrame();
  // Block 1 painted (an empty stroke over every block) and waiting to be saved.
  m_dvr->SetAllBlocksPass(true);
  octree->ResetMaskRasterUpdated(false);
  DrawListEntry entry;
  entry.max = glm::vec3(1.0f);
  entry.id = 1;
  octree->PaintMaskBlock(1, entry, glm::vec3(0), glm::vec3(1), glm::vec3(0), glm::vec3(1), false);
  octree->SaveUpdatedMaskBlocks();
  ASSERT_FALSE(octree->GetMaskOctreeWriter()->HasBlock(frame, 1));

  // The attached project's manager leaves the blocks alone.
  auto attached = std::make_unique<ROIManager>(m_core.get(), true);
  attached->SetOwnOctree(octree);
  attached.reset();
  EXPECT_FALSE(octree->GetMaskOctreeWriter()->HasBlock(frame, 1));

  // Closing the project writes them through its own driver.
  m_dvr.reset();
  m_db = ProjectIO::DBAccessor();
  m_core.reset();
  OpenProject();
  EXPECT_TRUE(m_project->GetOctree()->GetMaskOctreeWriter()->HasBlock(frame, 1));
  EXPECT_TRUE(m_project->GetOctree()->GetMaskOctreeWriter()->HasBlock(frame, 0));  // its rebuilt parent
}

// A closed cube and a torus (about the z axis), vertices and triangles.
struct TestMesh {
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
};

TestMesh Cube(const glm::vec3& lo, const glm::vec3& hi) {
  TestMesh mesh;
  for (int i = 0; i < 8; ++i) {
    const glm::vec3 c(i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z);
    mesh.vertices.insert(mesh.vertices.end(), {c.x, c.y, c.z});
  }
  mesh.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return mesh;
}

TestMesh Torus(float major, float minor, int around, int section) {
  TestMesh mesh;
  for (int i = 0; i < around; ++i) {
    for (int j = 0; j < section; ++j) {
      const float u = 6.2831853f * float(i) / float(around);
      const float v = 6.2831853f * float(j) / float(section);
      const float r = major + minor * std::cos(v);
      mesh.vertices.insert(mesh.vertices.end(), {r * std::cos(u), r * std::sin(u), minor * std::sin(v)});
      const uint32_t a = uint32_t(i * section + j);
      const uint32_t b = uint32_t(((i + 1) % around) * section + j);
      const uint32_t c = uint32_t(((i + 1) % around) * section + (j + 1) % section);
      const uint32_t d = uint32_t(i * section + (j + 1) % section);
      mesh.indices.insert(mesh.indices.end(), {a, b, c, a, c, d});
    }
  }
  return mesh;
}

TEST_F(ROIMaskTest, MeshToMaskMatchesThePerVoxelParityAndIgnoresASecondCall) {
  ConfigManager::SetVariable("freeVideoMemoryKiB", 1 << 20);
  const glm::ivec3 dims(16, 12, 8);
  m_dvr->SetMaskDimensions(dims);
  // Voxel centres off every face: steps of 0.23 from an odd origin.
  glm::mat4 voxelToMesh = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(-1.83f, -1.31f, -0.87f)),
                                     glm::vec3(0.23f));
  const TestMesh meshes[] = {Cube(glm::vec3(-1.1f, -0.8f, -0.6f), glm::vec3(1.3f, 0.9f, 0.7f)),
                             Torus(1.1f, 0.45f, 32, 16)};
  const std::filesystem::path dir = std::filesystem::path(Home()) / "parity";
  std::vector<std::string> expected;
  for (const TestMesh& mesh : meshes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "mesh.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(mesh.vertices.data()), std::streamsize(mesh.vertices.size() * 4));
    std::ofstream(dir / "mesh.u32", std::ios::binary)
        .write(reinterpret_cast<const char*>(mesh.indices.data()), std::streamsize(mesh.indices.size() * 4));
    std::vector<float> grid(&voxelToMesh[0][0], &voxelToMesh[0][0] + 16);
    grid.insert(grid.end(), {float(dims.x), float(dims.y), float(dims.z)});
    std::ofstream(dir / "grid.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(grid.data()), std::streamsize(grid.size() * 4));
    ASSERT_ORACLE_OK(vxtest::RunOracle("roimask.py", {"parity", dir.string()}));
    std::ifstream in(dir / "parity.u8", std::ios::binary);
    const std::string parity((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(parity.size(), size_t(dims.x * dims.y * dims.z));
    std::string mask;
    for (char inside : parity) mask.append(inside ? std::string("\x01\0", 2) : std::string(2, '\0'));
    expected.push_back(mask);
  }
  auto cube = std::make_shared<QX::CollisionMesh>();
  auto torus = std::make_shared<QX::CollisionMesh>();
  TestMesh copies[] = {meshes[0], meshes[1]};
  cube->Build(copies[0].vertices, copies[0].indices);
  torus->Build(copies[1].vertices, copies[1].indices);
  const ITransformation::Box box = m_project->GetTransformation()->GetBoundingBox();
  ROIManager::aabbf roiBox, projectBounds;
  roiBox.min = glm::vec3(-4);
  roiBox.max = glm::vec3(4);
  projectBounds.min = box.min;
  projectBounds.max = box.max;

  // The second call, while the first waits for a worker, is ignored.
  TaskManager& pool = m_roi->GetTaskPool();
  pool.SetWorkerCount(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  pool.AddTask(new TaskManager::Task([gate](std::function<void()>&) { gate.wait(); }));
  m_roi->MeshToMask(roiBox, projectBounds, voxelToMesh, m_dvr, cube);
  EXPECT_TRUE(m_roi->GetHasRunningTasks());
  m_roi->MeshToMask(roiBox, projectBounds, voxelToMesh, m_dvr, torus);
  cube.reset();  // the mesh leaves its set while the task waits
  open.set_value();
  Wait();
  EXPECT_FALSE(m_roi->GetHasRunningTasks());
  EXPECT_TRUE(RasterBytes() == expected[0]) << "cube";
  EXPECT_TRUE(TextureBytes() == expected[0]) << "cube, uploaded";
  EXPECT_EQ(m_roi->GetROICount(), 1);  // stored as a new region
  EXPECT_TRUE(m_roi->GetLocked());
  ExpectVec(m_roi->GetMin(), glm::vec3(-4));

  pool.SetWorkerCount(3);  // slabs of slices on three workers
  m_roi->MeshToMask(roiBox, projectBounds, voxelToMesh, m_dvr, torus);
  Wait();
  EXPECT_TRUE(RasterBytes() == expected[1]) << "torus";
  EXPECT_FALSE(m_roi->GetHasRunningTasks());
}

TEST_F(ROIMaskTest, CountingPointsAreMarkedStrictlyInsideTheBox) {
  const struct {
    uint32_t n;
    glm::uvec3 size;
  } sizes[] = {{0, {0, 1, 1}}, {600, {512, 2, 1}}, {512, {512, 1, 1}}, {512 * 512 + 1, {512, 512, 2}}};
  for (const auto& s : sizes) EXPECT_EQ(CountingPointManager::MaskDispatchSize(s.n), s.size) << s.n;
  EXPECT_EQ((CountingPointManager::MaskDispatchSize(600) + 3u) / 4u, glm::uvec3(128, 1, 1));

  // The box is one block of the 8^3 blocks; the mask has the block's size.
  const glm::vec3 lo(-8, -8, -16), hi(8, 8, 16);
  m_roi->SetRoiBB(lo, hi, true);
  m_roi->SaveRoiMeta();
  m_dvr->SetMaskDimensions(glm::ivec3(8));
  CountingPointManager* points = m_project->GetCountingPointManager();
  std::string list;
  auto add = [&](const glm::vec3& p) {
    points->InsertPoint(p, 0);
    char text[48];
    for (int i = 0; i < 3; ++i) {
      std::snprintf(text, sizeof text, "%.9g,", p[i]);
      list += text;
    }
  };
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.01f, 0.99f);
  for (int i = 0; i < 600; ++i) add(lo + (hi - lo) * glm::vec3(unit(random), unit(random), unit(random)));
  for (const glm::vec3& face : {glm::vec3(-8, 0, 0), glm::vec3(0, 8, 0), glm::vec3(1, 1, 16)}) add(face);

  std::vector<GLuint> before;
  for (GLuint name = 1; name < 4096; ++name)
    if (glIsBuffer(name)) before.push_back(name);
  points->CreateMaskRasterWithPoints(m_project);
  Wait();
  std::vector<GLuint> after;
  for (GLuint name = 1; name < 4096; ++name)
    if (glIsBuffer(name)) after.push_back(name);
  EXPECT_EQ(after, before) << "no storage buffer left";

  const Json::Value voxels =
      ParseJson(Oracle({"inject", "-8,-8,-16", "8,8,16", "8,8,8", list}));
  std::string expected(1024, '\0');
  for (const Json::Value& v : voxels) expected[size_t(2 * (v[0].asInt() + 8 * (v[1].asInt() + 8 * v[2].asInt())))] = 1;
  EXPECT_EQ(Masks()["1"]["hex"].asString(), vxtest::Hex(expected));

  // No point inside: the stored mask is the cleared one.
  points->EraseAllPoints();
  points->CreateMaskRasterWithPoints(m_project);
  Wait();
  EXPECT_EQ(Masks()["1"]["hex"].asString(), vxtest::Hex(std::string(1024, '\0')));
}

TEST_F(ROIMaskTest, UpdatePublishesOrFollowsTheSharedRegion) {
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  StateSync::WorldState* world = m_core->GetWorldState();
  StateSync::LargeRecordStore& store = world->GetLargeRecordStore();
  auto share = [&](const glm::vec3& min, const glm::vec3& max, bool locked) {
    for (int i = 0; i < 3; ++i) {
      world->Write<float>(StateSync::WorldState::ROI + 4 * size_t(i), min[i]);
      world->Write<float>(StateSync::WorldState::ROI + 12 + 4 * size_t(i), max[i]);
    }
    world->Write<uint8_t>(StateSync::WorldState::ROI_LOCKED, locked ? 1 : 0);
    world->SetDirty(true);
  };
  auto types = [&] {
    std::vector<uint32_t> found;
    for (const std::string& record : client->GetQueuedRecords()) {
      uint32_t type = 0;
      std::memcpy(&type, record.data(), 4);
      found.push_back(type);
    }
    client->ClearQueuedRecords();
    return found;
  };
  // A changed box is published with the shader variant (alone: into the
  // world state; in a session: as records); the shared one waits a frame.
  m_roi->SetRoiBB(glm::vec3(-4), glm::vec3(4), true);
  m_roi->SetPerformRoi(true);
  world->Write<int32_t>(StateSync::WorldState::SHADER_VARIANT, -7);
  m_roi->Update(nullptr, m_project);
  EXPECT_EQ(world->Read<int32_t>(StateSync::WorldState::SHADER_VARIANT),
            m_project->GetRenderSchemes()->GetCurrentRender()->GetActiveVariant());
  EXPECT_FLOAT_EQ(world->Read<float>(StateSync::WorldState::ROI + 12), 4.0f);

  client->SetState(MultiplayerClient::Connected);
  m_roi->SetPerformRoi(true);
  share(glm::vec3(1), glm::vec3(2), false);
  types();
  m_roi->Update(nullptr, m_project);
  EXPECT_EQ(types(), (std::vector<uint32_t>{215, 230, 241, 206}));
  ExpectVec(m_roi->GetMin(), glm::vec3(-4));
  m_roi->Update(nullptr, m_project);
  ExpectVec(m_roi->GetMin(), glm::vec3(1));
  ExpectVec(m_roi->GetMax(), glm::vec3(2));

  // An equal box only copies the lock.
  share(glm::vec3(1), glm::vec3(2), true);
  m_roi->Update(nullptr, m_project);
  EXPECT_TRUE(m_roi->GetLocked());

  // Locked here, unlocked there with another box: the selection and the
  // pending strokes go and the shared box is taken.
  m_roi->SaveRoiMeta();
  m_dvr->QueueStroke(StrokeRecord());
  share(glm::vec3(3), glm::vec3(5), false);
  m_roi->Update(nullptr, m_project);
  EXPECT_EQ(m_roi->GetSelectedRoiID(), 0);
  EXPECT_FALSE(m_dvr->HasQueuedStrokes());
  ExpectVec(m_roi->GetMin(), glm::vec3(3));
  ExpectVec(m_roi->GetMax(), glm::vec3(5));

  // A zero shared box deselects and hides.
  m_roi->SelectRoiByID(1);
  m_roi->Update(nullptr, m_project);  // publishes the selection
  share(glm::vec3(0), glm::vec3(0), false);
  m_roi->Update(nullptr, m_project);
  EXPECT_EQ(m_roi->GetSelectedRoiID(), 0);
  EXPECT_FALSE(m_roi->GetShowRoi());
  m_roi->Update(nullptr, m_project);  // publishes the cleared box

  // Strokes apply once; section 17 is empty after.
  StrokeRecord stroke;
  stroke.radius = 2.0f;
  store.WritePacked(StateSync::LargeRecordStore::MASK_STROKES, std::vector<StrokeRecord>{stroke, stroke});
  m_roi->Update(nullptr, m_project);
  EXPECT_TRUE(m_dvr->HasQueuedStrokes());
  EXPECT_EQ(store.GetSectionSize(StateSync::LargeRecordStore::MASK_STROKES), 4u);
  m_dvr->ClearStrokeQueue();
  m_roi->Update(nullptr, m_project);
  EXPECT_FALSE(m_dvr->HasQueuedStrokes());

  // Strokes counting past their bytes and a box that is not finite: logged, skipped.
  store.WritePacked(StateSync::LargeRecordStore::MASK_STROKES, std::vector<uint8_t>(84, 1));
  share(glm::vec3(std::nanf("")), glm::vec3(1), false);
  vxtest::LogCapture log;
  m_roi->Update(nullptr, m_project);
  EXPECT_TRUE(log.Contains("Shared mask strokes skipped")) << log.Text();
  EXPECT_TRUE(log.Contains("not finite")) << log.Text();
  EXPECT_FALSE(m_dvr->HasQueuedStrokes());
  ExpectVec(m_roi->GetMin(), glm::vec3(0));
}

}  // namespace
