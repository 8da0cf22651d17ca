// The LabVIEW entry points: the voxel and scene frames, a ctypes host that
// starts, restarts and closes the application and makes and opens a
// project, and the crosshair and region of the main volume in process.
#include "labviewfacade/labviewfacade.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "core/core.h"
#include "datalibraries/volumelibrary.h"
#include "executiondriver/executiondriver.h"
#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/crosshair.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/display.h"
#include "support/python.h"
#include "support/resources.h"
#include "vxapplication/vxapplication.h"

namespace {

namespace fs = std::filesystem;

// The scene has its origin at the centre of the volume, so scene = (voxel - dimensions / 2) *
// voxelSize. Voxel 0 becomes (0 - 50) * 0.5 = -25 in x and (0 - 10) * 2 = -20 in z.
TEST(LabViewCoordinates, VoxelAndSceneFramesConvertBothWays) {
  const glm::vec3 voxelSize(0.5f, 0.5f, 2.0f);
  const glm::vec3 dimensions(100.0f, 100.0f, 20.0f);
  EXPECT_EQ(LabView::VoxelToScene(voxelSize, dimensions, {50, 50, 10}), glm::vec3(0.0f));
  EXPECT_EQ(LabView::VoxelToScene(voxelSize, dimensions, {0, 0, 0}), glm::vec3(-25.0f, -25.0f, -20.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The reverse is scene / voxelSize + dimensions / 2, cut to whole numbers. The last row needs
  // explicit handling, because converting a float outside the range of int, or a NaN, is undefined
  // in C++: values are clamped to the limits of int and NaN becomes 0.
  const struct {
    glm::vec3 scene;
    glm::ivec3 voxel;
  } cases[] = {
      {{0.0f, 0.0f, 0.0f}, {50, 50, 10}},
      {{0.74f, 0.0f, 0.0f}, {51, 50, 10}},      // 51.48, cut toward zero
      {{-25.2f, 0.0f, -20.5f}, {0, 50, 0}},     // -0.4 and -0.25 cut to 0
      {{1e30f, -1e30f, nan}, {INT_MAX, INT_MIN, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabView::SceneToVoxel(voxelSize, dimensions, c.scene), c.voxel)
        << c.scene.x << ", " << c.scene.y << ", " << c.scene.z;
  }
}

// A session folder with the data archive and a twenty-slice TIFF stack and
// a BMP written by Python's imaging libraries.
class WindowLabView : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    VX_REQUIRE_DISPLAY();
    m_session = Home() + "/session";
    m_projects = Home() + "/projects";
    fs::create_directories(m_session + "/stack");
    fs::create_directories(m_projects);
    fs::copy_file(VOXENTA_DATA_ARCHIVE, m_session + "/data.qx");
    // Pixel values rise along each plane and shift by 7 per slice, so no two slices are alike. A
    // plane holds 64 * 48 * 2 = 6144 bytes of pixels, so cutting a file to 400 bytes is certain to
    // end inside them while the ten files before it still read normally.
    ASSERT_ORACLE_OK(vxtest::RunPython(
        "import sys, numpy, tifffile\n"
        "from PIL import Image\n"
        "for z in range(20):\n"
        "    plane = (numpy.arange(64 * 48, dtype=numpy.uint16).reshape(48, 64) + z * 7) % 4000\n"
        "    tifffile.imwrite('%s/stack/slice_%03d.tif' % (sys.argv[1], z), plane)\n"
        "Image.new('L', (8, 8)).save(sys.argv[1] + '/picture.bmp')\n"
        "# A stack whose eleventh file ends inside its pixels.\n"
        "import os, shutil\n"
        "shutil.copytree(sys.argv[1] + '/stack', sys.argv[1] + '/broken')\n"
        "with open(sys.argv[1] + '/broken/slice_010.tif', 'r+b') as f:\n"
        "    f.truncate(400)\n",
        {m_session}));
    // Entered last, once the folder holds its copy of the archive, so the application started by a
    // test finds data.qx in its working directory.
    m_working = std::make_unique<vxtest::WorkingDirectory>(m_session);
  }
  void TearDown() override {
    // Leaves the session folder before the base class tears down. Resetting an empty pointer does
    // nothing, so this also holds when SetUp ended early.
    m_working.reset();
    ResourceTest::TearDown();
  }

  std::string Tiff() const { return m_session + "/stack/slice_000.tif"; }
  std::string Bmp() const { return m_session + "/picture.bmp"; }

  // Runs the library inside a separate Python process, so that global state from one scenario
  // cannot reach another test. It checks with EXPECT rather than ASSERT because gtest's fatal
  // checks need a function that returns void.
  std::map<std::string, std::string> Host(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> all = {VOXENTA_LIBRARY};
    all.insert(all.end(), args.begin(), args.end());
    const vxtest::ProcessResult result = vxtest::RunOracle("labview_host.py", all);
    EXPECT_ORACLE_OK(result);
    if (output) *output = result.output;
    return vxtest::KeyValueLines(result.output);
  }

  std::string m_session;
  std::string m_projects;
  std::unique_ptr<vxtest::WorkingDirectory> m_working;
};

TEST_F(WindowLabView, ACtypesHostStartsOnceRestartsCleanAndSeesTheWindowClose) {
  // Terminate frees the session and its window: a restart makes one of each.
  const std::map<std::string, std::string> expected = {
      {"windows_first", "1"},       {"windows_second_init", "1"}, {"listeners_second_init", "1"},
      {"windows_terminated", "0"},  {"listeners_terminated", "0"}, {"windows_restarted", "1"},
      {"listeners_restarted", "1"}, {"closing_before", "False"},  {"closing_after", "True"},
      {"closing_terminated", "False"}, {"done", "True"},
  };
  // Compares the complete map, so a missing or an additional line of output fails as well; the
  // "done" entry shows that the host reached its end.
  EXPECT_EQ(Host({"lifecycle"}), expected);
}

TEST_F(WindowLabView, ACtypesHostCreatesListsAndOpensAProject) {
  std::string output;
  const std::map<std::string, std::string> seen =
      Host({"project", "Cells", m_projects, Tiff(), Bmp()}, &output);
  EXPECT_EQ(seen.at("no_project_x"), "0");
  // An unsupported source is refused with a message and without leaving a project folder, which
  // the next checks confirm.
  EXPECT_EQ(seen.at("created_bmp"), "False");
  EXPECT_NE(output.find("Unsupported file type."), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(m_projects + "/FromBmp"));
  EXPECT_EQ(seen.at("created_tiff"), "True");
  EXPECT_NE(output.find("Finished creating project!"), std::string::npos);
  EXPECT_EQ(seen.at("created_null"), "False");
  EXPECT_EQ(seen.at("opened"), "True");
  EXPECT_EQ(seen.at("crosshair"), "3,4,5");

  // The index is read with jq rather than through VolumeLibrary, so the check covers the file as
  // other programs see it. The newline is added by jq.
  const std::string index = VolumeLibrary().GetFilePath();
  const vxtest::ProcessResult listed = vxtest::RunProcess({"jq", "-r", ".Projects.Cells.path", index});
  EXPECT_EQ(listed.output, m_projects + "/Cells/Cells.vxg\n");
}

// In process, through the same global driver.
TEST_F(WindowLabView, TheCrosshairAndRegionFollowTheMainVolume) {
  LabViewFacade_Init();
  ExecutionDriver& driver = LabView::GetExecutionDriver();
  ASSERT_TRUE(driver.GetApp()->IsInitialised());
  Core& core = driver.GetApp()->GetCore();

  // Without a main volume nothing moves and everything reads 0.
  LabViewFacade_SetCrosshair(1, 2, 3, true);
  LabViewFacade_SetROI(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(LabViewFacade_GetCrosshairPositionX(), 0);

  ASSERT_TRUE(LabViewFacade_CreateProject("Cells", m_projects.c_str(), Tiff().c_str(), false));
  const std::string file = m_projects + "/Cells/Cells.vxg";
  EXPECT_TRUE(core.GetVolumeLibrary()->HasEntry("Cells"));
  // A second project of that name leaves the first as it was.
  EXPECT_FALSE(LabViewFacade_CreateProject("Cells", m_projects.c_str(), Tiff().c_str(), false));
  // The name becomes both folder and file name, so one that leads out of the projects folder has
  // to be refused.
  EXPECT_FALSE(LabViewFacade_CreateProject("../Cells", m_projects.c_str(), Tiff().c_str(), false));
  EXPECT_FALSE(LabViewFacade_CreateProject("Gone", m_projects.c_str(), (m_session + "/none.tif").c_str(), false));
  // A conversion that fails ends the progress loop and leaves nothing behind.
  const std::string broken = m_session + "/broken/slice_000.tif";
  EXPECT_FALSE(LabViewFacade_CreateProject("Broken", m_projects.c_str(), broken.c_str(), false));
  EXPECT_FALSE(fs::exists(m_projects + "/Broken"));
  EXPECT_FALSE(core.GetVolumeLibrary()->HasEntry("Broken"));
  {
    // The voxel size is changed while the project is closed to the application, and the scope ends
    // before the facade opens the file. Unequal sizes make a mixed-up axis or a missing scale
    // visible in the later checks.
    ProjectIO::Project project = ProjectIO::OpenProject(file);
    ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
    project.SetVoxelSize(glm::vec3(0.5f, 0.5f, 2.0f));
    project.Close();
  }

  LabViewFacade_OpenProject(file.c_str());
  VoxelProject* volume = nullptr;
  // Opening completes over several frames, so Update is called until the project is there and its
  // file is valid. A volume that is not yet valid is set back to null to keep the loop going, and
  // 500 frames bound the wait.
  for (int frame = 0; frame < 500 && !volume; ++frame) {
    LabViewFacade_Update();
    volume = BaseProject::ToVoxelProject(core.GetProject());
    if (volume && volume->GetProject().GetStatus() != ProjectIO::PS_VALID) volume = nullptr;
  }
  ASSERT_NE(volume, nullptr);
  const glm::vec3 voxelSize = volume->GetProject().GetVoxelSize();
  ASSERT_EQ(voxelSize, glm::vec3(0.5f, 0.5f, 2.0f));
  // The stack size is in scene units; dividing by the voxel size gives the number of voxels, and
  // half of that is the voxel at the scene's origin.
  const glm::ivec3 centre(volume->GetStackSize() / voxelSize * 0.5f);
  Crosshair& crosshair = *volume->GetCrosshair();

  LabViewFacade_SetCrosshair(centre.x, centre.y, centre.z, true);
  EXPECT_EQ(crosshair.GetPosition(), glm::vec3(0.0f));
  EXPECT_EQ(glm::ivec3(LabViewFacade_GetCrosshairPositionX(), LabViewFacade_GetCrosshairPositionY(),
                       LabViewFacade_GetCrosshairPositionZ()),
            centre);
  crosshair.SetPosition(glm::vec3(0.74f, 0.0f, 0.0f));
  // 0.74 / 0.5 = 1.48 voxels from the centre, cut to 1.
  EXPECT_EQ(LabViewFacade_GetCrosshairPositionX(), centre.x + 1);

  // Visible: three strokes of two vertices into the session's renderer.
  GeometryRenderer& renderer = *core.GetGeometryRenderer();
  // Hiding the crosshair stops its drawing but not its movement: the position reads back as 8 in
  // both passes. Clearing before each Update keeps the first pass's six vertices out of the second
  // count.
  for (bool visible : {true, false}) {
    LabViewFacade_SetCrosshair(7, 8, 9, visible);
    renderer.Clear(false);
    crosshair.Update();
    EXPECT_EQ(renderer.GetGlowLines().size(), visible ? 6u : 0u);
    EXPECT_EQ(LabViewFacade_GetCrosshairPositionY(), 8);
  }
  for (const GeometryRenderer::Vertex& vertex : renderer.GetVertices()) EXPECT_EQ(vertex.color[0], 100);

  // Both corners are converted; the box is spanned by their minimum and maximum.
  LabViewFacade_SetROI(10, 12, 6, 2, 4, 1);
  ROIManager* roi = volume->GetROIManager();
  const glm::vec3 dimensions = volume->GetStackSize() / voxelSize;
  EXPECT_EQ(roi->GetMin(), LabView::VoxelToScene(voxelSize, dimensions, {2, 4, 1}));
  EXPECT_EQ(roi->GetMax(), LabView::VoxelToScene(voxelSize, dimensions, {10, 12, 6}));

  // Terminate frees the session, so core, volume, crosshair, renderer and roi must not be used
  // from here on. The global driver remains, and the getters fall back to 0.
  LabViewFacade_Terminate();
  EXPECT_FALSE(driver.GetApp()->IsInitialised());
  EXPECT_EQ(LabViewFacade_GetCrosshairPositionX(), 0);
}

}  // namespace
