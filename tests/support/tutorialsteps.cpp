/*
 * Writes a tutorial file for a test and reloads the tutorial singleton from it, replacing the
 * resource search folders on the way.
 */
#include "support/tutorialsteps.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qxframework/qxfilesystem/filesystem.h"
#include "tutorial/tutorial.h"

namespace vxtest {

void LoadTutorialSteps(const std::string& folder, const std::string& xml) {
  std::filesystem::create_directories(folder);
  {
    // The inner scope closes and flushes the stream before Load reads the file.
    std::ofstream out(std::filesystem::path(folder) / "Tutorial.xml", std::ios::binary | std::ios::trunc);
    out << xml;
    ASSERT_TRUE(out.good()) << folder;
  }
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(folder);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  Tutorial::GetInstance().Load();
}

}  // namespace vxtest
