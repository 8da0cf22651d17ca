/*
 * Checks how the world transform converts between local and world coordinates, how its timed moves
 * and turns run, and when the frame statistics publish their figures. Each transform test builds
 * its own transform and passes seconds to Update, so the results depend on no clock. Moves and
 * turns are read back both partway and after their end. The last test works on the shared
 * statistics instance and therefore clears its counts first.
 */
#include "qxframework/qxvrworldtransform.h"

#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "qxframework/qxframestatistics.h"

namespace {

void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void ExpectNear(const glm::mat4& actual, const glm::mat4& expected, float tolerance = 1e-5f) {
  // glm indexes a matrix by column first, so a failure prints the column and then the row.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], tolerance) << c << ", " << r;
}

TEST(VRWorldTransform, QuarterTurnCarriesXToY) {
  QX::VRWorldTransform world;
  world.SetRotation(glm::half_pi<float>());
  ExpectNear(world.ToWorld({1.0f, 0.0f, 0.0f}), {0.0f, 1.0f, 0.0f});
  ExpectNear(world.ToLocal({0.0f, 1.0f, 0.0f}), {1.0f, 0.0f, 0.0f});
}

TEST(VRWorldTransform, ConversionsRoundTripAndAgree) {
  QX::VRWorldTransform world;
  world.SetRotation(0.7f);
  world.SetPosition({3.0f, -1.0f, 2.0f});
  const float c = std::cos(0.7f), s = std::sin(0.7f);
  const glm::vec3 p(1.5f, 2.0f, -4.0f);
  // Worked out by hand as a turn about z, which leaves z alone. The position is added after the
  // turn, so it is not rotated itself.
  const glm::vec3 rotated(c * p.x - s * p.y, s * p.x + c * p.y, p.z);
  ExpectNear(world.ToWorld(p), rotated + glm::vec3(3.0f, -1.0f, 2.0f));
  ExpectNear(world.ToLocal(world.ToWorld(p)), p);

  world.SetPosePosition(p);
  // The tracked point gets the opposite sign of the pose position, so mixing up the two would
  // show.
  world.SetTrackedPoint(-p);
  ExpectNear(world.GetWorldPosePosition(), world.ToWorld(p));
  ExpectNear(world.GetWorldTrackedPoint(), world.ToWorld(-p));

  const glm::mat4 pose = glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(1.0f, 0.0f, 0.0f));
  world.SetPoseMatrix(pose);
  const glm::mat4 r = glm::rotate(glm::mat4(1.0f), 0.7f, glm::vec3(0.0f, 0.0f, 1.0f));
  // The turn multiplies from the left. The position (3, -1, 2) set above must not appear in this
  // matrix; only ToWorldPose below fills in a translation.
  ExpectNear(world.GetWorldPoseMatrix(), r * pose);
  ExpectNear(world.RotateMatrix(pose), r * pose);
  ExpectNear(world.InverseRotateMatrix(world.RotateMatrix(pose)), pose);
  const glm::mat4 placed = world.ToWorldPose(pose, p);
  ExpectNear(glm::vec3(placed[3]), world.ToWorld(p));
  ExpectNear(glm::mat4(glm::mat3(placed)), glm::mat4(glm::mat3(r * pose)));
}

TEST(VRWorldTransform, MoveTakesOneHundredMilliseconds) {
  QX::VRWorldTransform world;
  world.StartMove({10.0f, 0.0f, 0.0f});
  world.Update(0.05f);
  ExpectNear(world.GetPosition(), {5.0f, 0.0f, 0.0f});
  EXPECT_TRUE(world.IsMoving());
  // This makes 110 ms in all, yet the position stops at 10 and does not run on to 11.
  world.Update(0.06f);
  ExpectNear(world.GetPosition(), {10.0f, 0.0f, 0.0f});
  EXPECT_FALSE(world.IsMoving());
  // Later updates leave the position alone.
  world.SetPosition({1.0f, 1.0f, 1.0f});
  world.Update(0.05f);
  ExpectNear(world.GetPosition(), {1.0f, 1.0f, 1.0f});
}

TEST(VRWorldTransform, AnimationTimingInWholeMilliseconds) {
  struct Case {
    const char* name;
    float steps[3];  // seconds; 0 = no step
    float x;         // position after the steps, of a move from 0 to 100
    bool moving;
  };
  // Each step is cut to whole milliseconds before it is added: two steps of 10.9 ms count as 10 +
  // 10 = 20, not 21. A move ends only when more than 100 ms have gathered, so at exactly 100 it is
  // at its target but still reports moving.
  const Case cases[] = {
      {"under a millisecond adds nothing", {0.0004f, 0.0004f, 0.0004f}, 0.0f, true},
      {"fractions are cut per step", {0.0109f, 0.0109f, 0}, 20.0f, true},
      {"exactly 100 ms reaches the end but still runs", {0.1f, 0, 0}, 100.0f, true},
      {"past 100 ms ends", {0.1f, 0.001f, 0}, 100.0f, false},
      {"one long step ends at once", {2.0f, 0, 0}, 100.0f, false},
  };
  for (const Case& c : cases) {
    QX::VRWorldTransform world;
    world.StartMove({100.0f, 0.0f, 0.0f});
    for (float step : c.steps)
      if (step > 0.0f) world.Update(step);
    EXPECT_NEAR(world.GetPosition().x, c.x, 1e-4f) << c.name;
    EXPECT_EQ(world.IsMoving(), c.moving) << c.name;
  }
}

TEST(VRWorldTransform, TurnTakesTheShorterWay) {
  QX::VRWorldTransform world;
  // From 170 to -170 degrees is 20 degrees through 180 but 340 through 0.
  const float from = glm::radians(170.0f), to = glm::radians(-170.0f);
  world.SetRotation(from);
  world.StartTurn(to);
  world.Update(0.05f);
  // Halfway between 170 and -170 degrees the other way round is 180, not 0.
  EXPECT_NEAR(std::abs(world.GetRotation()), glm::pi<float>(), 1e-4f);
  EXPECT_TRUE(world.IsTurning());
  world.Update(0.06f);
  EXPECT_NEAR(world.GetRotation(), to, 1e-5f);
  EXPECT_FALSE(world.IsTurning());
  // The rotation matrices follow the animated angle.
  ExpectNear(world.ToWorld({1.0f, 0.0f, 0.0f}), {std::cos(to), std::sin(to), 0.0f});
}

TEST(VRWorldTransform, StartingATurnRestartsTheMoveTiming) {
  QX::VRWorldTransform world;
  world.StartMove({10.0f, 0.0f, 0.0f});
  world.Update(0.05f);
  // Both animations share one elapsed time, which this sets back to zero. The move keeps its old
  // start and target, so 50 ms later it is again halfway from 0 to 10, at 5.
  world.StartTurn(1.0f);
  world.Update(0.05f);
  ExpectNear(world.GetPosition(), {5.0f, 0.0f, 0.0f});
  // The angle of the point halfway between the directions (1, 0) and (cos 1, sin 1), which is 0.5
  // radians.
  EXPECT_NEAR(world.GetRotation(), std::atan2(0.5f * std::sin(1.0f), 1.0f + 0.5f * (std::cos(1.0f) - 1.0f)), 1e-5f);

  // Stopping leaves the position where it is, without a jump to the target at 10.
  world.StopAnimations();
  world.Update(0.05f);
  ExpectNear(world.GetPosition(), {5.0f, 0.0f, 0.0f});
  EXPECT_FALSE(world.IsMoving());
  EXPECT_FALSE(world.IsTurning());
}

TEST(FrameStatistics, RateUpdatesOnceMoreThanASecondHasGathered) {
  struct Case {
    const char* name;
    float frame;
    int frames;
    float fps;  // after the frames
  };
  // The rate is frames divided by gathered seconds, set once the sum exceeds one second: five
  // quarters give 5 / 1.25 = 4. Of nine quarters, the last four sum to exactly 1 after the
  // restart, so the 4 stays.
  const Case cases[] = {
      {"four quarter seconds are not more than one second", 0.25f, 4, 0.0f},
      {"the fifth quarter second updates the rate", 0.25f, 5, 4.0f},
      {"one frame of two seconds", 2.0f, 1, 0.5f},
      {"counting starts again after an update", 0.25f, 9, 4.0f},
      {"ten frames of 0.11 seconds", 0.11f, 10, 10.0f / 1.1f},
  };
  for (const Case& c : cases) {
    QX::FrameStatistics stats;
    for (int i = 0; i < c.frames; ++i) stats.EndFrame(c.frame);
    EXPECT_NEAR(stats.GetFPS(), c.fps, 1e-4f) << c.name;
  }
}

TEST(FrameStatistics, EndFrameMovesTheCountsToTheLastFrame) {
  QX::FrameStatistics& stats = QX::FrameStatistics::Get();
  EXPECT_EQ(&stats, &QX::FrameStatistics::Get());
  // Discards whatever was counted on the shared instance before this test.
  stats.EndFrame(0.0f);
  for (int i = 0; i < 3; ++i) stats.AddDrawCall();
  stats.AddTriangles(12);
  stats.EndFrame(0.01f);
  EXPECT_EQ(stats.GetLastDrawCalls(), 3);
  EXPECT_EQ(stats.GetLastTriangles(), 12);
  // A frame without calls reports zero, so the counts do not add up across frames.
  stats.EndFrame(0.01f);
  EXPECT_EQ(stats.GetLastDrawCalls(), 0);
  EXPECT_EQ(stats.GetLastTriangles(), 0);
}

}  // namespace
