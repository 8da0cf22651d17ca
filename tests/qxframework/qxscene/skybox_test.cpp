/*
 * Draws skies through a render queue into a small off-screen target and judges them by the pixels
 * read back. Setup writes two cube maps with one flat colour per face, binds the target and aims
 * the camera along +X. A test then calls InitSkybox, usually changes the view or a setting, calls
 * DrawSkybox and looks at the centre pixel. Where nothing should be drawn, the target must hold
 * the clear colour beforehand, or an earlier sky would be mistaken for a new one.
 */
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "configsettings/configmanager.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "qxframework/qxscene/settingsglfixture.h"

namespace {

constexpr int kSize = 16;
// Face colours of the two cube maps, faces +X, -X, +Y, -Y, +Z, -Z.
const char* const kSkybox3[6] = {"ff0000", "00ff00", "0000ff", "ffff00", "00ffff", "ff00ff"};
// At each face index the colour differs from the one in kSkybox3, so a cube map left over from the
// other number shows up in the centre pixel.
const char* const kSkybox4[6] = {"ffffff", "ff0000", "00ff00", "0000ff", "ffff00", "00ffff"};

// The defaulted equality also supplies the != that EXPECT_NE needs.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// GoogleTest prints colours through this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Splits the parsed number into bytes: "00ffff" is 65535, which gives 0, 255, 255.
Rgb FromHex(const char* hex) {
  const long value = std::strtol(hex, nullptr, 16);
  return {static_cast<int>((value >> 16) & 255), static_cast<int>((value >> 8) & 255), static_cast<int>(value & 255)};
}

class SkyboxTest : public vxtest::SettingsGLTest {
 protected:
  void SetUp() override {
    vxtest::SettingsGLTest::SetUp();
    // A skip in the base SetUp returns only from that function, so the GL calls below would still
    // run without a context.
    if (IsSkipped()) return;
    std::filesystem::create_directories(Resources() + "/Textures");
    WriteCube("skybox_3.pvr", kSkybox3);
    WriteCube("skybox_4.pvr", kSkybox4);
    // A colour target with a depth texture, depth at 0.25 and no depth test:
    // a depth write would show in the read-back.
    ASSERT_EQ(m_target.Init(kSize, kSize, true, false, true, false), 0);
    m_target.Bind();
    glViewport(0, 0, kSize, kSize);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    // Clear takes its depth from this value, so it has to be set before the first Clear.
    glClearDepth(0.25);
    Clear();
    LookAlong(glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  }

  // Taking the array by reference fixes its length at six, which the pointer arithmetic below
  // relies on.
  void WriteCube(const std::string& name, const char* const (&colours)[6]) {
    std::vector<std::string> args = {"cube", Resources() + "/Textures/" + name, "4"};
    args.insert(args.end(), colours, colours + 6);
    ASSERT_ORACLE_OK(vxtest::RunOracle("pvr.py", args));
  }

  // The grey 0.2 is stored as 0.2 * 255 = 51 per channel, the value of kBackground.
  void Clear() {
    glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }

  // A square 90 degree view from the origin along an axis sees exactly one cube face. The up
  // vector must not be parallel to the direction, so views along Y pass a Z axis instead.
  void LookAlong(const glm::vec3& direction, const glm::vec3& up) {
    m_camera.SetPerspective(90.0f, 1.0f);
    m_camera.SetClipPlanes(0.1f, 10.0f);
    m_camera.SetPosition(glm::vec3(0.0f));
    m_camera.SetDirection(direction);
    m_camera.SetUpVector(up);
    m_camera.UpdateProjection();
  }

  // Reads from the framebuffer bound at that moment, bottom row first, four bytes per pixel.
  std::vector<unsigned char> ReadColour() {
    std::vector<unsigned char> pixels(kSize * kSize * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }
  // Takes pixel (8, 8), at byte offset (8 * 16 + 8) * 4 = 544, and drops its alpha.
  Rgb Centre() {
    const std::vector<unsigned char> pixels = ReadColour();
    const unsigned char* p = &pixels[((kSize / 2) * kSize + kSize / 2) * 4];
    return {p[0], p[1], p[2]};
  }
  // True when every depth value is still the clear value (within the
  // rounding of a fixed-point depth buffer; the sky lies near 1).
  bool DepthUntouched() {
    // Starting from -1 makes a read that delivers nothing count as a failure. The tolerance covers
    // even 16 bits, where 0.25 becomes 16384 / 65535, about 0.250004.
    std::vector<float> depth(kSize * kSize, -1.0f);
    glReadPixels(0, 0, kSize, kSize, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
    for (float d : depth) {
      if (std::fabs(d - 0.25f) > 1e-5f) return false;
    }
    return true;
  }

  QX::FBO m_target;
  QX::Camera m_camera;
  QX::RenderQueue m_queue;
};

const Rgb kBackground{51, 51, 51};

// The views follow the face order of the colour tables, so the loop index picks both the direction
// and the expected colour.
TEST_F(SkyboxTest, EachAxisShowsItsFaceWithoutWritingDepth) {
  const struct {
    glm::vec3 direction, up;
  } views[6] = {
      {{1, 0, 0}, {0, 1, 0}}, {{-1, 0, 0}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}},
      {{0, -1, 0}, {0, 0, 1}}, {{0, 0, 1}, {0, 1, 0}}, {{0, 0, -1}, {0, 1, 0}},
  };
  m_queue.InitSkybox(true, 3);
  ASSERT_NE(m_queue.GetSkyboxShader(), nullptr);
  ASSERT_TRUE(m_queue.GetSkyboxShader()->IsLinked());
  std::vector<unsigned char> strip(6 * kSize * kSize * 4);
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    // glClear obeys the depth mask, so the clear has to come before depth writes are turned off.
    Clear();
    glDepthMask(GL_FALSE);  // the draw turns depth writes on again whatever they were
    LookAlong(views[face].direction, views[face].up);
    m_queue.DrawSkybox(m_camera, 3);
    EXPECT_EQ(Centre(), FromHex(kSkybox3[face]));
    EXPECT_TRUE(DepthUntouched());
    GLboolean depthWrites = GL_FALSE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
    EXPECT_EQ(depthWrites, GL_TRUE);
    // These two checks pin the state the draw leaves behind: attribute 0 stays enabled and no
    // array buffer stays bound.
    GLint attribute0 = 0, arrayBuffer = -1;
    glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &attribute0);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    EXPECT_EQ(attribute0, 1);
    EXPECT_EQ(arrayBuffer, 0);
    const std::vector<unsigned char> view = ReadColour();
    for (int row = 0; row < kSize; ++row) {
      // GL rows run upwards and picture rows downwards, so rows are flipped. For face 2 and row 0,
      // the source starts at byte 15 * 16 * 4 = 960 and the destination at 2 * 16 * 4 = 128.
      std::copy_n(&view[(kSize - 1 - row) * kSize * 4], kSize * 4, &strip[(row * 6 * kSize + face * kSize) * 4]);
    }
  }
  vxtest::WritePng(vxtest::TestPicturePath("skybox_faces"), 6 * kSize, kSize, strip.data());

  // The brightness setting scales the (linear) colour.
  ConfigManager::SetVariable("skyboxBrightness", 0.5f);
  LookAlong(glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  m_queue.DrawSkybox(m_camera, 3);
  const Rgb dimmed = Centre();
  // Half of 255 is 127.5, so either rounding passes. The setting changed after InitSkybox, which
  // shows that the draw itself picks it up.
  EXPECT_NEAR(dimmed.r, 128, 1);
  EXPECT_EQ(dimmed.g, 0);
}

TEST_F(SkyboxTest, SkyMovesAFortiethOfTheViewer) {
  // Looking along -Z with +Y up: the view has no rotation.
  m_camera.SetPosition(glm::vec3(100.0f, 0.0f, 0.0f));
  m_camera.SetDirection(glm::vec3(0.0f, 0.0f, -1.0f));
  m_camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
  m_camera.UpdateProjection();
  // The camera's own matrix keeps the full 100 units; only the matrix sent to the sky shader is
  // scaled down.
  ASSERT_EQ(glm::vec3(m_camera.GetViewMatrix()[3]), glm::vec3(-100.0f, 0.0f, 0.0f));

  m_queue.InitSkybox(true, 3);
  m_queue.DrawSkybox(m_camera, 3);
  const GLuint program = m_queue.GetSkyboxShader()->GetProgram();
  glm::mat4 viewProjection(0.0f);
  glGetUniformfv(program, glGetUniformLocation(program, "u_VP"), glm::value_ptr(viewProjection));
  // u_VP is projection times view, so multiplying by the inverse projection from the left leaves
  // the sky's view. Its x translation should be -100 / 40 = -2.5, with the rest identity.
  const glm::mat4 view = glm::inverse(m_camera.GetProjectionMatrix()) * viewProjection;
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      const float expected = column == 3 && row == 0 ? -2.5f : (column == row ? 1.0f : 0.0f);
      EXPECT_NEAR(view[column][row], expected, 1e-4f) << "column " << column << " row " << row;
    }
  }
}

TEST_F(SkyboxTest, NumbersSwitchCubeMapsThroughTheTextureCache) {
  m_queue.InitSkybox(true, 3);
  const std::shared_ptr<QX::Texture> three = m_queue.GetSkyboxTexture();
  ASSERT_TRUE(three && three->IsCubeMap());
  // Comparing pointers shows that the queue holds the manager's own object and not a second load
  // of the file.
  EXPECT_EQ(three, QX::TextureManager::GetInstance().GetTexture("skybox_3.pvr", true));

  m_queue.DrawSkybox(m_camera, 3);
  m_queue.DrawSkybox(m_camera, 3);
  EXPECT_EQ(m_queue.GetSkyboxTexture(), three);
  EXPECT_EQ(Centre(), FromHex(kSkybox3[0]));

  // No sky: nothing drawn, the cube map stays held.
  Clear();
  m_queue.DrawSkybox(m_camera, QX::RenderQueue::kNoSkybox);
  EXPECT_EQ(m_queue.GetSkyboxId(), -1);
  EXPECT_EQ(m_queue.GetSkyboxTexture(), three);
  EXPECT_EQ(Centre(), kBackground);

  m_queue.DrawSkybox(m_camera, 3);
  EXPECT_EQ(m_queue.GetSkyboxTexture(), three);
  EXPECT_EQ(Centre(), FromHex(kSkybox3[0]));

  m_queue.DrawSkybox(m_camera, 4);
  // The camera still looks along +X from SetUp, so index 0 applies: white here, red for number 3.
  EXPECT_EQ(Centre(), FromHex(kSkybox4[0]));
  EXPECT_EQ(m_queue.GetSkyboxTexture(), QX::TextureManager::GetInstance().GetTexture("skybox_4.pvr", true));

  // Numbers below -2 name nothing: nothing is drawn with the held cube map.
  Clear();
  m_queue.DrawSkybox(m_camera, -3);
  EXPECT_EQ(m_queue.GetSkyboxId(), -3);
  EXPECT_EQ(Centre(), kBackground);
  EXPECT_TRUE(DepthUntouched());
}

TEST_F(SkyboxTest, GreenScreenClearsColourBytesOnly) {
  // An sRGB target like the monitor's: the colour must land byte for byte.
  QX::FBO target;
  // This local target replaces m_target as the bound one until the end of the test, when m_target
  // is bound again before the local one goes away.
  ASSERT_EQ(target.Init(kSize, kSize, true, false, true, true), 0);
  target.Bind();
  const struct {
    // 0xFF00FF00 does not fit a signed int, hence the cast. The second value splits into 0x12 =
    // 18, 0x34 = 52 and 0x56 = 86; its alpha byte is 0, yet the pixel must read back as opaque.
    int argb;
    Rgb expected;
  } cases[] = {
      {static_cast<int>(0xFF00FF00u), {0, 255, 0}},
      {0x00123456, {18, 52, 86}},
  };
  m_queue.InitSkybox(true, -1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argb);
    // With encoding on, a plain clear to 18 / 255 would be stored as about 75. Pure green cannot
    // reveal this, because 0 and 255 encode to themselves.
    glEnable(GL_FRAMEBUFFER_SRGB);
    Clear();
    ConfigManager::SetVariable("greenScreenColorARGB", c.argb);
    m_queue.DrawSkybox(m_camera, QX::RenderQueue::kGreenScreen);
    const std::vector<unsigned char> pixels = ReadColour();
    EXPECT_EQ((Rgb{pixels[0], pixels[1], pixels[2]}), c.expected);
    EXPECT_EQ(pixels[3], 255);
    // The last pixel is checked as well as the first, to show that the clear reaches both ends of
    // the target.
    EXPECT_EQ((Rgb{pixels[pixels.size() - 4], pixels[pixels.size() - 3], pixels[pixels.size() - 2]}), c.expected);
    EXPECT_TRUE(DepthUntouched());
    EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  }
  // The default setting is pure green.
  ConfigManager::ResetVariable("greenScreenColorARGB");
  m_queue.DrawSkybox(m_camera, QX::RenderQueue::kGreenScreen);
  EXPECT_EQ(Centre(), (Rgb{0, 255, 0}));
  m_target.Bind();
}

TEST_F(SkyboxTest, MissingCubeMapIsReportedAndNothingDrawn) {
  vxtest::LogCapture log;
  m_queue.InitSkybox(true, 9);
  EXPECT_TRUE(log.Contains("Texture 'skybox_9.pvr' can not be found.")) << log.Text();
  m_queue.DrawSkybox(m_camera, 9);
  EXPECT_EQ(Centre(), kBackground);
  EXPECT_TRUE(DepthUntouched());

  // A flat texture named as a skybox is no cube map either.
  const std::string flat = vxtest::ReadFile(std::string(VOXENTA_DATA_DIR) + "/Textures/noise.pvr");
  // No InitSkybox follows for number 7, so DrawSkybox has to fetch the texture by itself. It is
  // then held, but not drawn.
  WriteResource("Textures/skybox_7.pvr", flat);
  m_queue.DrawSkybox(m_camera, 7);
  ASSERT_TRUE(m_queue.GetSkyboxTexture());
  EXPECT_FALSE(m_queue.GetSkyboxTexture()->IsCubeMap());
  EXPECT_EQ(Centre(), kBackground);
}

// The skies of the menu and of the default setting come with the program.
TEST_F(SkyboxTest, ShippedSkiesLoadAndShowSkyAboveGround) {
  ConfigManager::ResetVariable("skyboxID");
  const int standard = ConfigManager::GetVariable<int>("skyboxID");
  EXPECT_GE(standard, 0);
  EXPECT_LE(standard, 2);
  vxtest::LogCapture log;
  for (int id = 0; id <= 2; ++id) {
    SCOPED_TRACE(id);
    m_queue.InitSkybox(true, id);
    ASSERT_TRUE(m_queue.GetSkyboxTexture() && m_queue.GetSkyboxTexture()->IsCubeMap());
    // Each view starts from the background again, so a draw that does nothing cannot pass on the
    // pixels of the previous one.
    Clear();
    LookAlong(glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    m_queue.DrawSkybox(m_camera, id);
    const Rgb up = Centre();
    Clear();
    LookAlong(glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    m_queue.DrawSkybox(m_camera, id);
    const Rgb down = Centre();
    EXPECT_NE(up, kBackground);
    EXPECT_NE(down, kBackground);
    // Day and dusk: a bluer sky than ground (the target holds linear values).
    if (id > 0) { EXPECT_GE(up.b, 2 * down.b + 10) << up << " over " << down; }
  }
  EXPECT_FALSE(log.Contains("can not be found")) << log.Text();
}

TEST_F(SkyboxTest, WithoutGeometryNothingIsDrawn) {
  // Number 3 exists on disk, so the missing vertex buffer is what keeps the sky from being drawn.
  m_queue.InitSkybox(false, 3);
  EXPECT_EQ(m_queue.GetSkyboxVertexBuffer(), 0u);
  m_queue.DrawSkybox(m_camera, 3);
  EXPECT_EQ(Centre(), kBackground);
}

}  // namespace
