/*
 * Drives the free-flight controller with events sent through a real event manager and checks where
 * the world placement and the camera end up. Held keys and joystick axes take effect in Update,
 * scaled by the time step, while a mouse move turns the camera as soon as it arrives. Update moves
 * the world position, places the camera at the resulting world pose and carries a change of the
 * camera's heading over to the world's rotation. Input therefore has to be sent before Update, and
 * a key stays held over further updates until it is released or input is blocked.
 */
#include "qxframework/qxcameracontroller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using QX::BasicEvents::OnJoystickMoveEvent;
using QX::BasicEvents::OnKeyEvent;
using QX::BasicEvents::OnMouseButtonEvent;
using QX::BasicEvents::OnMouseMoveEvent;

// Just these two codes change a key's state: the case "repeat is no press" sends 4 and expects no
// movement.
constexpr int kPress = 1;
constexpr int kRelease = 2;

void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// A controller driving a camera that looks along +Y with Z up, subscribed to
// a real event manager.
class CameraControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera.SetUpVector({0.0f, 0.0f, 1.0f});
    camera.SetDirection({0.0f, 1.0f, 0.0f});
    controller.SetCamera(&camera);
    // At speed 1 an update of one second moves the world by one unit for each held key, so
    // expected positions can be read off directly.
    controller.SetMovementSpeed(1.0f);
    events.Subscribe<OnMouseButtonEvent>(&controller);
    events.Subscribe<OnMouseMoveEvent>(&controller);
    events.Subscribe<OnKeyEvent>(&controller);
    events.Subscribe<OnJoystickMoveEvent>(&controller);
  }

  void Key(int key, int action) {
    OnKeyEvent e;
    e.key = key;
    e.action = action;
    events.SendEvent(e);
  }
  void Button(int button, int action) { events.SendEvent(OnMouseButtonEvent{button, action}); }
  void Move(float x, float y) { events.SendEvent(OnMouseMoveEvent{x, y, 800, 600}); }
  void Joystick(float a0, float a1, float a2, float a3) {
    OnJoystickMoveEvent e;
    e.axes[0] = a0;
    e.axes[1] = a1;
    e.axes[2] = a2;
    e.axes[3] = a3;
    events.SendEvent(e);
  }

  QX::EventManager events;  // outlives the controller's subscriptions
  QX::VRWorldTransform world;
  QX::Camera camera;
  // Declared last and so destroyed first, while the world, the camera and the event manager it
  // works with still exist.
  QX::CameraFreeFlightController controller{&world};
};

TEST_F(CameraControllerTest, HoldingWForOneSecondMovesByTheDirection) {
  world.SetPosition({1.0f, 2.0f, 3.0f});
  Key(3, kPress);
  controller.Update(1.0f, false);
  ExpectNear(world.GetPosition(), glm::vec3(1.0f, 3.0f, 3.0f));
  ExpectNear(camera.GetPosition(), glm::vec3(1.0f, 3.0f, 3.0f));
  Key(3, kRelease);
  // A second update after the release shows that the key was let go: the position stays where the
  // first one left it.
  controller.Update(1.0f, false);
  ExpectNear(world.GetPosition(), glm::vec3(1.0f, 3.0f, 3.0f));
}

// Key and joystick input of one frame against numpy: the world position moves
// by dt x speed x (side x left + forward x direction + rise x up), and joystick
// turns rotate the direction by -yaw about up, then by pitch about the side
// axis unless that tips it over the up vector; the world heading follows the
// camera's heading once.
TEST_F(CameraControllerTest, KeyAndJoystickFramesMatchNumpy) {
  // The amounts forward, side and rise describe the keys alone; the script adds the joystick's
  // share. Side is positive to the left, so D gives -1.
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> keys;  // code, action
    float forward, side, rise;              // the key amounts these keys hold
    float axes[4];
    glm::vec3 direction;
  };
  // Neither vector has unit length. The camera normalises them, and the script gets the direction
  // read back from the camera.
  const glm::vec3 level(1.0f, 1.0f, 0.0f), tilted(0.3f, 1.0f, -0.4f);
  const std::vector<Case> cases = {
      {"W", {{3, kPress}}, 1, 0, 0, {}, level},
      {"up arrow", {{34, kPress}}, 1, 0, 0, {}, tilted},
      {"S", {{5, kPress}}, -1, 0, 0, {}, level},
      {"down arrow", {{35, kPress}}, -1, 0, 0, {}, tilted},
      {"A", {{4, kPress}}, 0, 1, 0, {}, level},
      {"left arrow", {{32, kPress}}, 0, 1, 0, {}, tilted},
      {"D", {{6, kPress}}, 0, -1, 0, {}, level},
      {"right arrow", {{33, kPress}}, 0, -1, 0, {}, tilted},
      {"Q", {{7, kPress}}, 0, 0, 1, {}, level},
      {"69", {{69, kPress}}, 0, 0, 1, {}, tilted},
      {"E", {{8, kPress}}, 0, 0, -1, {}, level},
      {"70", {{70, kPress}}, 0, 0, -1, {}, tilted},
      {"W and S cancel", {{3, kPress}, {5, kPress}}, 0, 0, 0, {}, level},
      {"W, A and Q", {{3, kPress}, {4, kPress}, {7, kPress}}, 1, 1, 1, {}, tilted},
      {"W pressed and released", {{3, kPress}, {3, kRelease}}, 0, 0, 0, {}, level},
      {"repeat is no press", {{3, 4}}, 0, 0, 0, {}, level},
      {"other keys", {{9, kPress}, {0, kPress}, {36, kPress}, {71, kPress}}, 0, 0, 0, {}, level},
      {"stick strafes and flies", {}, 0, 0, 0, {0.5f, -0.7f, 0, 0}, tilted},
      {"stick adds to keys", {{3, kPress}, {6, kPress}}, 1, -1, 0, {-0.4f, 0.5f, 0, 0}, level},
      {"dead zone", {}, 0, 0, 0, {0.0999f, -0.0999f, 0.05f, -0.1f}, level},
      // 0.1f lies just above 0.1 in double precision, so it counts.
      {"just outside the dead zone", {}, 0, 0, 0, {0.11f, 0.1f, -0.11f, 0.2f}, level},
      {"stick yaw", {}, 0, 0, 0, {0, 0, 0.8f, 0}, level},
      {"stick pitch", {}, 0, 0, 0, {0, 0, 0, 0.6f}, tilted},
      {"stick everything", {{3, kPress}}, 1, 0, 0, {0.3f, 0.4f, -0.5f, -0.5f}, tilted},
      {"pitch over the up vector is dropped", {}, 0, 0, 0, {0, 0, 0.4f, 1.0f}, {0.0f, 0.05f, 1.0f}},
  };
  // A fully held key therefore moves the world by 0.25 x 2 = 0.5 units in one frame.
  const float dt = 0.25f, speed = 2.0f;
  vxtest::TempDir dir;
  const std::string path = dir.File("frames.txt");
  {
    std::ofstream out(path);
    out.precision(9);
    for (const Case& c : cases) {
      // Fresh objects for each case, so that keys held in one do not move the next. The event
      // manager comes before the controller and is thus destroyed after it.
      QX::EventManager events;
      QX::VRWorldTransform world;
      world.SetPosition({1.0f, 2.0f, 3.0f});
      // A heading other than zero shows whether the turn is added to the old value or replaces it.
      world.SetRotation(0.3f);
      QX::Camera camera;
      camera.SetUpVector({0.0f, 0.0f, 1.0f});
      camera.SetDirection(c.direction);
      QX::CameraFreeFlightController controller(&world);
      controller.SetCamera(&camera);
      controller.SetMovementSpeed(speed);
      events.Subscribe<OnKeyEvent>(&controller);
      events.Subscribe<OnJoystickMoveEvent>(&controller);
      for (auto [key, action] : c.keys) {
        OnKeyEvent e;
        e.key = key;
        e.action = action;
        events.SendEvent(e);
      }
      OnJoystickMoveEvent stick;
      for (int i = 0; i < 4; ++i) stick.axes[i] = c.axes[i];
      events.SendEvent(stick);

      // Read before Update, because the script needs the direction the frame started with:
      // movement follows this one, not the direction after the joystick turn.
      const glm::vec3 d0 = camera.GetDirection();
      controller.Update(dt, false);
      const glm::vec3 p = world.GetPosition(), d = camera.GetDirection();
      // Compared exactly, since the camera must be given the very position that the world computes
      // for its pose.
      EXPECT_EQ(camera.GetPosition(), world.GetWorldPosePosition()) << c.name;
      out << dt << ' ' << speed << ' ' << c.forward << ' ' << c.side << ' ' << c.rise << ' ';
      for (float a : c.axes) out << a << ' ';
      out << d0.x << ' ' << d0.y << ' ' << d0.z << ' ' << p.x << ' ' << p.y << ' ' << p.z << ' ';
      // The name goes last because it may contain spaces; the script takes 19 numbers and joins
      // the rest.
      out << d.x << ' ' << d.y << ' ' << d.z << ' ' << world.GetRotation() << ' ' << c.name << '\n';
    }
  }
  // Repeats one frame on its own. Pushing axis 1 adds to forward and axis 0 takes away from side,
  // both scaled by the speed, while turns depend on the time step alone: 0.8 on axis 2 for 0.25
  // seconds is a yaw of 0.2 radians. In the last case the direction is about 0.05 radians from up
  // and the pitch would be 0.25, past the up vector, so the pitch is dropped and the yaw of 0.1
  // stays. The dead zone test rounds to float first to match the controller at 0.1.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys, math, numpy as np
def rot(v, angle, axis):
    k = axis / np.linalg.norm(axis)
    return v * math.cos(angle) + np.cross(k, v) * math.sin(angle) + k * np.dot(k, v) * (1 - math.cos(angle))
def dead(a):
    return a if abs(float(np.float32(a))) > 0.1 else 0.0
bad = 0
up = np.array([0.0, 0.0, 1.0])
for line in open(sys.argv[1]):
    f = line.split()
    v = [float(x) for x in f[:19]]
    name = ' '.join(f[19:])
    dt, speed, fwd, side, rise = v[:5]
    a = [dead(x) for x in v[5:9]]
    d0 = np.array(v[9:12]); pos = np.array(v[12:15]); d = np.array(v[15:18]); heading = v[18]
    fwd += a[1]; side += -a[0]
    left = np.cross(up, d0); left /= np.linalg.norm(left)
    want_pos = np.array([1.0, 2.0, 3.0]) + dt * speed * (side * left + fwd * d0 + rise * up)
    yaw, pitch = a[2] * dt, -a[3] * dt
    want_d = d0
    if yaw or pitch:
        d1 = rot(d0, -yaw, up)
        axis = np.cross(up, d1)
        d2 = rot(d1, pitch, axis)
        want_d = d2 if np.dot(np.cross(up, d2), axis) > 0 else d1
        want_d = want_d / np.linalg.norm(want_d)
    want_heading = 0.3 + math.atan2(want_d[1], want_d[0]) - math.atan2(d0[1], d0[0])
    for what, got, want in [('position', pos, want_pos), ('direction', d, want_d), ('heading', heading, want_heading)]:
        if not np.allclose(got, want, atol=1e-5):
            print(name, what, got, want); bad += 1
sys.exit(1 if bad else 0)
)",
                                                         {path});
  EXPECT_ORACLE_OK(oracle);
}

// Camera looking along +Y with Z up: yaw y then pitch p give (sin y cos p, cos y cos p, -sin p).
// Looking straight down there is no side: sideways keys move nothing, the
// others still do, and the world placement stays finite.
TEST_F(CameraControllerTest, LookingStraightDownKeepsTheWorldPlacementFinite) {
  struct Case {
    int key;
    glm::vec3 moved;
  };
  // Key 0 stands for no key at all, which checks that a plain update also keeps the placement
  // finite.
  const std::vector<Case> cases = {{0, {0, 0, 0}}, {4, {0, 0, 0}}, {6, {0, 0, 0}}, {3, {0, 0, -1}}, {7, {0, 0, 1}}};
  for (const Case& c : cases) {
    // The direction is parallel to the up vector, so their cross product is zero and normalising
    // it would put NaN into the position. Direction and position are reset for each key because
    // the rounds share one controller.
    camera.SetDirection({0.0f, 0.0f, -1.0f});
    world.SetPosition({1.0f, 2.0f, 3.0f});
    if (c.key != 0) Key(c.key, kPress);
    controller.Update(1.0f, false);
    if (c.key != 0) Key(c.key, kRelease);
    ExpectNear(world.GetPosition(), glm::vec3(1.0f, 2.0f, 3.0f) + c.moved);
    ExpectNear(camera.GetPosition(), world.GetWorldPosePosition());
  }
}

TEST_F(CameraControllerTest, MouseDragWithTheLeftButtonTurnsTheCamera) {
  world.SetRotation(1.0f);
  Move(500.0f, 300.0f);  // remembered even while not turning
  Button(0, kPress);
  Move(600.0f, 300.0f);
  // Moving 100 to the right turns by 0.2 radians, so one unit is 0.002. The distance counts from
  // the 500 sent before the press, and no Update is needed.
  ExpectNear(camera.GetDirection(), {std::sin(0.2f), std::cos(0.2f), 0.0f});
  // Turning right is clockwise seen from above, so the heading goes down.
  EXPECT_NEAR(world.GetRotation(), 1.0f - 0.2f, 1e-5f);
  Move(600.0f, 350.0f);
  // The 50 downwards add a pitch of 0.1 radians while the yaw of 0.2 stays.
  ExpectNear(camera.GetDirection(), {std::sin(0.2f) * std::cos(0.1f), std::cos(0.2f) * std::cos(0.1f), -std::sin(0.1f)});
}

TEST_F(CameraControllerTest, MouseLookStartsAndEndsWithTheButtons) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> buttons;  // button, action
    bool turns;
  };
  // Pressing left starts the turning unless right is held, and pressing right ends it. Letting go
  // of right does not start it again, even with left still down.
  const std::vector<Case> cases = {
      {"left pressed", {{0, kPress}}, true},
      {"left pressed and released", {{0, kPress}, {0, kRelease}}, false},
      {"right held, then left", {{1, kPress}, {0, kPress}}, false},
      {"left, then right", {{0, kPress}, {1, kPress}}, false},
      {"right released before left", {{1, kPress}, {1, kRelease}, {0, kPress}}, true},
      {"right released while left held", {{1, kPress}, {0, kPress}, {1, kRelease}}, false},
      {"middle button", {{2, kPress}}, false},
  };
  for (const Case& c : cases) {
    camera.SetDirection({0.0f, 1.0f, 0.0f});
    // The cases share one controller, so both buttons are released, and the move to the origin
    // sets the point that the next move is measured from.
    Button(0, kRelease);
    Button(1, kRelease);
    Move(0.0f, 0.0f);
    for (auto [button, action] : c.buttons) Button(button, action);
    Move(100.0f, 0.0f);
    // A turning camera would reach sin(0.2), about 0.199, so the threshold just separates turning
    // from rounding.
    const bool turned = std::abs(camera.GetDirection().x) > 1e-3f;
    EXPECT_EQ(turned, c.turns) << c.name;
  }
}

TEST_F(CameraControllerTest, BlockedInputIgnoresKeysAndMouseAndReleasesThem) {
  Key(3, kPress);
  Button(0, kPress);
  // Blocking also lets go of what was pressed before it: W is down at this point and must not move
  // the world in the update below.
  controller.SetInputBlocked(true);
  Key(4, kPress);
  Button(0, kPress);
  Move(100.0f, 0.0f);
  controller.Update(1.0f, false);
  ExpectNear(world.GetPosition(), {0.0f, 0.0f, 0.0f});
  ExpectNear(camera.GetDirection(), {0.0f, 1.0f, 0.0f});

  // Unblocked, nothing is still held.
  controller.SetInputBlocked(false);
  // A mouse look that had survived the block would turn the camera here.
  Move(200.0f, 0.0f);
  controller.Update(1.0f, false);
  ExpectNear(world.GetPosition(), {0.0f, 0.0f, 0.0f});
  ExpectNear(camera.GetDirection(), {0.0f, 1.0f, 0.0f});

  // The joystick is not blocked.
  controller.SetInputBlocked(true);
  // Half forward for one second at speed 1 moves 0.5 along +Y.
  Joystick(0.0f, 0.5f, 0.0f, 0.0f);
  controller.Update(1.0f, false);
  ExpectNear(world.GetPosition(), {0.0f, 0.5f, 0.0f});
}

TEST_F(CameraControllerTest, UpdateCanEndMouseLook) {
  Button(0, kPress);
  // The second argument ends the mouse look although the left button was not released, so the
  // following move must not turn the camera.
  controller.Update(0.01f, true);
  Move(100.0f, 0.0f);
  ExpectNear(camera.GetDirection(), {0.0f, 1.0f, 0.0f});
}

TEST_F(CameraControllerTest, LockedMovementStillPlacesTheCameraAtTheWorldPose) {
  world.SetPosition({0.0f, 0.0f, 5.0f});
  world.SetRotation(glm::half_pi<float>());
  world.SetPosePosition({1.0f, 0.0f, 0.0f});
  // The lock holds back movement and joystick turns, but Update still places the camera.
  controller.SetMovementLocked(true);
  Key(3, kPress);
  Joystick(0.5f, 0.5f, 0.5f, 0.5f);
  controller.Update(1.0f, false);
  ExpectNear(world.GetPosition(), {0.0f, 0.0f, 5.0f});
  ExpectNear(camera.GetDirection(), {0.0f, 1.0f, 0.0f});
  // The pose position (1, 0, 0) turned by the heading of 90 degrees is (0, 1, 0); adding the world
  // position gives (0, 1, 5).
  ExpectNear(camera.GetPosition(), {0.0f, 1.0f, 5.0f});
}

// With the target lock, placing the camera re-aims it; that turn is carried
// over to the world heading.
TEST_F(CameraControllerTest, ReaimingByTheTargetLockTurnsTheWorld) {
  camera.SetPosition({0.0f, 0.0f, 0.0f});
  // Aims from the origin before the lock goes on, so the locked target is the point (0, 10, 0).
  camera.LookAt({0.0f, 10.0f, 0.0f});
  camera.SetTargetLock(true);
  world.SetPosition({10.0f, 0.0f, 0.0f});
  // With a time step of zero nothing moves by input; the turn comes from placing the camera alone.
  controller.Update(0.0f, false);
  ExpectNear(camera.GetDirection(), glm::normalize(glm::vec3(-1.0f, 1.0f, 0.0f)));
  // From (10, 0, 0) the target lies along (-1, 1, 0), a heading of 135 degrees. Before it was 90,
  // so the world turns by 45.
  EXPECT_NEAR(world.GetRotation(), glm::quarter_pi<float>(), 1e-5f);
}

TEST_F(CameraControllerTest, CameraFromWorldTakesTheWorldPose) {
  world.SetRotation(0.7f);
  world.SetPosition({1.0f, -2.0f, 3.0f});
  world.SetPosePosition({0.5f, 0.25f, 1.5f});
  // A pose looking along +X (its -Z axis) with Z up (its Y axis).
  glm::mat4 pose(1.0f);
  // The columns are the pose's axes in the world: right is -Y, up is +Z and backward is -X, which
  // together make a right-handed frame looking along +X.
  pose[0] = {0.0f, -1.0f, 0.0f, 0.0f};
  pose[1] = {0.0f, 0.0f, 1.0f, 0.0f};
  pose[2] = {-1.0f, 0.0f, 0.0f, 0.0f};
  world.SetPoseMatrix(pose);
  // Takes the whole orientation from the pose, without Update and without input.
  controller.ApplyPose();
  const glm::mat4 expected = world.ToWorldPose(pose, world.GetPosePosition());
  const glm::mat4& actual = camera.GetInverseViewMatrix();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], 1e-5f) << c << ", " << r;
  // The pose looks along +X, so the heading of 0.7 alone decides the final direction.
  ExpectNear(camera.GetDirection(), {std::cos(0.7f), std::sin(0.7f), 0.0f});
}

TEST_F(CameraControllerTest, WithoutACameraNothingTurnsOrCrashes) {
  // Set up before the camera is removed, so that the message about the absent camera is caught
  // whichever of the calls below writes it.
  vxtest::LogCapture log;
  controller.SetCamera(nullptr);
  Button(0, kPress);
  Move(100.0f, 100.0f);
  Key(3, kPress);
  controller.Update(1.0f, false);
  controller.ApplyPose();
  // W is held during the update, yet without a camera there is no direction to move along, so the
  // world stays put.
  ExpectNear(world.GetPosition(), {0.0f, 0.0f, 0.0f});
  EXPECT_FLOAT_EQ(world.GetRotation(), 0.0f);
  EXPECT_TRUE(log.Contains("without a camera"));
}

TEST(CameraController, DestroyedControllerLeavesTheChannels) {
  QX::EventManager events;
  QX::VRWorldTransform world;
  {
    // The inner block destroys the controller while the event manager lives on. Subscriptions left
    // behind by its destructor would make the two events below reach a destroyed object.
    QX::CameraFreeFlightController controller(&world);
    events.Subscribe<OnKeyEvent>(&controller);
    events.Subscribe<OnMouseMoveEvent>(&controller);
  }
  OnKeyEvent key;
  key.key = 3;
  key.action = kPress;
  events.SendEvent(key);
  events.SendEvent(OnMouseMoveEvent{1.0f, 1.0f, 0, 0});
  // There is no state left to compare; getting here is the result.
  SUCCEED();
}

}  // namespace
