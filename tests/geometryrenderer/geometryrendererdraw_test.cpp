// Drawing on the headless context: the programs build, an empty renderer
// changes only its own GL state, a picture of each kind checked by an
// independent oracle, the avatar's face plate, and a missing shader.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/crashharness.h"
#include "support/glcontext.h"
#include "support/glscene.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

constexpr int kSize = 256;
constexpr float kEyeZ = 5.0f;
constexpr float kFov = 60.0f;

// Shared by the fixture and the child process, so both see the scene from z = 5, looking at the
// origin.
void SetUpCamera(QX::Camera& camera) {
  vxtest::LookAtOrigin(camera, glm::vec3(0.0f, 0.0f, kEyeZ), kFov, 0.1f, 100.0f);
}

// RGBA8 of the bound framebuffer, top row first (as a picture is stored).
std::vector<unsigned char> ReadTopDown() {
  std::vector<unsigned char> pixels(static_cast<size_t>(kSize) * kSize * 4);
  // Rows are read without padding, which the buffer's size and the row copies below rely on.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < kSize; ++y) {
    // OpenGL returns the bottom row first, so output row 0 is taken from row 255.
    std::memcpy(&flipped[static_cast<size_t>(y) * kSize * 4], &pixels[static_cast<size_t>(kSize - 1 - y) * kSize * 4],
                kSize * 4);
  }
  return flipped;
}

// The shipped data folder as the only resources, the shared context and a
// 256 x 256 framebuffer cleared to black.
class GeometryDrawTest : public vxtest::TempHomeTest {
 protected:
  // A skip in here ends SetUp early, yet GoogleTest still runs TearDown, which therefore checks
  // for a context again before it touches GL.
  void SetUp() override {
    TempHomeTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    // Drains errors left by earlier GL work, so that the checks in the tests and in TearDown
    // report only what happened since.
    while (glGetError() != GL_NO_ERROR) {
    }
    SetUpCamera(m_camera);
    vxtest::BindClearedTarget(m_fbo, kSize);
    m_renderer.LoadShaders();
  }
  void TearDown() override {
    // The context is shared between tests, so the state that drawing changes is put back before
    // the next one.
    if (vxtest::MakeSharedGLContextCurrent()) {
      QX::FBO::BindDefault();
      glDisable(GL_FRAMEBUFFER_SRGB);
      glDisable(GL_BLEND);
      glDisable(GL_CULL_FACE);
      glDisable(GL_DEPTH_TEST);
      glDepthFunc(GL_LESS);
      glUseProgram(0);
      // glUseProgram(0) goes past the shader class, so its own record of the current program has
      // to be reset along with it. A stale record would disagree with GL.
      QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    QX::FileSystem::ResetResources();
    TempHomeTest::TearDown();
  }

  QX::Camera m_camera;
  QX::FBO m_fbo;
  // Constructed with the fixture, before SetUp makes the context current; the shaders are loaded
  // separately once there is one.
  GeometryRenderer m_renderer{10};
};

TEST_F(GeometryDrawTest, AllNinePrograms) {
  for (int i = 0; i < GeometryRenderer::PROGRAM_COUNT; ++i) {
    const QX::Shader* program = m_renderer.GetProgram(static_cast<GeometryRenderer::Program>(i));
    // Fatal, since the next line dereferences the program. The enum value also indexes the source
    // table, which names the culprit on failure.
    ASSERT_NE(program, nullptr) << GeometryRenderer::kProgramSources[i].geometry;
    EXPECT_TRUE(program->IsLinked());
  }
  // Billboards and planes share their fragment stage; the plane stage is the
  // slice renderer's, so it must still link with the slice program too.
  EXPECT_TRUE(QX::ShaderManager::GetInstance().GetShader("Slice.fs", "GlowGeometry.vs", "GeometryPlane.gs")->IsLinked());
}

TEST_F(GeometryDrawTest, AnEmptyRendererSetsOnlyItsOwnState) {
  GLuint buffers[2];
  glGenBuffers(2, buffers);
  // Real buffers are bound so that the zero bindings expected after Draw prove that it unbinds
  // both targets.
  glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
  // From here to the depth mask, each setting is the opposite of, or at least different from, what
  // Draw should leave. A setting that Draw forgot would keep its odd value and fail below.
  glDisable(GL_DEPTH_TEST);
  glDepthFunc(GL_GREATER);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glBlendEquation(GL_MAX);
  glBlendFunc(GL_ONE, GL_ZERO);
  glDepthMask(GL_FALSE);
  // State the renderer must leave alone.
  const GLuint program = m_renderer.GetProgram(GeometryRenderer::BOX)->GetProgram();
  // With empty lists no pass runs, so even the current program must survive the call. The box
  // program serves as a recognisable one.
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE3);
  glViewport(1, 2, 30, 40);
  glEnable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
  glCullFace(GL_FRONT);
  glFrontFace(GL_CW);
  glEnableVertexAttribArray(2);

  // All lists are empty, so whatever changes here comes from the renderer's own set-up and
  // clean-up.
  m_renderer.Draw(&m_camera);

  auto integer = [](GLenum name) {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
  };
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_EQ(integer(GL_DEPTH_FUNC), GL_LEQUAL);
  EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_EQ(integer(GL_BLEND_EQUATION_RGB), GL_FUNC_ADD);
  EXPECT_EQ(integer(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
  EXPECT_EQ(integer(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(integer(GL_DEPTH_WRITEMASK), GL_TRUE);
  EXPECT_EQ(integer(GL_ARRAY_BUFFER_BINDING), 0);
  EXPECT_EQ(integer(GL_ELEMENT_ARRAY_BUFFER_BINDING), 0);

  EXPECT_EQ(integer(GL_CURRENT_PROGRAM), static_cast<GLint>(program));
  EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 30);
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  GLboolean mask[4];
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  EXPECT_EQ(mask[1], GL_FALSE);
  EXPECT_EQ(integer(GL_CULL_FACE_MODE), GL_FRONT);
  EXPECT_EQ(integer(GL_FRONT_FACE), GL_CW);
  GLint attribute = 0;
  glGetVertexAttribiv(2, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &attribute);
  EXPECT_EQ(attribute, GL_TRUE);

  // TearDown does not reset these, so the test undoes them itself. The colour mask matters most:
  // left as it is, later tests would draw without green.
  glDisableVertexAttribArray(2);
  glFrontFace(GL_CCW);
  glCullFace(GL_BACK);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_SCISSOR_TEST);
  glActiveTexture(GL_TEXTURE0);
  glDeleteBuffers(2, buffers);
}

TEST_F(GeometryDrawTest, EachKindLandsWhereTheOracleProjectsIt) {
  const float lineY = 1.0f, lineHalfWidth = 0.05f;
  // The four shapes lie apart in the z = 0 plane, the line above and the others in a row below, so
  // each can be looked for by itself.
  m_renderer.AddVertex(glm::vec3(-2.0f, lineY, 0.0f), lineHalfWidth, glm::ivec4(255, 0, 0, 255));
  m_renderer.AddVertex(glm::vec3(2.0f, lineY, 0.0f), lineHalfWidth, glm::ivec4(255, 0, 0, 255));
  m_renderer.CommitLineStrip();
  m_renderer.AddOpaqueVertex(glm::vec3(-1.2f, -0.6f, 0.0f), 0.3f, glm::ivec3(0, 200, 0));
  m_renderer.CommitSWCSpheres();
  // The matrices apply to the box in reverse order: scaled, turned about y, turned about x, then
  // moved. The turns keep its centre at (1.2, -0.6), which is all the oracle is told about it.
  glm::mat4 box = glm::translate(glm::mat4(1.0f), glm::vec3(1.2f, -0.6f, 0.0f));
  box = glm::rotate(box, glm::radians(35.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  box = glm::rotate(box, glm::radians(40.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  m_renderer.AddOpaqueBox(glm::scale(box, glm::vec3(0.6f)), glm::ivec3(40, 80, 255));
  m_renderer.CommitBoxes();
  m_renderer.SetTexture(vxtest::CheckerTexture(), glm::ivec2(0), glm::ivec2(0));
  m_renderer.AddOpaqueVertex(glm::vec3(0.0f, -0.6f, 0.0f), 0.35f, glm::ivec3(255));
  m_renderer.CommitBillboards();

  // Closes the running frame, so the next one counts nothing but the two draws that follow.
  QX::FrameStatistics::Get().EndFrame(0.0f);
  m_renderer.Draw(&m_camera);
  m_renderer.Draw(&m_camera);  // a second eye draws the same
  QX::FrameStatistics::Get().EndFrame(0.016f);
  // Per draw: a line, a sphere, a box (2) and a billboard (2).
  EXPECT_EQ(QX::FrameStatistics::Get().GetLastDrawCalls(), 2 * 4);
  // One Draw counts 1 + 1 + 2 + 2 = 6 triangles, so two make 12. The second must submit everything
  // again, which shows that drawing does not use up the lists.
  EXPECT_EQ(QX::FrameStatistics::Get().GetLastTriangles(), 2 * (1 + 1 + 2 + 2));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  const std::vector<unsigned char> pixels = ReadTopDown();
  const std::string png = vxtest::TestPicturePath("geometryrenderer_kinds");
  ASSERT_TRUE(vxtest::WritePng(png, kSize, kSize, pixels.data()));
  // The oracle gets the numbers of the scene as text and works out the positions itself. The
  // literals repeat the coordinates used above, so a change to the scene has to be made in both
  // places.
  const vxtest::ProcessResult result = vxtest::RunOracle(
      "geometrypicture.py",
      {png, std::to_string(kSize), std::to_string(kEyeZ), std::to_string(kFov), "line", std::to_string(lineY), "-2",
       "2", std::to_string(lineHalfWidth), "sphere", "-1.2", "-0.6", "0.3", "box", "1.2", "-0.6", "billboard", "0",
       "-0.6", "0.35"});
  EXPECT_ORACLE_OK(result);
}

TEST_F(GeometryDrawTest, ClipPlanesCutTraceSpheres) {
  m_renderer.AddOpaqueVertex(glm::vec3(0.0f), 0.8f, glm::ivec3(200, 200, 0));
  m_renderer.CommitSWCSpheres();
  // Keep x <= 0 only.
  m_renderer.SetClipPlanes({glm::vec4(-1.0f, 0.0f, 0.0f, 0.0f)}, 1);
  m_renderer.Draw(&m_camera);
  const std::vector<unsigned char> pixels = ReadTopDown();
  // Reads the red channel in the middle row, which passes through the sphere's centre.
  auto red = [&](int column) { return pixels[(static_cast<size_t>(kSize / 2) * kSize + column) * 4]; };
  // At distance 5 with a 60 degree view, one unit is about 44 pixels, so the sphere's radius of
  // 0.8 is about 35. Both columns, 20 from the centre, would be covered without the clip plane.
  EXPECT_GT(red(kSize / 2 - 20), 40);  // kept half
  EXPECT_EQ(red(kSize / 2 + 20), 0);   // cut half
}

TEST_F(GeometryDrawTest, AnAvatarShowsItsFacePlate) {
  // The head looks along its -Z, so facing the camera its Z points away from it.
  glm::mat4 head(1.0f);
  // Turning x and z together is a half turn about y. Flipping z alone would mirror the head and
  // reverse the winding of its triangles.
  head[0] = glm::vec4(-1.0f, 0.0f, 0.0f, 0.0f);
  head[2] = glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);
  // Enlarges the head enough to fill a good part of the picture.
  head = glm::scale(head, glm::vec3(8.0f));
  m_renderer.DrawAvatar(glm::ivec3(255, 255, 255), head, 0.5f, true, 0);
  // There is one record for each vertex, so the plate is a single triangle.
  ASSERT_EQ(m_renderer.GetPlanes().size(), 3u);
  ASSERT_TRUE(m_renderer.GetPlanes()[0].texture);
  EXPECT_EQ(m_renderer.GetPlanes()[0].texture->GetWidth(), 64);
  m_renderer.Draw(&m_camera);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  const std::vector<unsigned char> pixels = ReadTopDown();
  vxtest::WritePng(vxtest::TestPicturePath("geometryrenderer_avatar"), kSize, kSize, pixels.data());
  // Between the eyes and the mouth the plate shows: its dark grey (an sRGB
  // texture, halved by the head colour) over the black background.
  const unsigned char* centre = &pixels[(static_cast<size_t>(kSize / 2) * kSize + kSize / 2) * 4];
  // The lower bound rules out the black background, the upper one a bright stroke drawn across the
  // centre.
  EXPECT_GT(centre[0], 4);
  EXPECT_LT(centre[0], 200);
}

// Child: the shader folder lacks the box's geometry stage. Reports which
// programs built and whether the line still drew.
int MissingShaderChild(const std::vector<std::string>& args) {
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(args.at(0));
  QX::ShaderManager::GetInstance().SetDirectory("shaders/");
  if (!vxtest::MakeSharedGLContextCurrent()) {
    // Exits with 0 all the same, so the parent can tell a missing context, which skips the test,
    // from a crash, which fails it.
    vxtest::Report("no context");
    return 0;
  }
  // Has to exist before LoadShaders, as the build failure is logged there or later.
  vxtest::LogCapture log;
  QX::Camera camera;
  SetUpCamera(camera);
  QX::FBO fbo;
  fbo.Init(kSize, kSize, true, false, true, false);
  fbo.Bind();
  glViewport(0, 0, kSize, kSize);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  GeometryRenderer renderer(10);
  renderer.LoadShaders();
  // The blue box and the red line both sit at the origin, so the colour of the centre pixel tells
  // which of them was drawn.
  renderer.AddOpaqueBox(glm::mat4(1.0f), glm::ivec3(0, 0, 255));
  renderer.CommitBoxes();
  renderer.AddVertex(glm::vec3(-2.0f, 0.0f, 0.0f), 0.05f, glm::ivec4(255, 0, 0, 255));
  renderer.AddVertex(glm::vec3(2.0f, 0.0f, 0.0f), 0.05f, glm::ivec4(255, 0, 0, 255));
  renderer.CommitLineStrip();
  renderer.Draw(&camera);
  unsigned char centre[4] = {};
  glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre);
  vxtest::Report("box program %d", renderer.GetProgram(GeometryRenderer::BOX) != nullptr);
  vxtest::Report("line program %d", renderer.GetProgram(GeometryRenderer::GLOW_LINE) != nullptr);
  vxtest::Report("centre %d %d %d", centre[0], centre[1], centre[2]);
  vxtest::Report("gl error %d", static_cast<int>(glGetError()));
  // Reports 1 only if the failure was logged exactly once, although the renderer both loaded and
  // drew, and the log names the missing stage.
  vxtest::Report("logged %d", log.Count("did not build") == 1 && log.Contains("Box.gs"));
  return 0;
}

// Runs during static initialisation, before main, so the name is known by the time a child is
// asked for it.
const bool s_registered = vxtest::RegisterChild("geometry-missing-shader", &MissingShaderChild);

TEST_F(GeometryDrawTest, AMissingShaderSkipsOnlyItsPass) {
  ASSERT_TRUE(s_registered);
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(Home()) / "data";
  fs::create_directories(folder / "shaders");
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(VOXENTA_DATA_DIR) / "shaders")) {
    // Copies the shaders next to each other without the one stage. Other programs keep all their
    // files, so a failure there is not down to the folder.
    if (entry.is_regular_file() && entry.path().filename() != "Box.gs") {
      fs::copy_file(entry.path(), folder / "shaders" / entry.path().filename());
    }
  }
  // The folder arrives in the child as args.at(0).
  const vxtest::ChildRun run = vxtest::RunChild("geometry-missing-shader", {folder.string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  if (run.output.find("no context") != std::string::npos) GTEST_SKIP() << "no OpenGL context in the child";
  // The fallback of -1 fails each of these checks, so a report that never came cannot pass for a
  // good one.
  EXPECT_EQ(run.LastNumber("box program ", -1), 0) << run.output;
  EXPECT_EQ(run.LastNumber("line program ", -1), 1) << run.output;
  // The number read is the first after the label, which is the red channel.
  EXPECT_GE(run.LastNumber("centre ", -1), 200) << run.output;  // the line's red
  EXPECT_EQ(run.LastNumber("gl error ", -1), 0) << run.output;
  EXPECT_EQ(run.LastNumber("logged ", -1), 1) << run.output;
}

}  // namespace
