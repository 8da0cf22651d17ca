// The teleport pointer: where its ray lands on the floor and how its dashes
// move.
#include "vrscene/teleportpointer.h"

#include <gtest/gtest.h>

#include <vector>

#include "geometryrenderer/geometryrenderer.h"

namespace {

const glm::vec3 kNoLanding(TeleportPointer::kNoLanding);

class TeleportPointerTest : public ::testing::Test {
 protected:
  void SetUp() override { TeleportPointer::SetPhase(0.0f); }
  void TearDown() override { TeleportPointer::SetPhase(0.0f); }
  GeometryRenderer renderer{0};
};

TEST_F(TeleportPointerTest, LandingPoints) {
  struct Case {
    glm::vec3 origin;
    glm::vec3 direction;
    glm::vec3 landing;
  };
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, -1}, {0, 0, 0}},
      {{0, 0, 1}, {1, 0, -1}, {1, 0, 0}},
      {{2, 3, 1.5f}, {0, -3, -1.5f}, {2, 0, 0}},
      {{0, 0, 1}, {0, 1, 0.2f}, kNoLanding},   // pointing upwards
      {{0, 0, -0.5f}, {0, 0, -1}, kNoLanding}, // starting below the floor
      {{0, 0, 0}, {1, 0, -1}, kNoLanding},     // starting on it
  };
  for (const Case& c : cases) {
    TeleportPointer pointer;
    pointer.SetRay(c.origin, c.direction);
    pointer.Draw(renderer, 0.016f);
    const glm::vec3 landing = pointer.GetLandingPoint();
    EXPECT_NEAR(landing.x, c.landing.x, 1e-4f);
    EXPECT_NEAR(landing.y, c.landing.y, 1e-4f);
    EXPECT_NEAR(landing.z, c.landing.z, 1e-4f);
  }
}

// A crossing beyond the 50 dash periods (18 units) keeps the last landing point.
TEST_F(TeleportPointerTest, AFarCrossingKeepsTheEarlierLanding) {
  TeleportPointer pointer;
  pointer.SetRay({0, 0, 1}, {1, 0, -1});
  pointer.Draw(renderer, 0.0f);
  pointer.SetRay({0, 0, 20}, {0, 0, -1});
  pointer.Draw(renderer, 0.0f);
  EXPECT_NEAR(pointer.GetLandingPoint().x, 1.0f, 1e-4f);
  EXPECT_NEAR(pointer.GetLandingPoint().z, 0.0f, 1e-4f);
}

// The dashes' end points along a horizontal ray (which never lands).
std::vector<float> DashEnds(GeometryRenderer& renderer, float dt) {
  renderer.Clear(false);
  TeleportPointer pointer;
  pointer.SetRay({0, 0, 1}, {1, 0, 0});
  pointer.Draw(renderer, dt);
  std::vector<float> ends;
  for (const GeometryRenderer::Vertex& v : renderer.GetVertices()) ends.push_back(v.position.x);
  return ends;
}

// The dashes move forward at 0.1 x 6 units per second and after 0.6 s the
// pattern is the one it started from.
TEST_F(TeleportPointerTest, TheDashPatternMovesAndRepeats) {
  const std::vector<float> start = DashEnds(renderer, 0.0f);
  ASSERT_EQ(start.size(), 100u);  // 50 dashes of two ends
  EXPECT_NEAR(start[0], 0.0f, 1e-5f);
  EXPECT_NEAR(start[1], 0.18f, 1e-5f);
  EXPECT_NEAR(start[2], 0.36f, 1e-5f);

  const std::vector<float> later = DashEnds(renderer, 0.1f);  // 0.06 units on
  ASSERT_EQ(later.size(), 100u);
  EXPECT_NEAR(later[0], 0.06f, 1e-5f);
  EXPECT_NEAR(later[1], 0.24f, 1e-5f);

  TeleportPointer::SetPhase(0.0f);
  float t = 0.0f;
  std::vector<float> ends;
  while (t < 0.6f - 1e-4f) {
    ends = DashEnds(renderer, 0.05f);
    t += 0.05f;
  }
  // After 0.6 s the dashes lie where they started (a wrap may add a partial
  // dash in front that continues the same pattern).
  ASSERT_GE(ends.size(), start.size());
  for (size_t i = 0; i < start.size(); ++i) EXPECT_NEAR(ends[i], start[i], 1e-3f) << i;
}

}  // namespace
