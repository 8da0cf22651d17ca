// Moving with the touchpad or thumbstick: the scheme chosen by controller
// kind, snap turns about the head, suppression, touchpad swipes, flight and
// the moving-dash line.
#include "toolchain/swipecontrolcomponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/recordinglistener.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "toolchain/animateddashedline.h"
#include "toolchain/teleportcomponent.h"
#include "toolchain/tool.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrselector.h"

namespace {

using Button = QX::VR::IController::Button;
// A pressed button is also a touched one, so both bits are set together.
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;

// The fixture puts a teleport and a swipe component on one right-hand tool, in a Core that is in
// the Vive state over a fake runtime. Most input goes in through Stick, and results are read from
// the world transform and the teleport's aim.
class SwipeControl : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    runtime = std::make_unique<vxtest::FakeOpenVR>();
    // The fake needs a headset device before the selector is asked to enter the Vive state below.
    runtime->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    Selector().Init(core->GetEventManager(), core->GetMenuStateMachine(), nullptr);
    ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
    tool = std::make_unique<Tool>(core.get(), "Probe");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    controller->m_isRight = true;
    controller->PointAlong({0.0f, 0.7f, -0.7f});  // ahead and down
    controller->SetAxis(0, glm::vec2(0.0f));
    tool->SetController(controller);
    teleport = tool->AddComponent<TeleportComponent>();
    teleport->Initialise(pugi::xml_node());
    swipe = tool->AddComponent<SwipeControlComponent>();
    core->GetRoom()->SetTableSeating(RoomManager::NoTable);
    // With no table and a floor of 10 by 10 around the origin, an aim ahead of the head at (0.4,
    // 0.1) finds floor to land on.
    core->GetRoom()->SetWalkingArea({-5.0f, -5.0f, 0.0f}, {5.0f, 5.0f, 2.5f});
    World().SetTrackedPoint({0.4f, 0.1f, 1.7f});
    controller->SetPosition({0.4f, 0.5f, 1.2f});
  }
  void TearDown() override {
    // Written through static calls, so the values would otherwise reach later tests.
    ConfigManager::SetVariable("primaryFreeFly", false);
    ConfigManager::SetVariable("primarySwipeToRotate", true);
    // The selector leaves the Vive state while the runtime is still there. The tool is then
    // destroyed before the core it points to, and the runtime last.
    if (core) Selector().TrySetState(VRSelector::Desktop);
    tool.reset();
    core.reset();
    runtime.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  VRSelector& Selector() { return *core->GetVRSelector(); }
  QX::VRWorldTransform& World() { return *core->GetVRWorldTransform(); }
  void UseKind(QX::VR::HardwareType kind) { Selector().SetVR(std::make_shared<vxtest::ScriptedHeadset>(kind)); }
  // One frame of input. Swipe runs before teleport, so an aim that the stick starts or releases
  // reaches the teleport within the same frame and with the same dt.
  void Stick(float x, float y, float dt = 0.01f) {
    controller->SetAxis(0, {x, y});
    swipe->Update(dt);
    teleport->Update(dt);
  }
  // Runs the world's move and turn to their end. They share one clock and
  // the move's end holds it at the limit, so the turn ends an update later.
  void Settle() {
    World().Update(1.0f);
    World().Update(1.0f);
  }
  void ResetWorld() {
    // Animations stop first, because one still under way could go on changing the values set here.
    World().StopAnimations();
    World().SetRotation(0.0f);
    World().SetPosition(glm::vec3(0.0f));
  }

  std::unique_ptr<Core> core;
  std::unique_ptr<vxtest::FakeOpenVR> runtime;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  TeleportComponent* teleport = nullptr;
  SwipeControlComponent* swipe = nullptr;
};

TEST_F(SwipeControl, TheControllerKindPicksTheSchemeAtTheNextUpdate) {
  EXPECT_FALSE(swipe->IsJoystickMode());
  EXPECT_EQ(swipe->GetDirection(), 0);
  swipe->SuppressCurrentMode();  // no scheme yet: nothing

  struct Case {
    QX::VR::HardwareType kind;
    bool joystick;
  };
  // The kinds alternate between the two schemes, so most steps must really switch, and the last
  // one shows that the stick scheme returns after an unknown kind.
  const Case cases[] = {{QX::VR::HTC, false},       {QX::VR::Oculus, true},
                        {QX::VR::WindowsMR, false}, {QX::VR::WindowsMRFaceButtons, true},
                        {QX::VR::Unknown, false},   {QX::VR::Oculus, true}};
  for (const Case& c : cases) {
    const bool before = swipe->IsJoystickMode();
    UseKind(c.kind);
    // A new headset alone changes nothing; the scheme is chosen again in Update.
    EXPECT_EQ(swipe->IsJoystickMode(), before) << c.kind;
    swipe->Update(0.01f);
    EXPECT_EQ(swipe->IsJoystickMode(), c.joystick) << c.kind;
  }
}

TEST_F(SwipeControl, AFlickTurnsAboutTheHeadOnceTheStickComesBack) {
  UseKind(QX::VR::Oculus);
  // The world starts turned and shifted, so a turn about the origin instead of the head would move
  // the head's world position and fail the check below.
  World().SetRotation(0.3f);
  World().SetPosition({1.0f, 2.0f, 0.0f});
  const glm::vec3 head = World().GetWorldTrackedPoint();
  Stick(0.9f, 0.0f);
  EXPECT_EQ(swipe->GetDirection(), 4);
  Stick(0.7f, 0.0f);
  EXPECT_FALSE(World().IsTurning()) << "still at 0.7";
  // The turn comes when the stick falls back, not when it is pushed: 0.7 still holds the flick and
  // 0.59 ends it.
  Stick(0.59f, 0.0f);
  ASSERT_TRUE(World().IsTurning());
  Settle();
  // A flick to the right takes an eighth of a full turn, 0.7853982 = pi / 4, off the rotation: 0.3
  // - 0.785 = -0.485.
  EXPECT_NEAR(World().GetRotation(), 0.3f - 0.7853982f, 1e-5f);
  const glm::vec3 after = World().GetWorldTrackedPoint();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], head[i], 1e-5f) << i;

  // A left flick turns back; with swipe-to-rotate off nothing turns.
  Stick(-0.9f, 0.0f);
  Stick(0.0f, 0.0f);
  Settle();
  EXPECT_NEAR(World().GetRotation(), 0.3f, 1e-5f);
  ConfigManager::SetVariable("primarySwipeToRotate", false);
  Stick(0.9f, 0.0f);
  Stick(0.0f, 0.0f);
  EXPECT_FALSE(World().IsTurning());
}

TEST_F(SwipeControl, AfterSuppressionTheStickWaitsForTheCentre) {
  UseKind(QX::VR::Oculus);
  // Suppression does nothing before a scheme exists, so one update has to pick it first.
  swipe->Update(0.01f);
  swipe->SuppressCurrentMode();
  struct Step {
    glm::vec2 stick;
    bool turning;
  };
  // Ignored until both axes are back within 0.2; then a flick turns again.
  const Step steps[] = {{{0.9f, 0.0f}, false}, {{0.1f, 0.3f}, false}, {{0.1f, 0.1f}, false},
                        {{0.9f, 0.0f}, false}, {{0.1f, 0.1f}, true}};
  for (const Step& s : steps) {
    Stick(s.stick.x, s.stick.y);
    EXPECT_EQ(World().IsTurning(), s.turning) << s.stick.x << " " << s.stick.y;
  }
}

TEST_F(SwipeControl, GripAndStickForwardAimsAndLettingGoTeleports) {
  UseKind(QX::VR::Oculus);
  controller->SetButton(Button::Grip, kPressed);
  Stick(0.0f, 0.9f, 0.1f);
  EXPECT_TRUE(teleport->IsAiming());
  for (int i = 0; i < 3; ++i) Stick(0.0f, 0.9f, 0.1f);
  // The grip goes in the same frame as the stick. The aim ends as a release, not a cancel, and the
  // move shows once 0.05 + 0.06 = 0.11 s have passed.
  controller->SetButton(Button::Grip, 0);
  Stick(0.0f, 0.1f, 0.05f);  // let go: released
  EXPECT_FALSE(teleport->IsAiming());
  Stick(0.0f, 0.0f, 0.06f);
  EXPECT_TRUE(World().IsMoving());

  // Another press while aiming cancels.
  ResetWorld();
  controller->SetButton(Button::Grip, kPressed);
  Stick(0.0f, 0.9f, 0.1f);
  controller->SetButton(Button::Grip, 0);
  // The press is taken, hence true, and it ends the aim without the stick having come back.
  EXPECT_TRUE(swipe->OnPress(controller, nullptr, Button::Trigger));
  EXPECT_FALSE(teleport->IsAiming());
}

TEST_F(SwipeControl, TouchpadSwipesTurnOnlyWhenShortLongAndLevelEnough) {
  UseKind(QX::VR::HTC);
  swipe->Update(0.01f);
  struct Case {
    const char* what;
    float length;
    float degrees;
    float seconds;
    bool press;
    bool turns;
  };
  // The first case turns, and the others each break one condition: time, length, angle or no
  // press.
  const Case cases[] = {
      {"0.5 at 20 degrees in 0.2 s", 0.5f, 20.0f, 0.2f, false, true},
      {"the same in 0.4 s", 0.5f, 20.0f, 0.4f, false, false},
      {"0.39 long", 0.39f, 0.0f, 0.2f, false, false},
      {"45 degrees", 0.6f, 45.0f, 0.2f, false, false},
      {"a press", 0.5f, 0.0f, 0.2f, true, false},
  };
  for (const Case& c : cases) {
    ResetWorld();
    const float a = glm::radians(c.degrees);
    // For 0.5 at 20 degrees the finger goes from (-0.25, 0) to about (0.22, 0.17). Starting left
    // of the middle keeps the whole swipe on the pad.
    const glm::vec2 start(-0.25f, 0.0f), end = start + c.length * glm::vec2(std::cos(a), std::sin(a));
    controller->SetAxis(0, start);
    swipe->OnTouch(controller, nullptr, Button::Touchpad);
    controller->SetButton(Button::Touchpad, c.press ? kPressed : QX::VR::IController::kTouched);
    controller->SetAxis(0, end);
    // Steps of 0.05 s make 4 updates for 0.2 s and 8 for 0.4 s. The 1e-4 margin keeps rounding in
    // the sum from adding one more.
    for (float t = 0.0f; t < c.seconds - 1e-4f; t += 0.05f) swipe->Update(0.05f);
    // The button is cleared before OnUntouch, so the component has to judge the swipe from what it
    // gathered during the updates, including whether there was a press.
    controller->SetButton(Button::Touchpad, 0);
    swipe->OnUntouch(controller, nullptr, Button::Touchpad);
    EXPECT_EQ(World().IsTurning(), c.turns) << c.what;
  }
}

TEST_F(SwipeControl, TouchpadAimsWithGripAndPressFliesAfterAShortTouchAndCancelsWithoutController) {
  UseKind(QX::VR::HTC);
  ConfigManager::SetVariable("primaryFreeFly", true);
  swipe->Update(0.01f);
  // A short touch arms flight for the right hand.
  swipe->OnTouch(controller, nullptr, Button::Touchpad);
  controller->SetButton(Button::Touchpad, QX::VR::IController::kTouched);
  // The touch lasts 0.1 s with the finger at rest, so it arms flight without also counting as a
  // swipe.
  Stick(0.0f, 0.0f, 0.1f);
  controller->SetButton(Button::Touchpad, 0);
  swipe->OnUntouch(controller, nullptr, Button::Touchpad);

  // Without the grip a touchpad press does not aim; with it, it does.
  controller->SetButton(Button::Touchpad, kPressed);
  EXPECT_FALSE(swipe->OnPress(controller, nullptr, Button::Touchpad));
  controller->SetButton(Button::Grip, kPressed);
  EXPECT_TRUE(swipe->OnPress(controller, nullptr, Button::Touchpad));
  EXPECT_TRUE(teleport->IsAiming());
  Stick(0.0f, 0.0f, 0.1f);
  EXPECT_TRUE(teleport->IsAiming()) << "pointing ahead: aiming goes on";

  // Pointing up while aiming flies upward.
  controller->PointAlong({0.0f, 0.0f, 1.0f});
  const float z = World().GetPosition().z;
  // This frame sees the controller pointing up and drops the aim. The height is checked after one
  // more frame.
  Stick(0.0f, 0.0f, 0.1f);
  EXPECT_FALSE(teleport->IsAiming());
  Stick(0.0f, 0.0f, 0.1f);
  EXPECT_GT(World().GetPosition().z, z);
  // The aim has already given way to flight, so the release finds nothing to teleport and is not
  // taken.
  EXPECT_FALSE(swipe->OnRelease(controller, nullptr, Button::Touchpad));
  controller->SetButton(Button::Touchpad, 0);
  const float stopped = World().GetPosition().z;
  Stick(0.0f, 0.0f, 0.1f);
  EXPECT_EQ(World().GetPosition().z, stopped);

  // Aiming, then the controller goes away: the aim is cancelled.
  controller->PointAlong({0.0f, 0.7f, -0.7f});
  controller->SetButton(Button::Touchpad, kPressed);
  ASSERT_TRUE(swipe->OnPress(controller, nullptr, Button::Touchpad));
  tool->SetController(nullptr);
  // Just swipe is updated here, so the cancel must come from it noticing that the tool has no
  // controller.
  swipe->Update(0.1f);
  EXPECT_FALSE(teleport->IsAiming());
}

TEST_F(SwipeControl, FlightSpeedGrowsWithTheRampAndTheArmsReach) {
  UseKind(QX::VR::Oculus);
  ConfigManager::SetVariable("primaryFreeFly", true);
  controller->PointAlong({0.0f, 0.0f, 1.0f});  // straight up
  // The offset is purely horizontal, which puts the hand at (-0.2, 0.1, 1.7) and makes the reach
  // exactly 0.6.
  controller->SetPosition(glm::vec3(0.4f, 0.1f, 1.7f) - glm::vec3(0.6f, 0.0f, 0.0f));  // 0.6 from the head
  controller->SetButton(Button::Grip, kPressed);
  for (int i = 0; i < 5; ++i) Stick(0.0f, 0.9f, 0.1f);  // ramp 0.5
  const float z = World().GetPosition().z;
  // Speed is measured over a very short step, so the ramp hardly grows in the meantime: from 0.5
  // to about 0.501. Dividing the rise by 0.001 gives units per second.
  Stick(0.0f, 0.9f, 0.001f);
  EXPECT_NEAR((World().GetPosition().z - z) / 0.001f, 0.15f, 2e-3f);
  Stick(0.0f, 0.1f, 0.1f);  // the stick drops: flight ends
  // Read after the frame in which the stick drops, so the check concerns the frame after it, which
  // must not move the world at all.
  const glm::vec3 stopped = World().GetPosition();
  Stick(0.0f, 0.1f, 0.1f);
  EXPECT_EQ(World().GetPosition(), stopped);
}

TEST_F(SwipeControl, ANoAxisOrBrokenControllerNeverPutsNaNInTheWorld) {
  UseKind(QX::VR::Oculus);
  ConfigManager::SetVariable("primaryFreeFly", true);
  const float nan = std::nanf("");
  auto bare = std::make_shared<vxtest::ScriptedController>();
  bare->m_isRight = true;
  tool->SetController(bare);
  bare->ClearAxes();
  swipe->Update(0.1f);
  EXPECT_EQ(swipe->GetDirection(), 0) << "no axes read as (0, 0)";
  bare->PointAlong({nan, 0.0f, 1.0f});
  bare->SetButton(Button::Grip, kPressed);
  // The aiming direction holds a NaN throughout, and the second stick adds one in x. Comparisons
  // with NaN are false, so a threshold test alone can let it through or drop it, depending on how
  // it is written.
  for (const glm::vec2& stick : {glm::vec2(0.0f, 0.9f), glm::vec2(nan, 0.9f), glm::vec2(0.9f, 0.0f)}) {
    bare->SetAxis(0, stick);
    for (int i = 0; i < 3; ++i) swipe->Update(0.1f);
    // Runs whatever move or turn the stick started, so that a bad target would reach the position
    // or rotation checked below.
    World().Update(1.0f);
  }
  const glm::vec3 p = World().GetPosition();
  EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  EXPECT_TRUE(std::isfinite(World().GetRotation()));
}

// The whole way from the scripted OpenVR runtime: thumbstick controllers
// (selector state 3), the stick on axis 2 and the grip button.
TEST_F(SwipeControl, AThumbstickHeadsetAimsWithGripAndStickAndTeleportsOnLettingGo) {
  // SetUp already entered the Vive state with a plain fake. Leaving and entering again makes the
  // selector start over with the devices described here.
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Desktop));
  vxtest::FakeOpenVR& vr = *runtime;
  vr.manufacturer = "WindowsMR";
  vr.devices[0] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_HEADSET, "headset_model"};
  const char* const thumbstick = "WindowsMR: 0x045E/0x066A/0/2";
  vr.devices[1] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "a", thumbstick};
  vr.devices[2] = vxtest::FakeOpenVR::Device{OpenVR::DEVICE_CLASS_CONTROLLER, "b", thumbstick};
  // Row 1, column 3 is the y translation of an OpenVR pose, and y is up there, while the world in
  // these tests has z up.
  vr.devices[2].pose.m[1][3] = 1.2f;  // held at 1.2 above the floor, pointing ahead
  vr.leftRole = 1;
  vr.rightRole = 2;
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  const std::shared_ptr<QX::VR> backEnd = Selector().GetVR();
  vxtest::RecordingListener listener;
  backEnd->Update(0.0f);
  // The listener learns of the controllers through ProcessEvents, so an event is queued for it
  // after the first back-end update.
  vr.Push(OpenVR::EVENT_DEVICE_UPDATED, 0);
  backEnd->ProcessEvents(listener);
  ASSERT_EQ(backEnd->GetHardwareType(), QX::VR::WindowsMRFaceButtons);
  // Checked with ASSERT because back() on an empty vector is undefined.
  ASSERT_FALSE(listener.changes.empty());
  const QX::VR::IControllerPtr hand = listener.changes.back().right;
  ASSERT_NE(hand, nullptr);
  tool->SetController(hand);
  for (int i = 0; i < 30; ++i) backEnd->Update(0.1f);  // the pose settles

  // Feeds the runtime's device state instead of a scripted controller. The stick goes in on axis
  // 2, whereas the scripted tests use axis 0. No back-end update is needed between frames for the
  // hand to see it.
  const auto frame = [&](float stickY, bool grip, float dt) {
    vr.devices[2].state.axis[2] = OpenVR::ControllerAxis{0.0f, stickY};
    vr.devices[2].state.buttonPressed = grip ? OpenVR::ButtonMask(OpenVR::BUTTON_GRIP) : 0;
    swipe->Update(dt);
    teleport->Update(dt);
  };
  const glm::vec3 start = World().GetPosition();
  frame(0.9f, true, 0.1f);
  EXPECT_TRUE(swipe->IsJoystickMode());
  EXPECT_TRUE(teleport->IsAiming());
  frame(0.9f, false, 0.1f);  // the grip may go once aiming
  frame(0.9f, false, 0.1f);
  EXPECT_TRUE(teleport->IsTargetValid());
  // Taken while still aiming, as the point to compare with after the move.
  const glm::vec3 landing = teleport->GetLandingPoint();
  frame(0.1f, false, 0.05f);  // the stick comes back: released
  EXPECT_FALSE(teleport->IsAiming());
  frame(0.0f, false, 0.06f);
  ASSERT_TRUE(World().IsMoving());
  Settle();
  const glm::vec3 head = World().GetWorldTrackedPoint();
  EXPECT_NEAR(head.x, landing.x, 1e-4f);
  EXPECT_NEAR(head.y, landing.y, 1e-4f);
  // Teleporting shifts the user over the floor, so the height stays exactly as it was.
  EXPECT_EQ(World().GetPosition().z, start.z);
}

TEST(DashedLine, DashesFollowThePhaseAndEveryCallAdvancesIt) {
  GeometryRenderer renderer(0);
  struct Case {
    float phase;
    std::vector<float> xs;  // vertex x, two per dash
  };
  // Dashes and gaps are 0.03 long, a period of 0.06. At phase 0.04 the dash before would span
  // -0.02 to 0.01, so 0 to 0.01 of it shows, and the one from 0.10 to 0.13 ends at 0.11.
  const Case cases[] = {
      {0.0f, {0.0f, 0.03f, 0.06f, 0.09f}},
      {0.02f, {0.02f, 0.05f, 0.08f, 0.11f}},
      {0.04f, {0.0f, 0.01f, 0.04f, 0.07f, 0.10f, 0.11f}},  // lead-in dash, last dash cut at B
  };
  const glm::vec3 a(0.0f), b(0.11f, 0.0f, 0.0f);
  for (const Case& c : cases) {
    renderer.Clear(false);
    SetDashedLinePhase(c.phase);
    // A time step of 0 leaves the phase where the case put it.
    DrawAnimatedDashedLine(&renderer, a, b, 0.005f, {1, 2, 3, 255}, 0.0f, false);
    const auto& vertices = renderer.GetVertices();
    ASSERT_EQ(vertices.size(), c.xs.size()) << c.phase;
    for (size_t i = 0; i < c.xs.size(); ++i) {
      EXPECT_NEAR(vertices[i].position.x, c.xs[i], 1e-6f) << c.phase << " #" << i;
      EXPECT_EQ(vertices[i].color[3], 255);
    }
  }
  // Fading: 255 * |vertex - B| * L, at most 255.
  struct Fade {
    float length;
    uint8_t first, second;
  };
  // The result is cut, not rounded. For length 1 the second vertex is 0.97 from B: 255 * 0.97 =
  // 247.35, so 247. For length 0.5 it is 255 * 0.47 * 0.5 = 59.9, so 59. Length 2 gives 1020 at
  // the start and is capped at 255.
  for (const Fade& f : {Fade{1.0f, 255, 247}, Fade{2.0f, 255, 255}, Fade{0.5f, 63, 59}}) {
    renderer.Clear(false);
    SetDashedLinePhase(0.0f);
    DrawAnimatedDashedLine(&renderer, a, {f.length, 0.0f, 0.0f}, 0.005f, {0, 255, 0, 255}, 0.0f, true);
    ASSERT_GE(renderer.GetVertices().size(), 2u);
    EXPECT_EQ(renderer.GetVertices()[0].color[3], f.first) << f.length;
    EXPECT_EQ(renderer.GetVertices()[1].color[3], f.second) << f.length;
  }

  SetDashedLinePhase(0.0f);
  // A time step of 1 moves the phase by 0.01, so five calls reach 0.05. The call with 1.5 below
  // would make 0.065; that goes back to 0 and does not keep the 0.005 left over.
  for (int i = 0; i < 5; ++i) DrawAnimatedDashedLine(&renderer, a, b, 0.005f, {0, 0, 0, 255}, 1.0f, false);
  EXPECT_NEAR(GetDashedLinePhase(), 0.05f, 1e-6f);
  DrawAnimatedDashedLine(&renderer, a, b, 0.005f, {0, 0, 0, 255}, 1.5f, false);
  EXPECT_EQ(GetDashedLinePhase(), 0.0f) << "past 0.06 it starts over";
}

}  // namespace
