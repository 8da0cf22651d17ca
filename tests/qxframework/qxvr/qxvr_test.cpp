/*
 * Checks how a controller turns the poses it is given into the ones it stores, and what pointing
 * transform and tip follow from them. Tests that depend on the controllerSmoothing setting write
 * it before they construct the device, then call the setters in sequence, since a smoothed result
 * builds on the pose stored before it. One test hands its inputs and results to a Python
 * reference; the others compare with values worked out by hand.
 */
#include "qxframework/qxvr/qxvr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// A device of a back end: the interface's own pose setters.
class TrackedController : public QX::VR::IController {
 public:
  using IController::IController;
  const std::vector<glm::vec2>& GetAxes() override { return m_axes; }
  const std::vector<int>& GetButtons() override { return m_buttons; }
  void TriggerHaptic(float, int) override {}

 private:
  std::vector<glm::vec2> m_axes;
  std::vector<int> m_buttons = std::vector<int>(5, 0);
};

class DevicePoseTest : public vxtest::SettingsHomeTest {};

struct Pose {
  glm::vec3 position;
  glm::mat4 orientation;
};

// Rotations about skew axes (one a half-turn away from the next, so the
// short way round matters), each with a translation column.
std::vector<Pose> PoseSequence() {
  std::vector<Pose> poses;
  const glm::vec3 axes[] = {{0, 0, 1}, {1, 2, 0.5f}, {-0.3f, 1, 1}, {1, 0, 0}};
  const float angles[] = {0.7f, 2.9f, -2.6f, 0.1f};
  for (int i = 0; i < 4; ++i) {
    glm::mat4 m = glm::rotate(glm::mat4(1.0f), angles[i], glm::normalize(axes[i]));
    // glm matrices are column-major, so m[3] is the translation: for i = 2 it is (0.2, -0.2, 2.3,
    // 1).
    m[3] = glm::vec4(0.1f * i, -0.2f, 0.3f + i, 1.0f);
    poses.push_back({glm::vec3(0.5f * i + 0.25f, -1.0f + i, 2.0f - 0.75f * i), m});
  }
  return poses;
}

TEST_F(DevicePoseTest, SmoothingFollowsTheSlerpReference) {
  for (float smoothing : {1.0f, 2.0f, 3.5f}) {
    SCOPED_TRACE(smoothing);
    ConfigManager::SetVariable("controllerSmoothing", smoothing);
    TrackedController device("right_controller", 3);
    // The script's arguments are positional: the factor, then for each of the 4 poses 3 + 16
    // numbers given and 3 + 16 stored, 1 + 4 * 38 = 153 in total. std::to_string writes six
    // decimals, so the reference sees rounded values.
    std::vector<std::string> args = {std::to_string(smoothing)};
    auto add = [&args](const float* v, int n) {
      for (int i = 0; i < n; ++i) args.push_back(std::to_string(v[i]));
    };
    for (const Pose& pose : PoseSequence()) {
      device.SetPosition(pose.position);
      device.SetOrientation(pose.orientation);
      add(&pose.position[0], 3);
      add(&pose.orientation[0][0], 16);
      add(&device.m_position[0], 3);
      add(&device.m_orientation[0][0], 16);
      if (smoothing != 1.0f) {
        // A smoothed orientation comes out without the translation it was given; the factor 1 is
        // left out of this check.
        EXPECT_EQ(device.m_orientation[3], glm::vec4(0, 0, 0, 1));
      }
    }
    ASSERT_ORACLE_OK(vxtest::RunOracle("posesmoothing.py", args));
  }
}

TEST_F(DevicePoseTest, WithTwoTheFirstUpdateIsExactAndLaterOnesGoHalfWay) {
  ConfigManager::SetVariable("controllerSmoothing", 2.0f);
  TrackedController device;
  device.SetPosition({1, 2, 3});
  EXPECT_EQ(device.m_position, glm::vec3(1, 2, 3));
  device.SetPosition({3, 2, 1});
  // Half of the way from (1, 2, 3) to (3, 2, 1): x is 1 + 2 / 2 = 2 and z is 3 - 2 / 2 = 2.
  EXPECT_EQ(device.m_position, glm::vec3(2, 2, 2));
}

TEST_F(DevicePoseTest, ASmoothingBelowOneStoresPosesAsGiven) {
  // 0 would make every pose infinite; fractions would overshoot.
  for (float smoothing : {0.0f, 0.5f, -2.0f, std::nanf("")}) {
    SCOPED_TRACE(smoothing);
    // NaN compares false with every number, so a guard written as smoothing < 1 would let it
    // through; the list covers that case too.
    ConfigManager::SetVariable("controllerSmoothing", smoothing);
    TrackedController device;
    for (const Pose& pose : PoseSequence()) {
      device.SetPosition(pose.position);
      device.SetOrientation(pose.orientation);
      EXPECT_EQ(device.m_position, pose.position);
      EXPECT_EQ(device.m_orientation, pose.orientation);
    }
  }
}

TEST_F(DevicePoseTest, ThePointingTransformIsTiltedWithoutTranslationAndTheTipSitsAhead) {
  TrackedController device;
  device.SetPosition({1.0f, 2.0f, 3.0f});
  // Upright: pointing is -30 degrees about X; the tip lies 8 cm ahead, 2.2 mm up.
  glm::mat4 transform = device.GetTransform();
  EXPECT_EQ(transform[3], glm::vec4(0.0f));
  // The device points along its own -Z, the negated third column. Tilted by -30 degrees that is
  // (0, -sin 30, -cos 30) = (0, -0.5, -0.866).
  const glm::vec3 pointing = -glm::vec3(transform[2]);
  EXPECT_NEAR(pointing.y, -0.5f, 1e-6f);
  EXPECT_NEAR(pointing.z, -0.8660254f, 1e-6f);
  const glm::vec3 tip = device.GetTipPosition();
  EXPECT_NEAR(tip.x, 1.0f, 1e-6f);
  EXPECT_NEAR(tip.y, 2.0f + 0.0022435f, 1e-6f);
  EXPECT_NEAR(tip.z, 3.0f + 0.0799685f, 1e-6f);

  // Turned a quarter about Z, with a translation in the pose: still no translation out.
  glm::mat4 turned = glm::rotate(glm::mat4(1.0f), glm::half_pi<float>(), glm::vec3(0, 0, 1));
  turned[3] = glm::vec4(5, 6, 7, 1);
  device.SetOrientation(turned);
  transform = device.GetTransform();
  EXPECT_EQ(transform[3], glm::vec4(0.0f));
  // A quarter turn about Z takes +Y to -X, so the upright offset (0, 0.0022435, 0.0799685) becomes
  // (-0.0022435, 0, 0.0799685); the (5, 6, 7) must not show up in it.
  const glm::vec3 turnedTip = device.GetTipPosition() - device.m_position;
  EXPECT_NEAR(turnedTip.x, -0.0022435f, 1e-6f);
  EXPECT_NEAR(turnedTip.y, 0.0f, 1e-6f);
  EXPECT_NEAR(turnedTip.z, 0.0799685f, 1e-6f);
}

TEST_F(DevicePoseTest, AFakeControllerIsPosedAsGivenAndReportsNothingPressed) {
  // With a factor of 4 applied, the second position would stop short of (3, 2, 1); the fake has to
  // ignore the setting.
  ConfigManager::SetVariable("controllerSmoothing", 4.0f);
  QX::VR::FakeController fake("left", 0);
  EXPECT_EQ(fake.GetType(), QX::VR::Controller);
  fake.SetPosition({1, 2, 3});
  fake.SetPosition({3, 2, 1});
  const glm::mat4 turned = glm::rotate(glm::mat4(1.0f), 1.0f, glm::vec3(0, 1, 0));
  fake.SetOrientation(turned);
  fake.TriggerHaptic(100.0f, 0);
  fake.Update(0.1f);
  EXPECT_EQ(fake.m_position, glm::vec3(3, 2, 1));
  EXPECT_EQ(fake.m_orientation, turned);
  EXPECT_EQ(fake.GetButtons(), std::vector<int>(5, 0));
  EXPECT_EQ(fake.GetAxes(), std::vector<glm::vec2>(2, glm::vec2(0.0f)));
}

}  // namespace
