/*
 * Draws textured slices into an off-screen target and checks the pixels, the recorded vertices and
 * the OpenGL state and uniforms left behind. A slice is given as three vertices, and vertices
 * reach the list that Render draws only through CommitSlices. The fixture sets up the camera,
 * target and renderer for each test and undoes the global OpenGL state afterwards. One test reads
 * colours back at projected points, one follows the records through commit and reset, and one
 * reads the uniforms of the program that Render leaves bound.
 */
#include "foundation/voxels/renderschemes/dataslicerenderer.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/glscene.h"
#include "support/resources.h"

namespace {

constexpr int kSize = 256;

class DataSliceRendererTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    // A skip in the base SetUp returns from that function only, so it is checked again here before
    // any OpenGL call.
    if (IsSkipped()) return;
    vxtest::LookAtOrigin(m_camera);
    vxtest::BindClearedTarget(m_fbo, kSize);
    m_renderer.Init();
  }
  void TearDown() override {
    QX::FBO::BindDefault();
    // Render leaves these switched on, as the tests below assert, so they are put back for
    // whatever test runs next in the same context.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glUseProgram(0);
    // Reset together with glUseProgram(0), or the static would go on naming a program that is no
    // longer bound.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    VolumeRenderTest::TearDown();
  }

  // Pixel of a world point.
  glm::ivec2 PixelOf(const glm::vec3& p) const {
    // Dividing by w gives -1 to 1 across the target, which is then scaled to pixels: 0 lands on
    // 128 and -0.5 on 64. Row 0 is the bottom row, as in the pixels read back. A point on the
    // right or top edge would give 256, one past the last pixel.
    const glm::vec4 clip = m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix() * glm::vec4(p, 1.0f);
    return glm::ivec2((clip.x / clip.w * 0.5f + 0.5f) * kSize, (clip.y / clip.w * 0.5f + 0.5f) * kSize);
  }

  QX::Camera m_camera;
  QX::FBO m_fbo;
  DataSliceRenderer m_renderer;
};

TEST_F(DataSliceRendererTest, ThreeCheckerSlicesLandWhereExpected) {
  m_renderer.SetTexture(vxtest::CheckerTexture());
  // Three unit squares side by side at z = 0.
  const glm::vec3 origins[3] = {{-2.0f, -0.5f, 0.0f}, {-0.5f, -0.5f, 0.0f}, {1.0f, -0.5f, 0.0f}};
  for (const glm::vec3& origin : origins) {
    // The three corners are the origin, the end of the u axis and the end of the v axis. The
    // fourth corner is not given, so the check of cell 1,1 below also proves that the whole square
    // is drawn and not just a triangle.
    m_renderer.AddVertex(origin, 0.0f, glm::ivec4(255));
    m_renderer.AddVertex(origin + glm::vec3(1.0f, 0.0f, 0.0f), 0.0f, glm::ivec4(255));
    m_renderer.AddVertex(origin + glm::vec3(0.0f, 1.0f, 0.0f), 0.0f, glm::ivec4(255));
  }
  m_renderer.CommitSlices();
  ASSERT_EQ(m_renderer.GetSlices().size(), 9u);
  m_renderer.Render(m_camera, nullptr);

  std::vector<unsigned char> pixels = vxtest::VolumeRenderTest::ReadPixels(kSize, kSize);
  std::vector<unsigned char> flipped(pixels.size());
  // OpenGL returns the bottom row first and a PNG starts at the top. Only the saved picture is
  // flipped; the checks use the unflipped pixels.
  for (int y = 0; y < kSize; ++y) std::memcpy(&flipped[y * kSize * 4], &pixels[(kSize - 1 - y) * kSize * 4], kSize * 4);
  vxtest::WritePng(PicturePath("dataslices"), kSize, kSize, flipped.data());
  auto colour = [&](glm::ivec2 p) {
    const unsigned char* c = &pixels[(static_cast<size_t>(p.y) * kSize + p.x) * 4];
    return glm::ivec3(c[0], c[1], c[2]);
  };
  // Indexed [v][u], row first: v = 1, u = 0 is blue.
  const glm::ivec3 checker[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
  for (const glm::vec3& origin : origins) {
    for (int v = 0; v < 2; ++v)
      for (int u = 0; u < 2; ++u) {
        // Samples the centre of each checker cell, away from its borders. For the slice at x = -2,
        // u = 1 and v = 0 give (-1.25, -0.25).
        const glm::vec3 point = origin + glm::vec3(0.25f + 0.5f * u, 0.25f + 0.5f * v, 0.0f);
        EXPECT_EQ(colour(PixelOf(point)), checker[v][u]) << origin.x << " cell " << u << "," << v;
      }
  }
  // Between the slices and above them: the clear colour.
  EXPECT_EQ(colour(PixelOf(glm::vec3(-0.75f, 0.0f, 0.0f))), glm::ivec3(0));
  EXPECT_EQ(colour(PixelOf(glm::vec3(0.0f, 0.8f, 0.0f))), glm::ivec3(0));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
}

TEST_F(DataSliceRendererTest, RecordsCommitsAndState) {
  // Nothing committed: only the fixed state changes, culling ends enabled.
  glDisable(GL_DEPTH_TEST);
  // Switched off beforehand so that the checks after Render prove it turned them on.
  glDisable(GL_CULL_FACE);
  // Colours are cut to bytes, not clamped: 256 becomes 0 and 511 becomes 255.
  m_renderer.AddVertex(glm::vec3(0.0f), 0.0f, glm::ivec4(256, 1, 2, 511));
  m_renderer.Render(m_camera, nullptr);
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  const DataSliceRenderer::SliceVertex& first = m_renderer.GetVertices()[0];
  EXPECT_EQ(first.color[0], 0);  // low byte of 256
  EXPECT_EQ(first.color[3], 255);

  // Four vertices committed: one slice, the fourth record waits.
  const std::shared_ptr<QX::Texture> checker = vxtest::CheckerTexture();
  m_renderer.SetTexture(checker);
  // Together with the vertex recorded above these make four. The slice list has one entry per
  // vertex, so its size is 4 and not 1.
  for (int i = 0; i < 3; ++i) m_renderer.AddVertex(glm::vec3(static_cast<float>(i == 1), static_cast<float>(i == 2), 0.0f), 0.0f, glm::ivec4(0));
  m_renderer.CommitSlices();
  ASSERT_EQ(m_renderer.GetSlices().size(), 4u);
  EXPECT_EQ(m_renderer.GetSlices()[3].vertexIndex, 3);
  m_renderer.AddVertex(glm::vec3(0.0f), 0.0f, glm::ivec4(0));  // not committed
  EXPECT_EQ(m_renderer.GetSlices().size(), 4u);

  // Reset keeps the texture for the next commit.
  m_renderer.Reset();
  EXPECT_TRUE(m_renderer.GetVertices().empty());
  for (int i = 0; i < 3; ++i) m_renderer.AddVertex(glm::vec3(0.0f), 0.0f, glm::ivec4(0));
  m_renderer.CommitSlices();
  ASSERT_EQ(m_renderer.GetSlices().size(), 3u);
  EXPECT_EQ(m_renderer.GetSlices()[0].texture, checker);
  // Indices start again at 0 after Reset, although the entry before it had reached 3.
  EXPECT_EQ(m_renderer.GetSlices()[0].vertexIndex, 0);
}

TEST_F(DataSliceRendererTest, ColouringFollowsTheCurrentRender) {
  // The schemes are chosen before the RenderSchemes object below is built and a render activated.
  vxtest::UseShippedRenderSchemes();
  RenderSchemes schemes;
  schemes.ActivateRender(3, true);
  m_renderer.SetTexture(vxtest::CheckerTexture());
  for (int i = 0; i < 3; ++i) m_renderer.AddVertex(glm::vec3(static_cast<float>(i == 1), static_cast<float>(i == 2), 0.0f), 0.0f, glm::ivec4(0));
  m_renderer.CommitSlices();
  DataSliceRenderer::ProjectView project;
  project.renderSchemes = &schemes;
  // Twice the identity, so a corner of 2 means the project's matrix was used and 1 means the
  // identity.
  project.colorMatrix = glm::mat4(2.0f);
  GLint program = 0;
  auto uniformInt = [&](const char* name) {
    // Stays -1 if the program has no uniform of that name, which none of the expected values
    // equals.
    GLint value = -1;
    glGetUniformiv(static_cast<GLuint>(program), glGetUniformLocation(static_cast<GLuint>(program), name), &value);
    return value;
  };
  auto matrixCorner = [&]() {
    float m[16];
    glGetUniformfv(static_cast<GLuint>(program), glGetUniformLocation(static_cast<GLuint>(program), "u_colorMatrix"), m);
    return m[0];
  };

  m_renderer.Render(m_camera, &project);  // no option: the project's channel colours
  // Both helpers capture the program by reference, so they work only from here on. It is asked
  // once; the later checks read the same program.
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  EXPECT_EQ(uniformInt("u_mapMode"), 0);
  EXPECT_EQ(matrixCorner(), 2.0f);

  schemes.GetCurrentRender()->EnableOption("COLORMAP", true, true);
  schemes.GetCurrentRender()->EnableOption("GRAD", true, true);
  m_renderer.Render(m_camera, &project);
  EXPECT_EQ(uniformInt("u_mapMode"), 1);
  EXPECT_EQ(uniformInt("u_gradMode"), 1);
  // With a colour map the channel matrix gives way to the identity, though the project still
  // carries its own.
  EXPECT_EQ(matrixCorner(), 1.0f);

  // The options enabled above are still on in the schemes, but without a project Render has no way
  // to them, so the modes must fall back.
  m_renderer.Render(m_camera, nullptr);  // without a project: all modes 0
  EXPECT_EQ(uniformInt("u_mapMode"), 0);
  EXPECT_EQ(uniformInt("u_gradMode"), 0);
  EXPECT_EQ(uniformInt("u_texture"), 0);
  EXPECT_EQ(uniformInt("u_colormap"), 5);
}

}  // namespace
