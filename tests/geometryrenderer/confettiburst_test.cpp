/*
 * Checks a confetti burst against a second computation of its fall. Height works out a particle's
 * height in double precision from the start, the offset, the direction and the elapsed value, and
 * the tests compare it with what the burst reports after Update. Given a renderer, Update also
 * adds a vertex for the particles still above the floor at -0.5, and it returns true once the
 * burst is over. The falling test clears the renderer before each step, so its lists hold that
 * frame alone.
 */
#include "geometryrenderer/confettiburst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "foundation/colorpalette/colorpalette.h"
#include "geometryrenderer/geometryrenderer.h"

namespace {

// A particle's height after elapsed value t, worked out in double precision.
double Height(const ConfettiBurst& burst, double startZ, int j, double t) {
  // The factor k drops from 110 at t = 0 towards 10, while the last term grows with the square of
  // s. At t = 0.5, k is 11 and s is 0.1, so a z sum of 1.25 gives startZ + 6.875 - 7.35, just
  // below the start.
  const double k = std::pow(100.0, 1.0 - 2.0 * t) + 10.0;
  const double s = 0.2 * t;
  return startZ + 5.0 * s * (burst.GetOffset(j).z + burst.GetDirection().z) * k - 735.0 * s * s;
}

TEST(ConfettiBurst, OffsetsAndDirection) {
  std::srand(7);
  const ConfettiBurst burst(glm::vec3(0.0f), glm::vec3(0.0f, 3.0f, 4.0f));
  EXPECT_NEAR(burst.GetDirection().y, 0.6f, 1e-6f);
  EXPECT_NEAR(burst.GetDirection().z, 0.8f, 1e-6f);
  for (int j = 0; j < ConfettiBurst::kParticleCount; ++j) {
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_GE(burst.GetOffset(j)[axis], -0.25f);
      EXPECT_LE(burst.GetOffset(j)[axis], 0.25f);
    }
  }
  // The last particle has the largest z offset allowed, so none outlasts it and its landing can
  // mark the end of the burst.
  EXPECT_EQ(burst.GetOffset(ConfettiBurst::kParticleCount - 1).z, 0.25f);
  EXPECT_EQ(burst.GetElapsed(), 0.0f);
}

TEST(ConfettiBurst, FallenParticlesVanishAndTheLastOneEndsTheBurst) {
  std::srand(11);
  const glm::vec3 start(0.5f, -1.0f, 1.0f);
  ConfettiBurst burst(start, glm::vec3(0.2f, 0.0f, 1.0f));
  GeometryRenderer renderer(10);
  bool finished = false;
  int frames = 0;
  bool sawPartial = false;
  while (!finished && frames < 1000) {
    renderer.Clear(false);
    finished = burst.Update(&renderer, 0.1f);
    ++frames;
    const double t = burst.GetElapsed();
    size_t clearlyAbove = 0, aboveOrNear = 0;
    for (int j = 0; j < ConfettiBurst::kParticleCount; ++j) {
      const double z = Height(burst, start.z, j, t);
      EXPECT_NEAR(burst.GetParticlePosition(j).z, z, 1e-3 * std::max(1.0, std::fabs(z))) << j;
      // A height within 0.01 of the floor may fall on either side in float, so the vertex count is
      // only held between these two tallies.
      if (z > -0.5 + 1e-2) ++clearlyAbove;
      if (z > -0.5 - 1e-2) ++aboveOrNear;
    }
    // Every particle still above the floor is one glow point in its palette colour.
    EXPECT_EQ(renderer.GetGlowPoints().size(), renderer.GetVertices().size());
    if (std::fabs(Height(burst, start.z, ConfettiBurst::kParticleCount - 1, t) + 0.5) > 1e-2) {
      EXPECT_EQ(finished, Height(burst, start.z, ConfettiBurst::kParticleCount - 1, t) <= -0.5);
    }
    if (clearlyAbove > 0 && aboveOrNear < ConfettiBurst::kParticleCount) sawPartial = true;
    EXPECT_GE(renderer.GetVertices().size(), clearlyAbove);
    EXPECT_LE(renderer.GetVertices().size(), aboveOrNear);
    for (const auto& vertex : renderer.GetVertices()) {
      EXPECT_GT(vertex.position.z, -0.5f);
      EXPECT_EQ(vertex.size, 0.005f);
      EXPECT_EQ(vertex.color[3], 255);
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(frames, 2);
  EXPECT_TRUE(sawPartial) << "never caught particles in the middle of falling";
  // Particle j has palette colour j.
  renderer.Clear(false);
  ConfettiBurst fresh(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  fresh.Update(&renderer, 0.01f);
  ASSERT_EQ(renderer.GetVertices().size(), 20u);
  const glm::vec3 third = GetPaletteColor(3);
  EXPECT_EQ(renderer.GetVertices()[3].color[0], static_cast<int>(third.x));
}

TEST(ConfettiBurst, AZeroDirectionStillFalls) {
  ConfettiBurst burst(glm::vec3(0.0f), glm::vec3(0.0f));
  bool finished = false;
  // Without a renderer the burst must still advance and finish.
  for (int i = 0; i < 1000 && !finished; ++i) finished = burst.Update(nullptr, 0.1f);
  EXPECT_TRUE(finished);
}

}  // namespace
