// The two-channel dial: the flip between channels, only the active channel
// turning, the other one settling on its own, and the touch engagement that
// leaves short touches to the radial menu.
#include "toolchain/dualtouchpaddial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/scriptedcontroller.h"

namespace {

constexpr float kPi = 3.14159265359f;
constexpr float kStep8 = 2.0f * kPi / 8.0f;
constexpr int kTouchpad = QX::VR::IController::Touchpad;

glm::vec2 At(float radius, float angle) { return radius * glm::vec2(std::cos(angle), std::sin(angle)); }

DualTouchpadDial EightByEight() {
  DualTouchpadDial dial;
  dial.m_detentCount[0] = dial.m_detentCount[1] = 8;
  dial.m_angle[0] = dial.m_angle[1] = 2.5f * kStep8;  // detent centres
  dial.m_detent[0] = dial.m_detent[1] = 2;
  return dial;
}

TEST(DualTouchpadDial, FlipsToTheTargetChannelHalfWayAndStopsAtPi) {
  auto controller = std::make_shared<vxtest::ScriptedController>();
  DualTouchpadDial dial = EightByEight();
  dial.m_targetChannel = 1;
  for (int update = 1; update <= 40; ++update) {
    dial.Update(controller, 0.5f);  // the flip ignores dt
    EXPECT_EQ(dial.m_activeChannel, update >= 16 ? 1 : 0) << update;
  }
  EXPECT_FLOAT_EQ(dial.m_flipAngle, kPi);
  dial.m_targetChannel = 2;  // even: back to the even side
  for (int update = 1; update <= 16; ++update) dial.Update(controller, 0.01f);
  EXPECT_EQ(dial.m_activeChannel, 2);
  EXPECT_NEAR(dial.m_flipAngle, kPi - 1.6f, 1e-5f);
}

TEST(DualTouchpadDial, OnlyTheActiveChannelTurnsAndAnIdleOneSettlesOnce) {
  auto controller = std::make_shared<vxtest::ScriptedController>();
  DualTouchpadDial dial = EightByEight();
  int callbacks = 0;
  dial.m_onDetentChanged = [&callbacks] { ++callbacks; };
  dial.m_touched = true;
  dial.m_lastDirection = glm::vec2(1.0f, 0.0f);
  controller->SetAxis(0, At(0.8f, 2.0f * kStep8));
  dial.Update(controller, 0.01f);
  EXPECT_EQ(dial.m_detent[0], 4);
  EXPECT_FLOAT_EQ(dial.m_angle[1], 2.5f * kStep8);
  EXPECT_EQ(dial.m_detent[1], 2);
  EXPECT_EQ(callbacks, 1);

  // Untouched, channel 1 starts off its detent (3.2 of 8, detent still 2):
  // it reports detent 3 once, then drifts to the centre without more ticks.
  dial = EightByEight();
  dial.m_onDetentChanged = [&callbacks] { ++callbacks; };
  dial.m_angle[1] = 3.2f * kStep8;
  callbacks = 0;
  controller->ClearHaptics();
  for (int i = 0; i < 100; ++i) dial.Update(controller, 0.01f);
  EXPECT_EQ(dial.m_detent[1], 3);
  EXPECT_NEAR(dial.m_angle[1] / kStep8, 3.5f, 0.02f);
  EXPECT_EQ(callbacks, 1);
  ASSERT_EQ(controller->GetHaptics().size(), 1u);
  EXPECT_FLOAT_EQ(controller->GetHaptics()[0].value, 0.5f);

  // Without a controller the angles still drift but detents stay.
  dial.m_angle[0] = 5.2f * kStep8;
  for (int i = 0; i < 100; ++i) dial.Update(nullptr, 0.01f);
  EXPECT_NEAR(dial.m_angle[0] / kStep8, 5.5f, 0.02f);
  EXPECT_EQ(dial.m_detent[0], 2);
}

TEST(DualTouchpadDial, TheTouchEngagesAfterMoreThanAThirdOfASecond) {
  auto controller = std::make_shared<vxtest::ScriptedController>();
  DualTouchpadDial dial = EightByEight();
  DialTouchEngagement touch;
  const auto circle = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      controller->SetAxis(0, At(0.8f, 0.5f * static_cast<float>(i + 1)));
      touch.Step(dial, 0.05f);
      dial.Update(controller, 0.05f);
    }
  };
  // Released after 0.25 s: the finger never took the dial.
  controller->SetAxis(0, At(0.8f, 0.0f));
  touch.OnTouch(controller, kTouchpad);
  circle(5);
  touch.OnUntouch(dial, kTouchpad);
  EXPECT_FALSE(dial.m_touched);
  EXPECT_EQ(dial.m_detent[0], 2);
  EXPECT_TRUE(controller->GetHaptics().empty());

  // Other buttons do not count; at exactly 0.3 s it is still waiting.
  touch.OnTouch(controller, QX::VR::IController::Trigger);
  touch.Step(dial, 1.0f);
  EXPECT_FALSE(touch.m_dialEngaged);
  touch.OnTouch(controller, kTouchpad);
  controller->SetAxis(0, glm::vec2(0.0f, 0.5f));
  touch.Step(dial, 0.15f);
  touch.Step(dial, 0.15f);
  EXPECT_FALSE(dial.m_touched);
  touch.Step(dial, 0.01f);
  ASSERT_TRUE(dial.m_touched);
  EXPECT_EQ(dial.m_lastDirection, glm::vec2(0.0f, 1.0f));
  EXPECT_FLOAT_EQ(touch.m_touchTime, 0.0f);
  controller->SetAxis(0, At(0.8f, 0.5f * kPi + 2.0f * kStep8));
  dial.Update(controller, 0.01f);
  EXPECT_EQ(dial.m_detent[0], 4);
  touch.OnUntouch(dial, kTouchpad);
  EXPECT_FALSE(dial.m_touched);
  EXPECT_FALSE(touch.m_touchController);
}

}  // namespace
