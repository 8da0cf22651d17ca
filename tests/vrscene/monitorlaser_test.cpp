// The monitor laser: the rays it casts from mouse clicks on the headset's
// mirror, and the fading line it draws into the geometry renderer.
#include "vrscene/monitorlaser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/python.h"
#include "vrscene/vrsession.h"

namespace {

// Nine significant digits are enough to restore a float exactly. The values go out column by
// column with commas between them and none at the end.
std::string Numbers(const glm::mat4& m) {
  std::ostringstream out;
  out.precision(9);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out << (c || r ? "," : "") << m[c][r];
  return out.str();
}

void ExpectNear(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-5f) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

// The Oculus mirror's lens correction: distance 1 from the centre becomes
// 1 / 1.3, 0.5 becomes 0.5 / 1.121875, along the same line; the centre stays.
TEST(MonitorLaser, LensCorrectionPullsPointsTowardsTheLensCentre) {
  struct Case {
    bool right;
    glm::vec2 offset;
    float corrected;
  };
  const Case cases[] = {
      {false, {1.0f, 0.0f}, 1.0f / 1.3f},      {true, {0.0f, -1.0f}, 1.0f / 1.3f},
      {false, {0.3f, 0.4f}, 0.5f / 1.121875f}, {true, {-0.5f, 0.0f}, 0.5f / 1.121875f},
      {false, {0.0f, 0.0f}, 0.0f},
  };
  for (const Case& c : cases) {
    // The two lens centres mirror each other about x = 0 and share the height 0.37, so every
    // offset in the table is measured from the centre of its own eye.
    const glm::vec2 centre = c.right ? glm::vec2(-0.33f, 0.37f) : glm::vec2(0.33f, 0.37f);
    const glm::vec2 moved = MonitorLaser::CorrectLens(centre + c.offset, c.right);
    // At the centre itself the offset has length zero, where a division by that length would give
    // a value that is not finite. The direction check below skips this case, because a zero vector
    // cannot be normalised.
    ASSERT_TRUE(std::isfinite(moved.x) && std::isfinite(moved.y));
    EXPECT_NEAR(glm::length(moved - centre), c.corrected, 1e-5f);
    if (c.corrected > 0.0f) { EXPECT_NEAR(glm::dot(glm::normalize(moved - centre), glm::normalize(c.offset)), 1.0f, 1e-5f); }
  }
}

TEST(MonitorLaser, RayMatchesNumpyUnprojection) {
  // The frustum is off centre on purpose. Its near window is centred at (-0.02, 0.01), so even the
  // point (0, 0) does not look straight ahead, and a lost or reversed shift shows up.
  const glm::mat4 projection = glm::frustum(-0.12f, 0.08f, -0.07f, 0.09f, 0.1f, 50.0f);
  const glm::mat4 view = glm::lookAt(glm::vec3(0.4f, -1.5f, 1.7f), glm::vec3(0.1f, 0.6f, 1.1f), glm::vec3(0, 0, 1));
  for (const glm::vec2& point : {glm::vec2(0.0f), glm::vec2(0.3f, -0.2f), glm::vec2(-0.9f, 0.8f)}) {
    const vxtest::ProcessResult oracle = vxtest::RunOracle(
        "unproject.py", {Numbers(projection), Numbers(view), std::to_string(point.x), std::to_string(point.y)});
    ASSERT_ORACLE_OK(oracle);
    std::istringstream in(vxtest::KeyValueLines(oracle.output)["direction"]);
    glm::vec3 expected;
    in >> expected.x >> expected.y >> expected.z;
    ExpectNear(MonitorLaser::Unproject(projection, view, point), expected);
  }
}

// Provides a fake headset, a different projection for each eye and a tracked head. The session
// stays on the desktop until a test switches the selector to the headset.
class MonitorLaserTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    if (IsSkipped()) return;
    m_openvr = std::make_unique<vxtest::FakeOpenVR>();
    m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    Laser().SetLeftEyeProjection(glm::frustum(-0.1f, 0.06f, -0.08f, 0.08f, 0.1f, 50.0f));
    Laser().SetRightEyeProjection(glm::frustum(-0.06f, 0.1f, -0.08f, 0.08f, 0.1f, 50.0f));
    Core().GetVRWorldTransform()->SetTrackedPoint(glm::vec3(0.1f, 0.2f, 1.6f));
  }
  void TearDown() override {
    // The selector goes back to the desktop before the fake runtime is destroyed along with the
    // fixture.
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }
  MonitorLaser& Laser() { return *Core().GetMonitorLaser(); }
  // The wearer's head in the world, where rays start.
  glm::vec3 Head() { return Core().GetVRWorldTransform()->GetWorldTrackedPoint(); }
  GeometryRenderer& Renderer() { return *Core().GetGeometryRenderer(); }
  // The mouse at pixel (mx, my) of an 800 x 600 window.
  void Click(float mx, float my) {
    // Both axes are scaled by the window's height, so x runs from -4/3 to 4/3. Pixel (200, 150)
    // becomes (-0.667, 0.5), with y pointing up.
    Laser().OnMouse(glm::vec2((2.0f * mx - 800.0f) / 600.0f, 1.0f - 2.0f * my / 600.0f), kSizes);
  }
  // One frame of the laser: the alpha of the line drawn, -1 for none.
  int Frame(float dt) {
    // The lists are emptied first, so the vertices counted below are those of this frame alone:
    // one glow point and the two ends of the line.
    Renderer().Clear(false);
    Laser().Update(dt);
    const auto& vertices = Renderer().GetVertices();
    if (vertices.empty()) return -1;
    EXPECT_EQ(vertices.size(), 3u);
    EXPECT_EQ(Renderer().GetGlowPoints().size(), 1u);
    return vertices.back().color[3];
  }

  const QX::ScreenBufferSizes kSizes{800, 600, 800, 600};
  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
};

TEST_F(MonitorLaserTest, NothingIsDrawnOnTheDesktopOrWhileChoosing) {
  for (int state : {VRSelector::Desktop, VRSelector::SelectDevice}) {
    Selector().TrySetState(state);
    Click(400.0f, 300.0f);
    Laser().SetHold(true);
    EXPECT_EQ(Frame(0.1f), -1) << state;
    Laser().SetHold(false);
  }
}

// A click's line fades from 255 to 0 in half a second; held, it stays.
TEST_F(MonitorLaserTest, AClickFadesAndAHeldButtonKeepsTheLine) {
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  Click(200.0f, 300.0f);
  // The alpha is taken before the frame's time is subtracted, so the first quarter second still
  // draws 255. The second draws half of that, 127.5 cut to 127, and by the third the line has run
  // out.
  EXPECT_EQ(Frame(0.25f), 255);
  EXPECT_EQ(Frame(0.25f), 127);
  EXPECT_EQ(Frame(0.25f), -1);

  Click(200.0f, 300.0f);
  Laser().SetHold(true);
  // Four quarters of a second are twice the fading time, so without the hold the line would be
  // gone by the third frame.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Frame(0.25f), 255);
  Laser().SetHold(false);
  // After the release the first frame still draws at full alpha, and its half second then uses up
  // the whole fade.
  EXPECT_EQ(Frame(0.5f), 255);
  EXPECT_EQ(Frame(0.1f), -1);

  // The line starts a quarter along the ray from the head, 0.1 lower.
  Click(200.0f, 300.0f);
  Frame(0.0f);
  const glm::vec3 start = Head() + 0.25f * Laser().GetDirection() - glm::vec3(0, 0, 0.1f);
  ExpectNear(Renderer().GetVertices()[1].position, start);
  // The far end lies 100 units away, which multiplies rounding errors in the direction, hence the
  // wider tolerance.
  ExpectNear(Renderer().GetVertices()[2].position, start + 100.0f * Laser().GetDirection(), 1e-3f);
}

// Split-eye, each half of the window is a whole eye view; otherwise the
// left eye's middle shows.
TEST_F(MonitorLaserTest, SplitEyeHalvesPickTheirEye) {
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  const glm::mat4 view = Core().GetCamera()->GetViewMatrix();
  // The height loses one pixel on its way to the eye view: (600 * 0.5 - 1) / 600 = 0.4983 instead
  // of 0.5.
  const float y = (600.0f * (1.0f - 2.0f * 150.0f / 600.0f) - 1.0f) / 600.0f;
  struct Case {
    bool split;
    float mx;
    glm::mat4 projection;
    glm::vec2 point;
  };
  const glm::mat4 left = glm::frustum(-0.1f, 0.06f, -0.08f, 0.08f, 0.1f, 50.0f);
  const glm::mat4 right = glm::frustum(-0.06f, 0.1f, -0.08f, 0.08f, 0.1f, 50.0f);
  // Split, pixels 200 and 600 are the middles of their halves and give x = 0, while pixel 799
  // gives 2 * 798 / 800 - 1 = 0.995. Without the split the window shows only the middle of the
  // left eye's view, so pixel 600 gives 0.5 and the height is halved too.
  const Case cases[] = {
      {true, 200.0f, left, {0.0f, y}},   {true, 600.0f, right, {0.0f, y}}, {true, 0.0f, left, {-1.0f, y}},
      {true, 799.0f, right, {2.0f * (798.0f / 800.0f) - 1.0f, y}}, {false, 600.0f, left, {0.5f, 0.5f * y}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.split << " " << c.mx);
    Selector().GetVR()->SetSplitEyeDisplay(c.split);
    Click(c.mx, 150.0f);
    ExpectNear(Laser().GetDirection(), MonitorLaser::Unproject(c.projection, view, c.point));
    ExpectNear(Laser().GetOrigin(), Head());
  }
}

}  // namespace
