#include "foundation/meshset/frustum.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

namespace {

// A camera at the origin looking down -z, 90 degrees, near 1, far 10.
Frustum CameraFrustum(const glm::mat4& model = glm::mat4(1.0f)) {
  const glm::mat4 projection = glm::perspective(glm::radians(90.0f), 1.0f, 1.0f, 10.0f);
  return Frustum(projection * model);
}

TEST(FrustumTest, BoxesInsideOutsideAndAcrossThePlanes) {
  const Frustum frustum = CameraFrustum();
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
  for (const Case& c : cases) EXPECT_EQ(frustum.IsBoxVisible(c.min, c.max), c.visible) << c.what;
}

TEST(FrustumTest, CornerTestCatchesBoxesThePlanesMiss) {
  // Beside the frustum's near corner: no single plane has all eight box
  // corners behind it, but every frustum corner lies beyond the box's max x.
  const Frustum frustum = CameraFrustum();
  for (const glm::vec3& corner : frustum.GetCorners()) EXPECT_LE(corner.z, -0.99f);
  EXPECT_FALSE(frustum.IsBoxVisible(glm::vec3(-30.0f, -30.0f, -0.5f), glm::vec3(-20.0f, 30.0f, 30.0f)));
}

TEST(FrustumTest, ModelMatrixMovesTheBoxes) {
  // The model matrix carries box coordinates into the camera's world.
  const Frustum frustum = CameraFrustum(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -5.0f)));
  EXPECT_TRUE(frustum.IsBoxVisible(glm::vec3(-0.5f), glm::vec3(0.5f)));
  EXPECT_FALSE(frustum.IsBoxVisible(glm::vec3(-0.5f, -0.5f, 9.5f), glm::vec3(0.5f, 0.5f, 10.5f)));
}

}  // namespace
