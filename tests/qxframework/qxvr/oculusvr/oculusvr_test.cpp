/*
 * Drives the Oculus backend against a scripted runtime. A test sets tracking, input or failure
 * fields on the fake, runs frames through Update and ProcessEvents or Present, and then reads what
 * the backend reports, what the listener heard and what the fake recorded. Session, controller and
 * timing tests need no GL context; the eye buffer and window tests do. The fake has to be
 * registered before Init and must outlive the backend, which is why it is a fixture member while
 * the backend is a local variable of the test.
 */
#include "qxframework/qxvr/oculusvr/oculusvr.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "qxframework/qxvr/oculusvr/fakeoculus.h"
#include "qxframework/qxvr/oculusvr/oculuscontroller.h"
#include "qxframework/qxvr/qxtexturebuffer.h"
#include "qxframework/qxvr/recordinglistener.h"
#include "qxframework/qxvr/vrwindow.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

using QX::VR;
using vxtest::FakeOculus;

class OculusVRTest : public vxtest::SettingsHomeTest {
 protected:
  // One frame as the application runs it.
  void Frame(QX::OculusVR& vr, float dt = 0.011f) {
    // Update comes first so that ProcessEvents reports the state of this frame.
    vr.Update(dt);
    vr.ProcessEvents(listener);
  }

  // The backend's destructor still calls Destroy and Shutdown on this object, so it has to be
  // there until the test body has ended.
  FakeOculus runtime;
  vxtest::RecordingListener listener;
};

// Uses no fixture, so no runtime is registered. After the failed Init the frame calls must still
// return without reporting anything.
TEST(OculusVRPlatform, WithoutARuntimeInitFails) {
  QX::OculusVR vr;
  EXPECT_FALSE(vr.Init(0, 0));
  EXPECT_FALSE(vr.IsHeadsetPresent());
  vxtest::RecordingListener listener;
  vr.Update(0.011f);
  vr.ProcessEvents(listener);
  vr.Present(QX::ScreenBufferSizes{});
  EXPECT_TRUE(listener.changes.empty());
  EXPECT_FALSE(vr.IsHeadsetMounted());
}

TEST_F(OculusVRTest, InitCreatesTheSessionOrShutsTheRuntimeDown) {
  runtime.createFails = true;
  {
    QX::OculusVR vr;
    EXPECT_FALSE(vr.Init(0, 0));
    // Checked while the object is still alive: the failed Init itself shuts the runtime down.
    EXPECT_EQ(runtime.shutdowns, 1);
  }
  runtime.createFails = false;
  vxtest::LogCapture log;
  {
    QX::OculusVR vr;
    ASSERT_TRUE(vr.Init(0, 0));
    EXPECT_TRUE(vr.IsHeadsetPresent());
    EXPECT_TRUE(vr.IsHeadsetMounted());
    EXPECT_TRUE(vr.GetSplitEyeDisplay());
    EXPECT_EQ(vr.GetHardwareType(), VR::Oculus);
    EXPECT_EQ(vr.GetEyeCount(), 2);
    EXPECT_EQ(vr.GetTrackingSpace(), VR::Seated);
  }
  EXPECT_TRUE(log.Contains("VR Product name: Fake Rift"));
  EXPECT_TRUE(log.Contains("Exiting OculusVR"));
  EXPECT_EQ(runtime.destroyed, 1);
  // One shutdown from the failed Init and one from the destructor of the working session. The
  // destructor of the failed object adds none.
  EXPECT_EQ(runtime.shutdowns, 2);
}

TEST_F(OculusVRTest, ControllersComeAndGoWithTrackingAndTheListenerHearsOncePerChange) {
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  // One frame of input and the state expected after it. changes is the running total of reports,
  // so a repeated row expects the same number again.
  struct Step {
    bool left, right;
    size_t changes, devices;
    bool hasLeft, hasRight;
  };
  // Starts with the right hand alone, so that the left one joins an existing controller, then
  // removes them one after the other.
  const Step steps[] = {
      {false, true, 1, 1, false, true},  {false, true, 1, 1, false, true}, {true, true, 2, 2, true, true},
      {true, true, 2, 2, true, true},    {true, false, 3, 1, true, false}, {false, false, 4, 0, false, false},
      {false, false, 4, 0, false, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    runtime.Track(step.left, step.right);
    Frame(vr);
    ASSERT_EQ(listener.changes.size(), step.changes);
    EXPECT_EQ(vr.GetDevices().size(), step.devices);
    EXPECT_EQ(vr.GetLeftController() != nullptr, step.hasLeft);
    EXPECT_EQ(vr.GetRightController() != nullptr, step.hasRight);
    const auto& change = listener.changes.back();
    // The pair given to the listener must be the pair the backend returns when asked.
    EXPECT_EQ(change.left, vr.GetLeftController());
    EXPECT_EQ(change.right, vr.GetRightController());
  }
  EXPECT_EQ(listener.changes[1].left->m_name, "left_controller");
  EXPECT_EQ(listener.changes[1].right->m_name, "right_controller");
  EXPECT_EQ(listener.changes[1].right->m_index, 1);
}

TEST_F(OculusVRTest, ControllerPosesAreTurnedToZUpAndSmoothed) {
  // Set before Init and before the first pose arrives.
  ConfigManager::SetVariable("controllerSmoothing", 2.0f);
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  runtime.Track(false, true);
  runtime.tracking.handPoses[1].pose.position = {0.25f, 1.0f, -0.5f};
  Frame(vr);
  // The runtime has Y up, the program Z up: (x, y, z) becomes (x, -z, y), so (0.25, 1, -0.5) turns
  // into (0.25, 0.5, 1). The first pose is taken as it is, not blended with zero.
  EXPECT_EQ(vr.GetRightController()->m_position, glm::vec3(0.25f, 0.5f, 1.0f));
  runtime.tracking.handPoses[1].pose.position = {0.25f, 1.0f, -1.5f};
  Frame(vr);
  // The new pose alone would have y = 1.5. Averaged over two samples with the earlier 0.5 it gives
  // 1.0.
  EXPECT_EQ(vr.GetRightController()->m_position, glm::vec3(0.25f, 1.0f, 1.0f));
}

TEST_F(OculusVRTest, TheHandFlagChoosesWhichFieldsOfTheInputStateAreRead) {
  // Keeps the listener from setting m_isRight, so the controller in the right hand begins with the
  // flag off.
  listener.markHands = false;
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  Oculus::InputState& input = runtime.input[1];
  input.buttons = Oculus::BUTTON_X | Oculus::BUTTON_B;
  input.touches = Oculus::TOUCH_Y;
  input.thumbstick[0] = {0.125f, 0.25f};
  input.thumbstick[1] = {0.75f, -0.5f};
  input.indexTrigger[0] = 0.05f;
  input.indexTrigger[1] = 0.875f;
  input.handTrigger[0] = 0.5f;
  input.handTrigger[1] = 0.25f;
  runtime.Track(false, true);
  Frame(vr);
  const VR::IControllerPtr controller = vr.GetRightController();
  ASSERT_FALSE(controller->m_isRight);
  // 2 means pressed and 1 touched only. Entry 0 is Y, which is touched, entry 1 is X, which is
  // pressed, and entry 4 stays 0 because 0.05 is too little for the index trigger.
  EXPECT_EQ(controller->GetButtons(), (std::vector<int>{1, 2, 2, 0, 0}));
  // The axes are the stick, the index trigger and the hand trigger; the triggers use x and leave y
  // at zero.
  EXPECT_EQ(controller->GetAxes(), (std::vector<glm::vec2>{{0.125f, 0.25f}, {0.05f, 0.0f}, {0.5f, 0.0f}}));
  // No frame runs in between: the fields are chosen when the getters are called. Entry 0 now
  // follows B, and the index trigger at 0.875 counts as pressed.
  controller->m_isRight = true;
  EXPECT_EQ(controller->GetButtons(), (std::vector<int>{2, 0, 0, 0, 2}));
  EXPECT_EQ(controller->GetAxes(), (std::vector<glm::vec2>{{0.75f, -0.5f}, {0.875f, 0.0f}, {0.25f, 0.0f}}));
}

TEST_F(OculusVRTest, ButtonChangesBecomeTouchThenPressEventsLeftHandFirst) {
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  runtime.Track(true, true);
  Frame(vr);
  // A second idle frame, to show that neither the arrival of the controllers nor an unchanged
  // state causes button events.
  Frame(vr);
  ASSERT_TRUE(listener.buttons.empty());

  runtime.input[1].touches = Oculus::TOUCH_B | Oculus::TOUCH_RIGHT_INDEX_TRIGGER;
  runtime.input[1].buttons = Oculus::BUTTON_B;
  runtime.input[1].indexTrigger[1] = 0.5f;
  // Pressed without a touch, so the left hand gives a press with no touch before it.
  runtime.input[0].buttons = Oculus::BUTTON_X;
  vxtest::LogCapture log;
  Frame(vr);
  // Clears both hands at once, so the next frame holds nothing but releases.
  runtime.input[0] = runtime.input[1] = Oculus::InputState();
  Frame(vr);
  // Within a frame the left hand comes first, then buttons in rising order, and for one button the
  // touch change before the press change. Releasing keeps this order, so "untouch" precedes
  // "release".
  EXPECT_EQ(listener.buttons, (std::vector<std::string>{
                                  "press 1 left_controller#1 other right_controller#1",
                                  "touch 0 right_controller#1 other left_controller#1",
                                  "press 0 right_controller#1 other left_controller#1",
                                  "touch 4 right_controller#1 other left_controller#1",
                                  "press 4 right_controller#1 other left_controller#1",
                                  "release 1 left_controller#1 other right_controller#1",
                                  "untouch 0 right_controller#1 other left_controller#1",
                                  "release 0 right_controller#1 other left_controller#1",
                                  "untouch 4 right_controller#1 other left_controller#1",
                                  "release 4 right_controller#1 other left_controller#1",
                              }));
  std::vector<std::string> lines;
  for (const auto& call : log.Calls())
    if (call.text.rfind("VREvent", 0) == 0) lines.push_back(call.text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "VREvent: ButtonPress");
  EXPECT_EQ(lines[1], "VREvent: ButtonTouch");
  // One log line per event: five in the first frame and five in the second.
  EXPECT_EQ(lines.size(), 10u);
}

TEST_F(OculusVRTest, AVibrationLastsAsLongAsAskedAndOnlyTheFirstAxisPlays) {
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  runtime.Track(false, true);
  Frame(vr);
  const VR::IControllerPtr controller = vr.GetRightController();
  ASSERT_TRUE(controller->m_isRight);
  controller->TriggerHaptic(10.0f, 0);
  controller->TriggerHaptic(10.0f, 1);
  // Drops the calls made before the timed frames, so the list starts with the first of them.
  runtime.vibrations.clear();
  for (int frame = 0; frame < 5; ++frame) Frame(vr, 0.004f);
  std::vector<float> amplitudes;
  for (const auto& v : runtime.vibrations) {
    EXPECT_EQ(v.controller, Oculus::CONTROLLER_RIGHT_TOUCH);
    amplitudes.push_back(v.amplitude);
  }
  // 10 ms at 4 ms a frame: three frames.
  EXPECT_EQ(amplitudes, (std::vector<float>{255.0f, 255.0f, 255.0f, 0.0f, 0.0f}));
  auto* touch = dynamic_cast<QX::OculusController*>(controller.get());
  ASSERT_NE(touch, nullptr);
  // The second axis still has its 10 ms, counted in microseconds: it is neither played nor run
  // down.
  EXPECT_EQ(touch->GetPendingHaptics()[1], 10000);
}

TEST_F(OculusVRTest, FramesAreSubmittedNoSoonerThanOneRefreshPeriodApart) {
  // A rate of 0 stands for a headset that reports none; no period can be derived from it, so
  // nothing may wait.
  for (float refresh : {90.0f, 0.0f}) {
    SCOPED_TRACE(refresh);
    runtime.desc.displayRefreshRate = refresh;
    // The fake serves both passes, so the times of the first must not mix with the second.
    runtime.submitTimes.clear();
    QX::OculusVR vr;
    ASSERT_TRUE(vr.Init(0, 0));
    for (int frame = 0; frame < 3; ++frame) {
      vr.Update(0.011f);
      vr.Present(QX::ScreenBufferSizes{});
    }
    ASSERT_EQ(runtime.submitTimes.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      const double gap = runtime.submitTimes[i] - runtime.submitTimes[i - 1];
      // Without a refresh rate nothing waits (the clock moves by its reads only).
      if (refresh > 0.0f) {
        EXPECT_GE(gap, 1.0 / 90.0);
        // The clock moves in steps of 1 ms, so the wait can overshoot the period of 11.1 ms by a
        // step; 1.5 ms leaves room for that and for little more.
        EXPECT_LT(gap, 1.0 / 90.0 + 0.0015);
      } else {
        EXPECT_LT(gap, 0.005);
      }
    }
    EXPECT_EQ(runtime.lastViewScale.hmdSpaceToWorldScaleInMeters, 500.0f);
    EXPECT_EQ(runtime.lastLayer.flags,
              static_cast<uint32_t>(Oculus::LAYER_HIGH_QUALITY | Oculus::LAYER_TEXTURE_ORIGIN_AT_BOTTOM_LEFT));
  }
}

// Adds a GL context to the fixture for tests that create render targets.
class OculusVRGLTest : public OculusVRTest {
 protected:
  void SetUp() override {
    OculusVRTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  }
  void TearDown() override {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // This state belongs to the shared context and would carry over into the next test.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    OculusVRTest::TearDown();
  }
};

TEST_F(OculusVRGLTest, EyesDrawIntoTheSwapChainImagesAtTwiceTheRecommendedSize) {
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  vr.CreateRenderTargets();
  runtime.tracking.headPose.pose.position = {0.0f, 1.6f, 0.0f};
  vr.Update(0.011f);
  const glm::vec3 head = vr.GetHeadPosition();
  // The head is 1.6 m up on the runtime's Y axis, which is Z here.
  EXPECT_NEAR(head.z, 1.6f, 1e-6f);
  EXPECT_NEAR(head.x, 0.0f, 1e-6f);
  for (int eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye);
    VR::EyeInfo info;
    vr.BeginEye(eye, info);
    // The fake recommends 40x30, and the backend doubles both sides.
    EXPECT_EQ(info.width, 80);
    EXPECT_EQ(info.height, 60);
    EXPECT_NEAR(info.eyePosition.x, eye == 0 ? -0.03f : 0.03f, 1e-6f);
    // The outer side of each eye sees further, so the left tangent is 1.3 for the left eye and 0.9
    // for the right.
    EXPECT_FLOAT_EQ(info.tanLeft, eye == 0 ? 1.3f : 0.9f);
    EXPECT_FLOAT_EQ(info.tanUp, 1.1f);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Read before EndEye, because the commit moves the chain to its next image and the depth
    // texture changes with it.
    const uint32_t depth = vr.GetEyeDepthTexture(eye);
    EXPECT_NE(depth, 0u);
    vr.EndEye(eye);
    const Oculus::TextureSwapChain chain = vr.GetEyeBuffer(eye)->GetSwapChain();
    EXPECT_EQ(runtime.chains.at(chain).commits, 1);
    // The next image has its own depth texture.
    EXPECT_NE(vr.GetEyeDepthTexture(eye), depth);
  }
}

// Init still succeeds in both cases; the failure shows up as an empty eye buffer. BeginEye and
// EndEye must then do no harm, and the error check in TearDown covers their GL calls.
TEST_F(OculusVRGLTest, AnEyeTheRuntimeCannotServeDrawsNowhere) {
  struct Case {
    const char* name;
    Oculus::Sizei size;
    bool chainFails;
  };
  for (const Case& c : {Case{"zero size", {0, 0}, false}, Case{"no swap chain", {40, 30}, true}}) {
    SCOPED_TRACE(c.name);
    runtime.eyeSize = c.size;
    runtime.chainFails = c.chainFails;
    QX::OculusVR vr;
    ASSERT_TRUE(vr.Init(0, 0));
    vr.CreateRenderTargets();
    EXPECT_TRUE(vr.GetEyeBuffer(0)->IsEmpty());
    VR::EyeInfo info;
    vr.BeginEye(0, info);
    EXPECT_EQ(vr.GetEyeDepthTexture(0), 0u);
    vr.EndEye(0);
  }
}

// Has its own fake because it derives from the window fixture, not from OculusVRTest.
class WindowOculusVR : public vxtest::VRWindowTest {
 protected:
  void TearDown() override {
    glDisable(GL_FRAMEBUFFER_SRGB);
    VRWindowTest::TearDown();
  }
  FakeOculus runtime;
};

TEST_F(WindowOculusVR, TheMirrorIsCopiedUpsideDownAndRebuiltOnlyWhenItMustBe) {
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  // Both eyes are wanted at first, which asks for the default mirror; the left-eye option is
  // tested further down.
  vr.SetSplitEyeDisplay(true);
  vr.CreateRenderTargets();
  glDisable(GL_FRAMEBUFFER_SRGB);
  EXPECT_TRUE(runtime.mirrors.empty());  // no window size yet

  const QX::ScreenBufferSizes window{kWidth, kHeight, kWidth, kHeight};
  // Several frames with the same size must share one mirror.
  for (int frame = 0; frame < 3; ++frame) vr.Present(window);
  ASSERT_EQ(runtime.mirrors.size(), 1u);
  EXPECT_EQ(runtime.mirrors[0].width, kWidth);
  EXPECT_EQ(runtime.mirrors[0].mirrorOptions, static_cast<uint32_t>(Oculus::MIRROR_DEFAULT));
  // The mirror's bottom quarter (red) lands at the top of the window.
  EXPECT_EQ(WindowPixel(160, 230), Rgb(255, 0, 0));
  EXPECT_EQ(WindowPixel(160, 10), Rgb(0, 0, 255));

  // A smaller window: rebuilt once at its size.
  const QX::ScreenBufferSizes smaller{200, 100, 200, 100};
  vr.Present(smaller);
  vr.Present(smaller);
  ASSERT_EQ(runtime.mirrors.size(), 2u);
  EXPECT_EQ(runtime.mirrors[1].width, 200);
  EXPECT_EQ(runtime.mirrors[1].height, 100);
  // The old mirror is released when its replacement is made, so just one is alive.
  EXPECT_EQ(runtime.mirrorsDestroyed, 1);

  // One eye only: rebuilt once with the left-eye option.
  vr.SetSplitEyeDisplay(false);
  vr.Present(smaller);
  // The second call shows that the changed option is remembered and does not cause a rebuild on
  // each frame.
  vr.Present(smaller);
  ASSERT_EQ(runtime.mirrors.size(), 3u);
  EXPECT_EQ(runtime.mirrors[2].mirrorOptions, static_cast<uint32_t>(Oculus::MIRROR_LEFT_EYE_ONLY));

  // No window (a zero size) makes no mirror and copies nothing.
  vr.Present(QX::ScreenBufferSizes{});
  EXPECT_EQ(runtime.mirrors.size(), 3u);
}

TEST_F(WindowOculusVR, AMirrorTheRuntimeRefusesIsLoggedAndShowsNothing) {
  runtime.mirrorFails = true;
  vxtest::LogCapture log;
  QX::OculusVR vr;
  ASSERT_TRUE(vr.Init(kWidth, kHeight));
  vr.CreateRenderTargets();
  glDisable(GL_FRAMEBUFFER_SRGB);
  // Green is not a colour of the mirror, so a window that is still green shows that nothing was
  // copied into it.
  ClearWindow(0, 1, 0);
  vr.Present(QX::ScreenBufferSizes{kWidth, kHeight, kWidth, kHeight});
  // The part after the colon is the text the fake returns from GetLastErrorInfo.
  EXPECT_TRUE(log.Contains("ERROR: Failed to create mirror texture: mirror refused"));
  EXPECT_EQ(WindowPixel(160, 120), Rgb(0, 255, 0));
  // The frame still goes to the headset; losing the mirror affects the window alone.
  EXPECT_EQ(runtime.submitTimes.size(), 1u);
}

}  // namespace
