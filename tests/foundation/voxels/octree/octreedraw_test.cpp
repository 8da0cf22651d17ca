#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeprojects.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "projectfileio/storetestsupport.h"
#include "projects/usercoordinateframetransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshader.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "../conversion/conversiontesting.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVolume = 64;
constexpr int kBlock = 32;
constexpr int kPicture = 128;

uint16_t& Voxel(Raster& volume, int x, int y, int z) {
  return reinterpret_cast<uint16_t*>(volume.GetScanLinePtr(y, z))[x];
}

// An RGBA8 view to draw into; the scene has no geometry (depth 1).
class View {
 public:
  View() {
    m_fbo.Init(kPicture, kPicture, true, false, true, false);
    Clear();
    glGenTextures(1, &m_depth);
    glBindTexture(GL_TEXTURE_2D, m_depth);
    const std::vector<float> far(kPicture * kPicture, 1.0f);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, kPicture, kPicture, 0, GL_RED, GL_FLOAT, far.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  ~View() {
    glDeleteTextures(1, &m_depth);
    QX::FBO::BindDefault();
  }
  void Clear() {
    m_fbo.Bind();
    glViewport(0, 0, kPicture, kPicture);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  int Depth() const { return static_cast<int>(m_depth); }
  std::vector<unsigned char> Pixels() {
    m_fbo.BindForReading();
    return vxtest::VolumeRenderTest::ReadPixels(kPicture, kPicture);
  }
  void Save(const std::string& name) {
    const std::vector<unsigned char> pixels = Pixels();
    std::vector<unsigned char> flipped(pixels.size());
    const size_t row = static_cast<size_t>(kPicture) * 4;
    for (int y = 0; y < kPicture; ++y) {
      std::memcpy(&flipped[static_cast<size_t>(y) * row], &pixels[static_cast<size_t>(kPicture - 1 - y) * row], row);
    }
    vxtest::WritePng(vxtest::VolumeRenderTest::PicturePath(name), kPicture, kPicture, flipped.data());
  }

 private:
  QX::FBO m_fbo;
  GLuint m_depth = 0;
};

// A driver over a 64^3 16-bit project of 32^3 blocks (height 1), drawn with
// the scheme file's renders through a plain (not foveated) renderer. The
// volume fills [-1, 1]^3 in the world; local coordinates are [-0.5, 0.5]^3.
class OctreeDrawTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("interpolateVoxels", false);
    vxtest::UseShippedRenderSchemes();
    ASSERT_EQ(RenderSchemes::GetRenders().size(), 4u);
    m_renderer.Init(100, 100);
    m_renderer.SetFoveated(false);
    m_view = std::make_unique<View>();
  }

  void TearDown() override {
    m_driver.reset();
    m_project = ProjectIO::Project();
    m_view.reset();
    QX::FBO::BindDefault();
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glActiveTexture(GL_TEXTURE0);
    VolumeRenderTest::TearDown();
  }

  fs::path Folder() const { return fs::path(Home()) / "projects"; }

  // The volume converted with ConversionDriver into frame 1 of a project of
  // 32^3 blocks and height 1 (frame 0 holds zero blocks).
  void Convert(const Raster& volume) {
    m_project = vxtest::MakeZeroProject(Folder(), "octree", glm::ivec3(kBlock), 1, ProjectIO::UINT16);
    ASSERT_EQ(m_project.GetStatus(), ProjectIO::PS_VALID);
    ConversionDriver conversion;
    conversion.SetInput(DataProvider(std::make_shared<vxtest::RasterReader>(volume)));
    conversion.SetOutput(m_project);
    conversion.AddTimepoint();
    ASSERT_FALSE(conversion.HasFailed()) << conversion.GetLastError();
    ASSERT_EQ(m_project.GetFrameCount(), 2);
    m_frame = 1;
    m_volumePath = m_folder.Path() + "/volume.raw";
    std::ofstream out(m_volumePath, std::ios::binary);
    for (int z = 0; z < kVolume; ++z)
      for (int y = 0; y < kVolume; ++y)
        out.write(reinterpret_cast<const char*>(volume.GetScanLinePtr(y, z)), kVolume * 2);
  }

  // Blocks written one by one (frame 0), each filled with value(node);
  // the record of `damaged` gets a broken start marker, so it cannot be read.
  void WriteProject(const std::function<uint16_t(int node)>& value, int damaged) {
    {
      ProjectIO::Project p = ProjectIO::CreateProject(Folder(), "blocks");
      p.Init(ProjectIO::UINT16, ProjectIO::Channels(1), glm::ivec3(kBlock), 1, 1);
      for (int id = 0; id < 9; ++id) {
        Raster block = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBlock));
        for (int z = 0; z < kBlock; ++z)
          for (int y = 0; y < kBlock; ++y)
            for (int x = 0; x < kBlock; ++x) Voxel(block, x, y, z) = value(id);
        p.AddBlock(block, 0, id, MemoryReservation(), false);
      }
      p.FinilizeConversion();
      p.Close();
    }
    if (damaged >= 0) {
      ASSERT_TRUE(vxtest::DamageBlockRecord(vxtest::ProjectFile(Folder(), "blocks"), 0, damaged))
          << "record of block " << damaged;
    }
    m_project = ProjectIO::OpenProject(vxtest::ProjectFile(Folder(), "blocks"));
    ASSERT_EQ(m_project.GetStatus(), ProjectIO::PS_VALID);
    m_frame = 0;
  }

  void StartDriver(int render, float distanceScale = 1.0f) {
    m_transformation.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
    m_transformation.SetScale(2.0f);
    m_transformation.m_distanceScale = distanceScale;
    m_schemes = std::make_unique<RenderSchemes>();
    m_schemes->ActivateRender(render, true);
    RenderSchemes::Render& r = *m_schemes->GetCurrentRender();
    r.FindFloatParameter("Brightness")->value = 0.0f;  // exp(0): intensity 1
    r.FindFloatParameter("Quality")->value = 2.0f;
    m_driver = std::make_unique<OctreeDriver>();
    m_driver->Init(m_project, &m_transformation, m_schemes.get(), &m_renderer, &m_core, false);
    m_driver->SetFrame(m_frame);
    LookFrom(glm::vec3(0.6f, 0.8f, 4.0f), glm::vec3(0.0f));
  }

  void LookFrom(const glm::vec3& eye, const glm::vec3& target) {
    m_camera.SetPerspective(40.0f, 1.0f);
    m_camera.SetClipPlanes(0.5f, 20.0f);
    m_camera.SetPosition(eye);
    m_camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
    m_camera.LookAt(target);
    m_camera.UpdateProjection();
    m_camera.UpdateView();
    m_driver->SetUseFakeHeadPosition(true);
    m_driver->SetFakeHeadPosition(eye);
  }

  void Frame() {
    m_driver->Update();
    m_view->Clear();
    m_driver->Draw(m_view->Depth(), false, &m_camera);
  }

  // The draw list holds exactly the eight leaves, all on the GPU.
  bool LeavesDrawn() {
    const std::vector<DrawListEntry>& list = m_driver->GetDrawList();
    if (list.size() != 8) return false;
    for (const DrawListEntry& entry : list) {
      if (entry.id < 1 || entry.id > 8 || !m_driver->GetNodeByID(entry.id).IsAllocated()) return false;
    }
    return true;
  }

  // Frames until the leaves are drawn (the project loads in the background).
  bool RefineToLeaves() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      Frame();
      if (LeavesDrawn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The oracle's ray cast of the volume file through the exact camera.
  vxtest::ProcessResult Compare(const std::string& mode, double tolerance) {
    const std::vector<unsigned char> pixels = m_view->Pixels();
    const std::string pixelPath = m_folder.Path() + "/pixels.raw";
    std::ofstream(pixelPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    // Clip space to the volume's unit cube.
    const glm::mat4 cube = m_transformation.GetTransform() *
                           glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(-0.5f)), glm::vec3(1.0f));
    const glm::mat4 clipToVolume = glm::inverse(m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix() * cube);
    const std::string matrixPath = m_folder.Path() + "/matrix.txt";
    std::ofstream matrix(matrixPath);
    matrix.precision(9);
    for (int i = 0; i < 16; ++i) matrix << glm::value_ptr(clipToVolume)[i] << ' ';
    matrix.close();
    return vxtest::RunOracle("raycast.py", {"compare", mode, m_volumePath, matrixPath, std::to_string(kPicture),
                                            std::to_string(kPicture), pixelPath, std::to_string(tolerance)});
  }

  std::string DvrMode() {
    return "dvr:" + std::to_string(m_schemes->GetCurrentRender()->FindFloatParameter("Density")->GetValue());
  }

  // Mean of the colour channels of the pixel block around (x, y).
  double MeanAround(const std::vector<unsigned char>& pixels, int cx, int cy) {
    double sum = 0.0;
    for (int y = cy - 3; y <= cy + 3; ++y)
      for (int x = cx - 3; x <= cx + 3; ++x)
        for (int c = 0; c < 3; ++c) sum += pixels[(static_cast<size_t>(y) * kPicture + x) * 4 + c];
    return sum / (49.0 * 3.0);
  }

  vxtest::TempDir m_folder;
  ProjectIO::Project m_project;
  int m_frame = 0;
  std::string m_volumePath;
  // Block distances measured with their own scale, apart from the drawing's.
  struct DistanceScaledTransformation : UserCoordinateFrameTransformation {
    float GetScale() const override { return m_distanceScale; }
    float m_distanceScale = 1.0f;
  };
  DistanceScaledTransformation m_transformation;
  std::unique_ptr<RenderSchemes> m_schemes;
  DenseVoxelRenderer m_renderer;
  Core m_core;  // query name 0: the free video memory comes from the setting
  std::unique_ptr<OctreeDriver> m_driver;
  QX::Camera m_camera;
  std::unique_ptr<View> m_view;
};

// The oracle's blob volume with one bright octant (x >= 32, y < 32, z >= 32)
// of sparse voxels: averaged down into the root they fade, so only the
// finest level reproduces the picture.
Raster BrightOctantVolume(const std::string& path) {
  Raster volume = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kVolume));
  EXPECT_ORACLE_OK(vxtest::RunOracle("raycast.py", {"volume", path}));
  std::ifstream in(path, std::ios::binary);
  for (int z = 0; z < kVolume; ++z)
    for (int y = 0; y < kVolume; ++y) in.read(reinterpret_cast<char*>(volume.GetScanLinePtr(y, z)), kVolume * 2);
  EXPECT_TRUE(in.good());
  for (int z = 32; z < 64; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 32; x < 64; ++x)
        if ((x + y + z) % 4 == 0) Voxel(volume, x, y, z) = 62000;
  return volume;
}

// Refinement without the vendor memory query: the setting gives the budget,
// the eight leaves are uploaded and drawn, and the maximum-intensity picture
// matches the numpy ray cast of the source; the root alone does not.
TEST_F(OctreeDrawTest, ConvertedVolumeRefinesAndMatchesNumpyMip) {
  ASSERT_NO_FATAL_FAILURE(Convert(BrightOctantVolume(m_folder.Path() + "/source.raw")));
  ASSERT_EQ(m_project.GetPyramidHeight(), 1);
  StartDriver(2);

  // Limited to the root ("maxLevel" 1), the picture must not match.
  ConfigManager::SetVariable("maxLevel", 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    Frame();
  } while (!m_driver->GetNodeByID(0).IsAllocated() && std::chrono::steady_clock::now() < end);
  Frame();
  ASSERT_EQ(m_driver->GetDrawList().size(), 1u);
  ASSERT_TRUE(m_driver->GetNodeByID(0).IsAllocated());
  m_view->Save("octree-mip-root");
  const vxtest::ProcessResult coarse = Compare("mip", 2.0);
  EXPECT_NE(coarse.exitCode, 0) << "the root alone should not match: " << coarse.output;
  std::cout << "root alone: " << coarse.output;
  // The setting is the budget: what the driver held when the frame began is off it.
  const int setting = ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
  EXPECT_LE(m_driver->GetFreeVideoMemoryKiB(), setting);
  EXPECT_GE(m_driver->GetFreeVideoMemoryKiB(), setting - int(m_driver->HeldVideoMemory() / 1024));

  ConfigManager::SetVariable("maxLevel", 0);
  ASSERT_TRUE(RefineToLeaves()) << "resident blocks: " << m_driver->GetResidentBlockCount();
  EXPECT_EQ(m_driver->GetResidentBlockCount(), 9u);
  // The setting standing in for the driver's free memory is all the blocks
  // may take: the budget does not grow with what is resident.
  EXPECT_EQ(m_driver->GetFrameBudget(),
            uint64_t(ConfigManager::GetVariable<int>("freeVideoMemoryKiB")) * 1024 * 80 / 100);
  m_view->Save("octree-mip");
  // Mean absolute error of the colour channels, in 0..255 units.
  const vxtest::ProcessResult result = Compare("mip", 2.0);
  EXPECT_ORACLE_OK(result);
  std::cout << result.output;
}

// The region box: with the render's "ROI" option on and the box given to the
// renderer, the maximum-intensity picture is numpy's of the volume with every
// voxel outside the box zeroed; with the option off and the box reset it is
// the whole volume's again.
TEST_F(OctreeDrawTest, RegionBoxLeavesEverythingOutsideItDark) {
  ASSERT_NO_FATAL_FAILURE(Convert(BrightOctantVolume(m_folder.Path() + "/source.raw")));
  StartDriver(2);
  ASSERT_TRUE(RefineToLeaves());
  RenderSchemes::Render& mip = *m_schemes->GetCurrentRender();

  // Faces on voxel boundaries: all samples of a voxel lie on one side.
  const glm::ivec3 low(8, 20, 16), high(40, 56, 48);
  const std::string whole = m_volumePath;
  std::vector<uint16_t> voxels(size_t(kVolume) * kVolume * kVolume);
  std::ifstream(whole, std::ios::binary)
      .read(reinterpret_cast<char*>(voxels.data()), static_cast<std::streamsize>(voxels.size() * 2));
  for (int z = 0; z < kVolume; ++z)
    for (int y = 0; y < kVolume; ++y)
      for (int x = 0; x < kVolume; ++x) {
        const glm::ivec3 v(x, y, z);
        if (glm::any(glm::lessThan(v, low)) || glm::any(glm::greaterThanEqual(v, high)))
          voxels[(size_t(z) * kVolume + y) * kVolume + x] = 0;
      }
  const std::string boxed = m_folder.Path() + "/boxed.raw";
  std::ofstream(boxed, std::ios::binary)
      .write(reinterpret_cast<const char*>(voxels.data()), static_cast<std::streamsize>(voxels.size() * 2));

  mip.EnableOption("ROI", true, false);
  ASSERT_TRUE(mip.IsOptionEnabled("ROI"));
  m_renderer.SetRoi(glm::vec3(low) / float(kVolume), glm::vec3(high) / float(kVolume), false);
  Frame();
  m_view->Save("octree-mip-roi");
  m_volumePath = boxed;
  const vxtest::ProcessResult inBox = Compare("mip", 2.0);
  EXPECT_ORACLE_OK(inBox);
  std::cout << "box: " << inBox.output;
  m_volumePath = whole;
  EXPECT_NE(Compare("mip", 2.0).exitCode, 0) << "the box should hide part of the volume";

  mip.EnableOption("ROI", false, false);
  m_renderer.SetRoi(glm::vec3(0.0f), glm::vec3(0.0f), true);
  Frame();
  const vxtest::ProcessResult shown = Compare("mip", 2.0);
  EXPECT_ORACLE_OK(shown);
  std::cout << "whole: " << shown.output;
}

// Front to back: a dim brick (octant 0) beside a bright one (octant 1, upper
// x) seen along x from either side. The nearer brick is drawn first and
// covers the other; both pictures match numpy compositing.
TEST_F(OctreeDrawTest, NearBrickCoversFarBrickFromEitherSide) {
  Raster volume = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kVolume));
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) Voxel(volume, x, y, z) = x < 32 ? 20000 : 60000;
  ASSERT_NO_FATAL_FAILURE(Convert(volume));
  StartDriver(0);
  struct Side {
    glm::vec3 eye;
    int nearest;
    const char* picture;
  };
  double centre[2] = {0.0, 0.0};
  int k = 0;
  for (const Side& side : {Side{{4.0f, -0.5f, -0.5f}, 2, "octree-over-bright-near"},
                           Side{{-4.0f, -0.5f, -0.5f}, 1, "octree-over-dim-near"}}) {
    LookFrom(side.eye, glm::vec3(0.0f, -0.5f, -0.5f));
    ASSERT_TRUE(RefineToLeaves()) << side.picture;
    Frame();
    m_view->Save(side.picture);
    const std::vector<DrawListEntry>& list = m_driver->GetDrawList();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().id, side.nearest) << side.picture;
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_FALSE(m_driver->BlockDistanceLess(list[i], list[i - 1])) << side.picture << " entry " << i;
    }
    const vxtest::ProcessResult result = Compare(DvrMode(), 1.0);
    EXPECT_ORACLE_OK(result);
    std::cout << side.picture << ": " << result.output;
    centre[k++] = MeanAround(m_view->Pixels(), kPicture / 2, kPicture / 2);
  }
  // Bright in front, then dim in front.
  EXPECT_GT(centre[0], centre[1] + 60.0) << centre[0] << " vs " << centre[1];
}

// GL state a Draw must leave alone when it draws nothing.
struct GLState {
  GLint framebuffer = 0, program = 0, activeTexture = 0, texture2D = 0, viewport[4] = {};
  GLboolean blend = GL_FALSE;
  GLint blendSource = 0;
  static GLState Read() {
    GLState s;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeTexture);
    glActiveTexture(GL_TEXTURE4);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture2D);
    glActiveTexture(static_cast<GLenum>(s.activeTexture));
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    s.blend = glIsEnabled(GL_BLEND);
    glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendSource);
    return s;
  }
  bool operator==(const GLState& o) const {
    return framebuffer == o.framebuffer && program == o.program && activeTexture == o.activeTexture &&
           texture2D == o.texture2D && std::equal(viewport, viewport + 4, o.viewport) && blend == o.blend &&
           blendSource == o.blendSource;
  }
};

// With orthogonal patches on, Draw returns before touching GL; otherwise
// the composite blends straight-alpha under either emission option and
// premultiplied without.
TEST_F(OctreeDrawTest, PatchesLeaveGLAloneAndEmissionPicksTheBlend) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int) { return uint16_t(30000); }, -1));
  StartDriver(0);
  ASSERT_TRUE(RefineToLeaves());

  m_driver->EnableOrthogonalPatches(true);
  ASSERT_TRUE(m_driver->GetIsOrthogonalPatchesEnabled());
  m_view->Clear();
  glDisable(GL_BLEND);
  glActiveTexture(GL_TEXTURE2);
  const std::vector<unsigned char> cleared = m_view->Pixels();
  const GLState before = GLState::Read();
  m_driver->Draw(m_view->Depth(), false, &m_camera);
  EXPECT_TRUE(GLState::Read() == before);
  EXPECT_EQ(m_view->Pixels(), cleared);
  glActiveTexture(GL_TEXTURE0);
  m_driver->EnableOrthogonalPatches(false);

  RenderSchemes::Render& render = *m_schemes->GetCurrentRender();
  // The scheme file has the absorbing model only together with emission.
  struct Case {
    bool emission, improved;
    GLint source;
  };
  for (const Case& c : {Case{false, false, GL_ONE}, Case{true, false, GL_SRC_ALPHA}, Case{true, true, GL_SRC_ALPHA}}) {
    render.EnableOption("IMPROVED_EMISSION_MODEL", false, false);
    render.EnableOption("EMISSION", c.emission, false);
    render.EnableOption("IMPROVED_EMISSION_MODEL", c.improved, false);
    ASSERT_EQ(render.IsOptionEnabled("EMISSION"), c.emission);
    ASSERT_EQ(render.IsOptionEnabled("IMPROVED_EMISSION_MODEL"), c.improved);
    Frame();
    GLint source = 0;
    glGetIntegerv(GL_BLEND_SRC_RGB, &source);
    EXPECT_EQ(source, c.source) << c.emission << c.improved;
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
  }
}

// Fixed level 1: the frame that draws the leaves releases the root.
TEST_F(OctreeDrawTest, FixedLevelReleasesOtherBlocksInTheSameFrame) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int node) { return uint16_t(10000 + 1000 * node); }, -1));
  StartDriver(2);
  ASSERT_TRUE(RefineToLeaves());
  ASSERT_TRUE(m_driver->IsLoaded(0));
  m_driver->SetResolutionMode(1);
  m_driver->Update();
  ASSERT_TRUE(m_driver->IsLoaded(0)) << "Update alone should not release the root";
  const uint64_t before = m_driver->GetResidentBlockCount();
  m_view->Clear();
  m_driver->Draw(m_view->Depth(), false, &m_camera);
  EXPECT_FALSE(m_driver->IsLoaded(0));
  EXPECT_FALSE(m_driver->GetNodeByID(0).IsAllocated());
  EXPECT_EQ(m_driver->GetResidentBlockCount(), before - 1);
  EXPECT_EQ(m_driver->GetDrawList().size(), 8u);
  for (int id = 1; id <= 8; ++id) EXPECT_TRUE(m_driver->GetNodeByID(id).IsAllocated()) << id;
}

// Forced full resolution with a leaf that cannot be read and the far half
// of the leaves 7.0 or more away (distance scale 4 puts the leaves with
// z < 0 at 8 and the others below 6.4): the frame ends, the absent leaf and
// the far leaves count as done, and the far (bright) leaves are not drawn.
TEST_F(OctreeDrawTest, ForcedFrameEndsOnAbsentBlockAndSkipsFarBlocks) {
  // Leaves 1-4 (z < 0) bright, 5-8 empty; leaf 8 damaged.
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int node) { return uint16_t(node >= 1 && node <= 4 ? 60000 : 0); }, 8));
  StartDriver(2, 4.0f);
  LookFrom(glm::vec3(0.6f, 0.8f, 4.0f), glm::vec3(0.0f));
  m_driver->SetForcedDrawWaitMs(20000);
  Frame();  // the camera reaches the selection
  m_driver->SetForceHighRes(true);
  m_driver->Update();
  vxtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  m_view->Clear();
  m_driver->Draw(m_view->Depth(), false, &m_camera);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m_view->Save("octree-forced");
  EXPECT_TRUE(log.Contains("8 blocks drawn for this frame so far; total of 8 blocks expected.")) << log.Text();
  EXPECT_FALSE(log.Contains("none arrived")) << log.Text();
  EXPECT_LT(seconds, 20.0);
  EXPECT_FALSE(m_driver->GetNodeByID(8).IsAllocated());
  const std::vector<unsigned char> pixels = m_view->Pixels();
  int lit = 0;
  for (size_t k = 0; k < pixels.size(); ++k) lit += k % 4 != 3 && pixels[k] > 0;
  EXPECT_EQ(lit, 0) << "far blocks were drawn";
}

// A block that can never be uploaded (the budget refuses every leaf) ends
// the forced frame by the time limit, with a log line.
TEST_F(OctreeDrawTest, ForcedFrameGivesUpAfterTheTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int) { return uint16_t(30000); }, -1));
  StartDriver(2);
  // Less free memory than eight blocks need: no leaf is ever uploaded.
  ConfigManager::SetVariable("freeVideoMemoryKiB", 256);
  m_driver->SetForcedDrawWaitMs(300);
  Frame();
  m_driver->SetForceHighRes(true);
  m_driver->Update();
  vxtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  m_driver->Draw(m_view->Depth(), false, &m_camera);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(log.Contains("none arrived for 300 ms")) << log.Text();
  EXPECT_LT(seconds, 20.0);
  for (int id = 1; id <= 8; ++id) EXPECT_FALSE(m_driver->GetNodeByID(id).IsAllocated()) << id;
}

// Lit pixels of the view (any colour channel above 0).
int LitPixels(const std::vector<unsigned char>& pixels) {
  int lit = 0;
  for (size_t k = 0; k < pixels.size(); k += 4) lit += pixels[k] > 0 || pixels[k + 1] > 0 || pixels[k + 2] > 0;
  return lit;
}

// With the setting standing in for the driver's memory query, what the
// driver holds counts against it: a camera flying through a project four
// times larger than the setting never has more than the setting resident.
TEST_F(OctreeDrawTest, VideoMemorySettingBoundsResidencyWhileTheCameraMoves) {
  const auto vxg = vxtest::WriteOctreeProject(Folder(), "budget", ProjectIO::UINT16, 1, glm::ivec3(kBlock), 2,
                                              vxtest::Pattern);
  m_project = ProjectIO::OpenProject(vxg);
  ASSERT_EQ(m_project.GetStatus(), ProjectIO::PS_VALID);
  m_frame = 0;
  constexpr int kSettingKiB = 1024;  // 16 blocks of 64 KiB; the project has 73
  ConfigManager::SetVariable("freeVideoMemoryKiB", kSettingKiB);
  StartDriver(2);
  uint64_t most = 0;
  for (int frame = 0; frame < 200; ++frame) {
    const float angle = float(frame) * 0.06f;
    const float radius = 4.0f - 3.7f * float(frame) / 200.0f;
    LookFrom(glm::vec3(radius * std::cos(angle), 0.3f, radius * std::sin(angle)), glm::vec3(0.0f));
    Frame();
    const uint64_t held = m_driver->HeldVideoMemory();
    ASSERT_LE(held, uint64_t(kSettingKiB) * 1024) << "frame " << frame;
    most = std::max(most, held);
  }
  // Reads are asynchronous: a loaded machine may need more frames at the end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (most < uint64_t(kSettingKiB) * 1024 / 2 && std::chrono::steady_clock::now() < end) {
    Frame();
    const uint64_t held = m_driver->HeldVideoMemory();
    ASSERT_LE(held, uint64_t(kSettingKiB) * 1024);
    most = std::max(most, held);
  }
  EXPECT_GE(most, uint64_t(kSettingKiB) * 1024 / 2) << "the budget was never used";
}

// Cut planes: a plane keeping x >= 0 darkens half of the volume; reset
// without notification (the render keeps its CUT_PLANE variant) or removed,
// it stops clipping in the next frame.
TEST_F(OctreeDrawTest, ClearedCutPlanesStopClippingAtOnce) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int) { return uint16_t(60000); }, -1));
  StartDriver(2);
  LookFrom(glm::vec3(0.0f, 0.0f, 4.0f), glm::vec3(0.0f));
  ASSERT_TRUE(RefineToLeaves());
  Frame();
  const int whole = LitPixels(m_view->Pixels());
  ASSERT_GT(whole, 1000);

  for (const char* clearing : {"reset", "removed"}) {
    m_driver->SelectCutplaneIndex(0);
    m_driver->SetCutPlaneObject(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f), false);
    Frame();
    const int clipped = LitPixels(m_view->Pixels());
    EXPECT_LT(clipped, whole * 3 / 4) << clearing;
    EXPECT_GT(clipped, whole / 4) << clearing;
    if (std::string(clearing) == "reset") {
      m_driver->ResetCutplane(false);
      EXPECT_TRUE(m_schemes->GetCurrentRender()->IsOptionEnabled("CUT_PLANE"));
    } else {
      m_driver->RemoveCutplane(0);
    }
    Frame();
    EXPECT_NEAR(LitPixels(m_view->Pixels()), whole, whole / 100) << clearing;
  }
}

// Before any block is resident no pass can serve a histogram request: it stays pending for
// the frame, and once a frame could not serve it a later request replaces it
// instead of being turned away.
TEST_F(OctreeDrawTest, UnservedHistogramRequestDoesNotBlockLaterOnes) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int) { return uint16_t(30000); }, -1));
  StartDriver(2);
  m_driver->SetCreateHistogram(true, 1, false);
  ASSERT_TRUE(m_driver->GetIsHistogramPending());
  m_driver->SetCreateHistogram(false);  // ignored until a frame has had it
  ASSERT_TRUE(m_driver->GetIsHistogramPending());
  vxtest::LogCapture log;
  Frame();
  EXPECT_TRUE(log.Contains("Histogram request not served")) << log.Text();
  m_driver->SetCreateHistogram(false);
  EXPECT_FALSE(m_driver->GetIsHistogramPending());
  m_driver->SetCreateHistogram(true, 2, true);
  EXPECT_TRUE(m_driver->GetIsHistogramPending());
}

// A stroke queued as the region-of-interest manager queues it is painted by
// the next frame, asks for fresh measurements, and changes the composite
// picture only where the ball projects (a bright cube, the ball on its face
// towards the camera; the mask covers the whole volume).
TEST_F(OctreeDrawTest, QueuedStrokeChangesThePictureOnlyInsideTheBall) {
  Raster volume = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kVolume));
  for (int z = 20; z < 44; ++z)
    for (int y = 20; y < 44; ++y)
      for (int x = 20; x < 44; ++x) Voxel(volume, x, y, z) = 30000;
  ASSERT_NO_FATAL_FAILURE(Convert(volume));
  StartDriver(0);
  ASSERT_TRUE(RefineToLeaves());
  ASSERT_TRUE(m_driver->GetNodeByID(0).IsAllocated()) << "the root decides which voxels are shown";
  m_renderer.SetMaskDimensions(glm::ivec3(kVolume));
  m_renderer.SetRoi(glm::vec3(0.0f), glm::vec3(1.0f), true);
  Frame();
  m_view->Save("mask-stroke-before");
  const std::vector<unsigned char> before = m_view->Pixels();
  ASSERT_FALSE(m_driver->GetIsHistogramPending());
  ASSERT_FALSE(m_driver->GetCalculateColoc());
  ASSERT_FALSE(m_driver->GetCountVolume());

  // Local coordinates: the cube spans [-0.1875, 0.1875); its +z face is at
  // 0.1875. The world is twice the local size.
  StrokeRecord stroke;
  stroke.position = glm::vec3(0.05f, 0.0f, 0.19f);
  stroke.radius = 0.09f;
  stroke.flags = 3;
  m_renderer.QueueStroke(stroke);
  Frame();
  m_view->Save("mask-stroke-after");
  EXPECT_FALSE(m_renderer.HasQueuedStrokes());
  // The histogram is measured in the same frame; the other two follow.
  EXPECT_FALSE(m_driver->GetIsHistogramPending());
  EXPECT_TRUE(m_driver->GetIsHistogramReady());
  EXPECT_TRUE(m_driver->GetCalculateColoc());
  EXPECT_TRUE(m_driver->GetCountVolume());
  const VoxelBlockTexture mask = m_renderer.GetMaskTexture();
  ASSERT_EQ(mask.GetSize(), glm::ivec3(kVolume));
  std::vector<uint16_t> voxels(static_cast<size_t>(kVolume) * kVolume * kVolume);
  glGetTextureImage(mask.GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT, static_cast<GLsizei>(voxels.size() * 2),
                    voxels.data());
  const auto painted = std::count(voxels.begin(), voxels.end(), 3);
  // Only the shown voxels (the cube) under the brush: a half ball at most.
  EXPECT_GT(painted, 100);
  EXPECT_LT(painted, 1600);

  const std::vector<unsigned char> after = m_view->Pixels();
  const glm::vec3 centre = glm::vec3(m_transformation.GetTransform() * glm::vec4(stroke.position, 1.0f));
  const float radius = 2.0f * stroke.radius;
  const glm::mat4 clipToWorld = glm::inverse(m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix());
  const float margin = 2.0f * 2.0f * 4.0f * std::tan(glm::radians(20.0f)) / kPicture;  // two pixels at the cube
  int changedInside = 0, changedOutside = 0;
  for (int y = 0; y < kPicture; ++y) {
    for (int x = 0; x < kPicture; ++x) {
      const glm::vec2 ndc((x + 0.5f) / kPicture * 2.0f - 1.0f, (y + 0.5f) / kPicture * 2.0f - 1.0f);
      const glm::vec4 nearPoint = clipToWorld * glm::vec4(ndc, -1.0f, 1.0f);
      const glm::vec4 farPoint = clipToWorld * glm::vec4(ndc, 1.0f, 1.0f);
      const glm::vec3 origin = glm::vec3(nearPoint) / nearPoint.w;
      const glm::vec3 direction = glm::normalize(glm::vec3(farPoint) / farPoint.w - origin);
      const float distance = glm::length(glm::cross(centre - origin, direction));
      const size_t k = (static_cast<size_t>(y) * kPicture + x) * 4;
      const bool changed = !std::equal(before.begin() + k, before.begin() + k + 4, after.begin() + k);
      if (distance > radius + margin) {
        changedOutside += changed;
      } else {
        changedInside += changed;
      }
    }
  }
  EXPECT_EQ(changedOutside, 0);
  EXPECT_GT(changedInside, 30);
}

// In mask-octree mode the end of a frame turns a requested all-blocks pass
// into the next frame's pass and ends it after that frame.
TEST_F(OctreeDrawTest, DrawFinishHandsOverTheAllBlocksPass) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int) { return uint16_t(100); }, -1));
  StartDriver(2);
  m_renderer.SetAllBlocksPassRequested(true);
  m_driver->OnDrawFinish();
  EXPECT_TRUE(m_renderer.GetAllBlocksPassRequested()) << "dense mode: nothing to hand over";
  m_renderer.SetMaskType(true);
  m_driver->OnDrawFinish();
  EXPECT_FALSE(m_renderer.GetAllBlocksPassRequested());
  EXPECT_TRUE(m_renderer.GetAllBlocksPass());
  m_driver->OnDrawFinish();
  EXPECT_FALSE(m_renderer.GetAllBlocksPass());
  m_renderer.SetMaskType(false);
}

// numpy's nearest-voxel slice of the 64^3 volume in the plane z = voxel 32,
// shown grey as the volume render's defaults give it (threshold 0.05,
// window 0..1), against the 512 x 512 slice image (bottom row first).
const char* const kSliceOracle = R"(
import sys
import numpy as np
v = np.fromfile(sys.argv[1], "<u2").reshape(64, 64, 64).astype(np.float64) / 65535.0
got = np.fromfile(sys.argv[2], np.uint8).reshape(512, 512, 4)[..., :3].astype(np.float64)
i = np.floor((np.arange(512) + 0.5) / 512 * 64).astype(int)
plane = v[32][i][:, i]
want = np.round(np.where(plane < 0.05, 0.0, plane) * 255)
error = np.abs(got - want[..., None]).mean()
print("mean error %.3f, reference mean %.1f, picture mean %.1f" % (error, want.mean(), got.mean()))
sys.exit(0 if error <= 2.0 else 1)
)";

// The slice through the middle of the converted volume, seen straight on,
// matches numpy's slice; the caller's framebuffer, viewport and depth state
// come back, and without "COLORRGB" the slice render's option is off.
TEST_F(OctreeDrawTest, AxisAlignedSliceMatchesNumpyAndRestoresTheState) {
  ASSERT_NO_FATAL_FAILURE(Convert(BrightOctantVolume(m_folder.Path() + "/source.raw")));
  StartDriver(0);  // the volume render: threshold 0.05
  ASSERT_TRUE(RefineToLeaves());
  RenderSchemes::Render* slice = m_schemes->GetRender(3);
  ASSERT_NE(slice, nullptr);
  slice->EnableOption("COLORRGB", true, false);

  // The plane through the centres of voxel layer 32, one voxel of the volume
  // covering 8 x 8 pixels; the slab is far thinner than a voxel.
  const glm::mat4 w = m_transformation.GetCorrectedTransform();
  const auto world = [&](glm::vec3 p) { return glm::vec3(w * glm::vec4(p, 1.0f)); };
  const float z = (32.5f / 64.0f) - 0.5f;
  const glm::vec3 origin = world(glm::vec3(0.0f, 0.0f, z));
  const glm::mat4 frame(glm::vec4(world(glm::vec3(0.5f, 0.0f, z)) - origin, 0.0f),
                        glm::vec4(world(glm::vec3(0.0f, 0.5f, z)) - origin, 0.0f),
                        glm::vec4(world(glm::vec3(0.0f, 0.0f, z + 0.002f)) - origin, 0.0f), glm::vec4(origin, 1.0f));

  m_view->Clear();
  glViewport(3, 4, 50, 60);
  glDepthFunc(GL_GREATER);
  glDepthMask(GL_FALSE);
  GLint before = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &before);
  QX::FBO* image = m_driver->RenderSlice(glm::inverse(frame), glm::mat4(1.0f), false);
  ASSERT_NE(image, nullptr);
  GLint binding = 0, viewport[4] = {0, 0, 0, 0}, depthFunc = 0;
  GLboolean depthMask = GL_TRUE;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &binding);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  EXPECT_EQ(binding, before);
  EXPECT_EQ(glm::ivec4(viewport[0], viewport[1], viewport[2], viewport[3]), glm::ivec4(3, 4, 50, 60));
  EXPECT_EQ(depthFunc, GL_GREATER);
  EXPECT_EQ(depthMask, GL_FALSE);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  EXPECT_FALSE(slice->IsOptionEnabled("COLORRGB"));

  int width = 0, height = 0;
  image->GetSize(width, height);
  ASSERT_EQ(glm::ivec2(width, height), glm::ivec2(512));
  image->BindForReading();
  const std::vector<unsigned char> pixels = ReadPixels(512, 512);
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < 512; ++y)
    std::memcpy(&flipped[size_t(y) * 2048], &pixels[size_t(511 - y) * 2048], 2048);
  vxtest::WritePng(PicturePath("octree-slice"), 512, 512, flipped.data());
  const std::string pixelPath = m_folder.Path() + "/slice.raw";
  std::ofstream(pixelPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  const vxtest::ProcessResult result = vxtest::RunPython(kSliceOracle, {m_volumePath, pixelPath});
  EXPECT_ORACLE_OK(result);
  std::cout << result.output;
}

// Pixel (u, v) of a patch shows the point p + (a / 2)(s c0 - t c2) of the
// project's local box lo..hi, s and t the pixel centre in -1..1; numpy's
// nearest voxel there, through the volume render's default threshold.
const char* const kPatchOracle = R"(
import sys
import numpy as np
v = np.fromfile(sys.argv[1], "<u2").reshape(64, 64, 64).astype(np.float64) / 65535.0
got = np.fromfile(sys.argv[2], np.uint8).reshape(512, 512, 4)[..., :3].astype(np.float64)
p, c0, c2, lo, hi = (np.array([float(x) for x in sys.argv[k].split(",")]) for k in range(3, 8))
a = float(sys.argv[8])
s = (np.arange(512) + 0.5) / 256 - 1
S, T = np.meshgrid(s, s)
points = p + (a / 2) * (S[..., None] * c0 - T[..., None] * c2)
i = np.floor((points - lo) / (hi - lo) * 64).astype(int)
assert i.min() >= 0 and i.max() < 64, "patch leaves the volume"
plane = v[i[..., 2], i[..., 1], i[..., 0]]
want = np.round(np.where(plane < 0.05, 0.0, plane) * 255)
error = np.abs(got - want[..., None]).mean()
print("mean error %.3f, reference mean %.1f, picture mean %.1f" % (error, want.mean(), got.mean()))
assert want.mean() > 5, "nothing to compare"
sys.exit(0 if error <= 2.0 else 1)
)";

// A volume project opened on the converted volume streams its own leaves;
// its three patch images through a point are numpy's slices in the planes of
// the patch matrix's x-z, y-z and x-y axes.
TEST_F(OctreeDrawTest, OrthogonalPatchImagesAreSlicesOfTheStreamedVolume) {
  ASSERT_NO_FATAL_FAILURE(Convert(BrightOctantVolume(m_folder.Path() + "/source.raw")));
  auto* project = new VoxelProject(&m_core, false);
  project->Init();
  ASSERT_TRUE(project->OpenProjectFile(vxtest::ProjectFile(Folder(), "octree").c_str(), false));
  m_core.SetProject(project);
  OctreeDriver* driver = project->GetOctree();
  driver->SetResolutionMode(1);  // the finest level everywhere, whatever the view
  project->LoadFrame(1, false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (project->IsBusy() && std::chrono::steady_clock::now() < end) {
    project->Update(0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(project->IsBusy());
  for (int id = 1; id <= 8; ++id) ASSERT_TRUE(driver->GetNodeByID(id).IsAllocated()) << id;

  const ITransformation::Box box = project->GetTransformation()->GetBoundingBox();
  const glm::vec3 extent = box.max - box.min;
  // Centred on a voxel, 32 voxels wide: no pixel centre lies on a voxel face.
  const glm::vec3 centre = box.min + (glm::vec3(40, 24, 40) + 0.5f) * extent / 64.0f;
  const float a = 32.0f * extent.x / 64.0f;
  driver->EnableOrthogonalPatches(true);
  driver->SetOrthogonalPatches(centre, glm::mat4(1.0f), a);
  driver->RenderOrthogonalPatches();

  const auto text = [](const glm::vec3& v) {
    std::ostringstream out;
    out.precision(9);
    out << v.x << ',' << v.y << ',' << v.z;
    return out.str();
  };
  for (int i = 0; i < 3; ++i) {
    QX::FBO* patch = driver->GetPatchFramebuffer(i);
    ASSERT_NE(patch, nullptr);
    patch->BindForReading();
    const std::vector<unsigned char> pixels = ReadPixels(512, 512);
    const std::string pixelPath = m_folder.Path() + "/patch" + std::to_string(i) + ".raw";
    std::ofstream(pixelPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    const glm::mat4 n = OctreeDriver::PatchRotation(i);
    const vxtest::ProcessResult result = vxtest::RunPython(
        kPatchOracle, {m_volumePath, pixelPath, text(centre), text(glm::vec3(n[0])), text(glm::vec3(n[2])),
                       text(box.min), text(box.max), std::to_string(a)});
    EXPECT_ORACLE_OK(result) << "patch " << i;
    std::cout << "patch " << i << ": " << result.output;
  }
  QX::FBO::BindDefault();
}

// Orthogonal patches: nothing at all while disabled or with no size; once
// enabled, three slices of three corners each, at the patch's corners in
// the world, each showing its own framebuffer.
TEST_F(OctreeDrawTest, OrthogonalPatchesPlaceThreeSlices) {
  ASSERT_NO_FATAL_FAILURE(WriteProject([](int) { return uint16_t(100); }, -1));
  auto* project = new VoxelProject(&m_core, false);
  project->Init();
  ASSERT_TRUE(project->OpenProjectFile(vxtest::ProjectFile(Folder(), "blocks").c_str(), false));
  m_core.SetProject(project);
  StartDriver(2);
  DataSliceRenderer* slices = project->GetDataSliceRenderer();

  QX::FBO other;
  other.Init(8, 8, false, false, true, false);
  other.BindForReading();
  m_view->Clear();  // drawing into the view, reading from the other target
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  const auto bindingsKept = [&] {
    GLint d = 0, r = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &d);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &r);
    return d == draw && r == read;
  };

  const glm::vec3 centre(0.1f, -0.05f, 0.2f);
  const glm::mat4 rotation = glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0.0f, 1.0f, 0.0f));
  m_driver->SetOrthogonalPatches(centre, rotation, 0.3f);
  m_driver->RenderOrthogonalPatches();
  EXPECT_TRUE(slices->GetVertices().empty()) << "disabled";
  m_driver->EnableOrthogonalPatches(true);  // also clears the size
  {
    vxtest::LogCapture log;
    m_driver->RenderOrthogonalPatches();
    EXPECT_TRUE(log.Contains("patch size 0")) << log.Text();
  }
  {
    // The frame asks every time: the log says it once.
    vxtest::LogCapture log;
    m_driver->RenderOrthogonalPatches();
    EXPECT_FALSE(log.Contains("patch size 0")) << log.Text();
  }
  EXPECT_TRUE(slices->GetVertices().empty()) << "no size";
  EXPECT_TRUE(bindingsKept());

  const float a = 0.3f;
  m_driver->SetOrthogonalPatches(centre, rotation, a);
  m_driver->RenderOrthogonalPatches();
  EXPECT_TRUE(bindingsKept());
  ASSERT_EQ(slices->GetVertices().size(), 9u);
  ASSERT_EQ(slices->GetSlices().size(), 9u);  // a record per corner
  const glm::mat4 w = project->GetTransformation()->GetCorrectedTransform();
  for (int i = 0; i < 3; ++i) {
    const glm::mat4 n = rotation * OctreeDriver::PatchRotation(i);
    const glm::vec3 c0(n[0]), c2(n[2]);
    const glm::vec3 corners[3] = {centre + (a / 2) * (c2 - c0), centre + (a / 2) * (c0 + c2),
                                  centre - (a / 2) * (c0 + c2)};
    for (int k = 0; k < 3; ++k) {
      const glm::vec3 want(w * glm::vec4(corners[k], 1.0f));
      const glm::vec3 got = slices->GetVertices()[size_t(3 * i + k)].position;
      EXPECT_LT(glm::length(got - want), 1e-5f) << "patch " << i << " corner " << k;
    }
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(slices->GetSlices()[size_t(3 * i + k)].texture, m_driver->GetPatchFramebuffer(i)->GetColorTexture());
  }
  // The rotations: patch 1 turns x into y, patch 2 turns y into -z.
  EXPECT_EQ(OctreeDriver::PatchRotation(1)[0], glm::vec4(0, 1, 0, 0));
  EXPECT_EQ(OctreeDriver::PatchRotation(2)[2], glm::vec4(0, -1, 0, 0));
  QX::FBO::BindDefault();
}

}  // namespace
