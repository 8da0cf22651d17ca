// The touchpad dial: turning by the finger's angle, wrap and stops, one tick
// per update, re-anchoring near the centre, centring drift and inertia.
#include "toolchain/touchpaddial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/scriptedcontroller.h"

namespace {

// One detent of a 25-detent dial in radians, about 0.2513.
constexpr float kStep25 = 6.28318530718f / 25.0f;

glm::vec2 At(float radius, float angle) { return radius * glm::vec2(std::cos(angle), std::sin(angle)); }

TEST(TouchpadDial, TurnsWrapsAndTicksOncePerUpdate) {
  struct Case {
    const char* name;
    bool wrap;
    float startDetents;  // angle in detents
    float turnDetents;   // finger turn in detents
    int expectedDetent;
    float expectedAngleDetents;  // -1: not checked
  };
  // With wrap, 24.9 + 0.2 = 25.1 detents becomes 0.1. Without it, 24.9 + 0.5 = 25.4 stops at 24.0,
  // the start of the last detent, and not at 25, which would be a full turn.
  const Case cases[] = {
      {"past the top wraps to 0", true, 24.9f, 0.2f, 0, 0.1f},
      {"no wrap stops at the last detent's start", false, 24.9f, 0.5f, 24, 24.0f},
      {"no wrap stops at 0", false, 0.2f, -0.5f, 0, 0.0f},
      {"a jump over several detents", true, 0.5f, 3.0f, 3, 3.5f},
  };
  for (const Case& c : cases) {
    auto controller = std::make_shared<vxtest::ScriptedController>();
    TouchpadDial dial;
    dial.m_detentCount = 25;
    dial.m_wrap = c.wrap;
    dial.m_angle = c.startDetents * kStep25;
    // The detent is set to match the angle; otherwise the first Update could report a change that
    // the finger did not cause.
    dial.m_detent = static_cast<int>(std::floor(c.startDetents));
    int callbacks = 0;
    dial.m_onDetentChanged = [&callbacks] { ++callbacks; };
    controller->SetAxis(0, At(0.8f, 0.0f));
    // The start fixes the direction from which the next Update measures the turn, so the axis must
    // be set before it.
    dial.TouchStart(controller);
    controller->SetAxis(0, At(0.8f, c.turnDetents * kStep25));
    dial.Update(controller, 0.01f);
    EXPECT_EQ(dial.m_detent, c.expectedDetent) << c.name;
    EXPECT_NEAR(dial.m_angle / kStep25, c.expectedAngleDetents, 1e-3) << c.name;
    // One tick if the detent changed, whatever the distance: the jump from 0 to 3 counts once, and
    // 24.9 stopped at 24 counts as none.
    const size_t ticks = c.expectedDetent != static_cast<int>(std::floor(c.startDetents)) ? 1 : 0;
    EXPECT_EQ(controller->GetHaptics().size(), ticks) << c.name;
    EXPECT_EQ(callbacks, static_cast<int>(ticks)) << c.name;
  }
}

TEST(TouchpadDial, AFingerNearTheCentreReanchorsWithoutTurning) {
  auto controller = std::make_shared<vxtest::ScriptedController>();
  TouchpadDial dial;
  dial.m_detentCount = 25;
  dial.m_angle = 5.5f * kStep25;
  controller->SetAxis(0, At(0.8f, 0.0f));
  dial.TouchStart(controller);
  controller->SetAxis(0, At(0.2f, 1.5f));  // inside the turning radius
  dial.Update(controller, 0.01f);
  EXPECT_FALSE(dial.m_moved);
  EXPECT_NEAR(dial.m_angle, 5.5f * kStep25, 1e-5);
  controller->SetAxis(0, At(0.5f, 1.6f));  // turns from the direction seen at 0.2
  dial.Update(controller, 0.01f);
  EXPECT_TRUE(dial.m_moved);
  // 1.6 - 1.5 = 0.1. Measured from the touch at angle 0 it would be 1.6.
  EXPECT_NEAR(dial.m_delta, 0.1f, 1e-4);
}

TEST(TouchpadDial, AReleasedDialDriftsToTheMiddleOfItsDetent) {
  auto controller = std::make_shared<vxtest::ScriptedController>();
  TouchpadDial dial;
  dial.m_detentCount = 25;
  dial.m_detent = 7;
  dial.m_angle = 7.3f * kStep25;
  // The drift is 2 radians per second, so a frame moves 0.002 radians, under 0.01 detents. The
  // target band is 0.02 detents wide and cannot be stepped over. From 0.3 it takes about 24
  // frames; the limit of 1000 just ends a failing loop.
  const float dt = 0.001f;  // small enough a step to land in the band
  float fraction = 0.3f;
  int frames = 0;
  while ((fraction < 0.49f || fraction > 0.51f) && frames < 1000) {
    const float before = dial.m_angle;
    dial.Update(controller, dt);
    EXPECT_NEAR(dial.m_angle - before, 2.0f * dt, 1e-4);
    fraction = dial.m_angle / kStep25 - 7.0f;
    ++frames;
  }
  EXPECT_GE(fraction, 0.49f);
  EXPECT_LE(fraction, 0.51f);
  EXPECT_EQ(dial.m_detent, 7);
  const float settled = dial.m_angle;
  dial.Update(controller, dt);
  EXPECT_NEAR(dial.m_angle, settled, 1e-5);
}

TEST(TouchpadDial, WithoutAControllerTheAngleMovesButNotTheDetent) {
  TouchpadDial dial;
  dial.m_detentCount = 25;
  dial.m_inertia = true;
  dial.m_wrap = true;
  dial.m_velocity = 10.0f;
  int callbacks = 0;
  dial.m_onDetentChanged = [&callbacks] { ++callbacks; };
  for (int i = 0; i < 10; ++i) dial.Update(nullptr, 0.01f);
  // Undamped, 10 radians per second over 0.1 s would give 1 radian, nearly 4 detents. Asking for 2
  // leaves room for slowing down.
  EXPECT_GT(dial.m_angle, 2.0f * kStep25);
  EXPECT_EQ(dial.m_detent, 0);
  EXPECT_EQ(callbacks, 0);
}

TEST(TouchpadDial, ZeroDetentsAreRefusedAndTheDialStaysStill) {
  auto controller = std::make_shared<vxtest::ScriptedController>();
  TouchpadDial dial;
  // m_detentCount keeps its default here. Velocity with inertia, or a finger turn of one radian,
  // would move a dial that has detents.
  dial.m_angle = 1.0f;
  dial.m_velocity = 5.0f;
  dial.m_inertia = true;
  controller->SetAxis(0, At(0.8f, 0.0f));
  dial.TouchStart(controller);
  controller->SetAxis(0, At(0.8f, 1.0f));
  dial.Update(controller, 0.01f);
  EXPECT_EQ(dial.m_angle, 1.0f);
  EXPECT_EQ(dial.m_detent, 0);
  EXPECT_TRUE(controller->GetHaptics().empty());
}

}  // namespace
