/*
 * Checks mouse control in two layers: the static arcball functions against points worked out by
 * hand, then a live manipulator wired to a Core and a VoxelProject, which needs an OpenGL context.
 * The fixture's helpers feed events in through EventReceiver_OnEvent, and the tests read the
 * outcome from the project's transformation, its plane list and the manipulator's getters. Drags
 * turn the project as move events arrive, while wheel zoom is read only after Update. The drag's
 * rotation is compared with a matrix computed by a separate Python script.
 */
#include "projects/mousemanipulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "core/core.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

using namespace QX::BasicEvents;

// Window pixels map to -1..1 with y pointing up, and x is then multiplied by the aspect ratio. For
// (250, 100) in 400 x 200, x is 0.25 * 2 = 0.5 and y is 0, so z is -sqrt(1 - 0.25). Points outside
// the unit circle are pulled back to length 1 with z = 0, as the corners show.
TEST(MouseArcball, PointsLieOnTheBallOrItsRim) {
  struct Case {
    float x, y;
    int w, h;
    glm::vec4 expected;
  };
  const float s = 0.70710678f;
  const Case cases[] = {
      {0.0f, 0.0f, 100, 100, {-s, s, 0.0f, 1.0f}},      // top-left corner of a square window: on the rim
      {100.0f, 100.0f, 100, 100, {s, -s, 0.0f, 1.0f}},  // bottom right
      {50.0f, 50.0f, 100, 100, {0.0f, 0.0f, -1.0f, 1.0f}},
      {250.0f, 100.0f, 400, 200, {0.5f, 0.0f, -std::sqrt(0.75f), 1.0f}},  // wide: x widens with the aspect
      {300.0f, 100.0f, 400, 200, {1.0f, 0.0f, 0.0f, 1.0f}},
      {0.0f, 0.0f, 0, 0, {0.0f, 0.0f, -1.0f, 1.0f}},                      // no window size
  };
  for (const Case& c : cases) {
    const glm::vec4 p = MouseManipulator::ArcballPoint(c.x, c.y, c.w, c.h);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], c.expected[i], 1e-6f) << c.x << "," << c.y << " [" << i << "]";
  }
}

// The second point is only about 0.000002 off the centre of the ball, too little for a usable
// rotation axis. The exact comparison with the identity also catches NaN, which equals nothing.
TEST(MouseArcball, NearlyParallelPointsGiveNoTurnAndNoNaN) {
  const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 100.0f);
  const glm::mat4 view = glm::lookAt(glm::vec3(0, -3, 0), glm::vec3(0), glm::vec3(0, 0, 1));
  const glm::vec4 a = MouseManipulator::ArcballPoint(50.0f, 50.0f, 100, 100);
  const glm::vec4 b = MouseManipulator::ArcballPoint(50.0001f, 50.0f, 100, 100);
  for (const glm::vec4& to : {a, b}) {
    const glm::mat4 r = MouseManipulator::ArcballRotation(a, to, projection, view, glm::mat4(1.0f));
    EXPECT_EQ(r, glm::mat4(1.0f));
  }
}

class MouseManipulatorTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // GTEST_SKIP returns from SetUp but TearDown still runs, so TearDown has to cope with mouse
    // and core being null.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    // The fixture keeps a plain pointer and never deletes the project, which is handed to the core
    // below.
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    mouse = std::make_unique<MouseManipulator>(core->GetCamera());
    mouse->SetCore(core.get());
  }
  void TearDown() override {
    // The manipulator goes first because it was given both the core and the core's camera.
    mouse.reset();
    core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  void KeyEvent(int key, int action) {
    OnKeyEvent event;
    event.key = key;
    event.action = action;
    mouse->EventReceiver_OnEvent(event);
  }
  void Button(int button, int action) { mouse->EventReceiver_OnEvent(OnMouseButtonEvent{button, action}); }
  // Each move reports an 800 x 600 window, which has to agree with the camera aspect and the
  // script arguments in the drag test.
  void Move(float x, float y) { mouse->EventReceiver_OnEvent(OnMouseMoveEvent{x, y, 800, 600}); }
  void Scroll(float delta) {
    OnScrollEvent event;
    event.delta = delta;
    mouse->EventReceiver_OnEvent(event);
  }
  ITransformation& Placement() { return *project->GetTransformation(); }

  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;
  std::unique_ptr<MouseManipulator> mouse;
};

// Writes the 16 elements in glm's column-by-column memory order. Nine significant digits are
// enough to bring a float back exactly, so the script works on the same matrices.
std::vector<std::string> Numbers(const glm::mat4& m) {
  std::vector<std::string> out;
  const float* v = glm::value_ptr(m);
  for (int i = 0; i < 16; ++i) {
    std::ostringstream text;
    text.precision(9);
    text << v[i];
    out.push_back(text.str());
  }
  return out;
}

TEST_F(MouseManipulatorTest, ARightDragTurnsTheProjectAsTheArcballPredicts) {
  QX::Camera* camera = core->GetCamera();
  camera->SetPerspective(60.0f, 800.0f / 600.0f);
  camera->SetPosition(glm::vec3(0.3f, -2.0f, 1.4f));
  camera->SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
  Placement().SetRotation(glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0, 0, 1)));

  // Button 1 is the turning button here; action 1 presses and action 2 releases.
  Button(1, 1);
  EXPECT_TRUE(mouse->GetIsTurning());
  // Both matrices are taken before the drag, since the turn changes the placement and the script
  // needs the starting state.
  const glm::mat4 before = Placement().GetRotation();
  const glm::mat4 corrected = Placement().GetCorrectedTransform();
  Move(500.0f, 260.0f);  // records the first point only
  EXPECT_EQ(Placement().GetRotation(), before);
  Move(560.0f, 330.0f);

  // The script takes its arguments by position: window size, first point, second point, then
  // projection, view, corrected transform and starting rotation, 70 values in all.
  std::vector<std::string> args = {"800", "600", "500", "260", "560", "330"};
  for (const glm::mat4& m : {camera->GetProjectionMatrix(), camera->GetViewMatrix(), corrected, before}) {
    for (const std::string& n : Numbers(m)) args.push_back(n);
  }
  const vxtest::ProcessResult oracle = vxtest::RunOracle("arcball.py", args);
  ASSERT_ORACLE_OK(oracle);
  std::istringstream expected(vxtest::KeyValueLines(oracle.output).at("rotation"));
  const glm::mat4 after = Placement().GetRotation();
  const float* got = glm::value_ptr(after);
  for (int i = 0; i < 16; ++i) {
    float e = 0.0f;
    expected >> e;
    EXPECT_NEAR(got[i], e, 1e-4f) << "element " << i;
  }
  EXPECT_NE(after, before);
  EXPECT_TRUE(project->GetIsTransformationDirty());

  // Released: moving no longer turns.
  Button(1, 2);
  Move(100.0f, 100.0f);
  EXPECT_EQ(Placement().GetRotation(), after);
}

TEST_F(MouseManipulatorTest, TheWheelZoomsOncePerWholeStep) {
  const float scale = Placement().GetScale();
  // No single 0.3 reaches a whole step, but the five add up to 1.5, which gives one factor of
  // 1.02.
  for (int i = 0; i < 5; ++i) Scroll(0.3f);
  mouse->Update();
  EXPECT_FLOAT_EQ(Placement().GetScale(), scale * 1.02f);
  mouse->Update();  // nothing pending
  EXPECT_FLOAT_EQ(Placement().GetScale(), scale * 1.02f);
  // A delta of -2 still gives a single factor of 0.98 in one Update, not 0.98 squared.
  Scroll(-2.0f);
  mouse->Update();
  EXPECT_FLOAT_EQ(Placement().GetScale(), scale * 1.02f * 0.98f);
  // A NaN delta must leave the scale alone; had it got through, the comparison below would fail.
  Scroll(std::nanf(""));
  mouse->Update();
  EXPECT_FLOAT_EQ(Placement().GetScale(), scale * 1.02f * 0.98f);
}

TEST_F(MouseManipulatorTest, WithShiftTheWheelMovesTheCutPlaneAndSpaceTurnsItRound) {
  Placement().SetBoundingBox({glm::vec3(-50, -20, -10), glm::vec3(50, 20, 10)});
  KeyEvent(30, 1);  // left Shift held
  ASSERT_TRUE(mouse->GetIsCutPlaneMode());
  mouse->Update();
  // The reach is larger than the box's half length of 50, so the plane can be moved right out of
  // the box.
  EXPECT_NEAR(mouse->GetCutPlaneReach(), 86.65f, 1e-3f);
  const std::vector<glm::vec4> planes = project->GetPlaneList();
  ASSERT_FALSE(planes.empty());
  const glm::vec4 plane = planes.front();
  EXPECT_EQ(glm::vec3(plane), glm::vec3(-1, 0, 0));
  // The offset is fraction times reach, 0.6 * 86.65 = 51.99, so with normal (-1, 0, 0) the plane
  // lies at x = 51.99.
  EXPECT_NEAR(plane.w, 51.99f, 1e-3f);

  const float scale = Placement().GetScale();
  // In this mode a scroll moves the plane at once, without an Update, by 0.02 of the reach per
  // unit of delta.
  Scroll(1.0f);
  EXPECT_FLOAT_EQ(mouse->GetCutPlaneFraction(), 0.62f);
  // Unbounded, these would lead to 0.62 + 40 * 0.02 = 1.42; the fraction stops at 1.
  for (int i = 0; i < 40; ++i) Scroll(1.0f);
  EXPECT_FLOAT_EQ(mouse->GetCutPlaneFraction(), 1.0f);
  // Turning round negates both normal and fraction, so the plane stays where it was and only the
  // side it faces changes.
  KeyEvent(31, 1);  // Space
  EXPECT_FLOAT_EQ(mouse->GetCutPlaneFraction(), -1.0f);
  EXPECT_EQ(mouse->GetCutPlaneNormal(), glm::vec3(1, 0, 0));
  // The fraction already stands at its lower bound, so further scrolling down must not push it
  // past -1.
  for (int i = 0; i < 200; ++i) Scroll(-1.5f);
  EXPECT_FLOAT_EQ(mouse->GetCutPlaneFraction(), -1.0f);
  mouse->Update();
  EXPECT_FLOAT_EQ(Placement().GetScale(), scale);  // the wheel did not zoom

  KeyEvent(30, 2);
  EXPECT_FALSE(mouse->GetIsCutPlaneMode());
  KeyEvent(31, 1);  // Space outside cut-plane mode
  // The normal is still the one left by the earlier turn, so this Space had no effect.
  EXPECT_EQ(mouse->GetCutPlaneNormal(), glm::vec3(1, 0, 0));
}

TEST_F(MouseManipulatorTest, DisablingOrLosingTheProjectEndsTurning) {
  Button(1, 1);
  mouse->SetDisabled(true);
  // The turning state is checked after a further button event, and that event need not come from
  // the button that started the turn.
  Button(0, 1);  // any button
  EXPECT_FALSE(mouse->GetIsTurning());
  mouse->SetDisabled(false);
  Button(1, 1);
  core->SetProject(nullptr);
  // With the project gone, even the release of another button ends the turn.
  Button(2, 2);
  EXPECT_FALSE(mouse->GetIsTurning());
  // Nothing is asserted after these two calls: they only have to get through without a project to
  // act on.
  Move(10.0f, 10.0f);
  mouse->Update();
}

}  // namespace
