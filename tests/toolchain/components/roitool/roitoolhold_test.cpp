// The region-of-interest panel's hold-to-confirm buttons on the ROI
// fixture's project: scripted triggers and frames of 1/90 s, the holds'
// timing and cancels, mask and region deletion, and the supervoxel seed
// threshold over every sample kind.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/packing.hpp>

#include <chrono>
#include <thread>

#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/widget.h"
#include "roitoolfixture.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "toolchain/components/roitool/roitoolmenuhandler.h"

namespace {

constexpr char kHoldToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
  </tool>
  <tool name='RoiTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='RoiToolScene' inputmode='always'/>
    <component class='RoiToolLogic' inputmode='queue' priority='5'/>
    <component class='RoiToolMenuHandler' inputmode='always'/>
    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>
  </tool>
</tools>
)";

constexpr float kDt = 1.0f / 90.0f;

class RoiHoldTest : public vxtest::RoiToolFixture {
 protected:
  std::string ToolList() const override { return kHoldToolList; }
  void SetUp() override {
    // The project's renders (and their "Threshold") come from the shipped
    // list, read from the shipped data also when this test runs first (no
    // GL context yet: only the resources' search path).
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    vxtest::UseShippedRenderSchemes();
    RoiToolFixture::SetUp();
  }
  void TearDown() override {
    panel.reset();
    RoiToolMenuHandler::s_supervoxelBusy = false;
    RoiToolFixture::TearDown();
  }
  RoiToolMenuHandler& Menu() { return *ToolOf(true)->GetMenuHandler<RoiToolMenuHandler>(); }
  void LoadPanel() {
    panel.reset(Menu().LoadMenu());
    ASSERT_NE(panel, nullptr);
  }
  void Tab(int tab) {
    QX::BasicEvents::GUIAction action;
    action.action = s_roiTabs[tab];
    Menu().EventReceiver_OnEvent(action);
  }
  void PressOn(const std::string& name, const std::string& argument = {}, int pointer = 0) {
    Menu().EventReceiver_OnEvent(QX::GUIPressEvent{name, argument, pointer});
  }
  void Click(const std::string& name, const std::string& argument, int pointer) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.pointer = pointer;
    Menu().EventReceiver_OnEvent(action);
  }
  void Trigger(bool down) { Hand(true)->SetButton(Button::Trigger, down ? kPressed : 0); }
  void Frames(int n) {
    for (int i = 0; i < n; ++i) Menu().Update(kDt);
  }
  float BarWidth(const std::string& item, const std::string& bar) {
    Widget* root = item.empty() ? panel.get() : panel->FindByName(item);
    Widget* widget = root ? root->FindByName(bar) : nullptr;
    if (!widget) return -1.0f;
    for (const LayoutConstraint& c : widget->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::WIDTH) return c.value;
    return -1.0f;
  }
  size_t CountOf(uint16_t id) {
    Renderer()->UpdateMask(false);
    size_t n = 0;
    for (uint16_t v : ReadMask()) n += v == id;
    return n;
  }
  void PaintId(uint16_t id) {
    Renderer()->SetMaskID(id);
    Renderer()->Paint(glm::vec3(0.0f), 10.0f, false, 0);
    Renderer()->UpdateMask(false);
  }

  // The current render's threshold, as fractions of the sample range.
  void SetThreshold(float low, float high) {
    RenderSchemes* schemes = main->GetRenderSchemes();
    ASSERT_NE(schemes, nullptr);
    if (!schemes->GetCurrentRender() && schemes->GetRenderCount() > 0) schemes->SetCurrentRenderID(0);
    RenderSchemes::Render* render = schemes->GetCurrentRender();
    ASSERT_NE(render, nullptr) << schemes->GetRenderCount() << " renders";
    RenderSchemes::Render::Vect2Parameter* threshold = render->FindVect2Parameter("Threshold");
    ASSERT_NE(threshold, nullptr);
    threshold->logScale = false;
    threshold->unit = false;
    threshold->value = glm::vec2(low, high);
  }
  void SetSlider(const char* name, float value) {
    auto* slider = dynamic_cast<Slider*>(panel->FindByName(name));
    ASSERT_NE(slider, nullptr) << name;
    slider->SetValue(value);
  }
  // Holds create_mesh for just over a second on the Meshes tab.
  void HoldCreateMesh() {
    Trigger(true);
    PressOn("create_mesh");
    Frames(91);
    Trigger(false);
  }
  void WaitForMeshTasks() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (main->GetMeshManager()->HasPendingTasks() && std::chrono::steady_clock::now() < end) {
      main->Update(0.016f);
      TaskManager::GetInstance()->Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::unique_ptr<Widget> panel;
};

// Mask deletion: 2.9 s held then let go keeps the mask; a full hold clears
// the id in the renderer, shares a clearing stroke, and saves next frame.
TEST_F(RoiHoldTest, MaskDeletionNeedsThreeSecondsAndSharesAClearStroke) {
  LockWholeVolume();
  LoadPanel();
  PaintId(5);
  const size_t painted = CountOf(5);
  ASSERT_GT(painted, 0u);
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);

  Trigger(true);
  PressOn("delete_mask", "5");
  Frames(261);  // 2.9 s
  EXPECT_EQ(Menu().GetPendingMaskDeletion(), 5);
  Trigger(false);
  Frames(1);
  EXPECT_EQ(Menu().GetPendingMaskDeletion(), -1);
  EXPECT_EQ(CountOf(5), painted);
  EXPECT_TRUE(Records(client, 516).empty());

  Trigger(true);
  PressOn("delete_mask", "5");
  Frames(271);  // 3.0 s and one frame
  EXPECT_EQ(Menu().GetPendingMaskDeletion(), -1);
  EXPECT_EQ(CountOf(5), 0u);
  const std::vector<std::string> strokes = Records(client, 516);
  ASSERT_EQ(strokes.size(), 1u);
  ASSERT_EQ(strokes[0].size(), 88u);
  StrokeRecord stroke;
  std::memcpy(static_cast<void*>(&stroke), strokes[0].data() + 4, sizeof stroke);
  EXPECT_EQ(stroke.flags, 1024 + 5);
  EXPECT_EQ(stroke.radius, 0.0f);
  EXPECT_EQ(stroke.position, glm::vec3(0.0f));
  EXPECT_EQ(stroke.rotation, glm::mat4(1.0f));
  Frames(1);  // the save frame
  Trigger(false);
}

// The deleted mask reaches the stored region in the frame after the
// deletion ("roiMask::<id>" as plyvel reads the closed project).
TEST_F(RoiHoldTest, DeletedMaskIsStoredTheNextFrame) {
  const ITransformation::Box box = Placement().GetBoundingBox();
  Roi().SetRoiBB(box.min, box.max, true);
  Roi().SetIsRoiDrawn(true);
  Logic(true).SaveRoi(main->GetSerial());
  ASSERT_TRUE(Roi().GetLocked());
  const int id = Roi().GetSelectedRoiID();
  ASSERT_GT(id, 0);
  LockWholeVolume();
  LoadPanel();
  PaintId(6);
  ASSERT_GT(CountOf(6), 0u);

  Trigger(true);
  PressOn("delete_mask", "6");
  Frames(271);
  Trigger(false);
  Renderer()->UpdateMask(false);  // the frame's mask pass
  ASSERT_EQ(CountOf(6), 0u);
  Frames(1);  // the save
  Roi().GetTaskPool().WaitUntilIdle();
  Step();
  panel.reset();
  m_core->SetProject(nullptr);
  main = nullptr;

  std::string archive;
  for (const vxtest::fs::directory_entry& entry :
       vxtest::fs::recursive_directory_iterator(vxtest::fs::path(Home()) / "projects"))
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  ASSERT_FALSE(archive.empty());
  const std::string unpacked = Home() + "/unpacked";
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n", {archive, unpacked}));
  const std::string suffix = vxtest::Hex("::roiMask::" + std::to_string(id));
  std::string record;
  for (const auto& [key, value] : vxtest::DumpLevelDBWithPlyvel(unpacked))
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
      record = value;
  ASSERT_EQ(record.size(), 2u * (16u + 2u * 64u * 64u * 64u));
  const std::string six = vxtest::Hex(std::string("\x06\x00", 2));
  size_t sixes = 0;
  for (size_t i = 32; i < record.size(); i += 4) sixes += record.compare(i, 4, six) == 0;
  EXPECT_EQ(sixes, 0u);
}

// Region deletion after 5 s deselects it; another region's press replaces
// the pending one and resets its bar; a click by another pointer leaves the
// hold running, one by the pressing pointer cancels.
TEST_F(RoiHoldTest, RegionDeletionReplacesAndCancels) {
  LoadPanel();
  for (int i = 0; i < 4; ++i) {
    Roi().SetRoiBB(glm::vec3(float(-i - 1)), glm::vec3(float(i + 1)), true);
    Roi().SaveRoiMeta(false);
  }
  Roi().SelectRoiByID(2);
  Menu().RefreshMenu();
  ASSERT_NE(panel->FindByName("item_root_2"), nullptr);

  Trigger(true);
  PressOn("delete_item", "2");
  Frames(90);
  EXPECT_GT(BarWidth("item_root_2", "delete_progress"), 15.0f);
  PressOn("delete_item", "4");
  EXPECT_EQ(Menu().GetPendingRoiDeletion(), 4u);
  EXPECT_EQ(BarWidth("item_root_4", "delete_progress") >= 0.0f, true);
  EXPECT_EQ(BarWidth("item_root_2", "delete_progress"), 0.0f);

  Click("delete_item", "4", 1);  // another pointer
  EXPECT_EQ(Menu().GetPendingRoiDeletion(), 4u);
  Click("delete_item", "4", 0);
  EXPECT_EQ(Menu().GetPendingRoiDeletion(), 0u);

  PressOn("delete_item", "2");
  Frames(449);  // 4.99 s
  EXPECT_EQ(Menu().GetPendingRoiDeletion(), 2u);
  Frames(2);
  EXPECT_EQ(Menu().GetPendingRoiDeletion(), 0u);
  EXPECT_EQ(Roi().GetSelectedRoiID(), 0);
  for (const auto& meta : Roi().GetRoiList()) EXPECT_NE(meta.id, 2);
  Trigger(false);
}

// Press acceptance by tab and state; the trim bar never fills in Dilate
// mode; releasing the trigger cancels by tab; an unheld frame cancels.
TEST_F(RoiHoldTest, PressesAreAcceptedByTabAndTrimWaitsOutsideDilate) {
  LockWholeVolume();
  LoadPanel();
  Trigger(true);
  PressOn("create_mesh");  // General tab
  EXPECT_FALSE(Menu().IsMeshHoldArmed());
  Tab(RoiToolMenuHandler::Meshes);
  PressOn("create_mesh");
  EXPECT_TRUE(Menu().IsMeshHoldArmed());
  Menu().OnRelease(Hand(true), Hand(false), Button::Trigger);
  EXPECT_FALSE(Menu().IsMeshHoldArmed());

  PressOn("create_supervoxels");  // Meshes tab
  EXPECT_FALSE(Menu().IsSupervoxelHoldArmed());
  Tab(RoiToolMenuHandler::AutoSeg);
  RoiToolMenuHandler::s_supervoxelBusy = true;
  PressOn("create_supervoxels");
  EXPECT_FALSE(Menu().IsSupervoxelHoldArmed());
  RoiToolMenuHandler::s_supervoxelBusy = false;
  PressOn("create_supervoxels");
  EXPECT_TRUE(Menu().IsSupervoxelHoldArmed());
  // The release does not cancel it here; the next unheld frame does.
  EXPECT_FALSE(Menu().OnRelease(Hand(true), Hand(false), Button::Trigger));
  EXPECT_TRUE(Menu().IsSupervoxelHoldArmed());
  Trigger(false);
  Frames(1);
  EXPECT_FALSE(Menu().IsSupervoxelHoldArmed());

  Trigger(true);
  Roi().SetMaskEditMode(4);
  main->GetOctree()->SetCullMask(false);
  PressOn("trim_current_mask");
  Frames(90);
  EXPECT_TRUE(Menu().IsTrimHoldArmed());
  EXPECT_FALSE(main->GetOctree()->GetCullMask());
  Roi().SetMaskEditMode(1);
  Frames(46);
  EXPECT_FALSE(Menu().IsTrimHoldArmed());
  EXPECT_TRUE(main->GetOctree()->GetCullMask());
  Trigger(false);
}

// The supervoxel start over a region with no sample in range starts no task
// and clears the busy flag; with samples in range the empty segmentation
// leaves the painted mask as it was and the flag is cleared too.
TEST_F(RoiHoldTest, SupervoxelStartAlwaysReleasesBusyAndKeepsTheMask) {
  LockWholeVolume();
  LoadPanel();
  PaintId(3);
  const size_t painted = CountOf(3);
  ASSERT_GT(painted, 0u);
  Tab(RoiToolMenuHandler::AutoSeg);
  // No sample above the whole range: nothing segmented, busy released.
  SetThreshold(1.0f, 2.0f);
  Trigger(true);
  PressOn("create_supervoxels");
  Frames(181);
  EXPECT_FALSE(Menu().IsSupervoxelHoldArmed());
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  EXPECT_FALSE(RoiToolMenuHandler::s_supervoxelBusy);
  EXPECT_EQ(CountOf(3), painted);

  // Every non-zero sample seeds: the task runs, its empty result keeps the
  // mask, and the completion clears the flag.
  SetThreshold(0.0f, 1.0f);
  PressOn("create_supervoxels");
  Frames(181);
  EXPECT_FALSE(Menu().IsSupervoxelHoldArmed());
  EXPECT_TRUE(RoiToolMenuHandler::s_supervoxelBusy);
  PressOn("create_supervoxels");  // refused while busy
  EXPECT_FALSE(Menu().IsSupervoxelHoldArmed());
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  EXPECT_FALSE(RoiToolMenuHandler::s_supervoxelBusy);
  EXPECT_EQ(CountOf(3), painted);

  // A project closed while the task runs: nothing applied, flag cleared.
  PressOn("create_supervoxels");
  Frames(181);
  ASSERT_TRUE(RoiToolMenuHandler::s_supervoxelBusy);
  m_core->SetProject(nullptr);
  main = nullptr;
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  EXPECT_FALSE(RoiToolMenuHandler::s_supervoxelBusy);
  Trigger(false);
}

// Mesh creation: the settings are stored either way; an unlocked region
// makes no mesh, a locked one with a painted sphere makes meshes and the
// save-or-discard prompt follows once their tasks end.
TEST_F(RoiHoldTest, CreateMeshStoresSettingsAndMeshesOnlyALockedRegion) {
  DrawMiddleBox();
  LoadPanel();
  Tab(RoiToolMenuHandler::Meshes);
  Frames(1);  // the tab's refresh
  SetSlider("mc_smoothness_slider", 3.4f);
  SetSlider("mc_depth_slider", 5.0f);
  HoldCreateMesh();
  EXPECT_FALSE(Menu().IsMeshHoldArmed());
  EXPECT_EQ(ConfigManager::GetVariable<float>("mcSmoothness"), 3.0f);
  EXPECT_EQ(ConfigManager::GetVariable<float>("mcDepth"), 2.0f);
  EXPECT_FALSE(RoiToolLogic::GetSurfacesPending());
  EXPECT_FALSE(main->GetMeshManager()->HasPendingTasks());

  LockWholeVolume();
  PaintId(Roi().GetMaskID());
  const size_t before = main->GetMeshSetPtr()->GetMeshes().size();
  HoldCreateMesh();
  EXPECT_TRUE(RoiToolLogic::GetSurfacesPending());
  WaitForMeshTasks();
  ASSERT_FALSE(main->GetMeshManager()->HasPendingTasks());
  EXPECT_GT(main->GetMeshSetPtr()->GetMeshes().size(), before);
  Step();
  EXPECT_TRUE(Logic(true).IsSurfacePromptShown());
  Logic(true).DiscardSurfaces();
  EXPECT_EQ(main->GetMeshSetPtr()->GetMeshes().size(), before);
  EXPECT_FALSE(RoiToolLogic::GetSurfacesPending());
  ConfigManager::ResetVariable("mcSmoothness");
  ConfigManager::ResetVariable("mcDepth");
}

// Saved surfaces reach the closed project as "meshes::" records (plyvel).
TEST_F(RoiHoldTest, SavedSurfacesAreStoredInTheProject) {
  LockWholeVolume();
  LoadPanel();
  Tab(RoiToolMenuHandler::Meshes);
  Frames(1);
  PaintId(Roi().GetMaskID());
  HoldCreateMesh();
  WaitForMeshTasks();
  ASSERT_FALSE(main->GetMeshManager()->HasPendingTasks());
  std::vector<std::string> names;
  for (const auto& mesh : main->GetMeshSetPtr()->GetMeshes()) names.push_back(mesh->GetName());
  ASSERT_FALSE(names.empty());
  Step();
  ASSERT_TRUE(Logic(true).IsSurfacePromptShown());
  Logic(true).SaveSurfaces();
  EXPECT_FALSE(RoiToolLogic::GetSurfacesPending());
  EXPECT_EQ(main->GetMeshSetPtr()->GetMeshes().size(), names.size());
  panel.reset();
  m_core->SetProject(nullptr);
  main = nullptr;

  std::string archive;
  for (const vxtest::fs::directory_entry& entry :
       vxtest::fs::recursive_directory_iterator(vxtest::fs::path(Home()) / "projects"))
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  ASSERT_FALSE(archive.empty());
  const std::string unpacked = Home() + "/unpacked";
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n", {archive, unpacked}));
  const auto stored = vxtest::DumpLevelDBWithPlyvel(unpacked);
  for (const std::string& name : names) {
    const std::string suffix = vxtest::Hex("meshes::" + name);
    bool found = false;
    for (const auto& [key, value] : stored)
      found |= !value.empty() && key.size() >= suffix.size() &&
               key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    EXPECT_TRUE(found) << name;
  }
  ConfigManager::ResetVariable("mcSmoothness");
  ConfigManager::ResetVariable("mcDepth");
}

// The supervoxel crop: a region reaching past the volume is cut to it and
// the task starts; one wholly outside has no extent and starts nothing.
TEST_F(RoiHoldTest, SupervoxelRegionIsKeptInsideTheVolume) {
  LockWholeVolume();
  LoadPanel();
  Tab(RoiToolMenuHandler::AutoSeg);
  SetThreshold(0.0f, 1.0f);
  const ITransformation::Box box = Placement().GetBoundingBox();
  const glm::vec3 size = box.max - box.min;
  struct Case {
    glm::vec3 min, max;
    bool starts;
  };
  const Case cases[] = {
      {box.min - size, box.min + size * 0.5f, true},
      {box.max + size, box.max + size * 2.0f, false},
  };
  for (const Case& c : cases) {
    Roi().SetRoiBB(c.min, c.max, true);
    Step();
    vxtest::LogCapture log;
    Trigger(true);
    PressOn("create_supervoxels");
    Frames(181);
    Trigger(false);
    EXPECT_EQ(RoiToolMenuHandler::s_supervoxelBusy, c.starts) << c.min.x;
    EXPECT_EQ(log.Contains("no extent"), !c.starts) << log.Text();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    EXPECT_FALSE(RoiToolMenuHandler::s_supervoxelBusy);
  }
}

// With meshing by segmentation on and no mesh hold, the label tells how many
// meshes the pending tasks make, and clears once they end.
TEST_F(RoiHoldTest, MeshCountLabelFollowsPendingTasks) {
  LockWholeVolume();
  LoadPanel();
  MeshManager& meshes = *main->GetMeshManager();
  meshes.SetSegmentation(true);
  meshes.AddPendingTasks(1);
  Frames(1);
  const auto text = [&] { return dynamic_cast<Label&>(*panel->FindByName("mc_seg_count_label")).GetText(); };
  EXPECT_EQ(text(), std::to_string(main->GetOctree()->GetIntensityList().size()) + " meshes will be created.");
  meshes.AddPendingTasks(-1);
  Frames(1);
  EXPECT_EQ(text(), "");
  meshes.SetSegmentation(false);
}

// The seed threshold: strictly inside (low, high) in any channel, integer
// samples against thresholds scaled to their full range in 64 bits, floats
// compared as values.
TEST(RoiHoldThreshold, CountsSamplesStrictlyInsideByType) {
  struct Case {
    Raster::DataType type;
    std::vector<double> samples;  // channel-interleaved, two voxels
    float low, high;
    std::vector<int> expected;
  };
  const double max16 = 65535.0, max32 = 4294967295.0;
  const std::vector<Case> cases = {
      {Raster::R8, {51, 52}, 0.2f, 0.5f, {0, 1}},  // 0.2 * 255 = 51 exactly
      {Raster::RG16, {0, max16 * 0.5, 100, 0}, 0.25f, 0.75f, {1, 0}},
      {Raster::RG16, {0, max16, 1, 0}, 0.0f, 1.0f, {0, 1}},  // the bounds themselves never count
      {Raster::R32, {max32 * 0.5, max32}, 0.25f, 0.75f, {1, 0}},
      {Raster::R32, {max32 - 1, max32}, 0.0f, 1.0f, {1, 0}},  // needs more than an int
      // Float blocks reach the mask shader unscaled (R32F/R16F), so the
      // threshold applies to the values themselves.
      {Raster::RF, {0.5, 2.0}, 0.25f, 0.75f, {1, 0}},
      {Raster::RGHF, {0.1, 0.6, 0.9, 0.8}, 0.5f, 0.7f, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Raster crop = Raster::ConstructEmpty(c.type, glm::ivec3(2, 1, 1));
    const size_t channels = c.samples.size() / 2;
    const size_t bytes = crop.GetBytesPerVoxel() / channels;
    unsigned char* row = crop.GetScanLinePtr(0, 0);
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const double v = c.samples[i];
      if (c.type == Raster::RF) {
        const float f = static_cast<float>(v);
        std::memcpy(row + i * 4, &f, 4);
      } else if (c.type == Raster::RGHF) {
        const uint16_t h = glm::packHalf1x16(static_cast<float>(v));
        std::memcpy(row + i * 2, &h, 2);
      } else {
        const uint64_t u = static_cast<uint64_t>(v);
        std::memcpy(row + i * bytes, &u, bytes);
      }
    }
    size_t count = 0;
    const Raster mask = RoiToolMenuHandler::ThresholdMask(crop, c.low, c.high, count);
    ASSERT_EQ(mask.GetDataType(), Raster::R8);
    const unsigned char* out = mask.GetScanLinePtr(0, 0);
    EXPECT_EQ(out[0], c.expected[0]);
    EXPECT_EQ(out[1], c.expected[1]);
    EXPECT_EQ(count, static_cast<size_t>(c.expected[0] + c.expected[1]));
  }
  size_t none = 7;
  RoiToolMenuHandler::ThresholdMask(Raster::ConstructEmpty(Raster::RG16, glm::ivec3(4)), 0.0f, 0.0f, none);
  EXPECT_EQ(none, 0u);
}

// A two-channel 16-bit crop of noise with samples on both bounds: the seed
// count equals numpy's over the same bytes.
TEST(RoiHoldThreshold, TwoChannelCountMatchesNumpy) {
  const glm::ivec3 size(16, 12, 10);
  Raster crop = Raster::ConstructEmpty(Raster::RG16, size);
  auto* samples = reinterpret_cast<uint16_t*>(crop.GetScanLinePtr(0, 0));
  const size_t n = crop.GetDataSize() / 2;
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    samples[i] = static_cast<uint16_t>(state >> 16);
  }
  // 0.25 and 0.75 of the range fall between integers; 0 and 1 are exact.
  for (size_t i = 0; i < 200; ++i) samples[i * 7 % n] = static_cast<uint16_t>(i % 2 ? 65535 : 0);
  const std::string bytes(reinterpret_cast<const char*>(samples), crop.GetDataSize());
  for (const auto& [low, high] : std::vector<std::pair<float, float>>{{0.25f, 0.75f}, {0.0f, 1.0f}, {0.4f, 0.41f}}) {
    size_t count = 0;
    RoiToolMenuHandler::ThresholdMask(crop, low, high, count);
    const auto oracle = vxtest::RunPython(R"(
import sys, numpy as np
a = np.frombuffer(bytes.fromhex(sys.argv[1]), dtype='<u2').reshape(-1, 2).astype(np.float64)
lo = float(np.float32(sys.argv[2])) * 65535.0
hi = float(np.float32(sys.argv[3])) * 65535.0
c0, c1 = a[:, 0], a[:, 1]
print(int((((lo < c0) & (c0 < hi)) | ((lo < c1) & (c1 < hi))).sum()), end="")
)",
                                          {vxtest::Hex(bytes), std::to_string(low), std::to_string(high)});
    ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
    EXPECT_EQ(std::to_string(count), oracle.output) << low << " " << high;
  }
}

}  // namespace
