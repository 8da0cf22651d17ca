#include "qxframework/qxvr/nullvr.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "support/glcontext.h"
#include "support/temphome.h"

namespace {

class NullVRTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    ConfigManager::Init();
    ConfigManager::SetVariable("MSAA", false);
  }
  void TearDown() override {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }
  static GLint BoundSamples() {
    GLint samples = -1;
    glGetIntegerv(GL_SAMPLES, &samples);
    return samples;
  }
};

TEST_F(NullVRTest, TheDesktopIsOneSeatedEyeWithoutDevices) {
  QX::NullVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  EXPECT_TRUE(vr.IsHeadsetPresent());
  EXPECT_EQ(vr.GetEyeCount(), 1);
  EXPECT_EQ(vr.GetHeadPosition(), glm::vec3(0.0f));
  EXPECT_EQ(vr.GetTrackingSpace(), QX::VR::Seated);
  EXPECT_EQ(vr.GetHardwareType(), QX::VR::Unknown);
  EXPECT_TRUE(vr.GetDevices().empty());
  EXPECT_FALSE(vr.IsHeadsetMounted());
  EXPECT_FALSE(vr.GetSplitEyeDisplay());
  EXPECT_EQ(vr.GetControllerModel(true), "");
}

TEST_F(NullVRTest, TheEyeTakesTheWindowsFramebufferSizeAndAFortyDegreeHalfHeight) {
  QX::NullVR vr;
  vr.Init(0, 0);
  vr.SetWindowSize(QX::ScreenBufferSizes{1600, 900, 800, 450});
  QX::VR::EyeInfo info;
  info.eyePose[3][0] = 5.0f;
  vr.BeginEye(0, info);
  EXPECT_EQ(info.width, 1600);
  EXPECT_EQ(info.height, 900);
  EXPECT_EQ(info.eyePose, glm::mat4(1.0f));
  EXPECT_EQ(info.eyePosition, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(info.tanLeft, 1.4906609f);
  EXPECT_FLOAT_EQ(info.tanRight, 1.4906609f);
  EXPECT_FLOAT_EQ(info.tanUp, 0.83849674f);
  EXPECT_FLOAT_EQ(info.tanDown, 0.83849674f);
  int width = 0, height = 0;
  vr.GetFBO().GetSize(width, height);
  EXPECT_EQ(width, 1600);
  EXPECT_EQ(height, 900);
  EXPECT_NE(vr.GetEyeDepthTexture(0), 0u);
  GLint bound = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
  EXPECT_NE(bound, 0);

  // A smaller window resizes the target.
  vr.SetWindowSize(QX::ScreenBufferSizes{320, 200, 320, 200});
  vr.GetFBO().GetSize(width, height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 200);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

TEST_F(NullVRTest, SwitchingMultisamplingOnRebuildsTheTargetAtItsSize) {
  QX::NullVR vr;
  vr.Init(0, 0);
  vr.SetWindowSize(QX::ScreenBufferSizes{256, 128, 256, 128});
  vr.BindRenderTarget();
  EXPECT_EQ(BoundSamples(), 0);

  ConfigManager::SetVariable("MSAA", true);
  EXPECT_TRUE(vr.IsMultisampled());  // at once
  vr.RefreshSettings();
  vr.BindRenderTarget();
  EXPECT_GT(BoundSamples(), 1);
  int width = 0, height = 0;
  vr.GetFBO().GetSize(width, height);
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 128);
  // A later resize keeps it multisampled.
  vr.SetWindowSize(QX::ScreenBufferSizes{300, 150, 300, 150});
  vr.BindRenderTarget();
  EXPECT_GT(BoundSamples(), 1);
  EXPECT_TRUE(vr.GetFBO().IsComplete());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace
