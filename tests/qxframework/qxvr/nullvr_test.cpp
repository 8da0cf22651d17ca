#include "qxframework/qxvr/nullvr.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "configsettings/configmanager.h"
#include "qxframework/qxvr/recordinglistener.h"
#include "qxframework/qxvr/vrwindow.h"
#include "support/glcontext.h"
#include "support/temphome.h"

namespace {

class NullVRTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::string why;
    // The skip returns from SetUp at once, so the settings below are not touched without a
    // context.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    ConfigManager::Init();
    ConfigManager::SetVariable("MSAA", false);
  }
  void TearDown() override {
    // GL keeps an error flag until it is read, so this catches an error raised earlier in the test
    // body.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }
  // Reads the framebuffer bound at the time of the call, so BindRenderTarget has to come first. 0
  // means no multisampling; -1 would mean that the query wrote nothing.
  static GLint BoundSamples() {
    GLint samples = -1;
    glGetIntegerv(GL_SAMPLES, &samples);
    return samples;
  }
};

// The headset counts as present, so that rendering goes ahead, but not as mounted.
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
  // Framebuffer and window sizes differ on purpose: the eye must take 1600x900, not 800x450.
  vr.SetWindowSize(QX::ScreenBufferSizes{1600, 900, 800, 450});
  QX::VR::EyeInfo info;
  // A pose that is not the identity going in, so the check below proves that BeginEye overwrites
  // it.
  info.eyePose[3][0] = 5.0f;
  vr.BeginEye(0, info);
  EXPECT_EQ(info.width, 1600);
  EXPECT_EQ(info.height, 900);
  EXPECT_EQ(info.eyePose, glm::mat4(1.0f));
  EXPECT_EQ(info.eyePosition, glm::vec3(0.0f));
  // The horizontal tangent is the vertical one times the aspect ratio: 0.83849674 * 1600 / 900 =
  // 1.4906609.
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
  // BeginEye has to leave the eye's own target bound; 0 would be the window.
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
  // The query follows the setting immediately, while the target is checked for samples after
  // RefreshSettings.
  EXPECT_TRUE(vr.IsMultisampled());  // at once
  vr.RefreshSettings();
  vr.BindRenderTarget();
  // The exact count is left open because it depends on what the driver offers.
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

TEST_F(NullVRTest, TheFirstProcessEventsReportsTheEmptyControllerSetOnce) {
  QX::NullVR vr;
  vr.Init(0, 0);
  vxtest::RecordingListener listener;
  for (int frame = 0; frame < 3; ++frame) {
    vr.Update(0.016f);
    vr.ProcessEvents(listener);
  }
  // Three frames give one report. It is sent although there are no controllers, so the listener
  // learns the starting state.
  ASSERT_EQ(listener.changes.size(), 1u);
  EXPECT_EQ(listener.changes[0].devices, 0u);
  EXPECT_EQ(listener.changes[0].left, nullptr);
  EXPECT_EQ(listener.changes[0].right, nullptr);
  EXPECT_TRUE(listener.buttons.empty());
  // A new Init starts over.
  vr.Init(0, 0);
  vr.ProcessEvents(listener);
  EXPECT_EQ(listener.changes.size(), 2u);
}

class WindowNullVR : public vxtest::VRWindowTest {};

// The eye is drawn into the target and copied into the window at the end of the eye.
TEST_F(WindowNullVR, WhatIsDrawnIntoTheEyeIsInTheWindowAfterTheEye) {
  // A scaled end with factor 1 must give the same picture as the plain one.
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "EndEyeScaled 1" : "EndEye");
    // Black appears in neither rectangle, so leftovers of the previous pass cannot pass for a
    // copied eye.
    ClearWindow(0, 0, 0);
    QX::NullVR vr;
    vr.Init(0, 0);
    vr.SetWindowSize(QX::ScreenBufferSizes{kWidth, kHeight, kWidth, kHeight});
    QX::VR::EyeInfo info;
    vr.BeginEye(0, info);
    vr.RefreshSettings();
    vr.BindRenderTarget();
    glViewport(0, 0, info.width, info.height);
    FillRect(0, 0, kWidth, kHeight, 0, 0, 1);
    // Covers x 40 to 139 and y 30 to 89. The pixels tested lie just inside and just outside two
    // opposite corners, so a shifted or scaled copy fails.
    FillRect(40, 30, 100, 60, 1, 0, 0);
    if (scaled) {
      vr.EndEyeScaled(0, 1);
    } else {
      vr.EndEye(0);
    }
    GLint bound = -1;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(WindowPixel(41, 31), Rgb(255, 0, 0));
    EXPECT_EQ(WindowPixel(138, 88), Rgb(255, 0, 0));
    EXPECT_EQ(WindowPixel(39, 31), Rgb(0, 0, 255));
    EXPECT_EQ(WindowPixel(141, 91), Rgb(0, 0, 255));
    EXPECT_EQ(WindowPixel(kWidth - 1, kHeight - 1), Rgb(0, 0, 255));
  }
}

TEST_F(WindowNullVR, AMultisampledEyeIsResolvedIntoTheWindow) {
  // Set before Init, so this covers a target that is multisampled from the start rather than
  // switched later.
  ConfigManager::SetVariable("MSAA", true);
  QX::NullVR vr;
  vr.Init(0, 0);
  vr.SetWindowSize(QX::ScreenBufferSizes{kWidth, kHeight, kWidth, kHeight});
  QX::VR::EyeInfo info;
  vr.BeginEye(0, info);
  vr.BindRenderTarget();
  EXPECT_TRUE(vr.IsMultisampled());
  glViewport(0, 0, info.width, info.height);
  // One flat colour, so that averaging the samples cannot change the value that is read back.
  FillRect(0, 0, kWidth, kHeight, 0, 1, 0);
  vr.EndEye(0);
  EXPECT_EQ(WindowPixel(kWidth / 2, kHeight / 2), Rgb(0, 255, 0));
}

}  // namespace
