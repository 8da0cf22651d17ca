// The volume project of the menu tests: 8^3 voxels with one to four
// channels, made under home/projects and opened as the session's project;
// and the session those tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/core.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/menudriver.h"
#include "support/resources.h"

namespace vxtest {

// The core owns the project; a volume made before is opened again.
inline VoxelProject* OpenMenuVolume(Core& core, const std::string& home, int channels) {
  const std::filesystem::path root = std::filesystem::path(home) / "projects";
  std::filesystem::create_directories(root);
  const std::string name = "volume" + std::to_string(channels);
  if (!std::filesystem::exists(root / name)) {
    // Closed before the project opens it.
    ProjectIO::Project p = ProjectIO::CreateProject(root, name);
    const auto layout = static_cast<ProjectIO::Channels>(channels);
    const ProjectIO::DataType type = channels == 1 ? ProjectIO::UINT16 : ProjectIO::UINT8;
    p.Init(type, layout, glm::ivec3(8), 1, 0);
    const Raster block =
        channels == 1 ? MakeStoreBlock(2, glm::ivec3(8))
                      : Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(type, layout), glm::ivec3(8));
    EXPECT_TRUE(p.AddBlock(block, 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
  }
  auto* project = new VoxelProject(&core, false);
  project->Init();
  core.SetProject(project);
  EXPECT_TRUE(project->OpenProjectFile((root / name).string().c_str(), false));
  return project;
}

// A menu session with the shipped render list and the idle state at the bottom.
class VolumeMenuSessionTest : public MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    if (IsSkipped()) return;
    UseShippedRenderSchemes();
    Menus().PushState<IdleMenuState>();
  }

  // A volume with that many channels, the session's main project.
  VoxelProject* OpenVolume(int channels) { return OpenMenuVolume(*m_core, Home(), channels); }
};

}  // namespace vxtest
