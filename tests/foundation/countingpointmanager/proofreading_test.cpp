// Counting points of an opened volume project: what the manager draws
// through the ROI and proofreading filters, and a proofreading run with its
// corrections, its room lines and the volume clipped to the current region.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"

namespace {

using ColorPoint = CountingPointManager::ColorPoint;

// Builds a small volume project on disk and opens it through a real Core, so that points, ROI,
// octree and renderer work together as in the application. The tests need an OpenGL context and
// are skipped without one.
class ProofreadingTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    std::string why;
    // GTEST_SKIP returns from SetUp at once and the test body does not run, but TearDown still
    // does, with m_core and the raw pointers still null.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    ConfigManager::SetVariable("freeVideoMemoryKiB", 1);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(Home()) / "projects";
    std::filesystem::create_directories(root);
    {
      // The inner scope destroys the writing project before OpenProjectFile below reads the same
      // folder.
      ProjectIO::Project p = ProjectIO::CreateProject(root, "Count");
      p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 2);
      EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      // With voxels of size 1, project units and voxel units have the same scale.
      p.SetVoxelSize(glm::vec3(1.0f));
      p.FinilizeConversion();
    }
    m_project = new VoxelProject(m_core.get());
    m_project->Init();
    m_core->SetProject(m_project);
    ASSERT_TRUE(m_project->OpenProjectFile((root / "Count").string().c_str(), false));
    m_points = m_project->GetCountingPointManager();
    m_proof = m_project->GetCountProofreader();
    m_roi = m_project->GetROIManager();
    ASSERT_TRUE(m_points && m_proof && m_roi);
    const ITransformation::Box box = m_project->GetTransformation()->GetBoundingBox();
    // Sorted per axis, because a transformation may swap the corners of the box; the tests rely on
    // m_lo being the lower one.
    m_lo = glm::min(box.min, box.max);
    m_hi = glm::max(box.min, box.max);
  }
  void TearDown() override {
    // The core goes first, then the task manager runs dry and gets a last Update, and the text
    // engine and the settings home follow. After a skipped SetUp the reset does nothing.
    m_core.reset();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    TextEngine::GetInstance().Free();
    SettingsHomeTest::TearDown();
  }
  // (x, alpha) of every point the manager draws in one frame.
  std::vector<std::pair<float, int>> Drawn() {
    // A fresh renderer for each call, so the vertices are those of this one frame, in the order in
    // which they were drawn.
    GeometryRenderer renderer(1);
    m_points->Update(0.016f, &renderer, nullptr, m_project);
    std::vector<std::pair<float, int>> drawn;
    for (const auto& v : renderer.GetVertices()) drawn.emplace_back(v.position.x, int(v.color[3]));
    return drawn;
  }
  // The current render when it offers the option "ROI".
  bool RoiOptionKnown() {
    // False also when there are no render schemes or no current render. RoiOptionOn follows the
    // same pointers without a check, so ask here first.
    RenderSchemes* schemes = m_project->GetRenderSchemes();
    RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
    if (!render) return false;
    const auto& options = render->GetOptions();
    return std::any_of(options.begin(), options.end(), [](const auto& o) { return o.name == "ROI"; });
  }
  bool RoiOptionOn() { return m_project->GetRenderSchemes()->GetCurrentRender()->IsOptionEnabled("ROI"); }

  std::unique_ptr<Core> m_core;
  // The raw pointers are not deleted by the fixture and must not be used once TearDown has reset
  // m_core.
  VoxelProject* m_project = nullptr;
  CountingPointManager* m_points = nullptr;
  CountProofreader* m_proof = nullptr;
  ROIManager* m_roi = nullptr;
  glm::vec3 m_lo{0.0f}, m_hi{0.0f};
};

TEST_F(ProofreadingTest, DrawFiltersOfTheRoiAndTheProofRegion) {
  using Drawing = std::vector<std::pair<float, int>>;
  // x tells the points apart: 1 and 2 inside the ROI box, 6 outside it; 3
  // is the eraser colour; 1 lies in the proof region, 2 and 6 do not.
  m_points->InsertPoint({1, 1, 1}, 0);
  m_points->InsertPoint({2, 2, 2}, 1);
  // Colour 7 is missing from each expected drawing below, even with no filter on.
  m_points->InsertPoint({3, 1, 1}, 7);
  m_points->InsertPoint({6, 6, 6}, 2);
  // Inserting a temporary point and then discarding it is how a last temporary point comes about.
  // It has to happen before the next insertion, or 1.5 and 6.5 would be discarded with it.
  m_points->InsertTempPoints({{7, 7, 7}}, m_lo, m_hi);
  m_points->ClearTempPoints(false);  // 7 is a last point now
  m_points->InsertTempPoints({{1.5f, 1, 1}, {6.5f, 6, 6}}, m_lo, m_hi);
  m_points->SetDrawTempPoints(true);
  // The setting must be on before the flag is set, since the flag stays off otherwise.
  ConfigManager::SetVariable("showLastCountResult", true);
  m_points->SetDrawLastTempPoints(true);
  ASSERT_TRUE(m_points->GetDrawLastTempPoints());

  // A session with a single region, written by hand so that its box from 0.5 to 1.7 is known
  // exactly. It is stored before InjectDB, which loads it, and ResumeProofreading in the table
  // below then continues it.
  Annotation::ProofSession region;
  region.regionCount = 1;
  region.step = 1;
  region.regionCorners = {glm::vec3(0.5f)};
  region.regionSize = glm::vec3(1.2f);  // up to 1.7: holds 1 and 1.5
  region.boundsMin = m_lo;
  region.boundsMax = m_hi;
  m_project->GetProject().GetDBAccessor().PutProofSession("default::proofSession", region);
  m_proof->InjectDB(m_project->GetProject().GetDBAccessor());

  // The steps build on each other: a change stays in force for the rows after it. Stored points
  // are drawn first, then temporary ones, then the last temporary ones. Proofreading narrows the
  // drawing to the region although points outside the ROI are still allowed, and
  // showAllProofPoints brings the others back at alpha 25. Point 7 passes both filters and
  // vanishes only with the show flag.
  const struct Step {
    const char* what;
    std::function<void()> change;
    Drawing drawn;
  } steps[] = {
      {"no ROI", [] {}, {{1, 255}, {2, 255}, {6, 255}, {1.5f, 255}, {6.5f, 255}, {7, 255}}},
      {"ROI shown", [&] { m_roi->SetRoiBB(glm::vec3(0), glm::vec3(4), true); },
       {{1, 255}, {2, 255}, {1.5f, 255}, {7, 255}}},
      {"outside shown", [&] { m_points->SetShowOutsideROI(true); },
       {{1, 255}, {2, 255}, {6, 255}, {1.5f, 255}, {6.5f, 255}, {7, 255}}},
      {"proofreading", [&] { m_points->ResumeProofreading(); }, {{1, 255}, {1.5f, 255}, {7, 255}}},
      {"all proof points", [&] { ConfigManager::SetVariable("showAllProofPoints", true); },
       {{1, 255}, {2, 25}, {6, 25}, {1.5f, 255}, {6.5f, 25}, {7, 255}}},
      {"show flag off", [&] { m_points->SetShowCount(false); }, {}},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(Drawn(), step.drawn) << step.what;
  }
  // Temporary points take the automatic-count colour while proofreading.
  m_points->SetShowCount(true);
  // Set after the points were inserted, so the colour is looked up when drawing and not kept from
  // the insertion.
  m_points->SetAutoCountColor(3);
  GeometryRenderer renderer(1);
  m_points->Update(0.016f, &renderer, nullptr, m_project);
  // Vertex 3 is the temporary point 1.5, because the stored points 1, 2 and 6 come before it. This
  // relies on showAllProofPoints still being on from the table; without it 2 and 6 would be left
  // out and the index would shift.
  EXPECT_EQ(renderer.GetVertices()[3].color[1], CountingPointManager::GetColorByID(3).g);
}

TEST_F(ProofreadingTest, RunCorrectsTheCountClipsTheVolumeAndReportsInTheRoom) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int i = 0; i < 400; ++i)
    m_points->InsertPoint(m_lo + (m_hi - m_lo) * glm::vec3(unit(random), unit(random), unit(random)), i % 2);
  m_points->SetupProofreading();
  // No ROI box has been set, so the whole volume is proofread.
  EXPECT_EQ(m_proof->GetBounds(), CountProofreader::Box(m_lo, m_hi));
  EXPECT_EQ(m_proof->GetOriginalCount(), 400);
  // The run below needs a second region to walk to. 400 points exceed the 100 that one region may
  // hold.
  ASSERT_GT(m_proof->GetRegionCount(), 1);
  // Set before the start, because the first region is drawn at random.
  m_proof->SetSeed(4);
  m_points->StartProofreading();
  ASSERT_EQ(m_points->GetState(), 1);
  EXPECT_TRUE(m_points->GetDrawTempPoints());

  RoomManager* room = m_core->GetRoom();
  // One frame of half a second for the project. The room is updated first with no time passing, so
  // the returned count is what is pending after the project's Update.
  auto frame = [&] {
    room->Update(0.0f);
    m_project->Update(0.5f);
    return room->GetPendingLineCount();
  };
  // Looks at the clip in three places: the box of the octree, the render option where the current
  // render has one, and the transform of the volume renderer, which is the identity when nothing
  // is clipped.
  auto clippedTo = [&](const CountProofreader::Box& box) {
    const OctreeDriver::Box roi = m_project->GetOctree()->GetRoi();
    EXPECT_EQ(roi.min, box.first);
    EXPECT_EQ(roi.max, box.second);
    if (RoiOptionKnown()) {
      EXPECT_TRUE(RoiOptionOn());
    }
    EXPECT_NE(m_project->GetDVR().lock()->GetROIInverseTransform(), glm::mat4(1.0f));
  };
  EXPECT_EQ(frame(), 9u);  // the live statistics
  clippedTo(m_proof->GetRegionBox());
  EXPECT_FLOAT_EQ(m_proof->GetSecondsPerRegion().at(m_proof->GetCurrentRegion()), 0.5f);
  ASSERT_TRUE(m_proof->NextRegion());
  // NextRegion is called on the proofreader itself, so the project gets one Update to move the
  // clip along before it is checked.
  frame();
  clippedTo(m_proof->GetRegionBox());

  // Corrections in the current region.
  const int region = m_proof->GetCurrentRegion();
  // Read before the corrections, as the base for the count checked after them.
  const int counted = m_proof->GetCountPerRegion().at(region);
  const CountProofreader::Box box = m_proof->GetRegionBox();
  const glm::vec3 centre = (box.first + box.second) * 0.5f;
  m_points->AddTempPoint(centre);
  m_points->AddTempPoint(centre + 0.1f);
  EXPECT_EQ(m_proof->GetAdditions(), 2);
  // Returns an identifier and a position, and EraseProofPoint wants both. Temporary points come
  // back with -2, whereas a stored point is named by its uniqueID.
  const auto [tempId, tempAt] = m_points->GetNearestProofPoint(centre);
  EXPECT_EQ(tempId, -2);
  m_points->EraseProofPoint(tempAt, tempId);
  // Erasing a point added in this run takes back the addition, 2 to 1, and is not a deletion.
  EXPECT_EQ(m_proof->GetAdditions(), 1);
  // Moves the one temporary point that is left. A move is no correction of the count: the stored
  // session still has one addition.
  m_points->MoveProofPoint(centre + 0.1f, centre + 0.2f);
  EXPECT_EQ(m_points->GetTempPoints(), std::vector<glm::vec3>{centre + 0.2f});
  // A copy, since the entry is gone from the manager after the first erase and its values are
  // needed for the second.
  const ColorPoint victim = m_points->GetCountPointList()[7];
  m_points->EraseProofPoint(victim.position, victim.uniqueID);
  m_points->EraseProofPoint(victim.position, victim.uniqueID);  // gone already: no deletion
  EXPECT_EQ(m_proof->GetDeletions(), 1);
  // 400 less the erased point; the temporary point does not count until the run stops.
  EXPECT_EQ(m_points->GetTotalCount(), 399);
  // Both corrections are booked on the region being proofread, wherever the erased point lay: one
  // up for the addition and one down for the deletion.
  EXPECT_EQ(m_proof->GetCountPerRegion().at(region), counted + 1 - 1);

  // Has to come before the stop, which turns the remaining temporary point into a stored one of
  // this colour.
  m_points->SetAutoCountColor(5);
  m_points->StopProofreading();
  EXPECT_EQ(m_points->GetState(), 0);
  EXPECT_EQ(m_points->GetCountMap()[5], 1);  // the addition is counted now
  EXPECT_EQ(m_points->GetTotalCount(), 400);
  // Stopping gives the octree the whole volume again and takes the clip off the renderer.
  const OctreeDriver::Box roi = m_project->GetOctree()->GetRoi();
  EXPECT_EQ(roi.min, m_lo);
  EXPECT_EQ(roi.max, m_hi);
  if (RoiOptionKnown()) {
    EXPECT_FALSE(RoiOptionOn());
  }
  EXPECT_EQ(m_project->GetDVR().lock()->GetROIInverseTransform(), glm::mat4(1.0f));
  const Annotation::ProofSession stored =
      m_project->GetProject().GetDBAccessor().GetProofSession("default::proofSession", {});
  EXPECT_EQ(stored.additions, 1);
  EXPECT_EQ(stored.deletions, 1);
  // 400 + 1 - 1, which agrees with the manager's own total.
  EXPECT_EQ(stored.finalCount, 400);
  // Two frames of 0.5 seconds have run so far, one in each of the two regions visited.
  EXPECT_FLOAT_EQ(stored.totalSeconds, 1.0f);

  // The results stay 30 seconds, or for good when asked.
  EXPECT_EQ(frame(), 13u);
  // 60 frames of 0.5 seconds make 30, and with the frame checked before them the time is up.
  for (int i = 0; i < 60; ++i) frame();
  EXPECT_EQ(frame(), 0u);
  // Brings the results back even though their time has already run out.
  m_points->SetShowLastProofOutput(true);
  EXPECT_EQ(frame(), 13u);

  // A new point makes the stored results stale; a moved ROI box forgets
  // the regions.
  m_points->InsertPoint(centre, 2);
  std::string value;
  EXPECT_FALSE(m_project->GetProject().GetDBAccessor().Get("default::proofSession", value));
  m_points->SetupProofreading();
  ASSERT_TRUE(m_proof->HasRegions());
  // The regions were cut from the old bounds, so a new ROI box drops them although it is passed
  // with false here.
  m_roi->SetRoiBB(m_lo, m_hi * 0.5f, false);
  EXPECT_FALSE(m_proof->HasRegions());
}

}  // namespace
