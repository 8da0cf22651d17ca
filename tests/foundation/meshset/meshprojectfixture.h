// A full session (headless GL) with one small volume project whose metadata
// database the test fills before the project opens.
#pragma once

#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/storetestsupport.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace vxtest {

// A closed cube of half size `half` around `centre`, with its collision mesh.
inline std::shared_ptr<SurfaceMesh> Cube(const std::string& name, const glm::vec3& centre, float half) {
  auto mesh = std::make_shared<SurfaceMesh>(name);
  std::vector<float> vertices;
  for (int i = 0; i < 8; ++i) {
    vertices.insert(vertices.end(), {centre.x + (i & 1 ? half : -half), centre.y + (i & 2 ? half : -half),
                                     centre.z + (i & 4 ? half : -half), 0.0f});
  }
  mesh->SetVertices(vertices, 4);
  mesh->SetIndices16({0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                      2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3});
  mesh->SetBounds(centre - glm::vec3(half), centre + glm::vec3(half));
  mesh->BuildCollisionMesh(false);
  return mesh;
}

// A plain accessor on a LevelDB database at `path`, created when missing.
inline void OpenPlainDB(ProjectIO::DBAccessor& db, const std::string& path) {
  db = ProjectIO::DBAccessor();
  db.SetPath(path);
  leveldb::Options options;
  options.create_if_missing = true;
  std::string error;
  ASSERT_TRUE(db.Open(options, &error)) << error;
}

class MeshProjectTest : public SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    std::string why;
    if (!MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    UseShippedDataFolder();
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(Home()) / "projects";
    std::filesystem::create_directories(root);
    {
      ProjectIO::Project p = ProjectIO::CreateProject(root, "Cells");
      p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
      EXPECT_TRUE(p.AddBlock(MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      p.FinilizeConversion();
    }
    m_path = (root / "Cells").string();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().extension() == ".vxm") m_archive = entry.path().string();
    }
    ASSERT_FALSE(m_archive.empty()) << "no metadata archive";
  }
  void TearDown() override {
    m_core.reset();
    SettingsHomeTest::TearDown();
  }

  // Opens the project as Core's main project.
  VoxelProject* Open() {
    auto* project = new VoxelProject(m_core.get());
    project->Init();
    m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile(m_path.c_str(), false));
    return project;
  }
  // Closes the project; block loads still running hold the store until they end.
  void Close() {
    m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }

  // Runs the project's update until its mesh set holds no queued name; false
  // after 30 s.
  static bool LoadAll(VoxelProject* project) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!project->GetMeshSetPtr()->IsLoadQueueEmpty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      project->Update(0.016f);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Works on the database of the closed project (opened for the work alone
  // and packed again after it).
  void WithClosedDB(const std::function<void(ProjectIO::DBAccessor&)>& work) {
    ProjectIO::Project store = ProjectIO::OpenProject(m_path.c_str());
    ASSERT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    work(db);
  }

  static std::string Key(const std::string& inner) { return "default::" + inner; }

  std::unique_ptr<Core> m_core;
  std::string m_path;
  std::string m_archive;  // the closed project's metadata
};

}  // namespace vxtest
