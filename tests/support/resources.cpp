/*
 * Prepares the resources, working folder and settings that tests run on, and ends a session's core
 * in order. Much of this state is program-wide (search paths, the managers' directories, the
 * render list, the task pool), so it outlasts a single test and is set again or reset by the
 * helpers here. The fixtures run their base's SetUp first, then add their own part.
 */
#include "support/resources.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "taskmanager/taskmanager.h"

namespace vxtest {

void ResourceTest::SetUp() {
  TempHomeTest::SetUp();
  QX::FileSystem::ResetResources();
  m_resources = Home() + "/resources";
  std::filesystem::create_directories(m_resources);
  QX::FileSystem::AddResourcesSearchPath(m_resources);
}

void ResourceTest::TearDown() {
  QX::FileSystem::ResetResources();
  TempHomeTest::TearDown();
}

void ResourceTest::WriteResource(const std::string& name, const std::string& bytes) {
  const std::filesystem::path path = std::filesystem::path(m_resources) / name;
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path.string(), bytes);
}

// Passing the ZipInfo to writestr keeps each entry's name, date and compression method. An entry
// the source does not hold is no error: the copy is then complete.
ProcessResult CopyArchiveWithout(const std::string& source, const std::string& target,
                                 const std::string& entry) {
  return RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as source, zipfile.ZipFile(sys.argv[2], 'w') as target:\n"
      "    for item in source.infolist():\n"
      "        if item.filename != sys.argv[3]:\n"
      "            target.writestr(item, source.read(item.filename))\n",
      {source, target, entry});
}

std::unique_ptr<WorkingDirectory> EnterSessionFolder(const std::string& home, const std::string& archive) {
  const std::string session = home + "/session";
  std::filesystem::create_directories(session);
  const ProcessResult copied = CopyArchiveWithout(archive, session + "/data.qx", "shaders/RenderSchemes.xml");
  if (copied.exitCode != 0) {
    ADD_FAILURE() << "the data archive was not copied: " << copied.output;
    return nullptr;
  }
  // The working folder changes before the settings are initialised, so Init already runs inside
  // the session folder.
  auto working = std::make_unique<WorkingDirectory>(session);
  ConfigManager::Init();
  return working;
}

WorkingDirectory::WorkingDirectory(const std::string& folder) {
  // The old folder is saved first, because current_path throws when the new one cannot be entered.
  m_previous = std::filesystem::current_path().string();
  std::filesystem::current_path(folder);
}

WorkingDirectory::~WorkingDirectory() {
  // The error_code overload does not throw on a filesystem error, such as a previous folder that
  // is gone by now; an exception leaving a destructor would end the program.
  std::error_code ignored;
  std::filesystem::current_path(m_previous, ignored);
}

void UseShippedDataFolder() {
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  QX::ShaderManager::GetInstance().SetDirectory("shaders/");
  QX::TextureManager::GetInstance().SetDirectory("Textures/");
  GUILoader::GetInstance().SetDirectory("Menus/");
}

void UseShippedRenderSchemes() {
  std::vector<RenderSchemes::Render>& renders = RenderSchemes::GetRenders();
  // Four entries with "Volume" first count as the shipped list and are kept, which saves reading
  // the file again.
  if (renders.size() != 4 || renders[0].GetName() != "Volume") {
    renders.clear();
    RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
  }
}

void ShippedSessionTest::SetUp() {
  SettingsHomeTest::SetUp();
  std::string why;
  // GTEST_SKIP returns from this function only; a derived SetUp goes on unless it checks IsSkipped
  // itself.
  if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  UseShippedDataFolder();
}

// The pool is emptied while the core still exists, so that work or completions using the core
// never meet a destroyed one. A null core is allowed: the pool and the fonts are still dealt with.
void EndCoreSession(std::unique_ptr<Core>& core) {
  if (core) core->SetProject(nullptr);
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
  core.reset();
  TextEngine::GetInstance().Free();
}

}  // namespace vxtest
