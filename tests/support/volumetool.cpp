/*
 * Gives tool tests a live core with a small real volume open in it. SetUp creates the core and a
 * 72 by 72 offscreen target, OpenVolume prepares a project on disk and opens it, and CloseProject
 * lets go of it and settles background work. Steps that disturb the framebuffer binding are
 * followed by binding the target again. The archive of a project is meant to be unpacked only
 * after it has been closed.
 */
#include "support/volumetool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "configsettings/configmanager.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/python.h"
#include "support/slabproject.h"
#include "taskmanager/taskmanager.h"

namespace vxtest {

void VolumeToolTest::SetUp() {
  ShippedSessionTest::SetUp();
  // GoogleTest still calls TearDown after a skip, so there m_core is null and no target was set
  // up.
  if (IsSkipped()) return;
  UseShippedRenderSchemes();
  ConfigManager::SetVariable("demoMode", false);
  m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  m_target.Init(72, 72, true, false, true, false);
  m_target.Bind();
}

void VolumeToolTest::TearDown() {
  EndCoreSession(m_core);
  if (!IsSkipped()) QX::FBO::BindDefault();
  ConfigManager::ResetVariable("demoMode");
  ShippedSessionTest::TearDown();
}

VoxelProject* VolumeToolTest::OpenVolume(const std::string& name, const std::string& unit,
                                         const std::vector<std::string>& labelTexts) {
  namespace fs = std::filesystem;
  const fs::path home(Home());
  const fs::path root = home / "projects";
  const std::string path = (root / name).string();
  // A second call with the same name reuses the converted volume, but still writes the unit, voxel
  // size and labels anew. Label records beyond the new list are not removed here.
  if (!fs::exists(root / name)) {
    const std::string tiff = (home / (name + ".tif")).string();
    EXPECT_ORACLE_OK(RunPython("import sys, numpy as np, tifffile\n"
                               "v = np.random.default_rng(5).integers(0, 256, (16, 16, 16)).astype(np.uint8)\n"
                               "tifffile.imwrite(sys.argv[1], v)\n",
                               {tiff}));
    ConvertTiffToProject(tiff, root.string(), name);
  }
  {
    // The scope ends the store and its accessor before VoxelProject opens the same folder below.
    ProjectIO::Project store = ProjectIO::OpenProject(path);
    EXPECT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
    store.SetVoxelUnit(unit);
    store.SetVoxelSize(glm::vec3(1.0f));
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    for (size_t i = 0; i < labelTexts.size(); ++i)
      db.PutString(db.ExperimentKey("labels::" + std::to_string(i)), labelTexts[i]);
  }
  auto* project = new VoxelProject(m_core.get());
  project->Init();
  m_core->SetProject(project);
  EXPECT_TRUE(project->OpenProjectFile(path.c_str(), false));
  // Opening binds the window's framebuffer, which this context lacks.
  m_target.Bind();
  // The grey-level estimate is stored once, in the background: settled first.
  EXPECT_TRUE(project->WaitForTotalGrayValue(20000));
  return project;
}

void VolumeToolTest::CloseProject() {
  m_core->SetProject(nullptr);
  // Work still queued is finished first, then Update runs its completions on this thread; the
  // other order would leave those completions pending.
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  m_target.Bind();
}

std::string VolumeToolTest::ClosedDatabase(const std::string& folder) {
  const std::string unpacked = Home() + "/" + folder;
  // The script insists on exactly one .vxm below projects, so a test that made two projects fails
  // here.
  EXPECT_ORACLE_OK(RunPython("import sys, glob, zipfile\n"
                             "found = glob.glob(sys.argv[1] + '/projects/**/*.vxm', recursive=True)\n"
                             "assert len(found) == 1, found\n"
                             "zipfile.ZipFile(found[0]).extractall(sys.argv[2])\n",
                             {Home(), unpacked}));
  return unpacked;
}

void VolumeToolTest::UseTextEngine() {
  TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  // Creating the link throws if it already exists, so this can be called once per temporary home.
  // The search path and the link must be in place before the font styles are loaded.
  std::filesystem::create_directory_symlink("/usr/share/fonts/truetype/dejavu", Home() + "/fonts");
  QX::FileSystem::AddResourcesSearchPath(QX::FileSystem::Path(Home()));
  m_core->LoadFontStyles();
}

}  // namespace vxtest
