// What the drawing tests of the annotation managers share: a real volume
// project of some frames opened as the session's current project, and the
// check of the vertices a manager added to a renderer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <string>
#include <vector>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/voxelproject/voxelproject.h"

namespace vxtest {

// An 8-voxel 16-bit volume of `frames` frames under home/projects/name (made
// once), opened as the current project of core, which owns it.
inline VoxelProject* OpenFrameProject(Core& core, const std::string& home, const std::string& name,
                                      int frames) {
  const std::filesystem::path root = std::filesystem::path(home) / "projects";
  if (!std::filesystem::exists(root / name)) {
    std::filesystem::create_directories(root);
    ProjectIO::Project p = ProjectIO::CreateProject(root, name);
    p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), frames, 0);
    for (int frame = 0; frame < frames; ++frame) {
      EXPECT_TRUE(p.AddBlock(MakeStoreBlock(2, glm::ivec3(8)), frame, 0, MemoryReservation(), false));
    }
    p.FinilizeConversion();
  }
  auto* project = new VoxelProject(&core);
  project->Init();
  core.SetProject(project);
  EXPECT_TRUE(project->OpenProjectFile((root / name).string().c_str(), false));
  EXPECT_EQ(project->GetFrameCount(), frames);
  return project;
}

struct ExpectedVertex {
  glm::vec3 position;
  float size;
  glm::ivec4 color;
};

inline void ExpectVertices(const GeometryRenderer& renderer, const std::vector<ExpectedVertex>& expected) {
  const auto& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vertices[i].position, expected[i].position);
    EXPECT_FLOAT_EQ(vertices[i].size, expected[i].size);
    const glm::ivec4 color(vertices[i].color[0], vertices[i].color[1], vertices[i].color[2],
                           vertices[i].color[3]);
    EXPECT_EQ(color, expected[i].color);
  }
}

}  // namespace vxtest
