// The mask statistics of a drawn volume project: once the driver has counted
// the painted masks, the project measures one mask per drawn frame and the
// multivariate view of the mask statistics gets a row per mask.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/multivariatedata/visualization.h"
#include "foundation/roimanager/roimanager.h"
#include "projectfileio/datatypes.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projectfileio/index.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVolume = 64;
constexpr int kBlock = 32;

class VoxelProjectMaskStatisticsTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    ConfigManager::SetVariable("interpolateVoxels", false);
    ConfigManager::SetVariable("demoMode", false);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    m_target.Init(96, 96, true, false, true, false);
    glGenTextures(1, &m_depth);
    glBindTexture(GL_TEXTURE_2D, m_depth);
    const std::vector<float> far(96 * 96, 1.0f);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 96, 96, 0, GL_RED, GL_FLOAT, far.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  void TearDown() override {
    if (m_core) m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    m_core.reset();
    if (m_depth != 0) glDeleteTextures(1, &m_depth);
    QX::FBO::BindDefault();
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    glActiveTexture(GL_TEXTURE0);
    TextEngine::GetInstance().Free();
    vxtest::SettingsHomeTest::TearDown();
  }

  // 16-bit voxels rising along x (1000 + 1000 per voxel), in 32^3 blocks
  // (height 1; the root samples every second voxel); masks written by the
  // independent writer: 1 on the low half along x, 3 on the high half, none
  // on the first four rows along y.
  fs::path MakeProject() {
    const fs::path folder = fs::path(Home()) / "projects";
    fs::create_directories(folder);
    Json::Value blocks(Json::arrayValue);
    ProjectIO::Project store = ProjectIO::CreateProject(folder, "masks");
    store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(kBlock), 1, 1);
    for (int node = 0; node <= 8; ++node) {
      const int scale = node == 0 ? 2 : 1;
      const glm::ivec3 origin = node == 0 ? glm::ivec3(0) : ProjectIO::GetBlockCoordinates(8, node) * kBlock;
      Raster block = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBlock));
      std::vector<uint16_t> ids(size_t(kBlock) * kBlock * kBlock);
      for (int z = 0; z < kBlock; ++z)
        for (int y = 0; y < kBlock; ++y)
          for (int x = 0; x < kBlock; ++x) {
            const glm::ivec3 p = origin + glm::ivec3(x, y, z) * scale;
            const uint16_t value = uint16_t(1000 + 1000 * p.x);
            std::memcpy(block.GetScanLinePtr(y, z) + 2 * x, &value, 2);
            ids[(size_t(z) * kBlock + size_t(y)) * kBlock + size_t(x)] = p.y < 4 ? 0 : p.x < kVolume / 2 ? 1 : 3;
          }
      EXPECT_TRUE(store.AddBlock(block, 0, node, MemoryReservation(), false));
      const std::string data = Home() + "/mask" + std::to_string(node) + ".raw";
      std::ofstream(data, std::ios::binary)
          .write(reinterpret_cast<const char*>(ids.data()), std::streamsize(ids.size() * 2));
      Json::Value entry;
      entry["frame"] = 0;
      entry["node"] = node;
      entry["data"] = data;
      blocks.append(entry);
    }
    store.FinilizeConversion();
    store.Close();
    const fs::path vxg = folder / "masks" / "masks.vxg";
    Json::Value spec;
    for (int i = 0; i < 3; ++i) spec["blockSize"].append(kBlock);
    spec["frameCount"] = 1;
    spec["pyramidHeight"] = 1;
    spec["blocks"] = blocks;
    const std::string layout = Home() + "/masks.json";
    std::ofstream(layout) << Json::writeString(Json::StreamWriterBuilder(), spec);
    EXPECT_ORACLE_OK(vxtest::RunOracle("maskoctree.py", {"write", fs::path(vxg).replace_extension(".vxk").string(), layout}));
    return vxg;
  }

  // The session's volume project, drawn in the neutral look (the histogram
  // bins are the data's) by a camera that sees all of it.
  VoxelProject* Open(const fs::path& vxg) {
    auto* project = new VoxelProject(m_core.get(), false);
    project->Init();
    m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile(vxg.parent_path().string().c_str(), false));
    RenderSchemes::Render& render = *project->GetRenderSchemes()->GetCurrentRender();
    render.FindVect2Parameter("Threshold")->value = glm::vec2(0.0f, 1.0f);
    render.FindVect2Parameter("Window")->value = glm::vec2(0.0f, 1.0f);
    render.FindFloatParameter("Contrast")->value = 1.0f;
    render.FindFloatParameter("Brightness")->value = 0.0f;
    const ITransformation& t = *project->GetTransformation();
    const glm::mat4 world = t.GetCorrectedTransform();
    const glm::vec3 low(world * glm::vec4(t.GetBoundingBox().min, 1.0f));
    const glm::vec3 high(world * glm::vec4(t.GetBoundingBox().max, 1.0f));
    const glm::vec3 centre = 0.5f * (low + high);
    const float size = glm::length(high - low);
    m_camera.SetPerspective(50.0f, 1.0f);
    m_camera.SetClipPlanes(0.05f * size, 10.0f * size);
    m_camera.SetPosition(centre + glm::vec3(0.2f, 0.3f, 1.0f) * size);
    m_camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
    m_camera.LookAt(centre);
    m_camera.UpdateProjection();
    m_camera.UpdateView();
    project->GetDVR().lock()->SetMaskType(true);
    return project;
  }

  // One frame of the project: its update, then its part of the scene pass.
  void Frame(VoxelProject& project) {
    project.Update(0.016f);
    m_target.Bind();
    glViewport(0, 0, 96, 96);
    project.OnNonUIRender(static_cast<int>(m_depth), false, &m_camera);
  }

  std::unique_ptr<Core> m_core;
  QX::FBO m_target;
  GLuint m_depth = 0;
  QX::Camera m_camera;
};

// With the mask statistics as the session's multivariate source, counting
// the masks lists them; each following frame measures one (the last listed
// first) and its row joins the table; the plot is rebuilt once the list is
// empty, and the frame after that measures the mask being edited again.
TEST_F(VoxelProjectMaskStatisticsTest, CountedMasksEachGetARowOfStatistics) {
  VoxelProject* project = Open(MakeProject());
  OctreeDriver& driver = *project->GetOctree();
  ROIManager& roi = *project->GetROIManager();
  roi.SetRoiBB(glm::vec3(0.0f), project->GetStackSize(), false);
  roi.SetLocked(true);  // each histogram is its mask's
  roi.SetMaskID(1);
  m_core->GetWorldState()->Write<uint8_t>(StateSync::WorldState::MVD_SOURCE, 2);
  MVD::Visualization& view = *project->GetMultivariateDataMap().at(MVD::DataSource::MaskStatistics);
  const auto& columns = view.GetTable().GetColumns();

  // What choosing the mask statistics in the multivariate tool asks for.
  driver.SetCountVolume(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (project->GetMaskStatisticsStack().empty() && std::chrono::steady_clock::now() < end) {
    Frame(*project);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(driver.GetCountVolume());
  EXPECT_EQ(driver.GetMaskedTags(), (std::vector<uint16_t>{1, 3}));
  ASSERT_EQ(project->GetMaskStatisticsStack(), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(columns[0]->GetValueCount(), 0u);

  Frame(*project);
  EXPECT_EQ(project->GetMaskStatisticsStack(), std::vector<uint16_t>{1});
  EXPECT_EQ(columns[0]->GetKeys(), std::vector<std::string>{"3"});
  EXPECT_TRUE(view.GetPoints().empty());  // not rebuilt while masks wait

  Frame(*project);
  EXPECT_TRUE(project->GetMaskStatisticsStack().empty());
  std::vector<std::string> keys = columns[0]->GetKeys();
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(view.GetPoints().size(), 2u);
  for (const char* id : {"1", "3"}) {
    EXPECT_FLOAT_EQ(columns[1]->GetNumber(id), driver.GetMaskedVolumeByID(std::stoi(id))) << id;
    EXPECT_GT(columns[1]->GetNumber(id), 0.0f) << id;
  }
  // Mask 1 holds the low values, mask 3 the high ones: each row is its
  // mask's histogram (bins of 255 / 65535 per unit: 1000 is bin 4, 31000 to
  // 33000 bins 121 to 128, 64000 bin 249).
  ASSERT_EQ(columns[2]->GetName(), "Ch. 1 Min Intensity");
  ASSERT_EQ(columns[3]->GetName(), "Ch. 1 Max Intensity");
  EXPECT_LE(columns[2]->GetNumber("1"), 8.0f);
  EXPECT_GE(columns[3]->GetNumber("1"), 115.0f);
  EXPECT_LE(columns[3]->GetNumber("1"), 125.0f);
  EXPECT_GE(columns[2]->GetNumber("3"), 127.0f);
  EXPECT_LE(columns[2]->GetNumber("3"), 132.0f);
  EXPECT_GE(columns[3]->GetNumber("3"), 240.0f);

  // The mask being edited is the driver's again.
  driver.SetMaskID(7);
  Frame(*project);
  EXPECT_EQ(driver.GetMaskID(), 1);
  driver.SetMaskID(7);
  Frame(*project);
  EXPECT_EQ(driver.GetMaskID(), 7);  // once only
}

}  // namespace
