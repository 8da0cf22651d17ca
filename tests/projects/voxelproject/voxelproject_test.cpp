// A volume project loads its trace from the project database when it opens
// and again when its records are re-read.
#include "projects/voxelproject/voxelproject.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "configsettings/configmanager.h"
#include "projectfileio/storetestsupport.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

class VoxelProjectTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    Project p = CreateProject(root, "Cell");
    p.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 0);
    ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
    path = (root / "Cell").string();
  }
  std::string path;
};

size_t VertexCount(SWCManager& manager) {
  size_t count = 0;
  for (int64_t id = 0; id < 10; ++id) count += manager.GetVertex(id).x != 0.000001f;
  return count;
}

TEST_F(VoxelProjectTest, OpeningAndReinjectingLoadTheTrace) {
  {
    VoxelProject project;
    project.OpenProjectFile(path.c_str(), false);
    ASSERT_EQ(project.GetProject().GetStatus(), PS_VALID);
    EXPECT_EQ(project.GetSWCManager()->GetTransform(), project.GetProject().GetSWCTransform());
    SWCManager* trace = project.GetSWCManager();
    EXPECT_EQ(VertexCount(*trace), 0u);
    trace->InsertPoint({1, 2, 3}, 1, 1);
    trace->InsertPoint({4, 5, 6}, 1, 1);
    trace->InsertEdge(1, 0);

    // Another writer of the same database; the project sees it once it re-reads.
    SWCManager other;
    other.InjectDB(project.GetProject().GetDBAccessor());
    other.InsertPoint({7, 8, 9}, 2, 1);
    EXPECT_EQ(VertexCount(*trace), 2u);
    project.ReinjectDB();
    EXPECT_EQ(VertexCount(*trace), 3u);
  }
  VoxelProject reopened;
  reopened.OpenProjectFile(path.c_str(), false);
  EXPECT_EQ(VertexCount(*reopened.GetSWCManager()), 3u);
  const glm::vec4 vertex = reopened.GetSWCManager()->GetVertex(2);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(vertex[i], glm::vec4(2, 7, 8, 9)[i], 1e-5f);
}

}  // namespace
