// A session for the transformation tool's tests: two scripted hands holding
// "transformTool" of the test's tool list, on a converted 8^3 main project
// placed small in front of the viewer (a tenth of a unit per voxel); further
// projects open as the main or the attached one.
#pragma once

#include <filesystem>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/handsession.h"

namespace vxtest {

class TransformationSessionTest : public HandSessionTest {
 protected:
  // The tip is this far ahead of the hand (along -z for an unturned hand).
  static constexpr glm::vec3 kTipOffset{0.0f, 0.0f, -0.07f};

  // Call from SetUp after HandSessionTest::SetUp.
  void StartSession(const char* toolList) {
    main = OpenProject("Main", false);
    ASSERT_NE(main, nullptr);
    Place(main, glm::vec3(0.0f, 0.0f, -0.3f));
    Start(toolList);
    for (bool right : {true, false}) Hand(right)->SetPose(glm::vec3(right ? 2.0f : -2.0f, 0.0f, 0.0f), glm::mat4(1.0f));
  }
  void TearDown() override {
    if (m_core) {
      m_core->SetAttachedProject(nullptr);
      m_core->SetProject(nullptr);
      TaskManager::GetInstance()->WaitUntilIdle();
      TaskManager::GetInstance()->Update();
    }
    HandSessionTest::TearDown();
  }

  VoxelProject* OpenProject(const std::string& name, bool attached) {
    const std::filesystem::path root = std::filesystem::path(Home()) / "projects";
    std::filesystem::create_directories(root);
    {
      ProjectIO::Project p = ProjectIO::CreateProject(root, name);
      p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
      EXPECT_TRUE(p.AddBlock(MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      p.FinilizeConversion();
    }
    auto* project = new VoxelProject(m_core.get(), attached);
    project->Init();
    if (attached) {
      m_core->SetAttachedProject(project);
    } else {
      m_core->SetProject(project);
    }
    EXPECT_TRUE(project->OpenProjectFile((root / name).string().c_str(), false));
    return project;
  }
  // Centres the project's box at a world point, scaled and turned about y.
  static void Place(BaseProject* project, const glm::vec3& centre, float scale = 0.0125f, float turn = 0.0f) {
    ITransformation& t = *project->GetTransformation();
    const ITransformation::Box box = t.GetBoundingBox();
    const glm::vec3 middle = 0.5f * (box.min + box.max);
    t.SetTransform(glm::translate(glm::mat4(1.0f), centre) *
                   glm::rotate(glm::mat4(1.0f), turn, glm::vec3(0.0f, 1.0f, 0.0f)) *
                   glm::scale(glm::mat4(1.0f), glm::vec3(scale)) * glm::translate(glm::mat4(1.0f), -middle));
  }
  static glm::vec3 Centre(const BaseProject* project) {
    const ITransformation::Box box = project->GetTransformation()->GetBoundingBox();
    return project->GetTransformation()->LocalToWorld(0.5f * (box.min + box.max));
  }
  static glm::mat4 Model(const BaseProject* project) { return project->GetTransformation()->GetTransform(); }
  // Puts the hand, unturned, so that its tip is at a world point.
  void TipAt(bool right, const glm::vec3& tip) { Hand(right)->SetPose(tip - kTipOffset, glm::mat4(1.0f)); }
  TransformationTool& Logic(bool right) { return *ToolOf(right)->GetComponent<TransformationTool>(); }
  GeometryRenderer& Geometry() { return *m_core->GetGeometryRenderer(); }

  VoxelProject* main = nullptr;
};

}  // namespace vxtest
