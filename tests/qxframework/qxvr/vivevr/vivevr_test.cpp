/*
 * Runs QX::ViveVR against the scripted FakeOpenVR and checks its own answers, the calls it makes
 * on the runtime and what it tells a RecordingListener. The usual cycle is that a test edits the
 * fake's fields, Update takes in a frame, and a pushed event makes ProcessEvents rescan the
 * devices or pass on a button. Start brings a back end to the point where its devices are known.
 * The tests at the end also need OpenGL: they draw into the eye targets and read the mirrored
 * window back.
 */
#include "qxframework/qxvr/vivevr/vivevr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <epoxy/gl.h>

#include "qxframework/qxvr/recordinglistener.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvr/vivevr/vivecontroller.h"
#include "qxframework/qxvr/vrwindow.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

using QX::VR;
using vxtest::FakeOpenVR;

// Beside the manufacturer "WindowsMR" this model number turns the hardware type from WindowsMR
// into WindowsMRFaceButtons.
constexpr const char* kFaceButtonModel = "WindowsMR: 0x045E/0x066A/0/2";

class ViveVRTest : public vxtest::SettingsHomeTest {
 protected:
  // A headset, two controllers (left role 1, right role 2) and a base station.
  void AddStandardDevices() {
    runtime.devices[0] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_HEADSET, "headset_model"};
    runtime.devices[1] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "wand_a", "Wand"};
    runtime.devices[2] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "wand_b", "Wand"};
    runtime.devices[3] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_TRACKING_REFERENCE, "base"};
    runtime.devices[4] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_TRACKER, "puck"};
    runtime.leftRole = 1;
    runtime.rightRole = 2;
  }
  // Init, one frame and a first event: the devices are known.
  void Start(QX::ViveVR& vr) {
    ASSERT_TRUE(vr.Init(0, 0));
    // The fake reports connection flags through poses alone, so a frame has to pass before the
    // event whose rescan depends on them.
    vr.Update(0.0f);
    runtime.Push(OpenVR::EVENT_DEVICE_UPDATED, 0);
    vr.ProcessEvents(listener);
  }

  FakeOpenVR runtime;
  vxtest::RecordingListener listener;
};

TEST_F(ViveVRTest, AFailedStartReturnsFalseWithTheRuntimesReason) {
  struct Case {
    const char* name;
    OpenVR::InitError error;
    bool versionValid;
    bool compositor;
    const char* buffer;
    const char* log;
  };
  // The start can fail at three points, and the loop sets the fields for all of them per case so
  // that nothing is left over from the one before. A missing compositor is told in the log and
  // leaves the buffer empty.
  const Case cases[] = {
      {"runtime error", static_cast<OpenVR::InitError>(108), true, true, "Headset not found",
       "Unable to init VR runtime: Headset not found"},
      {"bad interface version", OpenVR::INIT_ERROR_NONE, false, true, "Headset not found",
       "Unable to init VR runtime: Headset not found"},
      {"no compositor", OpenVR::INIT_ERROR_NONE, true, false, "", "Compositor initialization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.initError = c.error;
    runtime.systemVersionValid = c.versionValid;
    runtime.hasCompositor = c.compositor;
    vxtest::LogCapture log;
    QX::ViveVR vr;
    char buffer[64];
    // With the buffer full of x, the comparison below can pass only if the failed start wrote its
    // own closing zero, even for the empty text.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(vr.InitWithError(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, c.buffer);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    EXPECT_FALSE(vr.IsHeadsetPresent());
    // The fake is set to UNIVERSE_STANDING, so Seated shows that a failed device answers by itself
    // instead of passing on the runtime's value.
    EXPECT_EQ(vr.GetTrackingSpace(), VR::Seated);
  }
  // A long reason is cut to the buffer.
  runtime.initError = static_cast<OpenVR::InitError>(108);
  QX::ViveVR vr;
  char small[5];
  EXPECT_FALSE(vr.InitWithError(small, sizeof(small)));
  // Five bytes hold four letters and the closing zero. The compositor is still missing from the
  // last case, but the runtime error is met first.
  EXPECT_STREQ(small, "Head");
}

// Uses no fixture, so no fake is installed and the platform's own answer is tested. After the
// failure the calls must still return, with empty or false results.
TEST(ViveVRPlatform, WithoutARuntimeInitFailsAndTheDeviceStaysInert) {
  vxtest::LogCapture log;
  QX::ViveVR vr;
  char buffer[128];
  EXPECT_FALSE(vr.InitWithError(buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "No OpenVR runtime is available on this platform");
  EXPECT_TRUE(log.Contains("Unable to init VR runtime: No OpenVR runtime is available on this platform"));
  vxtest::RecordingListener listener;
  vr.Update(0.016f);
  vr.ProcessEvents(listener);
  EXPECT_TRUE(listener.changes.empty());
  EXPECT_FALSE(vr.IsHeadsetMounted());
  EXPECT_EQ(vr.GetControllerModel(true), "");
}

TEST_F(ViveVRTest, TheFirstEventAndEachActivationRescanTheDevices) {
  AddStandardDevices();
  QX::ViveVR vr;
  char buffer[64] = "stale";
  ASSERT_TRUE(vr.InitWithError(buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  EXPECT_NEAR(vr.GetIPD(), 0.064f, 1e-6f);
  vr.Update(0.0f);
  vr.ProcessEvents(listener);
  EXPECT_TRUE(listener.changes.empty());  // no event yet

  vxtest::LogCapture log;
  runtime.Push(OpenVR::EVENT_DEVICE_UPDATED, 0);
  vr.ProcessEvents(listener);
  ASSERT_EQ(listener.changes.size(), 1u);
  // Headset, two controllers, base station; the tracker class makes no device.
  ASSERT_EQ(vr.GetDevices().size(), 4u);
  std::vector<VR::DeviceType> types;
  for (const auto& device : vr.GetDevices()) types.push_back(device->GetType());
  EXPECT_EQ(types, (std::vector<VR::DeviceType>{VR::Headset, VR::Controller, VR::Controller, VR::TrackingReference}));
  EXPECT_EQ(listener.changes[0].left->m_index, 1);
  EXPECT_EQ(listener.changes[0].right->m_index, 2);
  EXPECT_EQ(listener.changes[0].right->m_name, "wand_b");
  EXPECT_TRUE(log.Contains("Added OpenVR device: wand_a"));
  EXPECT_EQ(vr.GetControllerModel(true), "Wand");

  // The right controller goes away.
  runtime.devices[2].connected = false;
  runtime.rightRole = OpenVR::kTrackedDeviceIndexInvalid;
  vr.Update(0.016f);
  runtime.Push(OpenVR::EVENT_DEVICE_DEACTIVATED, 2);
  vr.ProcessEvents(listener);
  ASSERT_EQ(listener.changes.size(), 2u);
  EXPECT_EQ(vr.GetDevices().size(), 3u);
  EXPECT_TRUE(log.Contains("Removed OpenVR device: wand_b"));
  EXPECT_EQ(vr.GetRightIndex(), -1);
  EXPECT_EQ(vr.GetControllerModel(true), "");

  // And comes back.
  runtime.devices[2].connected = true;
  runtime.rightRole = 2;
  vr.Update(0.016f);
  runtime.Push(OpenVR::EVENT_DEVICE_ACTIVATED, 2);
  vr.ProcessEvents(listener);
  EXPECT_EQ(vr.GetDevices().size(), 4u);
  EXPECT_EQ(listener.changes.back().right->m_index, 2);
}

TEST_F(ViveVRTest, ControllersThatSwapRolesKeepTheirSlots) {
  AddStandardDevices();
  QX::ViveVR vr;
  Start(vr);
  const VR::IControllerPtr right = listener.changes.back().right;

  // The right-slot device takes the left role; a new device takes the right.
  runtime.devices[5] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "wand_c", "Wand"};
  // The slots were left 1 and right 2; the roles now say left 2 and right 5. Following them would
  // move device 2 across, so it stays on the right and the newcomer 5 fills the left slot that 1
  // has lost.
  runtime.leftRole = 2;
  runtime.rightRole = 5;
  vr.Update(0.016f);
  runtime.Push(OpenVR::EVENT_DEVICE_ROLE_CHANGED, 2);
  vr.ProcessEvents(listener);
  EXPECT_EQ(vr.GetRightIndex(), 2);
  EXPECT_EQ(vr.GetLeftIndex(), 5);
  EXPECT_EQ(listener.changes.back().right, right);
  EXPECT_EQ(listener.changes.back().left->m_name, "wand_c");
}

TEST_F(ViveVRTest, ButtonEventsGoToTheControllerOfTheirDeviceWithTheOtherHand) {
  AddStandardDevices();
  QX::ViveVR vr;
  Start(vr);
  vxtest::LogCapture log;
  // Button ids are translated on the way: AXIS1 arrives as 4, AXIS0 as 3, the application menu as
  // 0 and the id 9 as 5.
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 2, OpenVR::BUTTON_AXIS1);
  runtime.Push(OpenVR::EVENT_BUTTON_TOUCH, 1, OpenVR::BUTTON_AXIS0);
  runtime.Push(OpenVR::EVENT_BUTTON_UNPRESS, 1, OpenVR::BUTTON_APPLICATION_MENU);
  runtime.Push(OpenVR::EVENT_BUTTON_UNTOUCH, 1, 9);
  // Unknown devices and indices outside the table reach nobody.
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 7, OpenVR::BUTTON_GRIP);
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 64, OpenVR::BUTTON_GRIP);
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, OpenVR::kTrackedDeviceIndexInvalid, OpenVR::BUTTON_GRIP);
  runtime.Push(999, 1, 0);
  vr.ProcessEvents(listener);
  EXPECT_EQ(listener.buttons, (std::vector<std::string>{"press 4 wand_b#2 other wand_a#1",
                                                        "touch 3 wand_a#1 other wand_b#2",
                                                        "release 0 wand_a#1 other wand_b#2",
                                                        "untouch 5 wand_a#1 other wand_b#2"}));
  // Four presses were pushed but one had a controller to go to, so just that one is logged.
  EXPECT_EQ(log.Count("VREvent: ButtonPress"), 1);
  EXPECT_EQ(log.Count("VREvent: ButtonUnpress"), 1);
}

TEST_F(ViveVRTest, AFaceButtonThumbstickPressCountsOnlyOffItsCentre) {
  AddStandardDevices();
  runtime.manufacturer = "WindowsMR";
  runtime.devices[2].modelNumber = kFaceButtonModel;
  QX::ViveVR vr;
  Start(vr);
  EXPECT_EQ(vr.GetHardwareType(), VR::WindowsMRFaceButtons);
  EXPECT_NE(std::dynamic_pointer_cast<QX::WindowsMRController>(listener.changes.back().right), nullptr);

  OpenVR::ControllerState& state = runtime.devices[2].state;
  // At the centre: no face button.
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 2, OpenVR::BUTTON_AXIS0);
  // At the centre the stick is passed on as button 5, off it as button 1.
  runtime.Push(OpenVR::EVENT_BUTTON_UNPRESS, 2, OpenVR::BUTTON_AXIS0);
  vr.ProcessEvents(listener);
  // Off the centre: a face press, and its release once the stick is back.
  state.axis[0] = {0.4f, -0.6f};
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 2, OpenVR::BUTTON_AXIS0);
  vr.ProcessEvents(listener);
  state.axis[0] = {0.0f, 0.0f};
  // The stick is already back at zero here, yet the release must be 1 like its press, or a
  // listener would take button 1 as held for good. The kind of press therefore has to be
  // remembered, not read from the axis again.
  runtime.Push(OpenVR::EVENT_BUTTON_UNPRESS, 2, OpenVR::BUTTON_AXIS0);
  runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 2, OpenVR::BUTTON_A);
  vr.ProcessEvents(listener);
  EXPECT_EQ(listener.buttons, (std::vector<std::string>{"press 5 wand_b#2 other wand_a#1",
                                                        "release 5 wand_b#2 other wand_a#1",
                                                        "press 1 wand_b#2 other wand_a#1",
                                                        "release 1 wand_b#2 other wand_a#1",
                                                        "press 0 wand_b#2 other wand_a#1"}));

  // Its buttons: A is the menu; the stick click is the face button only without A.
  state.buttonPressed = OpenVR::ButtonMask(OpenVR::BUTTON_AXIS0) | OpenVR::ButtonMask(OpenVR::BUTTON_AXIS2);
  // Values are 0 for free, 1 for touched and 2 for pressed: the touched A gives slot 0 its 1,
  // while the pressed AXIS0 and AXIS2 give slots 1 and 3 their 2.
  state.buttonTouched = OpenVR::ButtonMask(OpenVR::BUTTON_AXIS0) | OpenVR::ButtonMask(OpenVR::BUTTON_A);
  EXPECT_EQ(listener.changes.back().right->GetButtons(), (std::vector<int>{1, 2, 0, 2, 0}));
  state.axis[2] = {0.5f, 0.25f};
  state.axis[1] = {0.75f, 0.0f};
  const std::vector<glm::vec2> axes = listener.changes.back().right->GetAxes();
  ASSERT_EQ(axes.size(), 3u);
  EXPECT_EQ(axes[0], glm::vec2(0.5f, 0.25f));
  EXPECT_EQ(axes[1], glm::vec2(0.75f, 0.0f));
}

TEST_F(ViveVRTest, GripReleasesOnAnOculusHeadsetAreDebouncedForAFifthOfASecond) {
  AddStandardDevices();
  runtime.manufacturer = "Oculus";
  QX::ViveVR vr;
  Start(vr);
  EXPECT_EQ(vr.GetHardwareType(), VR::Oculus);
  // A dropped release does not restart the clock: the third one comes 0.15 after a dropped release
  // but 0.25 after the last taken one, and so it counts. The fifth has 0.05 + 0.3 = 0.35 behind
  // it.
  const float gaps[] = {0.25f, 0.1f, 0.15f, 0.05f, 0.3f};
  for (float dt : gaps) {
    vr.Update(dt);
    runtime.Push(OpenVR::EVENT_BUTTON_UNPRESS, 1, OpenVR::BUTTON_GRIP);
    // Presses are never dropped.
    runtime.Push(OpenVR::EVENT_BUTTON_PRESS, 1, OpenVR::BUTTON_GRIP);
    vr.ProcessEvents(listener);
  }
  // 0.25: taken; 0.1: dropped; 0.25 since: taken; 0.05: dropped; 0.3: taken.
  EXPECT_EQ(std::count(listener.buttons.begin(), listener.buttons.end(), "release 2 wand_a#1 other wand_b#2"), 3);
  EXPECT_EQ(std::count(listener.buttons.begin(), listener.buttons.end(), "press 2 wand_a#1 other wand_b#2"), 5);
}

TEST_F(ViveVRTest, HapticsPlayInPulsesOfAtMost3999Microseconds) {
  AddStandardDevices();
  QX::ViveVR vr;
  Start(vr);
  const VR::IControllerPtr left = listener.changes.back().left;
  left->TriggerHaptic(10.0f, 1);
  left->TriggerHaptic(-5.0f, 2);
  // A frame sends one pulse until the requested time is used up, so the fourth has nothing left to
  // send.
  for (int frame = 0; frame < 4; ++frame) vr.Update(0.011f);
  using Pulse = std::tuple<uint32_t, uint32_t, uint16_t>;
  // 10 milliseconds are 10000 microseconds, 3999 + 3999 + 2002. The negative request on axis 2
  // leaves no pulse.
  EXPECT_EQ(runtime.pulses, (std::vector<Pulse>{{1, 1, 3999}, {1, 1, 3999}, {1, 1, 2002}}));

  // An axis outside 0-4 is a caller's error: reported, nothing stored.
  vxtest::LogCapture log;
  left->TriggerHaptic(2.0f, 5);
  left->TriggerHaptic(2.0f, -1);
  EXPECT_TRUE(log.Contains("axis"));
  vr.Update(0.011f);
  EXPECT_EQ(runtime.pulses.size(), 3u);
}

TEST_F(ViveVRTest, AControllerKeptAfterItsDeviceIsGoneCallsTheRuntimeNoMore) {
  AddStandardDevices();
  runtime.devices[1].state.buttonPressed = OpenVR::ButtonMask(OpenVR::BUTTON_GRIP);
  runtime.devices[1].state.buttonTouched = OpenVR::ButtonMask(OpenVR::BUTTON_AXIS1);
  runtime.devices[1].state.axis[0] = {0.25f, 0.5f};
  // One pointer loses its device when the whole back end is destroyed, the other while it still
  // runs; both paths have to cut the controller off from the runtime.
  VR::IControllerPtr kept, dropped;
  {
    QX::ViveVR vr;
    Start(vr);
    kept = listener.changes.back().left;
    dropped = listener.changes.back().right;
    // The pressed grip fills slots 1 and 2 with a 2, and the touched AXIS1 gives slot 4 a 1. The
    // same values are expected again once the back end is gone.
    EXPECT_EQ(kept->GetButtons(), (std::vector<int>{0, 2, 2, 0, 1}));
    EXPECT_EQ(kept->GetAxes().size(), 5u);
    // The right controller's device goes away while the back end lives on.
    runtime.devices[2].connected = false;
    runtime.rightRole = OpenVR::kTrackedDeviceIndexInvalid;
    vr.Update(0.016f);
    runtime.Push(OpenVR::EVENT_DEVICE_DEACTIVATED, 2);
    vr.ProcessEvents(listener);
    EXPECT_EQ(vr.GetDevices().size(), 3u);
  }
  EXPECT_EQ(runtime.shutdowns, 1);
  // The fake's state is cleared so that a fresh reading would give zeros; the old values expected
  // below can come just from what the controller kept.
  runtime.devices[1].state = OpenVR::ControllerState();
  const int calls = runtime.systemCalls;
  for (const VR::IControllerPtr& controller : {kept, dropped}) {
    controller->TriggerHaptic(5.0f, 0);
    controller->Update(0.016f);
    controller->GetButtons();
    controller->GetAxes();
  }
  EXPECT_EQ(kept->GetButtons(), (std::vector<int>{0, 2, 2, 0, 1}));
  EXPECT_EQ(kept->GetAxes()[0], glm::vec2(0.25f, 0.5f));
  EXPECT_EQ(runtime.systemCalls, calls);
}

TEST_F(ViveVRTest, TheRuntimesStateReadings) {
  AddStandardDevices();
  OpenVR::Matrix34& head = runtime.devices[0].pose;
  head.m[0][3] = 0.5f;  // runtime (0.5, 1.6, -2) is scene (0.5, 2, 1.6)
  head.m[1][3] = 1.6f;
  head.m[2][3] = -2.0f;
  runtime.devices[0].state.buttonPressed = OpenVR::ButtonMask(OpenVR::BUTTON_PROXIMITY_SENSOR);
  QX::ViveVR vr;
  Start(vr);
  EXPECT_TRUE(vr.IsHeadsetPresent());
  EXPECT_TRUE(vr.IsHeadsetMounted());
  // Scene y is minus the runtime's z, and scene z is the runtime's y.
  const glm::vec3 headPosition = vr.GetHeadPosition();
  EXPECT_NEAR(headPosition.x, 0.5f, 1e-6f);
  EXPECT_NEAR(headPosition.y, 2.0f, 1e-6f);
  EXPECT_NEAR(headPosition.z, 1.6f, 1e-6f);

  const std::pair<OpenVR::TrackingUniverse, int> spaces[] = {
      {OpenVR::UNIVERSE_STANDING, VR::Standing}, {OpenVR::UNIVERSE_SEATED, VR::Seated}, {OpenVR::UNIVERSE_RAW, VR::Raw}};
  for (const auto& [universe, space] : spaces) {
    runtime.universe = universe;
    // There is no Update in between, so the tracking space has to be asked of the compositor at
    // the time of the call.
    EXPECT_EQ(vr.GetTrackingSpace(), space);
  }
  // Standby is the activity level 3 of the headset, remembered for a frame.
  runtime.activityLevel = 3;
  vr.Update(0.016f);
  EXPECT_TRUE(vr.IsHeadsetInStandby());
  // The past reading trails the present one by a frame: after the first Update it still reflects
  // the level 1 from Start, after the second the standby just left.
  EXPECT_FALSE(vr.WasHeadsetInStandby());
  runtime.activityLevel = 1;
  vr.Update(0.016f);
  EXPECT_FALSE(vr.IsHeadsetInStandby());
  EXPECT_TRUE(vr.WasHeadsetInStandby());

  const std::pair<const char*, VR::HardwareType> kinds[] = {
      {"HTC", VR::HTC}, {"WindowsMR", VR::WindowsMR}, {"Oculus", VR::Oculus}, {"", VR::Unknown}, {"htc", VR::Unknown}};
  for (const auto& [manufacturer, kind] : kinds) {
    runtime.manufacturer = manufacturer;
    // The name has to match exactly, case included, and a change to it shows without a new frame.
    EXPECT_EQ(vr.GetHardwareType(), kind) << manufacturer;
  }
}

class ViveVRGLTest : public ViveVRTest {
 protected:
  void SetUp() override {
    ViveVRTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  }
  void TearDown() override {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    ViveVRTest::TearDown();
  }
};

TEST_F(ViveVRGLTest, EyesAreMultisampledTargetsPosedFromTheHeadset) {
  AddStandardDevices();
  OpenVR::Matrix34& head = runtime.devices[0].pose;
  head.m[1][3] = 1.5f;
  QX::ViveVR vr;
  Start(vr);
  vr.CreateRenderTargets();
  for (int eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye);
    VR::EyeInfo info;
    vr.BeginEye(eye, info);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    // The head stands at x = 0, so x is the eye offset alone, and the runtime's height of 1.5
    // comes out as scene z.
    EXPECT_NEAR(info.eyePosition.x, eye == 0 ? -0.032f : 0.032f, 1e-6f);
    EXPECT_NEAR(info.eyePosition.z, 1.5f, 1e-6f);
    EXPECT_EQ(info.eyePose[3], glm::vec4(0, 0, 0, 1));
    EXPECT_FLOAT_EQ(info.tanLeft, eye == 0 ? 1.25f : 1.0f);
    // The raw values lose their sign, and top and bottom change places: the runtime's top of -1.5
    // is the extent downwards.
    EXPECT_FLOAT_EQ(info.tanDown, 1.5f);
    EXPECT_FLOAT_EQ(info.tanUp, 1.1f);
    GLint samples = 0;
    // GL_SAMPLES describes the framebuffer bound for drawing, so it must be read between BeginEye
    // and EndEye.
    glGetIntegerv(GL_SAMPLES, &samples);
    EXPECT_EQ(samples, 4);
    EXPECT_NE(vr.GetEyeDepthTexture(eye), 0u);
    vr.EndEye(eye);
  }
  EXPECT_TRUE(vr.IsMultisampled());
  // The context is shared, so sRGB conversion must not stay on for the tests that follow.
  glDisable(GL_FRAMEBUFFER_SRGB);
}

TEST_F(ViveVRGLTest, AZeroRenderSizeLeavesNoTargetsAndDrawsNowhere) {
  AddStandardDevices();
  runtime.renderWidth = 0;
  QX::ViveVR vr;
  Start(vr);
  vxtest::LogCapture log;
  vr.CreateRenderTargets();
  EXPECT_TRUE(log.Contains("render size"));
  VR::EyeInfo info;
  vr.BeginEye(0, info);
  vr.EndEye(0);
  EXPECT_EQ(vr.GetEyeDepthTexture(1), 0u);
  glDisable(GL_FRAMEBUFFER_SRGB);
}

class WindowViveVR : public vxtest::VRWindowTest {
 protected:
  FakeOpenVR runtime;
};

TEST_F(WindowViveVR, TheMirrorShowsBothEyesSideBySideOrTheLeftEyeCropped) {
  runtime.devices[0] = FakeOpenVR::Device{OpenVR::DEVICE_CLASS_HEADSET, "headset"};
  QX::ViveVR vr;
  ASSERT_TRUE(vr.Init(0, 0));
  vr.SetSplitEyeDisplay(true);
  vr.CreateRenderTargets();
  // Left eye: red over a yellow bottom quarter; right eye: green.
  for (int eye = 0; eye < 2; ++eye) {
    VR::EyeInfo info;
    vr.BeginEye(eye, info);
    glDisable(GL_FRAMEBUFFER_SRGB);
    FillRect(0, 0, 64, 48, eye == 0 ? 1.0f : 0.0f, eye == 0 ? 0.0f : 1.0f, 0);
    if (eye == 0) FillRect(0, 0, 64, 12, 1, 1, 0);
    vr.EndEye(eye);
  }
  const QX::ScreenBufferSizes sizes{kWidth, kHeight, kWidth, kHeight};
  vr.Present(sizes);
  EXPECT_EQ(runtime.submitted.size(), 2u);
  EXPECT_EQ(WindowPixel(80, 200), Rgb(255, 0, 0));
  // Row 10 is inside the yellow quarter, as y counts from the bottom; x = 80 lies in the left
  // eye's half of the window and x = 240 in the right eye's.
  EXPECT_EQ(WindowPixel(80, 10), Rgb(255, 255, 0));
  EXPECT_EQ(WindowPixel(240, 10), Rgb(0, 255, 0));
  EXPECT_EQ(WindowPixel(240, 200), Rgb(0, 255, 0));

  // One eye: the left, widened to the window, its middle half filling the height.
  ClearWindow(0, 0, 1);
  vr.SetSplitEyeDisplay(false);
  // The eyes are not drawn again. The middle half is rows 12 to 35 of 48, which leaves out the
  // yellow, so all nine points are red; blue from the clearing above would mark a part left
  // uncovered.
  vr.Present(sizes);
  for (int x : {5, 160, 315})
    for (int y : {4, 120, 236}) EXPECT_EQ(WindowPixel(x, y), Rgb(255, 0, 0)) << x << "," << y;
}

}  // namespace
