// Analysis requests of a volume project: what each asks of the octree driver
// and the renderer, the mask program's uniforms for meshing, the stored
// estimate of each channel's total intensity, and the mask statistics with
// the scatter-plot callbacks that colour and pick masks.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/autocount/autocounter.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/menustatemachine.h"
#include "menustates/transferfunctionmenustate.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxshader/qxshader.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"
#include "vrscene/tablet.h"

namespace {

namespace fs = std::filesystem;
using ProjectIO::DataType;

// Keeps the core and the projects behind pointers so that TearDown can destroy them in a fixed
// order while the session's home folder is still there. Tests work with raw pointers to projects
// the fixture owns.
class VoxelProjectAnalysisTest : public vxtest::ShippedSessionTest {
 protected:
  // The shipped render schemes are loaded before any project exists, because tests ask a newly
  // opened project for its current render and its sliders.
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  }
  // Projects go first because they were given the core's address. The task manager is then
  // drained, so that no background work is left running when the base class takes down the home
  // folder.
  void TearDown() override {
    m_projects.clear();
    m_core.reset();
    ProjectIO::Project::SetBlockHashWaitMs(60000);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    vxtest::SettingsHomeTest::TearDown();
  }

  // A store whose coarsest block (block 0 of frame 0) is `block`, with the
  // given pyramid height; without a block none is stored.
  std::string MakeProject(const std::string& name, DataType type, int channels, const Raster* block, int height = 0) {
    // The volume takes the block's size, and 8 x 8 x 8 when there is no block. The height goes to
    // the store as it is: nothing checks that the block really is a reduced form of a larger
    // volume, which lets tests pick the scale factor freely.
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    ProjectIO::Project p = ProjectIO::CreateProject(root, name);
    const glm::ivec3 size = block ? block->GetSize() : glm::ivec3(8);
    p.Init(type, static_cast<ProjectIO::Channels>(channels), size, 1, height);
    if (block) {
      EXPECT_TRUE(p.AddBlock(*block, 0, 0, MemoryReservation(), false));
    }
    p.FinilizeConversion();
    return (root / name).string();
  }
  // Shorthand for tests that care about the channel count but not about voxel values: an 8-bit
  // block of 8 x 8 x 8 in the raster type that matches the channels.
  std::string MakeProject(const std::string& name, int channels) {
    const auto layout = static_cast<ProjectIO::Channels>(channels);
    const Raster block =
        Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT8, layout), glm::ivec3(8));
    return MakeProject(name, ProjectIO::UINT8, channels, &block);
  }

  // The fixture keeps ownership, and earlier projects stay open beside the new one. The returned
  // pointer is good until m_projects is cleared, which ClosedRecords and TearDown do.
  VoxelProject* Open(const std::string& path) {
    m_projects.push_back(std::make_unique<VoxelProject>(m_core.get(), false));
    m_projects.back()->Init();
    EXPECT_TRUE(m_projects.back()->OpenProjectFile(path.c_str(), false, false));
    return m_projects.back().get();
  }

  // The estimate's records of a closed project, as plyvel reads them from
  // its unpacked metadata archive.
  std::map<std::string, std::string> ClosedRecords(const std::string& name) {
    // Destroys all open projects, since the archive is to be read in its closed state. Pointers
    // obtained from Open are invalid after this call.
    m_projects.clear();
    std::string archive;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(Home()) / "projects" / name)) {
      if (entry.path().extension() == ".vxm") archive = entry.path().string();
    }
    // Without this check an archive that was never written would show up as a confusing error from
    // Python.
    EXPECT_FALSE(archive.empty());
    const std::string folder = Home() + "/unpacked-" + name;
    EXPECT_ORACLE_OK(vxtest::RunPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n",
                                       {archive, folder}));
    // Keys and values come back as hex text, which is why the Key and Le64 helpers encode what
    // they are compared with.
    return vxtest::DumpLevelDBWithPlyvel(folder);
  }

  // Record names number the channels from 1, while GetTotalGrayLevelEstimate counts from 0:
  // channel 0 is stored under "estimatedGrayLevelCh1".
  static std::string Key(int channel) { return vxtest::Hex("estimatedGrayLevelCh" + std::to_string(channel)); }
  // Takes the integer's bytes as they lie in memory, so the result is little-endian on a
  // little-endian host.
  static std::string Le64(uint64_t v) { return vxtest::Hex(std::string(reinterpret_cast<const char*>(&v), 8)); }

  std::unique_ptr<Core> m_core;
  // Declared after the core, so that even without TearDown the projects would be destroyed before
  // it.
  std::vector<std::unique_ptr<VoxelProject>> m_projects;
};

// ---- Requests ----

// A menu that stands where the transfer-function editor stands on the stack.
class EditorOnTop : public MenuState {
 public:
  using MenuState::MenuState;
  // The id is what makes this state pass for the editor; the real editor's behaviour is not
  // needed.
  uint8_t GetId() const override { return TransferFunctionMenuState::kId; }
};

// A table of requests, each run on a newly opened project so that a pending flag left by one case
// cannot satisfy the next. A case sets the tablet, makes the request and looks at the octree
// driver's flags.
TEST_F(VoxelProjectAnalysisTest, RequestsReachTheOctreeDriverOnlyWhenTheirConditionsHold) {
  const std::string one = MakeProject("One", 1);
  const std::string two = MakeProject("Two", 2);
  Tablet& tablet = *m_core->GetTablet();
  // "shown" and "page" describe the tablet at the time of the request; page 0 is the histogram
  // page and page 1 the colocalisation page. "path" points at one of the two stores above, with
  // one or two channels.
  struct Case {
    const char* name;
    const std::string* path;
    bool shown;
    int page;
    std::function<void(VoxelProject&)> request;
    std::function<void(OctreeDriver&)> check;
  };
  const Case cases[] = {
      {"auto window", &one, false, 0, [](VoxelProject& p) { p.AutoWindow(); },
       [](OctreeDriver& o) {
         // The mode tells the driver what the histogram is for. In these tests 0 is the plain
         // histogram, 1 the automatic window, 2 the automatic threshold and 3 the intensity list
         // for meshing.
         EXPECT_TRUE(o.GetIsHistogramPending());
         EXPECT_EQ(o.GetHistogramMode(), 1);
         EXPECT_EQ(o.GetAutoWindowSaturatedPercentage(), glm::vec2(0.3f, 0.0f));
       }},
      {"auto threshold", &one, false, 0, [](VoxelProject& p) { p.AutoThreshold(); },
       [](OctreeDriver& o) { EXPECT_EQ(o.GetHistogramMode(), 2); }},
      {"histogram, tablet hidden", &one, false, 0, [](VoxelProject& p) { p.UpdateHistogram(); },
       [](OctreeDriver& o) { EXPECT_FALSE(o.GetIsHistogramPending()); }},
      {"histogram, colocalisation page", &one, true, 1, [](VoxelProject& p) { p.CreateHistogram(); },
       [](OctreeDriver& o) { EXPECT_FALSE(o.GetIsHistogramPending()); }},
      {"histogram, transfer-function editor on top", &one, false, 0,
       [this](VoxelProject& p) {
         // The editor is on the stack just for the duration of the request. It takes the place of
         // a visible histogram page, since the tablet is hidden in this case.
         m_core->GetMenuStateMachine()->PushState<EditorOnTop>();
         p.CreateHistogram();
         m_core->GetMenuStateMachine()->ClearStates();
       },
       [](OctreeDriver& o) {
         EXPECT_TRUE(o.GetIsHistogramPending());
         EXPECT_EQ(o.GetHistogramMode(), 0);
       }},
      {"histogram, histogram page", &one, true, 0, [](VoxelProject& p) { p.UpdateHistogram(); },
       [](OctreeDriver& o) {
         EXPECT_TRUE(o.GetIsHistogramPending());
         EXPECT_EQ(o.GetHistogramMode(), 0);
       }},
      {"colocalisation, one channel", &one, true, 1, [](VoxelProject& p) { p.CalculateColoc(); },
       [](OctreeDriver& o) { EXPECT_FALSE(o.GetCalculateColoc()); }},
      {"colocalisation, histogram page", &two, true, 0, [](VoxelProject& p) { p.CalculateColoc(); },
       [](OctreeDriver& o) { EXPECT_FALSE(o.GetCalculateColoc()); }},
      {"colocalisation, two channels on its page", &two, true, 1, [](VoxelProject& p) { p.CalculateColoc(); },
       [](OctreeDriver& o) { EXPECT_TRUE(o.GetCalculateColoc()); }},
      {"rays", &one, false, 0, [](VoxelProject& p) { p.CastRays(); },
       [](OctreeDriver& o) { EXPECT_TRUE(o.GetGetIntenVsDis()); }},
      {"mask without voxels", &one, true, 0, [](VoxelProject& p) { p.SetMaskID(5, false); },
       [](OctreeDriver& o) {
         // A mask with no recorded voxels needs no measuring: the histogram is ready at once, with
         // 256 bins of zero.
         EXPECT_FALSE(o.GetIsHistogramPending());
         EXPECT_TRUE(o.GetIsHistogramReady());
         EXPECT_EQ(o.GetHistogram(), std::vector<glm::vec4>(256, glm::vec4(0.0f)));
       }},
      {"mask with voxels", &one, true, 0,
       [](VoxelProject& p) {
         // Recording a volume for mask 5 is the difference from the case before: the histogram now
         // has to be measured, so it is pending and not ready.
         p.GetOctree()->SetMaskedVolumeByID(5, 3.0f);
         p.SetMaskID(5, false);
       },
       [](OctreeDriver& o) {
         EXPECT_TRUE(o.GetIsHistogramPending());
         EXPECT_FALSE(o.GetIsHistogramReady());
       }},
      {"mask to count", &one, true, 0, [](VoxelProject& p) { p.SetMaskID(5, true); },
       [](OctreeDriver& o) {
         // With true as second argument the mask is to be counted, so the histogram is requested
         // although no volume is recorded for it.
         EXPECT_TRUE(o.GetCountVolume());
         EXPECT_TRUE(o.GetIsHistogramPending());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tablet is set before the project opens, so the opening and the request see the same
    // page.
    tablet.SetIsShown(c.shown);
    tablet.SetPage(c.page);
    m_projects.clear();
    VoxelProject* project = Open(*c.path);
    c.request(*project);
    c.check(*project->GetOctree());
  }
}

// Checks the order of the conditions: first whether a project is open, then whether earlier tasks
// are pending, and only then the request itself.
TEST_F(VoxelProjectAnalysisTest, MeshRequestsWaitForTheProjectAndForEarlierTasks) {
  auto unopened = std::make_unique<VoxelProject>(m_core.get(), false);
  unopened->Init();
  vxtest::LogCapture log;
  // The pending task would trigger the waiting message if the check were reached. A count of 0
  // shows that an unopened project returns before it.
  unopened->GetMeshManager()->AddPendingTasks(1);
  unopened->CreateMesh();
  unopened->CreateMeshByIntensity();
  EXPECT_EQ(log.Count("Waiting on previous tasks"), 0);
  // Takes back the added task; the counter is changed by hand here and must be balanced.
  unopened->GetMeshManager()->AddPendingTasks(-1);

  VoxelProject* project = Open(MakeProject("Mesh", 1));
  project->GetMeshManager()->AddPendingTasks(1);
  project->CreateMesh();
  project->CreateMeshByIntensity();
  // One message for each of the two refused calls, and no histogram requested by either.
  EXPECT_EQ(log.Count("[[[[[[[[[[[[[[Waiting on previous tasks.]]]]]]]]]]]]]]"), 2);
  EXPECT_FALSE(project->GetOctree()->GetIsHistogramPending());
  project->GetMeshManager()->AddPendingTasks(-1);

  // Meshing by intensity first asks for the intensity list.
  project->CreateMeshByIntensity();
  EXPECT_TRUE(project->GetOctree()->GetIsHistogramPending());
  // Mode 3 asks for the intensity list. The mesh itself has to wait until the driver reports that
  // list as ready.
  EXPECT_EQ(project->GetOctree()->GetHistogramMode(), 3);
}

// The uniforms read back from the linked "Mask" program.
class MaskUniforms {
 public:
  // The locked pointer lasts only for this statement, and the class keeps a plain reference to the
  // program. The project must therefore outlive this object.
  explicit MaskUniforms(VoxelProject& project) : m_program(*project.GetDVR().lock()->GetMaskProgram()) {}
  glm::vec2 Vec2(const char* name) const {
    glm::vec2 v(0.0f);
    // Reads from the named program, which need not be the current one. For a scalar uniform OpenGL
    // writes a single float, so y keeps its 0, and Float can use this method and take x.
    glGetUniformfv(m_program.GetProgram(), m_program.GetUniform(name).location, &v.x);
    return v;
  }
  float Float(const char* name) const { return Vec2(name).x; }
  int Int(const char* name) const {
    // Starts at -1, so a read that writes nothing is not mistaken for a uniform set to 0.
    GLint v = -1;
    glGetUniformiv(m_program.GetProgram(), m_program.GetUniform(name).location, &v);
    return v;
  }
  // Overwrites the uniforms with values no request in the test produces, so a value that is still
  // -7 or 9 proves that nothing wrote it. The program has to be in use first, because the
  // glUniform calls act on the current program.
  void Sentinels() {
    m_program.Use();
    glUniform1f(m_program.GetUniform("u_contrast").location, -7.0f);
    glUniform1f(m_program.GetUniform("u_intensity").location, -7.0f);
    glUniform2f(m_program.GetUniform("u_threshold").location, -7.0f, -7.0f);
    glUniform2f(m_program.GetUniform("u_window").location, -7.0f, -7.0f);
    glUniform1i(m_program.GetUniform("u_useColorMap").location, 9);
  }

 private:
  QX::Shader& m_program;
};

TEST_F(VoxelProjectAnalysisTest, MeshUniformsFollowTheRenderAndItsChannelSliders) {
  VoxelProject* project = Open(MakeProject("Rgb", 3));
  MaskUniforms uniforms(*project);
  // A location of -1 would make both writes and reads of the uniform do nothing, and the
  // comparisons below would be meaningless.
  ASSERT_NE(project->GetDVR().lock()->GetMaskProgram()->GetUniform("u_contrast").location, -1);
  RenderSchemes::Render* render = project->GetRenderSchemes()->GetCurrentRender();
  ASSERT_NE(render, nullptr);
  // The second channel, counted from 0. In the per-channel sliders below it is the y component,
  // and the other components keep neutral values so that a wrong index would show.
  const int c = 1;
  project->GetMeshManager()->SetChannel(c);
  // Nothing painted: the requests set the uniforms and make no mesh, so none
  // waits for an earlier one.
  ConfigManager::SetVariable("positiveMask", true);

  // Without the colour map only the basic uniforms are set.
  render->EnableOption("COLORMAP", false, false);
  uniforms.Sentinels();
  project->CreateMesh();
  // The expected threshold is taken from the render itself, with the channel sliders included, and
  // limited to the range 0 to 1.
  const glm::vec2 native = glm::clamp(render->GetNativeThreshold(c, true), 0.0f, 1.0f);
  EXPECT_EQ(uniforms.Int("u_useColorMap"), 0);
  EXPECT_EQ(uniforms.Vec2("u_nativeThreshold"), native);
  // Contrast and window still hold the values from Sentinels: without the colour map these
  // uniforms are left alone.
  EXPECT_EQ(uniforms.Float("u_contrast"), -7.0f);
  EXPECT_EQ(uniforms.Vec2("u_window"), glm::vec2(-7.0f));

  render->EnableOption("COLORMAP", true, true);
  ASSERT_TRUE(render->IsOptionEnabled("COLORMAP"));
  // The general contrast and the channel's own are multiplied: 2.0 * 1.5 gives the 3.0 expected in
  // u_contrast.
  render->FindFloatParameter("Contrast")->value = 2.0f;
  render->FindVect4Parameter("Contrast")->value = glm::vec4(1.0f, 1.5f, 1.0f, 1.0f);
  render->FindVect3Parameter("Brightness")->value = glm::vec3(1.0f, 0.5f, 1.0f);
  // General and channel ranges are intersected: the low bound is the larger of 0.2 and 0.7, the
  // high bound the smaller of 0.6 and 0.9. That leaves a low of 0.7 above a high of 0.6, and the
  // low is pulled down to 0.6.
  render->FindVect2Parameter("Threshold")->value = glm::vec2(0.2f, 0.6f);
  render->FindVect4Parameter("RGBA Threshold Low")->value = glm::vec4(0.0f, 0.7f, 0.0f, 0.0f);
  render->FindVect4Parameter("RGBA Threshold High")->value = glm::vec4(1.0f, 0.9f, 1.0f, 1.0f);
  render->FindVect2Parameter("Window")->value = glm::vec2(0.1f, 0.8f);
  render->FindVect4Parameter("RGBA Window Low")->value = glm::vec4(0.0f, 0.3f, 0.0f, 0.0f);
  render->FindVect4Parameter("RGBA Window High")->value = glm::vec4(1.0f, 0.5f, 1.0f, 1.0f);
  uniforms.Sentinels();
  project->CreateMesh();
  EXPECT_EQ(uniforms.Int("u_useColorMap"), 1);
  EXPECT_FLOAT_EQ(uniforms.Float("u_contrast"), 3.0f);
  // The general brightness comes from GetValue and is multiplied by the channel's 0.5.
  EXPECT_FLOAT_EQ(uniforms.Float("u_intensity"), render->FindFloatParameter("Brightness")->GetValue() * 0.5f);
  // Low above high: a zero-width range at the high bound.
  EXPECT_EQ(uniforms.Vec2("u_threshold"), glm::vec2(0.6f, 0.6f));
  // Here the two ranges overlap: the larger low of 0.1 and 0.3 is 0.3, the smaller high of 0.8 and
  // 0.5 is 0.5.
  EXPECT_EQ(uniforms.Vec2("u_window"), glm::vec2(0.3f, 0.5f));

  // Meshing by intensity shows every value, without the colour map.
  project->GetOctree()->SetIsIntensityListReady(true);
  // The list was marked as ready by hand, so this call goes on to the meshing step instead of
  // requesting the list. It also uses the mark up, so the next call would have to ask again.
  project->CreateMeshByIntensity();
  EXPECT_EQ(uniforms.Int("u_useColorMap"), 0);
  EXPECT_EQ(uniforms.Vec2("u_nativeThreshold"), glm::vec2(0.0f, 1.0f));
  EXPECT_FALSE(project->GetOctree()->GetIsIntensityListReady());
}

// ---- Automatic counting ----

// The host's progress-bar callbacks, as the managed front end installs them.
class RecordingCallback : public CSharpCallback {
 public:
  // One object serves all three of the room's callbacks, told apart by signature: text opens the
  // bar, a float updates it and no argument closes it.
  void PerformVoidCallback() override { calls.push_back("close"); }
  void PerformVoidCallbackStringArg(std::string text) override { calls.push_back("open " + text); }
  void PerformVoidCallbackFloatArg(float value) override { values.push_back(value); }
  std::vector<std::string> calls;
  // Kept apart from the calls, so that any number of progress updates leaves the order of open and
  // close easy to compare.
  std::vector<float> values;
};

// A counter in the background shows its progress in the room's bar, opened
// as "Auto Counting" and closed once when it is done; the finished counter
// leaves a later bar of other work open. A one-channel volume counts above
// the render's own threshold: the per-channel sliders are for volumes of
// several channels.
TEST_F(VoxelProjectAnalysisTest, AutomaticCountingShowsItsProgressAndCountsAboveTheVolumesThreshold) {
  VoxelProject* project = Open(MakeProject("Count", 1));
  RenderSchemes::Render* render = project->GetRenderSchemes()->GetCurrentRender();
  ASSERT_NE(render, nullptr);
  // The render's threshold and the channel slider are set far apart, 0.3 against 0.8, so the
  // counter's threshold reveals which of them it used.
  render->FindVect2Parameter("Threshold")->value = glm::vec2(0.3f, 1.0f);
  render->FindVect4Parameter("RGBA Threshold Low")->value = glm::vec4(0.8f);
  // The lower bound of 1/255 keeps the threshold above zero, so voxels of value 0 are never
  // counted as signal.
  const float own = std::clamp(render->GetNativeThreshold(0, false).x, 1.0f / 255.0f, 1.0f);
  // Guards the test itself: if both ways of computing the threshold agreed, the comparison below
  // would prove nothing.
  ASSERT_GT(std::fabs(own - std::clamp(render->GetNativeThreshold(0, true).x, 1.0f / 255.0f, 1.0f)), 0.01f);

  RoomManager& room = *m_core->GetRoom();
  RecordingCallback bar;
  room.SetProgressBarCallback(&bar);
  room.SetUpdateProgressBarCallback(&bar);
  room.SetCloseProgressBarCallback(&bar);
  ConfigManager::SetVariable("autoCountKernel", 2.0f);
  ConfigManager::SetVariable("autoCountChn", 0);
  // With true as argument the count runs in the background, and the test has to keep the task
  // manager and the project going until it is done.
  project->TiledConvolution(true);
  const auto counter = std::dynamic_pointer_cast<AutoCounterDisField>(project->GetAutoCounter());
  ASSERT_TRUE(counter);
  EXPECT_FLOAT_EQ(counter->GetThreshold(), own);
  ASSERT_LT(counter->GetProgress(), 1.0f);

  project->Update(0.016f);
  // The first Update opens the bar; the request alone does not.
  EXPECT_EQ(bar.calls, std::vector<std::string>{"open Auto Counting"});
  EXPECT_TRUE(room.HasProgressBar());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Both updates are needed in each round: the task manager's moves the count on, and the
  // project's passes the progress to the room. The loop gives up after 15 seconds.
  while (counter->GetProgress() < 1.0f && std::chrono::steady_clock::now() < end) {
    TaskManager::GetInstance()->Update();
    project->Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FLOAT_EQ(counter->GetProgress(), 1.0f);
  // The second Update is there to catch a repeated close; the list of calls must contain exactly
  // one.
  project->Update(0.016f);
  project->Update(0.016f);
  EXPECT_EQ(bar.calls, (std::vector<std::string>{"open Auto Counting", "close"}));
  EXPECT_FALSE(room.HasProgressBar());
  ASSERT_FALSE(bar.values.empty());
  for (float value : bar.values) {
    EXPECT_GE(value, 0.0f);
    // Progress is reported in percent and stays below 100, because a finished count is announced
    // by closing the bar.
    EXPECT_LT(value, 100.0f);
  }

  room.OpenProgressBar("Video Rendering");
  project->Update(0.016f);
  // The finished counter is still held by the project, yet it must not close a bar that other work
  // has opened.
  EXPECT_TRUE(room.HasProgressBar());
  EXPECT_EQ(bar.calls.back(), "open Video Rendering");
  room.CloseProgressBar();
  // The callback object is a local of this test, so the room has to let go of its address before
  // it ends.
  room.SetProgressBarCallback(nullptr);
  room.SetUpdateProgressBarCallback(nullptr);
  room.SetCloseProgressBarCallback(nullptr);
}

// ---- Total intensity ----

TEST_F(VoxelProjectAnalysisTest, TotalIntensityIsTheCoarsestBlockTimesItsVoxelShare) {
  // Three different sides, with a row length of 13 that is no multiple of 4, so swapped axes or a
  // wrong row stride would change the sum.
  Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(13, 7, 5));
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) block.GetScanLinePtr(y, z)[x] = static_cast<uint8_t>((x * 37 + y * 11 + z * 5) % 256);
  const std::string raw = Home() + "/coarsest.raw";
  {
    // Written row by row with exactly 13 bytes each, so numpy gets the bare voxels whatever lies
    // between rows in the raster.
    std::ofstream out(raw, std::ios::binary);
    for (int z = 0; z < 5; ++z)
      for (int y = 0; y < 7; ++y) out.write(reinterpret_cast<const char*>(block.GetScanLinePtr(y, z)), 13);
  }
  const std::string path = MakeProject("Gray", ProjectIO::UINT8, 1, &block, 2);
  VoxelProject* project = Open(path);
  // The estimate is made in the background; this waits up to 20 seconds for it, so that it is
  // stored before the project is closed.
  ASSERT_TRUE(project->WaitForTotalGrayValue(20000));
  std::map<std::string, std::string> records = ClosedRecords("Gray");

  // numpy's sum of the same voxels, times 8^2.
  const vxtest::ProcessResult expected = vxtest::RunPython(
      "import sys, numpy as np\n"
      "v = np.fromfile(sys.argv[1], dtype=np.uint8)\n"
      "print(int(v.astype(np.uint64).sum()) * 8 ** 2)\n",
      {raw});
  ASSERT_ORACLE_OK(expected);
  ASSERT_TRUE(records.count(Key(1)));
  // Each pyramid level halves three axes, so a coarse voxel stands for 8 voxels per level. With a
  // height of 2 the sum is multiplied by 8 * 8 = 64.
  EXPECT_EQ(records.at(Key(1)), Le64(std::stoull(expected.output)));
  // Records are written for all four possible channels, with 0 for those the volume does not have.
  for (int channel : {2, 3, 4}) EXPECT_EQ(records.at(Key(channel)), Le64(0));

  // Opened again, the stored value stays as it is.
  {
    ProjectIO::Project store = ProjectIO::OpenProject(path);
    // The value 42 is not the true sum, so reading it back shows that the stored estimate was used
    // and not computed again. The cast matters: a record must be 8 bytes long to be accepted.
    store.GetDBAccessor().PutValue("estimatedGrayLevelCh1", uint64_t(42));
  }
  project = Open(path);
  ASSERT_TRUE(project->WaitForTotalGrayValue(20000));
  EXPECT_EQ(project->GetProject().GetTotalGrayLevelEstimate(0), 42u);
}

TEST_F(VoxelProjectAnalysisTest, FloatVoxelsSumInDoubleAndUnsummableDataLogOnce) {
  // Values below one and negative ones used to vanish or be undefined.
  Raster floats = Raster::ConstructEmpty(Raster::RGF, glm::ivec3(4, 4, 4));
  // The raster is addressed as one run of 4 * 4 * 4 voxels with two floats each, 128 floats in
  // all.
  auto* f = reinterpret_cast<float*>(floats.GetScanLinePtr(0, 0));
  for (int i = 0; i < 64; ++i) {
    f[2 * i] = 0.25f;
    f[2 * i + 1] = i == 0 ? std::nanf("") : -1.0f;
  }
  // The first channel sums to 64 * 0.25 = 16, and one pyramid level makes that 16 * 8 = 128.
  // Rounding each voxel to an integer first would have given 0. The second channel holds a NaN and
  // negative values and ends at 0.
  const auto totals = VoxelProject::TotalGrayValues(floats, 1);
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (std::array<uint64_t, 4>{128, 0, 0, 0}));

  Raster rgb16 = Raster::ConstructEmpty(Raster::RGB16, glm::ivec3(3, 2, 2));
  // Starts at the row y = 0 of slice z = 1. With three values per voxel, indices 0 and 1 are red
  // and green of the first voxel, and index 5 is blue of the second.
  auto* v = reinterpret_cast<uint16_t*>(rgb16.GetScanLinePtr(0, 1));
  v[0] = 65535;
  v[1] = 2;
  v[5] = 3;
  // At a height of 0 the factor is 1, so the sums appear unchanged and the missing fourth channel
  // is 0. A height of 30 would multiply by 8 to the power 30, far more than 64 bits can hold.
  EXPECT_EQ(*VoxelProject::TotalGrayValues(rgb16, 0), (std::array<uint64_t, 4>{65535, 2, 3, 0}));
  // Sums past 64 bits saturate instead of wrapping.
  EXPECT_EQ((*VoxelProject::TotalGrayValues(rgb16, 30))[0], UINT64_MAX);

  vxtest::LogCapture log;
  Raster halves = Raster::ConstructEmpty(Raster::RGHF, glm::ivec3(8));
  // An empty result, not four zeros, tells the caller that the data cannot be summed.
  EXPECT_FALSE(VoxelProject::TotalGrayValues(halves, 0));
  EXPECT_EQ(log.Count("Cannot compute average gray values for half float data."), 1);
  Raster unknown = Raster::ConstructEmpty(Raster::R8, glm::ivec3(8));
  // Forces a type number the summing code does not know, which takes a different message from the
  // half-float case.
  unknown.SetDataType(static_cast<Raster::DataType>(40));
  EXPECT_FALSE(VoxelProject::TotalGrayValues(unknown, 0));
  EXPECT_EQ(log.Count("Cannot compute average gray values for unknown data type."), 1);
}

TEST_F(VoxelProjectAnalysisTest, HostileStoresGiveUpWithALogLine) {
  vxtest::LogCapture log;
  // A stored estimate of the wrong length is estimated again.
  Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(8));
  // A single voxel of 9 at a pyramid height of 0 makes the expected estimate 9.
  block.GetScanLinePtr(0, 0)[0] = 9;
  const std::string path = MakeProject("Short", ProjectIO::UINT8, 1, &block);
  {
    ProjectIO::Project store = ProjectIO::OpenProject(path);
    // Three bytes stand where a 64-bit number is stored. The record must be noticed by its length
    // and replaced, not read as a number.
    store.GetDBAccessor().Put("estimatedGrayLevelCh1", "abc");
  }
  VoxelProject* project = Open(path);
  ASSERT_TRUE(project->WaitForTotalGrayValue(20000));
  EXPECT_EQ(log.Count("has 3 bytes instead of 8"), 1);
  EXPECT_EQ(project->GetProject().GetTotalGrayLevelEstimate(0), 9u);

  // Half floats are refused with one line, not one per voxel.
  Raster halves = Raster::ConstructEmpty(Raster::RHF, glm::ivec3(8));
  VoxelProject* half = Open(MakeProject("Half", ProjectIO::HALF_FLOAT, 1, &halves));
  // The wait succeeds although no total was made: it reports that the work has ended, not that
  // there is a result.
  ASSERT_TRUE(half->WaitForTotalGrayValue(20000));
  EXPECT_EQ(log.Count("half float data"), 1);
  std::string stored;
  // No record is written for refused data, so a missing estimate is not confused with a total of
  // 0.
  EXPECT_FALSE(half->GetProject().GetDBAccessor().Get("estimatedGrayLevelCh1", stored));
}

// ---- Mask statistics and scatter plots ----

// Synthetic histograms: the share of the region each (bin, channel) holds.
std::vector<glm::vec4> Histogram(const std::vector<std::vector<int>>& counts, float volume) {
  // Fills 256 bins with four channels each from flat lists of bin and voxel count. The pair {10,
  // 5} in the first list sets bins[10][0] to 5 / volume. An empty list leaves its channel at 0.
  std::vector<glm::vec4> bins(256, glm::vec4(0.0f));
  for (size_t ch = 0; ch < counts.size(); ++ch)
    for (size_t i = 0; i + 1 < counts[ch].size(); i += 2)
      bins[size_t(counts[ch][i])][int(ch)] = float(counts[ch][i + 1]) / volume;
  return bins;
}

TEST_F(VoxelProjectAnalysisTest, MaskStatisticsRowsMatchNumpy) {
  VoxelProject* project = Open(MakeProject("Stats", 3));
  MVD::Visualization& view = *project->GetMultivariateDataMap().at(MVD::DataSource::MaskStatistics);
  // Mask id and volume come first, followed by five statistics for each of the three channels: 2 +
  // 5 * 3 = 17.
  ASSERT_EQ(view.GetTable().GetColumns().size(), 17u);
  EXPECT_EQ(view.GetTable().GetColumns()[16]->GetName(), "Ch. 3 Standard Deviation");
  ROIManager* roi = project->GetROIManager();
  // The histogram holds shares of the region, so the region's volume is needed to turn them back
  // into voxel counts. The region is set to the whole stack to make that volume known.
  roi->SetRoiBB(glm::vec3(0.0f), project->GetStackSize(), false);
  const glm::vec3 extent = roi->GetROIDimensions();
  const float volume = extent.x * extent.y * extent.z;
  ASSERT_GT(volume, 0.0f);

  // (bin, voxels) pairs per channel; channel 3 has no voxels.
  const std::vector<std::vector<int>> counts{{3, 2, 10, 5, 200, 1}, {0, 4, 255, 4}, {}};
  // The oracle repeats each bin value by its count and uses the sample deviation (ddof=1). For the
  // first channel that is 2 * 3 + 5 * 10 + 200 = 256 over 8 voxels, a mean of 32. A channel
  // without voxels yields a minimum of 255 and zeros otherwise.
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, json, numpy as np\n"
      "out = []\n"
      "for pairs in json.loads(sys.argv[1]):\n"
      "    v = np.repeat(pairs[0::2], pairs[1::2]).astype(np.float64)\n"
      "    out.append([v.min(), v.max(), v.sum(), v.mean(), v.std(ddof=1)] if v.size else [255, 0, 0, 0, 0])\n"
      "print(json.dumps(out))\n",
      {"[[3, 2, 10, 5, 200, 1], [0, 4, 255, 4], []]"});
  ASSERT_ORACLE_OK(oracle);
  std::vector<double> expected;
  std::string numbers = oracle.output;
  // Turns the JSON brackets and commas into blanks, so that a plain stream can read the numbers in
  // order: five for each channel.
  for (char& ch : numbers)
    if (ch == '[' || ch == ']' || ch == ',') ch = ' ';
  std::istringstream in(numbers);
  for (double x; in >> x;) expected.push_back(x);
  ASSERT_EQ(expected.size(), 15u);

  // The driver measures the means; the row takes them as they are.
  project->GetOctree()->SetAverageIntensities(glm::vec4(expected[3], expected[8], 0.0f, -1.0f));
  project->GetOctree()->SetMaskedVolumeByID(7, 12.5f);
  // The first histogram is overwritten by the second under the same mask id; the count of one row
  // below shows that a mask is updated in place.
  project->UpdateMaskMVD(7, Histogram({{1, 1}}, volume));
  project->UpdateMaskMVD(7, Histogram(counts, volume));
  const auto& columns = view.GetTable().GetColumns();
  ASSERT_EQ(columns[0]->GetValueCount(), 1u);
  EXPECT_EQ(columns[0]->GetValueAsInt("7"), 7);
  EXPECT_FLOAT_EQ(columns[1]->GetNumber("7"), 12.5f);
  for (size_t i = 0; i < 15; ++i) {
    // The tolerance grows with the value, because sums are far larger than the deviations and the
    // table's numbers went through float shares.
    EXPECT_NEAR(columns[2 + i]->GetNumber("7"), expected[i], 1e-3 + std::fabs(expected[i]) * 1e-6) << columns[2 + i]->GetName();
  }
  // The stack is empty: the plot was rebuilt with the row.
  ASSERT_EQ(view.GetPoints().size(), 1u);
  EXPECT_EQ(view.GetPoints()[0].m_key, "7");

  vxtest::LogCapture log;
  // Neither 3 bins nor an empty list is accepted: each is logged and mask 8 gets no row.
  project->UpdateMaskMVD(8, std::vector<glm::vec4>(3));
  project->UpdateMaskMVD(8, {});
  EXPECT_EQ(log.Count("histogram bins instead of 256"), 2);
  EXPECT_EQ(columns[0]->GetValueCount(), 1u);
}

TEST_F(VoxelProjectAnalysisTest, ScatterPlotPointsColourHighlightAndSelectMasks) {
  VoxelProject* project = Open(MakeProject("Points", 1));
  std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock();
  // The colour (1, 2, 3, 4) marks a point as untouched, so the checks can tell a skipped point
  // from a coloured one.
  auto point = [](const std::string& key) {
    MVD::VisualizationPoint p;
    p.m_key = key;
    p.m_valid = true;
    p.m_color = glm::ivec4(1, 2, 3, 4);
    return p;
  };
  // An ordinary mask, one beyond the palette's first round, mask 0, and two keys that are not
  // numbers.
  std::vector<MVD::VisualizationPoint> points{point("1"), point("17"), point("0"), point("x7"), point("")};
  vxtest::LogCapture log;
  // The column name must match exactly, including case; otherwise the function returns false and
  // leaves the points as they are.
  EXPECT_FALSE(project->MaskScatterplotCustomizeColorsPointColors("mask id", points));
  EXPECT_EQ(points[0].m_color, glm::ivec4(1, 2, 3, 4));
  EXPECT_TRUE(project->MaskScatterplotCustomizeColorsPointColors("Mask ID", points));
  const glm::vec3 first = GetPaletteColor(1);
  EXPECT_EQ(points[0].m_color, glm::ivec4(int(first.r), int(first.g), int(first.b), 0));
  // The palette repeats, so masks 1 and 17 share a colour.
  EXPECT_EQ(points[1].m_color, points[0].m_color);
  const glm::vec3 zero = GetPaletteColor(0);
  EXPECT_EQ(points[2].m_color, glm::ivec4(int(zero.r), int(zero.g), int(zero.b), 0));
  EXPECT_EQ(points[3].m_color, glm::ivec4(1, 2, 3, 4));
  // Two of the keys are malformed, yet the message appears once.
  EXPECT_EQ(log.Count("Invalid mask scatterplot point"), 1);

  // Picking highlights the mask, in overlapping mode by its bit.
  EXPECT_EQ(project->MaskScatterplotPointSelectedOrHovered(point("3")), 3);
  // A key that is no number yields 0 instead of an error.
  EXPECT_EQ(project->MaskScatterplotPointSelectedOrHovered(point("three")), 0);
  dvr->SetOverlapMasks(true);
  // With overlapping masks each mask is one bit, and mask 3 is the third: 1 << 2 = 4.
  EXPECT_EQ(project->MaskScatterplotPointSelectedOrHovered(point("3")), 4);
  // Selecting takes the mask itself.
  project->GetOctree()->SetMaskedVolumeByID(3, 2.0f);
  project->MaskScatterplotPointSelected(point("3"));
  EXPECT_EQ(project->GetROIManager()->GetMaskID(), 3);
  // The paint value follows the selection in its overlapping form, so painting goes on with the
  // mask that was picked.
  EXPECT_EQ(dvr->GetPaintValue(), DenseVoxelRenderer::MaskValueOf(3, true));
  dvr->SetOverlapMasks(false);

  // Annotated rows name their masks through the first column.
  auto name = std::make_shared<MVD::IntColumn>("Cell");
  auto size = std::make_shared<MVD::FloatColumn>("Size");
  MVD::DataTable table("cells", {name, size});
  // Here the row's key is just a label, and the mask number stands in the first column. The third
  // row has text there that cannot be read as a mask.
  table.AddRow("a", {"3", "1.5"});
  table.AddRow("b", {"4", "2"});
  table.AddRow("c", {"no", "2"});
  project->GetMultivariateDataMap()[MVD::DataSource::AnnotatedMasks] =
      std::make_shared<MVD::Visualization>(m_core.get(), table);
  std::vector<MVD::VisualizationPoint> annotated{point("a"), point("b"), point("c"), point("zz")};
  // Only the column that names the masks, the first one, can colour the points; "Size" is
  // declined.
  EXPECT_FALSE(project->AnnotatedMaskScatterplotCustomizeColorsPointColors("Size", annotated));
  EXPECT_TRUE(project->AnnotatedMaskScatterplotCustomizeColorsPointColors("Cell", annotated));
  const glm::vec3 third = GetPaletteColor(3);
  EXPECT_EQ(annotated[0].m_color, glm::ivec4(int(third.r), int(third.g), int(third.b), 0));
  // Cleared to 0 are the row of mask 4, the row with an unreadable mask and the key "zz", which
  // has no row. Mask 3 keeps its colour because a volume was recorded for it above.
  for (size_t i : {1, 2, 3}) EXPECT_EQ(annotated[i].m_color, glm::ivec4(0)) << i;  // mask 4 has no voxels
  // Starts from another mask, so that a selection without effect can be told from a successful
  // one.
  project->GetROIManager()->SetMaskID(1);
  project->AnnotatedMaskScatterplotPointSelected(point("b"));
  // Point "b" names mask 4, which has no voxels, so the selection stays at 1.
  EXPECT_EQ(project->GetROIManager()->GetMaskID(), 1);
  project->AnnotatedMaskScatterplotPointSelected(point("a"));
  EXPECT_EQ(project->GetROIManager()->GetMaskID(), 3);

  // The current source decides what the driver's mask histograms refill.
  m_core->GetWorldState()->Write<uint8_t>(StateSync::WorldState::MVD_SOURCE, 2);
  project->CreateStackForMaskMVD();
  // Mask 3 is the one mask with a recorded volume, so it is the only one queued for measuring.
  EXPECT_EQ(project->GetMaskStatisticsStack(), std::vector<uint16_t>{3});

  // The imported view's axes are stored as four int32.
  ProjectIO::DBAccessor db = project->GetProject().GetDBAccessor();
  std::string axes;
  // Without an imported view nothing is stored, which the failed read of the record confirms.
  project->SaveAnnotationMVDAxisIndex();
  EXPECT_FALSE(db.Get(db.ExperimentKey("mvdAxisIndex").c_str(), axes));
  project->GetMultivariateDataMap()[MVD::DataSource::Imported] = std::make_shared<MVD::Visualization>(m_core.get(), table);
  project->SaveAnnotationMVDAxisIndex();
  ASSERT_TRUE(db.Get(db.ExperimentKey("mvdAxisIndex").c_str(), axes));
  // The view starts with the table's first two columns on its axes, and -1 stands for an axis
  // without a column. The record is compared byte by byte: four numbers of 4 bytes make 16.
  const int32_t expected[4] = {0, 1, -1, -1};
  EXPECT_EQ(axes, std::string(reinterpret_cast<const char*>(expected), 16));
}

}  // namespace
