/*
 * Checks the camera's direction and target handling, its projection and view matrices and its
 * level-of-detail scale. Setters change the camera's state, and the matrices follow when
 * UpdateView or UpdateProjection is called, so the tests set everything first, then update, then
 * read. Simple cases are compared with values worked out by hand. MatricesMatchNumpy writes the
 * inputs and the resulting matrices of several cameras to a text file, and a Python script
 * computes the same matrices on its own and compares them.
 */
#include "qxframework/qxcamera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "support/python.h"
#include "support/temphome.h"

namespace {

void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-6f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void WriteVec(std::ostream& out, const glm::vec3& v) { out << v.x << ' ' << v.y << ' ' << v.z << ' '; }

// Writes column by column, the order glm stores them in; the script reads four rows of four and
// transposes them back. The trailing space keeps the next number apart.
void WriteMat(std::ostream& out, const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out << m[c][r] << ' ';
}

TEST(Camera, PerspectiveSetsTangentsAndProjection) {
  QX::Camera camera;
  // Half of 90 degrees has the tangent 1, so the vertical scale is 1, and the aspect of 2 halves
  // the horizontal one to 0.5.
  camera.SetPerspective(90.0f, 2.0f);
  camera.SetClipPlanes(0.1f, 100.0f);
  camera.SetUpVector({0.0f, 0.0f, 1.0f});
  camera.UpdateProjection();
  const glm::mat4& m = camera.GetProjectionMatrix();
  EXPECT_NEAR(m[0][0], 0.5f, 1e-6f);
  EXPECT_NEAR(m[1][1], 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(m[2][0], 0.0f);
  EXPECT_FLOAT_EQ(m[2][1], 0.0f);
  // With near n and far f the depth entries are -(f + n) / (f - n) and -2fn / (f - n), here -100.1
  // / 99.9 and -20 / 99.9.
  EXPECT_NEAR(m[2][2], -100.1f / 99.9f, 1e-6f);
  EXPECT_NEAR(m[3][2], -20.0f / 99.9f, 1e-6f);
  EXPECT_FLOAT_EQ(m[2][3], -1.0f);
  EXPECT_FLOAT_EQ(m[3][3], 0.0f);
  EXPECT_FLOAT_EQ(m[0][1] + m[0][2] + m[0][3] + m[1][0] + m[1][2] + m[1][3] + m[3][0] + m[3][1], 0.0f);
}

TEST(Camera, ConstructedLookingAlongYWithIdentityMatrices) {
  const QX::Camera camera;
  ExpectNear(camera.GetDirection(), {0.0f, 1.0f, 0.0f});
  ExpectNear(camera.GetPosition(), {0.0f, 0.0f, 0.0f});
  // The up vector starts as zero, so a camera needs SetUpVector before its view can be built from
  // the direction and the up vector.
  ExpectNear(camera.GetUpVector(), {0.0f, 0.0f, 0.0f});
  EXPECT_EQ(camera.GetProjectionMatrix(), glm::mat4(1.0f));
  EXPECT_EQ(camera.GetViewMatrix(), glm::mat4(1.0f));
  EXPECT_EQ(camera.GetInverseViewMatrix(), glm::mat4(1.0f));
  EXPECT_FLOAT_EQ(camera.GetLevelOfDetailScale(), 1.0f);
}

TEST(Camera, SetDirectionKeepsTheTargetAtTheUnnormalisedOffset) {
  QX::Camera camera;
  camera.SetPosition({1.0f, 0.0f, 0.0f});
  // The length matters for the target, which lies two units ahead at (1, 2, 0), although
  // GetDirection returns a unit vector.
  camera.SetDirection({0.0f, 2.0f, 0.0f});
  ExpectNear(camera.GetDirection(), {0.0f, 1.0f, 0.0f});
  // The target (1, 2, 0) shows once the lock re-aims a moved eye at it.
  camera.SetTargetLock(true);
  camera.SetPosition({1.0f, 0.0f, -2.0f});
  // From (1, 0, -2) to (1, 2, 0) is (0, 2, 2). A target kept at unit distance, (1, 1, 0), would
  // give (0, 1, 2) instead.
  ExpectNear(camera.GetDirection(), glm::normalize(glm::vec3(0.0f, 2.0f, 2.0f)));
  // Without the lock, moving keeps the direction.
  camera.SetTargetLock(false);
  camera.SetPosition({5.0f, 5.0f, 5.0f});
  ExpectNear(camera.GetDirection(), glm::normalize(glm::vec3(0.0f, 2.0f, 2.0f)));
}

TEST(Camera, SettersLeaveTheMatricesUntilUpdated) {
  QX::Camera camera;
  camera.SetUpVector({0.0f, 0.0f, 1.0f});
  camera.SetPosition({1.0f, 2.0f, 3.0f});
  camera.LookAt({0.0f, 0.0f, 0.0f});
  EXPECT_EQ(camera.GetViewMatrix(), glm::mat4(1.0f));
  camera.UpdateView();
  EXPECT_NE(camera.GetViewMatrix(), glm::mat4(1.0f));
  // UpdateView leaves the projection alone.
  EXPECT_EQ(camera.GetProjectionMatrix(), glm::mat4(1.0f));
}

// A view along the up vector has no side axis of its own: the last view's
// stays, so looking straight down from a level view keeps x to the right and
// turns the old forward into the picture's up.
TEST(Camera, LookingAlongTheUpVectorKeepsTheLastSideAxis) {
  struct Case {
    glm::vec3 direction, right, up;
  };
  const std::vector<Case> cases = {
      {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}},
      {{0, 0, 3}, {1, 0, 0}, {0, -1, 0}},
  };
  for (const Case& c : cases) {
    QX::Camera camera;
    camera.SetUpVector({0.0f, 0.0f, 1.0f});
    camera.SetPosition({1.0f, 2.0f, 3.0f});
    // This level view comes first to give the camera a side axis to keep: forward +Y with up +Z
    // puts +X to the right.
    camera.SetDirection({0.0f, 1.0f, 0.0f});
    camera.UpdateView();
    camera.SetDirection(c.direction);
    camera.UpdateView();
    // The columns of the camera-to-world matrix are the camera's right axis, its up axis, its
    // backward axis and its position.
    const glm::mat4 toWorld = camera.GetInverseViewMatrix();
    ExpectNear(glm::vec3(toWorld[0]), c.right);
    ExpectNear(glm::vec3(toWorld[1]), c.up);
    ExpectNear(glm::vec3(toWorld[3]), {1.0f, 2.0f, 3.0f});
    // A point ahead lies on the view axis, in front.
    const glm::vec4 ahead = camera.GetViewMatrix() * glm::vec4(glm::vec3(1, 2, 3) + 2.0f * glm::normalize(c.direction), 1);
    // The camera looks along its own negative Z, so a point two units ahead comes out at -2. The
    // direction is normalised above because the second case has length 3.
    ExpectNear(glm::vec3(ahead), {0.0f, 0.0f, -2.0f});
  }
}

TEST(Camera, LevelOfDetailScaleFollowsPixelsPerRadian) {
  QX::Camera camera;
  camera.SetPixelsPerRadian(2.0f * QX::Camera::kReferencePixelsPerRadian);
  EXPECT_FLOAT_EQ(camera.GetPixelsPerRadian(), 2.0f * QX::Camera::kReferencePixelsPerRadian);
  EXPECT_FLOAT_EQ(camera.GetLevelOfDetailScale(), 2.0f);
  // A 1080-row framebuffer shown over 60 degrees is the reference density.
  camera.SetPixelsPerRadian(1080.0f * 0.95493f);
  // 60 degrees are 1.0472 radians, and 1080 / 1.0472 is about 1031.3 pixels per radian, which must
  // equal the reference.
  EXPECT_NEAR(camera.GetLevelOfDetailScale(), 1.0f, 1e-4f);
}

// Projection, view and camera-to-world of several cameras against numpy: the
// projection from its formula and from where the frustum corners land, the view
// as the inverse of the camera's own frame.
TEST(Camera, MatricesMatchNumpy) {
  // A symmetric case fills the first two fov numbers and leaves the others zero. All four are
  // still written, so each line has the same 64 fields: 16 inputs and three matrices of 16.
  struct Case {
    bool symmetric;
    float fov[4];  // degrees and aspect, or left, right, up, down tangents
    float nearPlane, farPlane;
    glm::vec3 position, up, direction;
    bool lookAt;  // direction is then the point looked at
  };
  const std::vector<Case> cases = {
      {true, {90.0f, 2.0f}, 0.1f, 100.0f, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, false},
      {true, {60.0f, 1.5f}, 0.5f, 2000.0f, {1, 2, 3}, {0, 0, 1}, {1, 1, -0.5f}, false},
      {false, {0.5f, 1.2f, 0.7f, 0.3f}, 0.05f, 50.0f, {-3, 4, 2}, {0, 0, 1}, {1, 1, 1}, true},
      {false, {1.0f, 0.4f, 0.2f, 0.9f}, 1.0f, 10.0f, {10, -5, 0.5f}, {0.2f, 0.1f, 2.0f}, {-2, 0.5f, 1}, false},
      {true, {35.0f, 0.75f}, 0.01f, 1e4f, {0, 0, 0}, {0, 1, 0}, {0, 0, -1}, false},
  };
  vxtest::TempDir dir;
  const std::string path = dir.File("cameras.txt");
  {
    // The stream lives in its own block so that the file is flushed and closed before the script
    // opens it. Nine significant digits are enough to read a float back exactly.
    std::ofstream out(path);
    out.precision(9);
    for (const Case& c : cases) {
      QX::Camera camera;
      if (c.symmetric)
        camera.SetPerspective(c.fov[0], c.fov[1]);
      else
        camera.SetFOV(c.fov[0], c.fov[1], c.fov[2], c.fov[3]);
      camera.SetClipPlanes(c.nearPlane, c.farPlane);
      camera.SetUpVector(c.up);
      // The position goes in before LookAt, which aims from the current eye. Moved afterwards
      // without the target lock, the camera would keep a direction that no longer meets the point.
      camera.SetPosition(c.position);
      if (c.lookAt)
        camera.LookAt(c.direction);
      else
        camera.SetDirection(c.direction);
      // The view matrices are compared too, so this single call has to refresh them along with the
      // projection.
      camera.UpdateProjection();
      out << (c.symmetric ? 1 : 0) << ' ';
      for (float f : c.fov) out << f << ' ';
      out << c.nearPlane << ' ' << c.farPlane << ' ';
      WriteVec(out, c.position);
      WriteVec(out, c.up);
      // The script expects a direction in both cases. For the third camera that is (1, 1, 1) -
      // (-3, 4, 2) = (4, -3, -1).
      WriteVec(out, c.lookAt ? c.direction - c.position : c.direction);
      WriteMat(out, camera.GetProjectionMatrix());
      WriteMat(out, camera.GetViewMatrix());
      WriteMat(out, camera.GetInverseViewMatrix());
      out << '\n';
    }
  }
  // Takes the 64 numbers of a line apart by position, so a change to the writer above needs the
  // same change here. For the third camera the tangents 0.5 left and 1.2 right give a horizontal
  // scale of 2 / 1.7 and an offset of 0.7 / 1.7. The tolerance grows with the largest entry of the
  // expected matrix, since a large far plane or position costs absolute precision. Mismatches are
  // printed with the zero-based case number and make the exit code 1.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys, numpy as np
bad = 0
for n, line in enumerate(open(sys.argv[1])):
    v = [float(x) for x in line.split()]
    sym, fov, near, far = v[0], v[1:5], v[5], v[6]
    pos, up, d = np.array(v[7:10]), np.array(v[10:13]), np.array(v[13:16])
    mats = [np.array(v[16 + 16 * k: 32 + 16 * k]).reshape(4, 4).T for k in range(3)]  # column-major in
    proj, view, inv = mats
    if sym:
        t = np.tan(np.radians(fov[0]) / 2)
        L = R = t * fov[1]; U = D = t
    else:
        L, R, U, D = fov
    P = np.zeros((4, 4))
    P[0, 0] = 2 / (L + R); P[1, 1] = 2 / (U + D)
    P[0, 2] = (R - L) / (L + R); P[1, 2] = (U - D) / (U + D)
    P[2, 2] = (near + far) / (near - far); P[3, 2] = -1; P[2, 3] = -2 * far * near / (far - near)
    # Frustum corners land on the NDC cube corners.
    for (sx, sy, depth, ndc) in [(-L, U, near, (-1, 1, -1)), (R, -D, far, (1, -1, 1)), (R, U, near, (1, 1, -1))]:
        c = proj @ np.array([sx * depth, sy * depth, -depth, 1.0])
        if not np.allclose(c[:3] / c[3], ndc, atol=1e-4):
            print(n, 'corner', c[:3] / c[3], ndc); bad += 1
    back = -d / np.linalg.norm(d)
    x = np.cross(up, back); x /= np.linalg.norm(x)
    y = np.cross(back, x)
    frame = np.eye(4); frame[:3, 0], frame[:3, 1], frame[:3, 2], frame[:3, 3] = x, y, back, pos
    for name, got, want in [('projection', proj, P), ('inverse view', inv, frame), ('view', view, np.linalg.inv(frame))]:
        scale = max(1.0, np.abs(want).max())
        if not np.allclose(got, want, atol=2e-6 * scale, rtol=1e-5):
            print(n, name, '\n', got, '\n', want); bad += 1
    if not np.allclose(view @ inv, np.eye(4), atol=1e-5):
        print(n, 'view is not the inverse'); bad += 1
sys.exit(1 if bad else 0)
)",
                                                         {path});
  EXPECT_ORACLE_OK(oracle);
}

}  // namespace
