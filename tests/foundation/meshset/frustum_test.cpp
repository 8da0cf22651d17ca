#include "foundation/meshset/frustum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/geometric.hpp>

namespace {

// A camera at the origin looking down -z, 90 degrees, near 1, far 10.
ViewFrustum CameraFrustum(const glm::mat4& model = glm::mat4(1.0f)) {
  const glm::mat4 projection = glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 10.0f);
  return ViewFrustum(projection * model);
}

TEST(ViewFrustumTest, BoxesInsideOutsideAndAcrossThePlanes) {
  const ViewFrustum frustum = CameraFrustum();
  struct Case {
    glm::vec3 min, max;
    bool visible;
    const char* what;
  };
  const Case cases[] = {
      {{-0.5f, -0.5f, -5.5f}, {0.5f, 0.5f, -4.5f}, true, "in front"},
      {{-0.5f, -0.5f, 4.5f}, {0.5f, 0.5f, 5.5f}, false, "behind the eye"},
      {{-0.5f, -0.5f, -20.0f}, {0.5f, 0.5f, -15.0f}, false, "beyond the far plane"},
      {{20.0f, -0.5f, -5.5f}, {21.0f, 0.5f, -4.5f}, false, "far to the right"},
      {{-1.5f, -1.5f, -1.5f}, {1.5f, 1.5f, 1.5f}, true, "around the eye, past the near plane"},
      {{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, false, "around the eye, short of the near plane"},
      {{4.0f, -0.5f, -5.5f}, {6.0f, 0.5f, -4.5f}, true, "across the right plane"},
      {{-100.0f, -100.0f, -100.0f}, {100.0f, 100.0f, 100.0f}, true, "around the whole frustum"},
  };
  for (const Case& c : cases) EXPECT_EQ(frustum.IntersectsBox(c.min, c.max), c.visible) << c.what;
}

TEST(ViewFrustumTest, CornerTestCatchesBoxesThePlanesMiss) {
  // Beside the frustum's near corner: no single plane has all eight box
  // corners behind it, but every frustum corner lies beyond the box's max x.
  const ViewFrustum frustum = CameraFrustum();
  for (const glm::vec3& corner : frustum.GetCorners()) EXPECT_LE(corner.z, -0.99f);
  EXPECT_FALSE(frustum.IntersectsBox(glm::vec3(-30.0f, -30.0f, -0.5f), glm::vec3(-20.0f, 30.0f, 30.0f)));
}

TEST(ViewFrustumTest, ModelMatrixMovesTheBoxes) {
  // The model matrix carries box coordinates into the camera's world.
  const ViewFrustum frustum = CameraFrustum(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -5.0f)));
  EXPECT_TRUE(frustum.IntersectsBox(glm::vec3(-0.5f), glm::vec3(0.5f)));
  EXPECT_FALSE(frustum.IntersectsBox(glm::vec3(-0.5f, -0.5f, 9.5f), glm::vec3(0.5f, 0.5f, 10.5f)));
}

TEST(ViewFrustumTest, AgreesWithClipSpaceOnRandomBoxes) {
  // A tilted camera off the origin. Each box is classified on its own in
  // clip space (double precision): clearly inside when every corner is well
  // within -w..w on all axes, clearly outside when every corner lies well
  // beyond one clip plane. Boxes near a boundary are left out.
  const glm::mat4 view = glm::lookAt(glm::vec3(3.0f, -2.0f, 4.0f), glm::vec3(0.5f, 0.2f, -1.0f), glm::vec3(0, 1, 0));
  const glm::mat4 projection = glm::perspective(glm::radians(70.0f), 1.3f, 0.5f, 30.0f);
  const glm::mat4 clip = projection * view;
  const ViewFrustum frustum(clip);
  const glm::dmat4 clipD(clip);
  std::mt19937 random(104);
  std::uniform_real_distribution<float> position(-40.0f, 40.0f), size(0.01f, 6.0f), along(1.0f, 28.0f),
      aside(-8.0f, 8.0f);
  const glm::vec3 eye(3.0f, -2.0f, 4.0f);
  const glm::vec3 forward = glm::normalize(glm::vec3(0.5f, 0.2f, -1.0f) - eye);
  int inside = 0, outside = 0;
  for (int n = 0; inside + outside < 10000; ++n) {
    // Half of the boxes along the view, half anywhere.
    const glm::vec3 min = n % 2 == 0 ? eye + along(random) * forward + glm::vec3(aside(random), aside(random), aside(random))
                                     : glm::vec3(position(random), position(random), position(random));
    const glm::vec3 max = min + glm::vec3(size(random), size(random), size(random));
    bool allIn = true;
    int beyond[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
      const glm::dvec4 p = clipD * glm::dvec4((i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y,
                                              (i & 4) ? max.z : min.z, 1.0);
      const double margin = 0.05 * std::abs(p.w) + 0.05;
      for (int axis = 0; axis < 3; ++axis) {
        allIn = allIn && p.w > 0.0 && std::abs(p[axis]) < p.w - margin;
        beyond[2 * axis] += p[axis] < -p.w - margin;
        beyond[2 * axis + 1] += p[axis] > p.w + margin;
      }
    }
    const bool allOut = std::any_of(beyond, beyond + 6, [](int n) { return n == 8; });
    if (!allIn && !allOut) continue;
    ASSERT_EQ(frustum.IntersectsBox(min, max), allIn) << "box " << min.x << " " << min.y << " " << min.z;
    ++(allIn ? inside : outside);
  }
  EXPECT_GT(inside, 200);
  EXPECT_GT(outside, 1000);
}

TEST(ViewFrustumTest, CornersAreCommonPointsOfThreePlanes) {
  const ViewFrustum frustum = CameraFrustum();
  // Near corners at distance 1 and far corners at 10, 90 degrees wide.
  const glm::vec3 nearLeftBottom = frustum.GetCorners()[0];
  const glm::vec3 farRightTop = frustum.GetCorners()[7];
  EXPECT_NEAR(glm::distance(nearLeftBottom, glm::vec3(-1.0f, -1.0f, -1.0f)), 0.0f, 1e-4f);
  EXPECT_NEAR(glm::distance(farRightTop, glm::vec3(10.0f, 10.0f, -10.0f)), 0.0f, 1e-3f);
  for (const glm::vec4& plane : frustum.GetPlanes()) EXPECT_NEAR(glm::length(glm::vec3(plane)), 1.0f, 1e-6f);

  struct Case {
    glm::vec4 a, b, c;
    glm::vec3 expected;
    const char* what;
  };
  const Case cases[] = {
      {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, -3}, {1, 2, 3}, "axis planes"},
      {{2, 0, 0, -2}, {0, 3, 0, -6}, {0, 0, 4, -12}, {1, 2, 3}, "scaled normals"},
      {{1, 0, 0, -1}, {-1, 0, 0, 5}, {0, 0, 1, 0}, {0, 0, 0}, "two parallel planes"},
      {{1, 0, 0, 0}, {1, 0, 0, -1}, {1, 0, 0, -2}, {0, 0, 0}, "three parallel planes"},
      {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, -1}, {0, 0, 0}, "planes sharing a direction"},
  };
  for (const Case& c : cases) {
    const glm::vec3 p = ViewFrustum::IntersectPlanes(c.a, c.b, c.c);
    EXPECT_NEAR(glm::distance(p, c.expected), 0.0f, 1e-5f) << c.what;
  }
}

}  // namespace
