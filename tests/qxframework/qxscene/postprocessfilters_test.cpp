#include "qxframework/qxscene/postprocessfilters.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "configsettings/configmanager.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/crashharness.h"
#include "support/logcapture.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "qxframework/qxscene/settingsglfixture.h"

namespace {

// The application's frame end, step by step: copy the bound image into the
// post-processing target, then filter it back into the framebuffer that was
// bound. False when no pass is on (nothing copied).
bool ReplayPostProcessing(PostProcessFilters& filters, QX::FBO& copy, int width, int height) {
  filters.UpdateFromConfig();
  if (!filters.IsAnyEnabled()) return false;
  GLint previous = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
  copy.BindForDrawing();
  copy.Resize(width, height);
  glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  filters.SetTextureSize(glm::vec2(static_cast<float>(width), static_cast<float>(height)));
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  copy.BindColorTexture(0);
  filters.Draw();
  return true;
}

class PostProcessFiltersTest : public vxtest::SettingsGLTest {
 protected:
  // An RGBA8 scene target with depth, bound, viewport over it, filled with
  // the pixels (rows bottom-up).
  void MakeScene(int width, int height, const std::vector<unsigned char>& pixels) {
    ASSERT_EQ(m_scene.Init(width, height, true, false, true, false), 0);
    m_scene.BindColorTexture(0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    m_scene.Bind();
    glViewport(0, 0, width, height);
    m_width = width;
    m_height = height;
  }
  std::vector<unsigned char> ReadScene() {
    std::vector<unsigned char> pixels(static_cast<size_t>(m_width) * m_height * 4);
    m_scene.BindForReading();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    m_scene.Bind();
    return pixels;
  }
  // A small scene: a vertical black and white edge.
  void MakeSmallScene() {
    std::vector<unsigned char> pixels(16 * 16 * 4, 255);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 7; ++x) std::fill_n(&pixels[(y * 16 + x) * 4], 3, 0);
    }
    MakeScene(16, 16, pixels);
  }

  QX::FBO m_scene;
  int m_width = 0;
  int m_height = 0;
};

TEST_F(PostProcessFiltersTest, FxaaInputsAndTheStateThePassLeaves) {
  PostProcessFilters filters;
  filters.Init();
  ASSERT_EQ(filters.GetFilters().size(), 1u);
  const QX::Shader* program = filters.GetFilters()[0].first;
  ASSERT_TRUE(program && program->IsLinked());
  EXPECT_EQ(filters.GetFilters()[0].second, PostProcessFilters::kFxaa);
  MakeSmallScene();
  QX::FBO copy;
  ASSERT_EQ(copy.Init(16, 16, true, true, true, true), 0);
  m_scene.Bind();
  ConfigManager::SetVariable("FXAA", true);
  filters.UpdateFromConfig();
  ASSERT_TRUE(filters.IsAnyEnabled());
  filters.SetTextureSize(glm::vec2(1920.0f, 1080.0f));
  copy.BindColorTexture(0);

  for (const GLboolean depthWrites : {GL_TRUE, GL_FALSE}) {
    SCOPED_TRACE(static_cast<int>(depthWrites));
    glDepthMask(depthWrites);
    glDisable(GL_FRAMEBUFFER_SRGB);
    filters.Draw();
    GLboolean after = 2;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &after);
    EXPECT_EQ(after, depthWrites);
    EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  }

  const GLuint name = program->GetProgram();
  GLfloat inverse[3] = {-1.0f, -1.0f, -1.0f};
  glGetUniformfv(name, glGetUniformLocation(name, "u_inverseFilterTextureSize"), inverse);
  EXPECT_FLOAT_EQ(inverse[0], 1.0f / 1920.0f);
  EXPECT_FLOAT_EQ(inverse[1], 1.0f / 1080.0f);
  EXPECT_EQ(inverse[2], 0.0f);
  const struct {
    const char* name;
    float value;
  } scalars[] = {{"u_fxaaSpanMax", 16.0f}, {"u_fxaaReduceMin", 0.083333336f}, {"u_fxaaReduceMul", 0.0625f}};
  for (const auto& scalar : scalars) {
    GLfloat value = -1.0f;
    glGetUniformfv(name, glGetUniformLocation(name, scalar.name), &value);
    EXPECT_FLOAT_EQ(value, scalar.value) << scalar.name;
  }
  GLint unit = -1;
  glGetUniformiv(name, glGetUniformLocation(name, "u_filterTexture"), &unit);
  EXPECT_EQ(unit, 0);
}

// A hard diagonal edge at full HD, drawn by numpy: the pass softens the
// pixels along it and leaves every pixel away from it as it was.
TEST_F(PostProcessFiltersTest, FxaaSoftensTheEdgeAndKeepsTheRest) {
  constexpr int kWidth = 1920, kHeight = 1080;
  const std::string source = Home() + "/edge.rgba";
  const std::string distance = Home() + "/edge.f32";
  // White above the line y = 0.4 x + 200 (pixel centres, rows bottom-up);
  // distance.f32 holds each pixel's distance from the line in pixels.
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import sys, numpy as np\n"
      "w, h = 1920, 1080\n"
      "y, x = np.mgrid[0:h, 0:w] + 0.5\n"
      "d = (y - 0.4 * x - 200.0) / np.sqrt(1.0 + 0.4 ** 2)\n"
      "img = np.zeros((h, w, 4), np.uint8)\n"
      "img[..., :3] = np.where(d > 0, 255, 0)[..., None]\n"
      "img[..., 3] = 255\n"
      "open(sys.argv[1], 'wb').write(img.tobytes())\n"
      "open(sys.argv[2], 'wb').write(np.abs(d).astype('<f4').tobytes())\n",
      {source, distance}));
  const std::string bytes = vxtest::ReadFile(source);
  const std::string distances = vxtest::ReadFile(distance);
  ASSERT_EQ(bytes.size(), size_t(kWidth) * kHeight * 4);
  ASSERT_EQ(distances.size(), size_t(kWidth) * kHeight * 4);
  const std::vector<unsigned char> before(bytes.begin(), bytes.end());
  const float* away = reinterpret_cast<const float*>(distances.data());

  MakeScene(kWidth, kHeight, before);
  GLint sceneBinding = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &sceneBinding);
  PostProcessFilters filters;
  filters.Init();
  QX::FBO copy;
  ASSERT_EQ(copy.Init(16, 16, true, true, true, false), 0);
  m_scene.Bind();
  ConfigManager::SetVariable("FXAA", true);
  ASSERT_TRUE(ReplayPostProcessing(filters, copy, kWidth, kHeight));
  GLint binding = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &binding);
  EXPECT_EQ(binding, sceneBinding);
  EXPECT_EQ(filters.GetTextureSize(), glm::vec2(1920.0f, 1080.0f));

  const std::vector<unsigned char> after = ReadScene();
  int changedAway = 0, nearEdge = 0, softened = 0;
  for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
    const unsigned char value = after[i * 4];
    if (away[i] > 4.0f) {
      if (std::memcmp(&after[i * 4], &before[i * 4], 4) != 0) ++changedAway;
    } else if (away[i] < 0.5f) {
      ++nearEdge;
      if (value > 8 && value < 247) ++softened;
    }
  }
  EXPECT_EQ(changedAway, 0);
  EXPECT_GT(softened, nearEdge / 2) << softened << " of " << nearEdge;

  // The middle 256 x 144, before and after, for a person to look at.
  std::vector<unsigned char> crop(2 * 256 * 144 * 4);
  for (int row = 0; row < 144; ++row) {
    const size_t from = (size_t(kHeight / 2 + 72 - 1 - row) * kWidth + kWidth / 2 - 128) * 4;
    std::copy_n(&before[from], 256 * 4, &crop[size_t(row) * 512 * 4]);
    std::copy_n(&after[from], 256 * 4, &crop[(size_t(row) * 512 + 256) * 4]);
  }
  vxtest::WritePng(vxtest::TestPicturePath("fxaa_edge"), 512, 144, crop.data());
}

TEST_F(PostProcessFiltersTest, NothingIsDrawnWhileTheSettingIsOffOrUnread) {
  MakeSmallScene();
  const std::vector<unsigned char> before = ReadScene();
  PostProcessFilters filters;
  filters.Init();
  QX::FBO copy;
  ASSERT_EQ(copy.Init(8, 8, true, true, true, false), 0);
  m_scene.Bind();
  GLint sceneBinding = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &sceneBinding);

  // The setting is on but not read yet: the pass is off.
  ConfigManager::SetVariable("FXAA", true);
  EXPECT_FALSE(filters.IsAnyEnabled());
  copy.BindColorTexture(0);
  filters.Draw();
  EXPECT_EQ(ReadScene(), before);

  ConfigManager::SetVariable("FXAA", false);
  EXPECT_FALSE(ReplayPostProcessing(filters, copy, 16, 16));
  EXPECT_FALSE(filters.IsAnyEnabled());
  int width = 0, height = 0;
  copy.GetSize(width, height);
  EXPECT_EQ(width, 8);  // nothing copied
  EXPECT_EQ(ReadScene(), before);
  GLint binding = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &binding);
  EXPECT_EQ(binding, sceneBinding);
}

// Child (a fresh shader cache): the data folder lacks "skybox.fs" and holds
// an "FxaaFilter.fs" that does not compile. Reports what each draw left.
int BrokenProgramsChild(const std::vector<std::string>& args) {
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(args.at(0));
  QX::ShaderManager::GetInstance().SetDirectory("shaders/");
  QX::TextureManager::GetInstance().SetDirectory("Textures/");
  ConfigManager::Init();
  ConfigManager::LoadConfig();
  ConfigManager::SetVariable("FXAA", true);
  if (!vxtest::MakeSharedGLContextCurrent()) {
    vxtest::Report("no context");
    return 0;
  }
  vxtest::LogCapture log;
  QX::FBO target;
  target.Init(8, 8, true, false, true, false);
  target.Bind();
  glViewport(0, 0, 8, 8);
  glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  unsigned char centre[4] = {};

  QX::Camera camera;
  camera.SetPerspective(90.0f, 1.0f);
  camera.SetDirection(glm::vec3(1.0f, 0.0f, 0.0f));
  camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
  camera.UpdateProjection();
  QX::RenderQueue queue;
  queue.InitSkybox(true, 3);
  vxtest::Report("sky texture %d", queue.GetSkyboxTexture() && queue.GetSkyboxTexture()->IsCubeMap());
  queue.DrawSkybox(camera, 3);
  glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre);
  vxtest::Report("sky centre %d", centre[0]);
  vxtest::Report("sky error %d", static_cast<int>(glGetError()));

  PostProcessFilters filters;
  filters.Init();
  filters.UpdateFromConfig();
  filters.SetTextureSize(glm::vec2(8.0f, 8.0f));
  const std::shared_ptr<QX::Texture> source = vxtest::CheckerTexture();
  source->Bind(0);
  filters.Draw();
  glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, centre);
  vxtest::Report("fxaa centre %d", centre[0]);
  vxtest::Report("fxaa error %d", static_cast<int>(glGetError()));
  vxtest::Report("logged sky %d", log.Contains("skybox.fs"));
  vxtest::Report("logged fxaa %d", log.Contains("FxaaFilter"));
  return 0;
}

const bool s_registered = vxtest::RegisterChild("broken-background-programs", &BrokenProgramsChild);

TEST_F(PostProcessFiltersTest, ProgramsThatDidNotBuildDrawNothing) {
  ASSERT_TRUE(s_registered);
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(Home()) / "data";
  fs::create_directories(folder / "shaders");
  fs::create_directories(folder / "Textures");
  for (const fs::directory_entry& entry : fs::directory_iterator(VOXENTA_DATA_DIR)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(VOXENTA_DATA_DIR) / "shaders")) {
    if (entry.is_regular_file() && entry.path().filename() != "skybox.fs") {
      fs::copy_file(entry.path(), folder / "shaders" / entry.path().filename());
    }
  }
  vxtest::WriteFile((folder / "shaders" / "FxaaFilter.fs").string(), "#version 330\nvoid main() { broken }\n");
  ASSERT_ORACLE_OK(vxtest::RunOracle("pvr.py", {"cube", (folder / "Textures" / "skybox_3.pvr").string(), "4",
                                                "ff0000", "00ff00", "0000ff", "ffff00", "00ffff", "ff00ff"}));

  const vxtest::ChildRun run = vxtest::RunChild("broken-background-programs", {folder.string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  if (run.output.find("no context") != std::string::npos) GTEST_SKIP() << "no OpenGL context in the child";
  EXPECT_EQ(run.LastNumber("sky texture ", -1), 1) << run.output;
  EXPECT_EQ(run.LastNumber("sky centre ", -1), 51) << run.output;
  EXPECT_EQ(run.LastNumber("sky error ", -1), 0) << run.output;
  EXPECT_EQ(run.LastNumber("fxaa centre ", -1), 51) << run.output;
  EXPECT_EQ(run.LastNumber("fxaa error ", -1), 0) << run.output;
  EXPECT_EQ(run.LastNumber("logged sky ", -1), 1) << run.output;
  EXPECT_EQ(run.LastNumber("logged fxaa ", -1), 1) << run.output;
}

}  // namespace
