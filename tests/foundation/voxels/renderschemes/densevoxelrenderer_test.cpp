/*
 * Checks DenseVoxelRenderer in two stages: its static helpers and cut planes without drawing, then
 * its blending, grid buffers, slices and ray casting in a GL context. The ray casting tests share
 * a fixture that loads a 64^3 volume written by raycast.py, splits it into eight bricks and
 * replays a frame brick by brick into an off-screen view. The pictures are judged by the same
 * script, by a second rendering without range grids, or by the untouched background. GL state and
 * ConfigManager values are global, so the order of setting, uploading, drawing and resetting
 * matters throughout.
 */
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "support/glscene.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

using GridVertex = DenseVoxelRenderer::GridVertex;

// ---- Screen grid, target size, cut planes, blend modes (no drawing) ----

TEST(ScreenGridTest, PlainAndDistortedVertexLists) {
  // A 100 x 100 vertex grid has 99 x 99 cells of two triangles, so 9801 * 6 = 58806 indices. The
  // largest index is 100 * 100 - 1 = 9999, which fits the 16-bit index type.
  EXPECT_EQ(DenseVoxelRenderer::BuildGridIndices(100, 100).size(), 58806u);
  const std::vector<uint16_t> indices = DenseVoxelRenderer::BuildGridIndices(100, 100);
  EXPECT_EQ(*std::max_element(indices.begin(), indices.end()), 9999);
  // The first cell joins vertices 0 and 1 of the first row with 100 and 101 of the next one, as
  // triangles (0, 1, 100) and (1, 101, 100).
  EXPECT_EQ(std::vector<uint16_t>(indices.begin(), indices.begin() + 6),
            (std::vector<uint16_t>{0, 1, 100, 1, 101, 100}));
  EXPECT_TRUE(DenseVoxelRenderer::BuildGridIndices(300, 300).empty());  // over 65,536 vertices

  // A coefficient of 1 means no distortion, so each position equals its texture coordinate exactly
  // and no ring is pushed outwards.
  const std::vector<GridVertex> plain = DenseVoxelRenderer::BuildGridVertices(21, 21, 1.0f);
  ASSERT_EQ(plain.size(), 441u);
  for (const GridVertex& vertex : plain) EXPECT_EQ(vertex.pos, vertex.uv);
  EXPECT_EQ(plain[0].uv, glm::vec2(-1.0f, -1.0f));
  EXPECT_EQ(plain[1].uv.y, -1.0f);  // rows of columns: u grows first

  // With 21 vertices from -1 to 1 the spacing is 0.1, so column c has u = -1 + 0.1 * c; column 13
  // gives 0.3 and row 14 gives 0.4.
  const std::vector<GridVertex> distorted = DenseVoxelRenderer::BuildGridVertices(21, 21, 0.5f);
  auto at = [&](int column, int row) { return distorted[static_cast<size_t>(row) * 21 + column]; };
  EXPECT_NEAR(glm::length(at(10, 10).pos), 0.0f, 1e-6f);              // centre
  // The expected scale is 1 / (2 * (1 - r) + r), where 2 is the inverse of the coefficient 0.5. At
  // r = 0.5 that is 1 / 1.5 = 2/3, and at r = 1 it is 1, so the unit circle stays where it is.
  const GridVertex half = at(13, 14);                                  // (0.3, 0.4): r = 0.5
  EXPECT_NEAR(half.pos.x, 0.3f * 2.0f / 3.0f, 1e-5f);
  EXPECT_NEAR(half.pos.y, 0.4f * 2.0f / 3.0f, 1e-5f);
  const GridVertex rim = at(16, 18);                                   // (0.6, 0.8): r = 1
  EXPECT_NEAR(rim.pos.x, 0.6f, 1e-5f);
  EXPECT_NEAR(rim.pos.y, 0.8f, 1e-5f);
  // The outer ring lies one cell beyond the distorted border.
  const GridVertex corner = at(0, 0);
  // The same scale at the corner, r = sqrt(2): 1 / (2 - 1.4142) is about 1.7071. The extra cell of
  // 0.1 brings the expected x to about -1.8071.
  const float f = 1.0f / (2.0f * (1.0f - std::sqrt(2.0f)) + std::sqrt(2.0f));
  EXPECT_NEAR(corner.pos.x, -f - 0.1f, 1e-5f);
}

TEST(DenseVoxelRendererTest, TargetSizeRule) {
  struct Case {
    glm::ivec2 requested, viewport;
    bool foveated, highRes;
    glm::ivec2 expected;
  };
  // With foveation and high resolution, 2000 x 1600 shrinks to three quarters, 1500 x 1200, while
  // 1280 x 1000 would give 960 x 750 and is raised to 1024 x 1024. Foveation without high
  // resolution takes the size passed last. Without foveation a request of (0, 0) means the
  // viewport, but (300, 0) is passed through as it is, so one zero component does not trigger the
  // fallback.
  const Case cases[] = {
      {{0, 0}, {1280, 1000}, true, true, {1024, 1024}},
      {{0, 0}, {2000, 1600}, true, true, {1500, 1200}},
      {{0, 0}, {2000, 1600}, true, false, {512, 512}},
      {{0, 0}, {1280, 720}, false, true, {1280, 720}},
      {{300, 0}, {1280, 720}, false, false, {300, 0}},
      {{640, 480}, {1280, 720}, false, false, {640, 480}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DenseVoxelRenderer::TargetSize(c.requested, c.viewport, c.foveated, c.highRes, {512, 512}), c.expected)
        << c.viewport.x << "x" << c.viewport.y;
  }
}

TEST(DenseVoxelRendererTest, CutPlaneCount) {
  DenseVoxelRenderer renderer;
  EXPECT_EQ(renderer.GetCutPlaneCount(), 0);
  // Reading a plane that was not set yields this default, although the count is 0.
  EXPECT_EQ(renderer.GetCutPlane(0), glm::vec4(0.0f, 0.0f, -1.0f, 1000000.0f));
  // Setting a plane past the count raises the count to index + 1, so index 3 gives 4 even though
  // planes 0 to 2 were not set.
  renderer.SetCutPlane(3, glm::vec4(1.0f, 0.0f, 0.0f, 0.5f));
  EXPECT_EQ(renderer.GetCutPlaneCount(), 4);
  // An all-zero plane counts as a removal: the count drops by one, from 4 to 3.
  renderer.SetCutPlane(1, glm::vec4(0.0f));
  EXPECT_EQ(renderer.GetCutPlaneCount(), 3);
  // Indices 10 and -1 are out of range and must leave the count alone.
  renderer.SetCutPlane(10, glm::vec4(1.0f));
  renderer.SetCutPlane(-1, glm::vec4(1.0f));
  EXPECT_EQ(renderer.GetCutPlaneCount(), 3);
  renderer.SetCutPlane(1, glm::vec4(0.0f, 1.0f, 0.0f, 0.0f));  // inside the count: no change
  EXPECT_EQ(renderer.GetCutPlaneCount(), 3);
  renderer.ClearCutPlanes();
  EXPECT_EQ(renderer.GetCutPlaneCount(), 0);
}

class DenseVoxelRendererGLTest : public vxtest::VolumeRenderTest {};

TEST_F(DenseVoxelRendererGLTest, BlendModes) {
  struct Case {
    int mode;
    GLint equation, source, destination;
  };
  const Case cases[] = {{1, GL_MAX, GL_ONE, GL_ONE},
                        {2, GL_FUNC_ADD, GL_ONE, GL_ONE},
                        {3, GL_FUNC_ADD, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
                        {4, GL_FUNC_ADD, GL_ONE, GL_ONE_MINUS_SRC_ALPHA}};
  for (const Case& c : cases) {
    // Mode 0 switches blending off first, so the enabled check below proves that the tested mode
    // switched it on itself and did not inherit it from the previous case.
    DenseVoxelRenderer::ApplyBlendMode(0);
    DenseVoxelRenderer::ApplyBlendMode(c.mode);
    GLint equation = 0, source = 0, destination = 0;
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &equation);
    glGetIntegerv(GL_BLEND_SRC_RGB, &source);
    glGetIntegerv(GL_BLEND_DST_RGB, &destination);
    EXPECT_TRUE(glIsEnabled(GL_BLEND)) << c.mode;
    EXPECT_EQ(equation, c.equation) << c.mode;
    EXPECT_EQ(source, c.source) << c.mode;
    EXPECT_EQ(destination, c.destination) << c.mode;
  }
  // The loop ended with mode 4, so blending is on here and has to stay on.
  DenseVoxelRenderer::ApplyBlendMode(7);  // unknown: unchanged
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  DenseVoxelRenderer::ApplyBlendMode(0);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  // Blend state belongs to the GL context, so the equation and factors go back to the GL defaults
  // for whatever draws next.
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ZERO);
}

// Reads a vertex buffer back from the GPU. The buffer must hold at least count vertices, and the
// GL_ARRAY_BUFFER binding is left at 0.
std::vector<GridVertex> ReadGrid(uint32_t buffer, size_t count) {
  std::vector<GridVertex> vertices(count);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count * sizeof(GridVertex)), vertices.data());
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return vertices;
}

// Compares bit for bit, which works because both sides come from the same BuildGridVertices
// calculation. The size test comes first so that memcmp cannot read past the shorter vector.
bool SameGrid(const std::vector<GridVertex>& a, const std::vector<GridVertex>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GridVertex)) == 0;
}

TEST_F(DenseVoxelRendererGLTest, InitUploadsTheGridsAndFoveationRebuildsTheDistortedOne) {
  // Has to be set before Init, which builds the distorted grid from it; the comparison with
  // coefficient 2 below depends on that.
  ConfigManager::SetVariable("voxelDistortionCoeff", 2.0f);
  DenseVoxelRenderer renderer;
  renderer.Init(100, 100);
  EXPECT_TRUE(renderer.GetFoveated());
  EXPECT_EQ(renderer.GetGridIndexCount(), 58806);
  std::vector<uint16_t> indices(58806);
  // GetGridBuffer numbers the buffers: 0 is the distorted grid, 1 the indices and 2 the plain
  // grid.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, renderer.GetGridBuffer(1));
  glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, 58806 * 2, indices.data());
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  EXPECT_EQ(indices, DenseVoxelRenderer::BuildGridIndices(100, 100));
  EXPECT_TRUE(SameGrid(ReadGrid(renderer.GetGridBuffer(2), 10000),
                       DenseVoxelRenderer::BuildGridVertices(100, 100, 1.0f)));
  EXPECT_TRUE(SameGrid(ReadGrid(renderer.GetGridBuffer(0), 10000),
                       DenseVoxelRenderer::BuildGridVertices(100, 100, 2.0f)));

  renderer.SetFoveated(false);
  EXPECT_FALSE(renderer.GetFoveated());
  // Without foveation the coefficient reads as 1, whatever the configuration says.
  EXPECT_EQ(renderer.GetDistortionCoefficient(), 1.0f);
  // Changed while foveation is off, so the checks below show that switching it on reads the
  // setting again and refills buffer 0, not just returns to the grid built with 2.
  ConfigManager::SetVariable("voxelDistortionCoeff", 4.0f);
  renderer.SetFoveated(true);
  EXPECT_EQ(renderer.GetDistortionCoefficient(), 4.0f);
  EXPECT_TRUE(SameGrid(ReadGrid(renderer.GetGridBuffer(0), 10000),
                       DenseVoxelRenderer::BuildGridVertices(100, 100, 4.0f)));
}

// The GL state a frame or a slice must give back.
struct SavedState {
  GLint framebuffer = 0, readFramebuffer = 0, depthFunc = 0;
  GLint viewport[4] = {};
  GLboolean depthMask = GL_FALSE, depthTest = GL_FALSE, sRGB = GL_FALSE;

  static SavedState Read() {
    SavedState s;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.framebuffer);
    // The caller's copy of the frame (a headset's eye, the window) reads from it.
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.readFramebuffer);
    glGetIntegerv(GL_DEPTH_FUNC, &s.depthFunc);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &s.depthMask);
    s.depthTest = glIsEnabled(GL_DEPTH_TEST);
    s.sRGB = glIsEnabled(GL_FRAMEBUFFER_SRGB);
    return s;
  }
  // The sRGB switch is recorded by Read but not compared here; the slice test checks it
  // separately.
  void ExpectSame(const SavedState& o, const char* what) const {
    EXPECT_EQ(framebuffer, o.framebuffer) << what;
    EXPECT_EQ(readFramebuffer, o.readFramebuffer) << what;
    EXPECT_EQ(depthFunc, o.depthFunc) << what;
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), std::vector<GLint>(o.viewport, o.viewport + 4)) << what;
    EXPECT_EQ(depthMask, o.depthMask) << what;
    EXPECT_EQ(depthTest, o.depthTest) << what;
  }
};

// An RGBA8 view the renderer draws onto, filled with a known colour.
class View {
 public:
  // Leaves the new target bound with a viewport of its full size, so constructing a View redirects
  // the drawing that follows. Tests that need a black background clear again afterwards.
  View(int width, int height) : m_width(width), m_height(height) {
    m_fbo.Init(width, height, true, false, true, false);
    m_fbo.Bind();
    glViewport(0, 0, width, height);
    glClearColor(10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  std::vector<unsigned char> Pixels() {
    m_fbo.BindForReading();
    return vxtest::VolumeRenderTest::ReadPixels(m_width, m_height);
  }
  void Save(const std::string& name) {
    std::vector<unsigned char> pixels = Pixels();
    std::vector<unsigned char> flipped(pixels.size());
    const size_t row = static_cast<size_t>(m_width) * 4;
    // GL returns the bottom row first and a PNG starts with the top row, so row 0 of the file is
    // taken from row m_height - 1.
    for (int y = 0; y < m_height; ++y) std::memcpy(&flipped[y * row], &pixels[(m_height - 1 - y) * row], row);
    vxtest::WritePng(vxtest::VolumeRenderTest::PicturePath(name), m_width, m_height, flipped.data());
  }
  QX::FBO& Fbo() { return m_fbo; }

 private:
  int m_width, m_height;
  QX::FBO m_fbo;
};

TEST_F(DenseVoxelRendererGLTest, SliceRestoresTheCallersState) {
  DenseVoxelRenderer renderer;
  renderer.Init(100, 100);
  renderer.SetFoveated(false);
  View view(64, 48);
  // These values differ from the GL defaults on purpose: a slice that reset the state to defaults,
  // and did not restore what it found, would fail the comparison.
  glViewport(3, 4, 50, 40);
  glDepthMask(GL_FALSE);
  glDepthFunc(GL_GREATER);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_FRAMEBUFFER_SRGB);
  const SavedState before = SavedState::Read();

  renderer.BeginSlice(glm::ivec2(32, 16));
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 32);
  EXPECT_EQ(viewport[3], 16);
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_FALSE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  EXPECT_NE(SavedState::Read().framebuffer, before.framebuffer);
  renderer.EndSlice();
  const SavedState after = SavedState::Read();
  after.ExpectSame(before, "after a slice");
  EXPECT_TRUE(after.sRGB);
  // Returns the changed state to the GL defaults so that later tests do not inherit it.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDepthMask(GL_TRUE);
  glDepthFunc(GL_LESS);
  QX::FBO::BindDefault();
}

// ---- Ray casting through a small replay of the octree driver's frame ----

constexpr int kVolume = 64;
// Half of kVolume, which gives two bricks along each axis and eight in total. kPicture is the
// width and height of both the view and the scene depth texture, so the two match texel for pixel.
constexpr int kBrick = 32;
constexpr int kPicture = 128;

// One block of the volume. The world matrix maps the unit cube to the block's place in the scene,
// and the centre serves to sort blocks by distance from the eye.
struct Brick {
  VoxelBlockTexture texture;
  glm::mat4 world;
  glm::vec3 centre;
  GLuint plain = 0;  // when set, drawn from this GL texture (no range grid)
};

class RayCastTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so this one has to stop by
    // itself before it makes any GL call.
    if (IsSkipped()) return;
    // In place before the uploads below. The linear filtering test turns the setting on and
    // therefore uploads the bricks again.
    ConfigManager::SetVariable("interpolateVoxels", false);
    vxtest::UseShippedRenderSchemes();
    // The tests activate renders by index, 0 and 2, so a changed list has to fail here and not
    // deep inside a test.
    ASSERT_EQ(RenderSchemes::GetRenders().size(), 4u);
    m_volumePath = m_folder.Path() + "/volume.raw";
    // The script writes the voxels to this file and later gets the same path for its reference
    // picture, so both sides work on identical data.
    ASSERT_ORACLE_OK(vxtest::RunOracle("raycast.py", {"volume", m_volumePath}));
    std::ifstream in(m_volumePath, std::ios::binary);
    Raster volume = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kVolume));
    in.read(reinterpret_cast<char*>(volume.GetScanLinePtr(0, 0)), static_cast<std::streamsize>(volume.GetDataSize()));
    // The read asks for exactly the raster's size, 64^3 voxels of 2 bytes = 524288 bytes; a
    // shorter file sets the fail bit and stops the test.
    ASSERT_TRUE(in.good());
    m_volume = volume;

    // The volume fills [-1, 1]^3; eight bricks of 32^3.
    m_volumeWorld = glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f)) * glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
    // The three low bits of i select the x, y and z half. For i = 5 the voxel offset is (32, 0,
    // 32), the origin (0, -1, 0) and the centre (0.5, -0.5, 0.5), as one voxel measures 2 / 64 of
    // a world unit.
    for (int i = 0; i < 8; ++i) {
      const glm::ivec3 offset((i & 1) * kBrick, (i >> 1 & 1) * kBrick, (i >> 2) * kBrick);
      auto brick = std::make_unique<Brick>();
      brick->texture.Create();
      brick->texture.Upload(volume.Crop(offset, glm::ivec3(kBrick)));
      const glm::vec3 origin = glm::vec3(-1.0f) + glm::vec3(offset) * (2.0f / kVolume);
      brick->world = glm::translate(glm::mat4(1.0f), origin);  // 32 voxels = 1 world unit
      brick->centre = origin + glm::vec3(0.5f);
      m_bricks.push_back(std::move(brick));
    }
    vxtest::LookAtOrigin(m_camera, glm::vec3(0.6f, 0.8f, 4.0f), 40.0f, 0.5f, 20.0f);

    m_renderer.Init(100, 100);
    // Init leaves foveation on, and the script compares pixel by pixel with an undistorted view,
    // so it is switched off after Init.
    m_renderer.SetFoveated(false);
    // No scene geometry unless a test says otherwise.
    glGenTextures(1, &m_sceneDepth);
    // Depth 1 is the far plane, so no ray is cut short.
    SetSceneDepth(std::vector<float>(kPicture * kPicture, 1.0f));
  }

  void TearDown() override {
    for (auto& brick : m_bricks) {
      if (brick->plain) glDeleteTextures(1, &brick->plain);
    }
    if (m_sceneDepth) glDeleteTextures(1, &m_sceneDepth);
    QX::FBO::BindDefault();
    glUseProgram(0);
    // glUseProgram bypasses the QX::Shader bookkeeping, so the remembered program is reset by
    // hand; otherwise it would still name a program that is no longer current.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    VolumeRenderTest::TearDown();
  }

  // Expects kPicture * kPicture floats, as the upload reads that many without checking. Unit 0 is
  // active again afterwards.
  void SetSceneDepth(const std::vector<float>& depth) {
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, m_sceneDepth);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, kPicture, kPicture, 0, GL_RED, GL_FLOAT, depth.data());
    // The texture has a single level and the default minification filter needs mipmaps, so without
    // this line it would be incomplete. Nearest filtering also keeps depths from mixing across an
    // edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glActiveTexture(GL_TEXTURE0);
  }

  // One frame as the octree driver runs it: palette and render current, scene
  // depth on unit 4, blend modes, then the visible bricks front to back.
  void ReplayFrame(RenderSchemes& schemes, const std::vector<Brick*>& bricks, glm::ivec2 requested = glm::ivec2(0)) {
    schemes.ApplyCurrentPalette();
    schemes.ApplyCurrentRender();
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, m_sceneDepth);
    // In the numbering of ApplyBlendMode, 0 is no blending and 4 is GL_ONE with
    // GL_ONE_MINUS_SRC_ALPHA, so the blit adds its colour unscaled over the view dimmed by one
    // minus alpha.
    m_renderer.SetVolumeBlendMode(0);
    m_renderer.SetBlitBlendMode(4);
    // BeginFrame gets the matrices of the whole volume; the loop below replaces them with those of
    // the current brick.
    m_renderer.SetBlockMatrices(glm::inverse(m_volumeWorld), m_volumeWorld);
    m_renderer.BeginFrame(m_camera, false, requested);
    std::vector<Brick*> order = bricks;
    const glm::vec3 eye = m_camera.GetPosition();
    // Nearest centre first. The sort works on a copy, so the caller's list keeps its order.
    std::sort(order.begin(), order.end(), [&](const Brick* a, const Brick* b) {
      return glm::length(a->centre - eye) < glm::length(b->centre - eye);
    });
    QX::Shader* program = schemes.GetCurrentRender()->GetShader();
    for (Brick* brick : order) {
      if (!brick->texture.IsAllocated()) continue;  // not on the GPU
      m_renderer.SetBlockMatrices(glm::inverse(brick->world), brick->world);
      m_renderer.SetBlockExtent(glm::vec3(1.0f));
      program->Use();
      m_renderer.BindColorTarget();
      // Both branches feed the same texture unit 0, so the shader is the same whether or not the
      // brick has a range grid.
      if (brick->plain != 0) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_3D, brick->plain);
      } else {
        brick->texture.Bind(0);
      }
      m_renderer.RenderBlock(m_camera, *program, eye);
    }
    // Runs even when no brick was drawn or the frame was skipped; the bad input test relies on the
    // caller's state being back after this call.
    m_renderer.Blit();
  }

  // The pointers are borrowed: m_bricks keeps ownership.
  std::vector<Brick*> AllBricks() {
    std::vector<Brick*> all;
    for (auto& brick : m_bricks) all.push_back(brick.get());
    return all;
  }

  // Renders with the render and compares with the oracle's reference.
  std::vector<unsigned char> RenderAndCompare(int renderIndex, std::string mode, const std::string& picture, double tolerance,
                        const std::vector<float>* depth = nullptr) {
    RenderSchemes schemes;
    schemes.ActivateRender(renderIndex, true);
    RenderSchemes::Render& render = *schemes.GetCurrentRender();
    render.FindFloatParameter("Brightness")->value = 0.0f;  // exp(0): intensity 1
    render.FindFloatParameter("Quality")->value = 2.0f;
    // The script needs the density to composite, so it travels in the mode argument: a density of
    // 0.5 would give "dvr:0.500000".
    if (mode == "dvr") mode += ":" + std::to_string(render.FindFloatParameter("Density")->GetValue());
    if (depth) SetSceneDepth(*depth);
    View view(kPicture, kPicture);
    // Replaces the view's own background colour with black, so that the finished pixels hold the
    // volume's contribution alone.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ReplayFrame(schemes, AllBricks());
    view.Save(picture);
    const std::vector<unsigned char> pixels = view.Pixels();
    const std::string pixelPath = m_folder.Path() + "/pixels.raw";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it. The rows stay in GL order, bottom first, unlike the saved
    // picture.
    std::ofstream(pixelPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    // The inverse takes a clip space point back to volume coordinates, where the volume spans 0 to
    // 1 on each axis because m_volumeWorld maps that cube to [-1, 1]^3.
    const glm::mat4 clipToVolume = glm::inverse(m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix() * m_volumeWorld);
    const std::string matrixPath = m_folder.Path() + "/matrix.txt";
    std::ofstream matrix(matrixPath);
    // Nine significant digits are enough to restore a float exactly. The loop writes the 16 values
    // in glm's column-major order.
    matrix.precision(9);
    for (int i = 0; i < 16; ++i) matrix << glm::value_ptr(clipToVolume)[i] << ' ';
    // The stream lives until the function ends, so it must be closed here for the script to see
    // the complete matrix.
    matrix.close();
    std::vector<std::string> args = {"compare", mode, m_volumePath, matrixPath, std::to_string(kPicture),
                                     std::to_string(kPicture), pixelPath, std::to_string(tolerance)};
    if (depth) {
      const std::string depthPath = m_folder.Path() + "/depth.raw";
      std::ofstream(depthPath, std::ios::binary)
          .write(reinterpret_cast<const char*>(depth->data()), static_cast<std::streamsize>(depth->size() * 4));
      args.push_back(depthPath);
    }
    const vxtest::ProcessResult result = vxtest::RunOracle("raycast.py", args);
    // Non-fatal, because a fatal gtest assertion cannot be used in a function that returns a
    // value.
    EXPECT_ORACLE_OK(result);
    std::cout << result.output;
    return pixels;
  }

  // Mean of the colour channels over columns [first, last).
  static double Mean(const std::vector<unsigned char>& pixels, int first, int last) {
    // Alpha is left out. Half the picture, 64 columns, averages 3 * 128 * 64 = 24576 values; last
    // must be greater than first or the division is by zero.
    double sum = 0.0;
    for (int y = 0; y < kPicture; ++y)
      for (int x = first; x < last; ++x)
        for (int c = 0; c < 3; ++c) sum += pixels[(static_cast<size_t>(y) * kPicture + x) * 4 + c];
    return sum / (3.0 * kPicture * (last - first));
  }

  // A frame through linearly filtered bricks; with `plain`, every brick is
  // drawn from a plain GL texture of the same voxels, which has no range grid.
  std::vector<unsigned char> LinearFrame(int renderIndex, glm::vec2 threshold, bool plain,
                                         const std::string& option = {}) {
    for (auto& brick : m_bricks) {
      if (plain && brick->plain == 0) {
        // Recovers the voxel offset from the centre: 0.5 becomes (0.5 - 0.5 + 1) * 32 = 32 and
        // -0.5 becomes 0. Rounding comes first because the integer conversion truncates, and
        // 31.999 would turn into 31.
        const glm::ivec3 offset(
            glm::round((brick->centre - glm::vec3(0.5f) + glm::vec3(1.0f)) * (kVolume / 2.0f)));
        const Raster crop = m_volume.Crop(offset, glm::ivec3(kBrick));
        glGenTextures(1, &brick->plain);
        glBindTexture(GL_TEXTURE_3D, brick->plain);
        glTexImage3D(GL_TEXTURE_3D, 0, GL_R16, kBrick, kBrick, kBrick, 0, GL_RED, GL_UNSIGNED_SHORT,
                     crop.GetScanLinePtr(0, 0));
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
          glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ZERO};
        glTexParameteriv(GL_TEXTURE_3D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        glBindTexture(GL_TEXTURE_3D, 0);
      } else if (!plain && brick->plain != 0) {
        glDeleteTextures(1, &brick->plain);
        // Zero is what sends ReplayFrame back to the brick's own texture, and it keeps TearDown
        // from deleting the name twice.
        brick->plain = 0;
      }
    }
    RenderSchemes schemes;
    schemes.ActivateRender(renderIndex, true);
    RenderSchemes::Render& render = *schemes.GetCurrentRender();
    if (!option.empty()) render.EnableOption(option, true, true);
    render.FindFloatParameter("Brightness")->value = 0.0f;
    render.FindFloatParameter("Quality")->value = 2.0f;
    render.FindVect2Parameter("Threshold")->value = threshold;
    View view(kPicture, kPicture);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    // Taken after the View is made, since its constructor changes the framebuffer binding and the
    // viewport.
    const SavedState before = SavedState::Read();
    ReplayFrame(schemes, AllBricks());
    SavedState::Read().ExpectSame(before, "after a frame");
    return view.Pixels();
  }

  vxtest::TempDir m_folder;
  Raster m_volume;
  std::string m_volumePath;
  glm::mat4 m_volumeWorld{1.0f};
  std::vector<std::unique_ptr<Brick>> m_bricks;
  QX::Camera m_camera;
  DenseVoxelRenderer m_renderer;
  GLuint m_sceneDepth = 0;
};

TEST_F(RayCastTest, MaximumIntensityMatchesTheReference) {
  RenderAndCompare(2, "mip", "raycast-mip", 2.0);
}

TEST_F(RayCastTest, CompositingMatchesTheReference) {
  RenderAndCompare(0, "dvr", "raycast-dvr", 1.0);
}

TEST_F(RayCastTest, SceneDepthStopsTheRays) {
  // Drawn with the far-plane depth from SetUp, as the baseline for both halves.
  const std::vector<unsigned char> open = RenderAndCompare(2, "mip", "raycast-mip-open", 2.0);
  // Left half: geometry just behind the volume's front face, so the rays
  // there see only a thin layer; right half: none.
  const glm::mat4 viewProjection = m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix();
  std::vector<float> depth(kPicture * kPicture, 1.0f);
  // The front face lies at z = 1, so this point is 0.1 inside the volume. Dividing by w and
  // mapping [-1, 1] to [0, 1] gives the window depth that the depth texture stores.
  const glm::vec4 clip = viewProjection * glm::vec4(0.0f, 0.0f, 0.9f, 1.0f);
  for (int y = 0; y < kPicture; ++y)
    for (int x = 0; x < kPicture / 2; ++x) depth[y * kPicture + x] = clip.z / clip.w * 0.5f + 0.5f;
  const std::vector<unsigned char> stopped = RenderAndCompare(2, "mip", "raycast-mip-depth", 2.0, &depth);
  // The left half must get clearly darker, as the maximum is now taken over a thin layer, while
  // the right half may move by no more than 0.5 of 255 levels.
  EXPECT_LT(Mean(stopped, 0, kPicture / 2), 0.6 * Mean(open, 0, kPicture / 2));
  EXPECT_NEAR(Mean(stopped, kPicture / 2, kPicture), Mean(open, kPicture / 2, kPicture), 0.5);
}

TEST_F(RayCastTest, BadInputDrawsNothingLogsAndRestoresTheState) {
  RenderSchemes schemes;
  schemes.ActivateRender(2, true);
  struct Case {
    const char* name;
    const char* logged;
  };
  // In this order: an empty frame is reported once until blocks are drawn again.
  for (const Case c : {Case{"no bricks", "without blocks"}, Case{"zero viewport", "Volume frame skipped"},
                       Case{"unsampled type", "Voxel block not uploaded"}}) {
    View view(kPicture, kPicture);
    std::vector<Brick*> bricks;
    Brick odd;
    if (std::string(c.name) == "unsampled type") {
      odd.texture.Create();
      odd.world = glm::mat4(1.0f);
      odd.centre = glm::vec3(0.5f);
      bricks.push_back(&odd);
    } else if (std::string(c.name) == "zero viewport") {
      bricks = AllBricks();
      // The bricks are fine here, but a request of (0, 0) falls back to the viewport, which leaves
      // a target without any area.
      glViewport(0, 0, 0, 0);
    }
    // Not the GL default, so that a frame which simply set GL_LESS at its end would be noticed.
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glEnable(GL_DEPTH_TEST);
    const SavedState before = SavedState::Read();
    const std::vector<unsigned char> clear = view.Pixels();
    // Pixels() goes through BindForReading, so the view is bound again before the frame to match
    // the bindings recorded in before.
    view.Fbo().Bind();
    // Must exist before the upload below, because the message expected in the last case comes from
    // the upload and not from the frame.
    vxtest::LogCapture log;
    if (std::string(c.name) == "unsampled type") {
      Raster raster = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBrick));
      // No valid data type, so the upload is expected to be refused with a log line.
      raster.SetDataType(static_cast<Raster::DataType>(-3));
      odd.texture.Upload(raster);
    }
    ReplayFrame(schemes, bricks);
    EXPECT_TRUE(log.Contains(c.logged)) << c.name << ": " << log.Text();
    SavedState::Read().ExpectSame(before, c.name);
    // Follows the state comparison, which in the second case expects the zero viewport to be still
    // in place.
    glViewport(0, 0, kPicture, kPicture);
    EXPECT_EQ(view.Pixels(), clear) << c.name;
  }
  glDepthFunc(GL_LESS);
}

// A view larger than the driver's render targets: a log line, and the volume
// drawn at the largest size that fits (the blit scales it up), without GL
// errors and without losing the picture.
TEST_F(RayCastTest, OversizedViewIsDrawnSmallerWithALogLine) {
  const int limit = QX::FBO::MaxTargetSize();
  ASSERT_GT(limit, 0);
  RenderSchemes schemes;
  schemes.ActivateRender(2, true);
  schemes.GetCurrentRender()->FindFloatParameter("Brightness")->value = 0.0f;
  View view(kPicture, kPicture);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // GL may hold several error flags and returns one per call; older ones are drained so that the
  // check after the frame sees only its own.
  while (glGetError() != GL_NO_ERROR) {
  }
  vxtest::LogCapture log;
  // Twice the limit in width calls for a scale of one half, and the height follows to keep the
  // proportions: 2 * limit x 64 becomes limit x 32.
  ReplayFrame(schemes, AllBricks(), glm::ivec2(2 * limit, 64));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_TRUE(log.Contains("larger than the graphics driver's render targets")) << log.Text();
  int width = 0, height = 0;
  m_renderer.GetColorTarget().GetSize(width, height);
  EXPECT_EQ(width, limit);
  EXPECT_EQ(height, 32);
  const std::vector<unsigned char> pixels = view.Pixels();
  int lit = 0;
  // Looks at the red byte of each pixel; the background is black, so a value above 0 comes from
  // the volume. The bound is 128 * 128 / 20 = 819 pixels.
  for (size_t k = 0; k < pixels.size(); k += 4) lit += pixels[k] > 0;
  EXPECT_GT(lit, kPicture * kPicture / 20);
}

// Skipping cells by their value range must not change a picture, also with
// linear filtering reaching across cell borders: thresholds that leave most
// of the volume empty, against the same bricks without range grids.
TEST_F(RayCastTest, EmptySpaceSkippingKeepsThePicture) {
  ConfigManager::SetVariable("interpolateVoxels", true);
  for (int i = 0; i < 8; ++i) {
    // The bricks from SetUp were uploaded with interpolation off, so the same crops are uploaded
    // again under the new setting.
    m_bricks[static_cast<size_t>(i)]->texture.Upload(m_volume.Crop(
        glm::ivec3((i & 1) * kBrick, (i >> 1 & 1) * kBrick, (i >> 2) * kBrick), glm::ivec3(kBrick)));
  }
  struct Case {
    int render;
    glm::vec2 threshold;
    std::string option;  // depth colours: the first sample of the largest value counts
  };
  for (const Case& c : {Case{0, {0.05f, 1.0f}, ""}, Case{0, {0.45f, 1.0f}, ""}, Case{0, {0.2f, 0.3f}, ""},
                        Case{2, {0.0f, 1.0f}, ""}, Case{2, {0.4f, 1.0f}, ""}, Case{2, {0.1f, 0.3f}, ""},
                        Case{2, {0.0f, 1.0f}, "ZMAP"}, Case{2, {0.4f, 1.0f}, "ZMAP"}}) {
    const std::vector<unsigned char> skipping = LinearFrame(c.render, c.threshold, false, c.option);
    const std::vector<unsigned char> plain = LinearFrame(c.render, c.threshold, true, c.option);
    ASSERT_EQ(skipping.size(), plain.size());
    int differing = 0, lit = 0;
    for (size_t k = 0; k < plain.size(); ++k) {
      // A difference of one level is accepted as rounding; anything larger in any channel, alpha
      // included, counts.
      differing += std::abs(static_cast<int>(skipping[k]) - static_cast<int>(plain[k])) > 1;
      // Alpha is skipped because the background is cleared to alpha 1 and would count as lit.
      lit += k % 4 != 3 && plain[k] > 0;
    }
    EXPECT_EQ(differing, 0) << "render " << c.render << c.option << " threshold " << c.threshold.x << ".."
                            << c.threshold.y;
    // Two black pictures would agree as well, so some of the volume has to be visible for the
    // comparison to mean anything.
    EXPECT_GT(lit, 100) << "render " << c.render << c.option << " threshold " << c.threshold.x;
  }
}

}  // namespace
