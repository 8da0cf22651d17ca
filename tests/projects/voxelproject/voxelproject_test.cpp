// A volume project: opening binds the placement to the store (box, records of
// the trace), the axis correction of anisotropic voxels, and the openings
// that must fail with a report instead of binding a bad store.
#include "projects/voxelproject/voxelproject.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "foundation/voxels/autocount/autocounter.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/dvidgrabber.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "online/urlservice.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

// Projects are made with the GL context current (their renderers).
class VoxelProjectTest : public vxtest::ShippedSessionTest {
 protected:
  // The base SetUp can skip the test, but its return leaves just that function, so the skip has to
  // be asked for again here before a store is written. Afterwards "path" names a closed store of 8
  // x 8 x 8 voxels.
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    path = MakeProject("Cell", glm::ivec3(8), glm::vec3(1.0f));
  }

  // Writes a store with a single block and returns its folder. The Project object ends with this
  // function, so callers open the result from disk. A failed AddBlock is reported with EXPECT
  // because googletest's ASSERT macros need a function that returns void.
  std::string MakeProject(const std::string& name, glm::ivec3 size, glm::vec3 voxelSize) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    Project p = CreateProject(root, name);
    p.Init(UINT16, SingleChannel, size, 1, 0);
    p.SetVoxelSize(voxelSize);
    EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, size), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
    return (root / name).string();
  }

  // Init has to come before OpenProjectFile. A failed opening marks the test as failed but still
  // hands back the object, so callers never receive a null pointer.
  std::unique_ptr<VoxelProject> Open(const std::string& where) {
    auto project = std::make_unique<VoxelProject>(&m_core, false);
    project->Init();
    EXPECT_TRUE(project->OpenProjectFile(where.c_str(), false));
    return project;
  }

  // Handed by address to the projects. Those are locals of the test bodies and are destroyed
  // before the fixture's members, so the core outlives them.
  Core m_core;
  // Folder of the "Cell" store; stays empty when the session is skipped.
  std::string path;
};

// Probes ids 0 to 9 and takes an x of exactly 0.000001f as the mark of an id without a vertex. The
// x component otherwise holds the point's type, with the position in y, z and w. Points with an id
// of 10 or more would not be counted.
size_t VertexCount(SWCManager& manager) {
  size_t count = 0;
  for (int64_t id = 0; id < 10; ++id) count += manager.GetVertex(id).x != 0.000001f;
  return count;
}

// The first project lives in an inner scope so that it is destroyed before the second opening;
// what the reopened project finds must therefore come from the store.
TEST_F(VoxelProjectTest, OpeningAndReinjectingLoadTheTrace) {
  {
    std::unique_ptr<VoxelProject> project = Open(path);
    ASSERT_EQ(project->GetProject().GetStatus(), PS_VALID);
    EXPECT_EQ(project->GetSWCManager()->GetTransform(), project->GetProject().GetSWCTransform());
    SWCManager* trace = project->GetSWCManager();
    EXPECT_EQ(VertexCount(*trace), 0u);
    trace->InsertPoint({1, 2, 3}, 1, 1);
    trace->InsertPoint({4, 5, 6}, 1, 1);
    trace->InsertEdge(1, 0);

    // Another writer of the same database; the project sees it once it re-reads.
    SWCManager other;
    // The second manager writes through the same database but keeps its own points in memory. That
    // is why the project's trace still counts 2 after the insertion and reaches 3 after
    // ReinjectDB.
    other.InjectDB(project->GetProject().GetDBAccessor());
    other.InsertPoint({7, 8, 9}, 2, 1);
    EXPECT_EQ(VertexCount(*trace), 2u);
    project->ReinjectDB();
    EXPECT_EQ(VertexCount(*trace), 3u);
  }
  std::unique_ptr<VoxelProject> reopened = Open(path);
  EXPECT_EQ(VertexCount(*reopened->GetSWCManager()), 3u);
  // Ids start at 0, so the third point, inserted by the other manager, has id 2. It reads back as
  // (2, 7, 8, 9): type 2, then the position.
  const glm::vec4 vertex = reopened->GetSWCManager()->GetVertex(2);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(vertex[i], glm::vec4(2, 7, 8, 9)[i], 1e-5f);
}

// Three kinds of annotation are written by one project and looked for in the next, first in the
// managers' lists and then among the vertices drawn by one Update.
TEST_F(VoxelProjectTest, AnnotationsAreLoadedAtOpeningAndDrawnEachFrame) {
  {
    std::unique_ptr<VoxelProject> project = Open(path);
    project->GetCountingPointManager()->InsertPoint({1, 2, 3}, 2);
    project->GetDecoratorToolManager()->PushBox({0, 0, 0, 1}, {1, 1, 1, 1}, 0.5f, {9, 9, 9, 255});
    project->GetMeasuringToolManager()->AddMeasurement({{0, 0, 0}, {3, 4, 0}}, {0, 5});
  }
  std::unique_ptr<VoxelProject> reopened = Open(path);
  MeasuringToolManager* measurements = reopened->GetMeasuringToolManager();
  ASSERT_EQ(measurements->GetMeasurements().size(), 1u);
  // The second anchor lies at (3, 4, 0), so the length from the origin is the square root of 9 +
  // 16, which is 5.
  EXPECT_EQ(measurements->GetMeasurements()[0][1].cumulativeLength, 5.0f);
  // The 8-voxel cube is centred on the origin and reaches 4 on each axis, which puts the scale bar
  // at -2 - 4 = -6 on all three.
  EXPECT_EQ(measurements->GetScaleBarPosition(),
            glm::vec3(-2.0f) - reopened->GetTransformation()->GetBoundingBox().max);
  CountingPointManager* points = reopened->GetCountingPointManager();
  ASSERT_EQ(points->GetTotalCount(), 1);
  EXPECT_EQ(points->GetCountPointList()[0].position, glm::vec3(1, 2, 3));
  ASSERT_EQ(reopened->GetDecoratorToolManager()->GetBoxContainer().size(), 1u);

  // Both draw into the front renderer in the project's update.
  reopened->Update(0.016f);
  // The renderer's vertex list mixes the output of several managers, so the loop looks for one
  // vertex of each kind instead of comparing counts or positions in the list.
  bool pointDrawn = false;
  bool boxDrawn = false;
  bool anchorDrawn = false;
  for (const GeometryRenderer::Vertex& v : reopened->GetGrFront()->GetVertices()) {
    // Position and colour are tested together, since another annotation could put a vertex at the
    // same place.
    pointDrawn |= v.position == glm::vec3(1, 2, 3) && v.color[0] == 255 && v.color[1] == 240;
    // The box is recognised by the unusual colour (9, 9, 9) it was pushed with.
    boxDrawn |= v.color[0] == 9 && v.color[1] == 9;
    anchorDrawn |= v.position == glm::vec3(3, 4, 0) && v.size == 0.004f;
  }
  EXPECT_TRUE(pointDrawn);
  EXPECT_TRUE(boxDrawn);
  EXPECT_TRUE(anchorDrawn);
}

// Placement is checked on a stack of unequal sides, so a swapped axis would show. The correction
// is then checked on a second project with the setting off and on.
TEST_F(VoxelProjectTest, OpeningPlacesTheBoxAndCorrectsAnisotropicVoxels) {
  std::unique_ptr<VoxelProject> project = Open(MakeProject("Stack", glm::ivec3(64, 64, 32), glm::vec3(1.0f)));
  EXPECT_EQ(project->GetStackSize(), glm::vec3(64, 64, 32));
  const ITransformation::Box box = project->GetTransformation()->GetBoundingBox();
  EXPECT_EQ(box.min, glm::vec3(-32, -32, -16));
  EXPECT_EQ(box.max, glm::vec3(32, 32, 16));
  // The scale comes from the longest side, 64 voxels, and not from the depth of 32.
  EXPECT_FLOAT_EQ(project->GetTransformation()->GetScale(), 1.0f / 64.0f);  // the default placement
  EXPECT_EQ(project->GetType(), BaseProject::kVoxelProject);
  EXPECT_EQ(BaseProject::ToVoxelProject(project.get()), project.get());

  // A project that has just been opened counts as busy, and asking for the first frame does not
  // end that state by itself.
  EXPECT_TRUE(project->IsBusy());
  project->LoadFirstFrame();
  EXPECT_TRUE(project->IsBusy());

  // The new project is opened before the assignment destroys the old one, so for a moment both
  // exist on the same core.
  project = Open(MakeProject("Anisotropic", glm::ivec3(16, 16, 8), glm::vec3(1.0f, 1.0f, 2.0f)));
  // Update is what applies this setting, hence the call after each change. While it is off the
  // factors stay at 1, although the voxels are twice as deep as they are wide.
  ConfigManager::SetVariable("forceIsotropicity", false);
  project->Update(0.016f);
  EXPECT_EQ(project->GetTransformation()->GetAxisCorrection(), glm::vec3(1.0f));
  ConfigManager::SetVariable("forceIsotropicity", true);
  project->Update(0.016f);
  const glm::vec3 k = project->GetTransformation()->GetAxisCorrection();
  // The factors follow the inverse of the voxel sizes, (1, 1, 0.5), scaled to a length of the
  // square root of 3: the vector's length is 1.5, so 1 * 1.73205 / 1.5 = 1.1547 and 0.5 * 1.73205
  // / 1.5 = 0.57735.
  const glm::vec3 want(1.1547f, 1.1547f, 0.57735f);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(k[i], want[i], 1e-4f) << i;

  // Equal sizes stretch nothing; sizes that are no size stretch nothing either.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(VoxelProject::IsotropicCorrection(glm::vec3(3.0f))[i], 1.0f, 1e-6f);
  // One side of zero is enough to fall back to factors of 1 on all axes.
  EXPECT_EQ(VoxelProject::IsotropicCorrection(glm::vec3(0.0f, 1.0f, 1.0f)), glm::vec3(1.0f));
}

// A two-channel stack written by tifffile (an ImageJ hyperstack), converted
// as an import does: the opened project has the stack's size and the box
// centred on it.
TEST_F(VoxelProjectTest, ATwoChannelTiffStackOpensWithItsSizeAndBox) {
  const std::string tiff = (fs::path(Home()) / "two.tif").string();
  // The fixed seed gives the same voxels on each run. The array's axes are Z, C, Y, X, so its
  // shape (32, 2, 64, 64) must come out as a size of (64, 64, 32) with two channels.
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, numpy as np, tifffile\n"
      "v = np.random.default_rng(5).integers(0, 65536, (32, 2, 64, 64), dtype=np.uint16)\n"
      "tifffile.imwrite(sys.argv[1], v, imagej=True, metadata={'axes': 'ZCYX'})\n",
      {tiff}));
  DataProvider input = OpenTIFF(tiff);
  ASSERT_TRUE(input.Valid());
  ASSERT_EQ(int(input.GetChannelsCount()), 2);
  {
    // The scope and the Close end the writer's hold on the store before the project opens the same
    // folder.
    Project store = CreateProject(fs::path(Home()) / "projects", "Two");
    ConversionDriver driver(false);
    driver.SetInput(input);
    driver.SetOutput(store);
    driver.Start();
    // Start returns no verdict here; a failed conversion is seen through HasFailed, with its
    // reason in GetLastError.
    ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
    store.Close();
  }
  std::unique_ptr<VoxelProject> project = Open((fs::path(Home()) / "projects" / "Two").string());
  EXPECT_EQ(int(project->GetProject().GetChannelCount()), 2);
  EXPECT_EQ(project->GetStackSize(), glm::vec3(64, 64, 32));
  const ITransformation::Box box = project->GetTransformation()->GetBoundingBox();
  EXPECT_EQ(box.min, glm::vec3(-32, -32, -16));
  EXPECT_EQ(box.max, glm::vec3(32, 32, 16));
}

// Three dropped frames out of ten make 30%. With no frames at all the line is empty, so there is
// no share to compute from a total of zero.
TEST_F(VoxelProjectTest, LiveProjectLinesReportDroppedFrames) {
  EXPECT_EQ(VoxelProject::DroppedFramesLine(3, 10), "<c#ff7777ff>Live Project Frames Dropped:<b> 30%</b></c>");
  EXPECT_EQ(VoxelProject::DroppedFramesLine(0, 0), "");
}

// A file that vanished or was cut short before the opening: a report, no
// store bound, and the frame goes on without drawing it.
TEST_F(VoxelProjectTest, HostileOpeningsAreReportedAndBindNothing) {
  // The damage is done to a copy, leaving the fixture's own store whole.
  const fs::path truncated = fs::path(Home()) / "projects" / "Cut";
  fs::copy(path, truncated, fs::copy_options::recursive);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(truncated)) {
    if (entry.is_regular_file() && entry.path().extension() == ".vxg") fs::resize_file(entry.path(), 7);
  }
  // Three cases: a file that does not exist, a store whose .vxg files were cut to 7 bytes, and an
  // empty path.
  for (const std::string& bad : {(fs::path(Home()) / "gone.vxg").string(), truncated.string(), std::string()}) {
    SCOPED_TRACE(bad);
    vxtest::LogCapture log;
    // Built by hand because the Open helper expects success. The log capture is also new for each
    // case, so a report from an earlier one cannot satisfy the check.
    VoxelProject project(&m_core, false);
    project.Init();
    EXPECT_FALSE(project.OpenProjectFile(bad.c_str(), false));
    EXPECT_NE(project.GetProject().GetStatus(), PS_VALID);
    EXPECT_TRUE(log.Contains("project file")) << log.Text();
    // Both steps of a frame must cope with a project that has no store. The camera is null here,
    // which is acceptable because there is nothing to draw.
    project.Update(0.016f);
    project.OnNonUIRender(0, false, nullptr);
  }
}

// A store that names a DVID server: the project's grabber is configured when
// the project opens, and the slice it asks for arrives in the project's Update.
TEST_F(VoxelProjectTest, StoredDVIDServerShowsItsSlice) {
  vxtest::PyServer server("dvid_server.py", {"serve"});
  ASSERT_TRUE(server.Running());
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  // The service is one instance for the whole process and may already have been started, so it is
  // initialised only while it has no connections.
  if (service.GetConnectionCount() == 0) service.Init(2, WebUtils::ConnectionSettings());
  {
    // The fields are written through a Project of its own that is gone before the volume project
    // opens, since the grabber takes its configuration at opening.
    Project store = OpenProject(path);
    ASSERT_TRUE(store.SetDVIDFields("default", server.Url(""), "abc123", "grey"));
  }
  std::unique_ptr<VoxelProject> project = Open(path);
  DVIDGrabber* grabber = project->GetDVIDGrabber();
  ASSERT_NE(grabber, nullptr);
  EXPECT_TRUE(grabber->IsConfigured());

  DVIDSliceRequest request;
  request.centre = glm::vec3(3, 4, 5);
  request.width = 6;
  request.height = 4;
  request.firstDirection = glm::vec3(1, 0, 0);
  request.secondDirection = glm::vec3(0, 1, 0);
  grabber->RequestSlice(request);
  // The answer arrives asynchronously and is picked up by Update, so the loop polls for the
  // requested width of 6. The limit of 20 seconds turns a lost answer into a failed check instead
  // of a hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (grabber->GetCurrentSlice().width != 6 && std::chrono::steady_clock::now() < end) {
    project->Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(grabber->GetCurrentSlice().centre, request.centre);
  grabber->SetVisible(true);
  // A small offscreen target lets the slice be drawn without touching the default framebuffer,
  // which is bound again after the check.
  QX::FBO target;
  target.Init(8, 8, true, false, true, false);
  target.Bind();
  glViewport(0, 0, 8, 8);
  QX::Camera camera;
  // The error flag is the context's: only what this draw raises counts.
  while (glGetError() != GL_NO_ERROR) {
  }
  project->OnNonUIRender(0, false, &camera);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  QX::FBO::BindDefault();

  std::unique_ptr<VoxelProject> plain = Open(MakeProject("Plain", glm::ivec3(8), glm::vec3(1.0f)));
  // The grabber exists in a project without server fields too; only its configuration is missing.
  EXPECT_FALSE(plain->GetDVIDGrabber()->IsConfigured());
}

// The look saved in the metadata comes back when the project opens; damaged
// settings are reported, change nothing, and the opening goes on.
TEST_F(VoxelProjectTest, OpeningRestoresTheSavedRenderSettings) {
  // The catalogue is shared by the whole process, so the test fills it with one known render and
  // empties it again at the end.
  std::vector<RenderSchemes::Render>& catalogue = RenderSchemes::GetRenders();
  catalogue.clear();
  catalogue.emplace_back("Vol", "none", "none", "");
  RenderSchemes::FloatParameter alpha("Alpha");
  alpha.uniform = "u_alpha";
  alpha.value = 0.5f;
  catalogue.back().GetFloatVect().push_back(alpha);
  // Reads the value through the project's own schemes, not through the catalogue. Index 0 is the
  // single render put there above.
  const auto value = [](VoxelProject& project) {
    return project.GetRenderSchemes()->GetRender(0)->FindFloatParameter("Alpha")->value;
  };
  {
    std::unique_ptr<VoxelProject> project = Open(path);
    EXPECT_EQ(value(*project), 0.5f);
    // The change stays in this project's copy: the catalogue keeps 0.5, which the last opening
    // below relies on.
    project->GetRenderSchemes()->GetRender(0)->FindFloatParameter("Alpha")->value = 0.25f;
    project->GetRenderSchemes()->SetCurrentPalette(std::string("transfer"));
    ASSERT_TRUE(project->GetRenderSchemes()->SaveShaderSettings(project->GetProject(), 0));
  }
  {
    std::unique_ptr<VoxelProject> project = Open(path);
    EXPECT_EQ(value(*project), 0.25f);
    EXPECT_EQ(project->GetRenderSchemes()->GetCurrentPaletteID(), "transfer");
    // The record's key is built from the render's name "Vol" and the uniform's name "u_alpha". The
    // text written over it is no valid value for the slider.
    project->GetProject().GetDBAccessor().PutString("default::renders::Vol::u_alpha", "abc");
  }
  vxtest::LogCapture log;
  std::unique_ptr<VoxelProject> project = Open(path);
  EXPECT_TRUE(log.Contains("W: The render settings of")) << log.Text();
  // One damaged record discards the saved look as a whole: the slider is back at the catalogue's
  // 0.5 and the palette, whose own record was not touched, is empty as well.
  EXPECT_EQ(value(*project), 0.5f);
  EXPECT_EQ(project->GetRenderSchemes()->GetCurrentPaletteID(), "");
  // The project goes before the catalogue its renders were taken from is emptied.
  project.reset();
  catalogue.clear();
}

}  // namespace

namespace {

// One counter at a time: a second request while one exists is refused, and a
// dropped counter makes room for the next.
TEST_F(VoxelProjectTest, AutomaticCountingKeepsOneCounter) {
  // The session's settings choose kernel and channel, and they are read when counting is
  // requested, so they are set before each TiledConvolution call.
  std::unique_ptr<VoxelProject> project = Open(path);
  ConfigManager::SetVariable("autoCountKernel", 2.0f);
  ConfigManager::SetVariable("autoCountChn", 0);
  EXPECT_TRUE(project->AreClimbersDone());
  vxtest::LogCapture log;
  project->TiledConvolution(false);
  const std::shared_ptr<IAutoCounter> first = project->GetAutoCounter();
  ASSERT_TRUE(first);
  // With false as argument the count has finished by the time the call returns, so no polling is
  // needed.
  EXPECT_FLOAT_EQ(first->GetProgress(), 1.0f);
  EXPECT_TRUE(project->GetCountingPointManager()->GetDrawTempPoints());

  project->TiledConvolution(false);
  // The same pointer shows that the second request neither replaced nor restarted the counter,
  // even though the first had already finished.
  EXPECT_EQ(project->GetAutoCounter(), first);
  EXPECT_EQ(log.Count("========== Auto counter running. =========="), 1);

  project->ResetAutoCounter();
  EXPECT_FALSE(project->GetAutoCounter());
  // A channel the volume does not have: a counter that refuses to count.
  ConfigManager::SetVariable("autoCountChn", 2);
  project->TiledConvolution(false);
  // A refused channel still leaves a counter object behind, so the reason is checked in the log
  // and not by a null pointer.
  ASSERT_TRUE(project->GetAutoCounter());
  EXPECT_EQ(log.Count("\"autoCountChn\" 2 is not a channel"), 1);
  // Settings outlive the project, so the valid channel is put back.
  ConfigManager::SetVariable("autoCountChn", 0);
}

}  // namespace
