// Teleporting by aiming at the floor: taps, the delayed move, chair snapping,
// the walkable area, haptic ticks, the ray's colour and the refusals.
#include "toolchain/teleportcomponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "support/tutorialsteps.h"
#include "toolchain/tool.h"
#include "tutorial/tutorial.h"
#include "vrscene/roommanager.h"

namespace {

// Aims from the tip along the direction.
void Aim(vxtest::ScriptedController& controller, const glm::vec3& tip, const glm::vec3& direction) {
  controller.SetTip(tip);
  controller.PointAlong(direction);
}

// From 1.5 above the floor at (0, 0), at the floor point.
void AimAt(vxtest::ScriptedController& controller, const glm::vec3& floor) {
  Aim(controller, {0.0f, 0.0f, 1.5f}, floor - glm::vec3(0.0f, 0.0f, 1.5f));
}

// The GUI's colour components are scaled by 255 and the integer conversion cuts off the fraction,
// so 0.5 becomes 127. Tests compare the result exactly with GetArcColor.
glm::ivec3 Color(const char* name) {
  return glm::ivec3(glm::vec3(GUILoader::GetInstance().GetColorVariable(name)) * 255.0f);
}

// Nine significant digits let a float go through text and back unchanged, so the Python script
// computes from the same inputs as the component.
std::string Text(const glm::vec3& v) {
  std::ostringstream text;
  text.precision(9);
  text << v.x << " " << v.y << " " << v.z;
  return text.str();
}

// Starts from NaN, so components after a failed read stay NaN, and an EXPECT_NEAR against them
// fails instead of comparing with a plausible zero.
glm::vec3 ParseVec3(const std::string& text) {
  glm::vec3 v(NAN);
  std::istringstream(text) >> v.x >> v.y >> v.z;
  return v;
}

class Teleport : public vxtest::ResourceTest {
 protected:
  // The context has to be current before the Core is built. The skip returns from SetUp at once
  // and leaves all four members null, which TearDown must cope with. The head is tracked at x 0, y
  // 0, so in an unturned world a plain teleport ends with the position's x and y equal to the
  // landing point's.
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    tool = std::make_unique<Tool>(core.get(), "Probe");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    tool->SetController(controller);
    teleport = std::make_unique<TeleportComponent>(tool.get());
    teleport->Initialise(pugi::xml_node());
    Room().SetTableSeating(RoomManager::NoTable);
    Room().SetWalkingArea({-5.0f, -5.0f, 0.0f}, {5.0f, 5.0f, 2.5f});
    World().SetTrackedPoint({0.0f, 0.0f, 1.7f});
  }
  void TearDown() override {
    // The tutorial and the configuration variables are global and outlive the fixture, so a mode
    // left on here would leak into the next test.
    Tutorial::GetInstance().Stop();
    ConfigManager::SetVariable("demoMode", false);
    ConfigManager::SetVariable("useColorBlindMode", false);
    // Released in reverse order of building, because the component was given a raw pointer to the
    // tool and the tool one to the core.
    teleport.reset();
    tool.reset();
    core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  RoomManager& Room() { return *core->GetRoom(); }
  QX::VRWorldTransform& World() { return *core->GetVRWorldTransform(); }
  // Press, hold for the seconds in 0.1 s updates, release; then updates of
  // dt until the move starts (at most ten). Answers the updates it took.
  int HoldAndRelease(float seconds, float dt = 0.05f) {
    teleport->Press();
    // The small margin keeps rounding in the summed t from adding a step: 0.3 gives exactly three
    // updates, at t 0, 0.1 and 0.2.
    for (float t = 0.0f; t < seconds - 1e-4f; t += 0.1f) teleport->Update(0.1f);
    teleport->Unpress();
    for (int i = 1; i <= 10; ++i) {
      teleport->Update(dt);
      if (World().IsMoving()) return i;
    }
    // Zero stands for no move within ten updates, which is 0.5 s at the default dt. The refusal
    // tests rely on it.
    return 0;
  }
  // Where the running move ends.
  glm::vec3 MoveTarget() {
    // One update of a full second has to outlast the move, so the position read next is its end.
    // The world stays there, and a test that teleports again must reset the position first.
    World().Update(1.0f);
    return World().GetPosition();
  }

  std::unique_ptr<Core> core;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  std::unique_ptr<TeleportComponent> teleport;
};

TEST_F(Teleport, ATapMovesNothingButStillReachesTheTutorial) {
  Tutorial& tutorial = Tutorial::GetInstance();
  // The third step gives the tutorial somewhere to stand after the release, so index 2 can still
  // be read.
  vxtest::LoadTutorialSteps(Home() + "/tutorial",
                            "<tutorial><step endevent=\"TeleportPress\"/><step endevent=\"TeleportUnpress\"/>"
                            "<step endevent=\"Done\"/></tutorial>");
  tutorial.Start();
  AimAt(*controller, {1.0f, 1.0f, 0.0f});
  teleport->Press();
  EXPECT_EQ(tutorial.GetCurrentStep(), 1);
  // 0.08 s is short enough to count as a tap, although the target is already valid. The release is
  // therefore refused for its duration and not for its aim.
  teleport->Update(0.08f);
  EXPECT_TRUE(teleport->IsTargetValid());
  teleport->Unpress();
  EXPECT_EQ(tutorial.GetCurrentStep(), 2);
  EXPECT_FALSE(teleport->IsAiming());
  // Half a second of updates is well past the 100 ms delay, so a move that was merely postponed
  // would show up here.
  for (int i = 0; i < 5; ++i) teleport->Update(0.1f);
  EXPECT_FALSE(World().IsMoving());
  EXPECT_EQ(World().GetPosition(), glm::vec3(0.0f));
}

// The shipped tutorial, walked to its teleport steps (timed steps by frames,
// the others by their events): a real press and release end them, and the
// object mover stays off meanwhile.
TEST_F(Teleport, TheShippedTutorialsTeleportStepsEndOnAPressAndARelease) {
  Tutorial& tutorial = Tutorial::GetInstance();
  tutorial.Load();
  ASSERT_FALSE(tutorial.GetSteps().empty());
  tutorial.Start();
  // Looks up the current step on each call, so it follows the tutorial as it advances. The loop
  // below asks IsRunning first, before the step number is used as an index.
  auto endevent = [&] { return tutorial.GetSteps()[tutorial.GetCurrentStep()].endevent; };
  // The guard ends the walk after 100 rounds if the steps stop advancing or the teleport step
  // never comes; the assertions after the loop then report it.
  for (int guard = 0; tutorial.IsRunning() && endevent() != "TeleportPress" && guard < 100; ++guard) {
    if (endevent().empty()) {
      // An hour in a single update runs out a timed step without the test knowing its length.
      tutorial.Update(3600.0f);
    } else {
      tutorial.OnEvent(endevent());
    }
  }
  ASSERT_TRUE(tutorial.IsRunning());
  ASSERT_EQ(endevent(), "TeleportPress");
  const int press = tutorial.GetCurrentStep();
  EXPECT_TRUE(tutorial.GetStepVariable("NoObjectMover"));
  AimAt(*controller, {1.0f, 1.0f, 0.0f});
  teleport->Press();
  ASSERT_EQ(tutorial.GetCurrentStep(), press + 1);
  EXPECT_EQ(endevent(), "TeleportUnpress");
  EXPECT_TRUE(tutorial.GetStepVariable("NoObjectMover"));
  teleport->Update(0.5f);
  teleport->Unpress();
  EXPECT_EQ(tutorial.GetCurrentStep(), press + 2);
  EXPECT_TRUE(tutorial.IsRunning());
}

// numpy's answer: the ray's floor point in a turned and moved world, and the
// position that puts the head above it (z unchanged).
const char* const kMoveOracle = R"(
import sys
import numpy as np
v = [np.array([float(x) for x in a.split()]) for a in sys.argv[1:6]]
tip, direction, head, position = v[0], v[1], v[2], v[3]
angle = v[4][0]
c, s = np.cos(angle), np.sin(angle)
r = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
t = r @ tip + position
d = r @ direction
landing = t + d * (-t[2] / d[2])
h = r @ head + position
target = position + np.array([landing[0] - h[0], landing[1] - h[1], 0.0])
print("landing=%.9g %.9g %.9g" % tuple(landing))
print("target=%.9g %.9g %.9g" % tuple(target))
)";

// With these inputs the tip stands 1.7 above the floor in the world (1.2 plus the position's 0.5),
// and the direction falls by 1 per unit, so the ray is followed for 1.7 units. It lands near
// (0.878, 3.139, 0), and the position that brings the head there is about (0.930, 2.922, 0.5).
TEST_F(Teleport, AHeldPressMovesTheHeadAboveTheLandingPointAfter100Ms) {
  const glm::vec3 tip(0.3f, 0.1f, 1.2f), direction(0.2f, 0.5f, -1.0f), head(0.1f, 0.2f, 1.7f);
  const glm::vec3 position(1.0f, 2.0f, 0.5f);
  const float angle = 0.7f;
  World().SetRotation(angle);
  World().SetPosition(position);
  World().SetTrackedPoint(head);
  Aim(*controller, tip, direction);
  // The angle is sent as a vector of three equal numbers so the script can parse each argument
  // alike; it reads only the first.
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      kMoveOracle, {Text(tip), Text(direction), Text(head), Text(position), Text(glm::vec3(angle))});
  EXPECT_ORACLE_OK(oracle);
  const auto values = vxtest::KeyValueLines(oracle.output);

  // 50 ms updates after the release: the second one passes 100 ms.
  EXPECT_EQ(HoldAndRelease(0.3f, 0.06f), 2);
  const glm::vec3 landing = ParseVec3(values.at("landing")), target = ParseVec3(values.at("target"));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(teleport->GetLandingPoint()[i], landing[i], 1e-3f) << i;
  const glm::vec3 moved = MoveTarget();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(moved[i], target[i], 1e-3f) << i;
  EXPECT_FALSE(teleport->IsAiming());
}

TEST_F(Teleport, AChairNearTheAimSnapsSeatsAndLiftsOnlyWhileTableModeIsOn) {
  Room().SetTableSeating(RoomManager::ConferenceTable);
  Room().SetChairCount(4);
  Room().Update(0.0f);
  Room().SetWalkingArea({-5.0f, -5.0f, 0.0f}, {5.0f, 5.0f, 2.5f});
  const std::vector<glm::mat4> chairs = Room().GetChairTransforms();
  ASSERT_FALSE(chairs.empty());
  // The fourth column of a glm transform holds the translation, here the chair's place.
  const glm::vec3 seat(chairs[0][3]);

  // The aim is 0.35 to the side of the seat. The exact comparison below holds only if the landing
  // point is the chair's own position and not the spot the ray hits.
  AimAt(*controller, seat + glm::vec3(0.35f, 0.0f, 0.0f));
  teleport->Press();
  teleport->Update(0.1f);
  EXPECT_EQ(teleport->GetLandingPoint(), seat);
  EXPECT_EQ(teleport->GetArcColor(), Color("GreenTeleport"));
  ConfigManager::SetVariable("useColorBlindMode", true);
  // A zero step refreshes the colour without adding to the time the button has been held.
  teleport->Update(0.0f);
  EXPECT_EQ(teleport->GetArcColor(), Color("Accent")) << "colour-blind mode";
  ConfigManager::SetVariable("useColorBlindMode", false);
  ASSERT_FALSE(Room().GetHighlightedChairs().empty());
  EXPECT_EQ(Room().GetHighlightedChairs().back(), chairs[0]);
  teleport->Update(0.2f);
  teleport->Unpress();
  teleport->Update(0.11f);
  ASSERT_TRUE(World().IsMoving());
  EXPECT_EQ(Room().GetSelectedChairTransform(), chairs[0]);
  // The head starts at 1.7 with the world position at zero, so d would bring the head right onto
  // the seat point. The expected lift of 1.2 leaves it that far above, which makes the final z the
  // seat's z minus 0.5.
  const glm::vec3 d = seat - glm::vec3(0.0f, 0.0f, 1.7f);
  const glm::vec3 seated = MoveTarget();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(seated[i], glm::vec3(d.x, d.y, d.z + 1.2f)[i], 1e-5f) << i;
  ASSERT_FALSE(controller->GetHaptics().empty());
  // Full strength sets the seating pulse apart from the 0.5 ticks of a sweeping aim.
  EXPECT_EQ(controller->GetHaptics().back().value, 1.0f);

  // Aim at the same chair, then leave table mode: the next teleport is a
  // plain one, whatever was snapped before.
  World().SetPosition(glm::vec3(0.0f));
  // The first teleport left the world at the seat, so the position was put back to zero; the aim
  // would otherwise start from there. This press snaps to the chair before table mode is switched
  // off, leaving a snapped state that must not be reused.
  AimAt(*controller, seat + glm::vec3(0.1f, 0.0f, 0.0f));
  teleport->Press();
  teleport->Update(0.1f);
  Room().SetTableSeating(RoomManager::NoTable);
  const glm::vec3 floor(2.0f, 1.0f, 0.0f);
  AimAt(*controller, floor);
  // Two updates of 0.05 add up to 0.1 and the third makes 0.15, so the delay has to be passed, not
  // just reached.
  ASSERT_EQ(HoldAndRelease(0.3f), 3);
  const glm::vec3 plain = MoveTarget();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(plain[i], glm::vec3(floor.x, floor.y, 0.0f)[i], 1e-3f) << i;
}

TEST_F(Teleport, TheWalkableAreaBoundsXAndYOnly) {
  // The area starts at z 0.5, above the floor that is aimed at, so the first case is valid only if
  // z is left out of the test.
  Room().SetWalkingArea({-2.0f, -2.0f, 0.5f}, {2.0f, 2.0f, 2.5f});
  struct Case {
    const char* what;
    glm::vec3 floor;
    bool valid;
  };
  const Case cases[] = {
      {"inside, z below the area", {1.9f, 0.0f, 0.0f}, true},
      {"x just above the maximum", {2.01f, 0.0f, 0.0f}, false},
      {"y below the minimum", {0.0f, -2.01f, 0.0f}, false},
  };
  // One press covers all the cases: each update judges the new aim, and validity can return or
  // vanish while the button is held.
  teleport->Press();
  for (const Case& c : cases) {
    AimAt(*controller, c.floor);
    teleport->Update(0.01f);
    EXPECT_EQ(teleport->IsTargetValid(), c.valid) << c.what;
    EXPECT_EQ(teleport->GetArcColor() == TeleportComponent::kInvalidColor, !c.valid) << c.what;
  }
}

TEST_F(Teleport, NoLandingPointOrABrokenPoseNeverMovesTheUser) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    glm::vec3 tip;
    glm::vec3 direction;
  };
  // The sky ray rises by 0.2 and so never meets the floor from 1.5 up. The NaN poses matter
  // because NaN makes ordinary comparisons false, so a check written as a rejection can let them
  // through.
  const Case cases[] = {
      {"aimed at the sky", {0.0f, 0.0f, 1.5f}, {0.0f, 1.0f, 0.2f}},
      {"no direction", {0.0f, 0.0f, 1.5f}, {0.0f, 0.0f, 0.0f}},
      {"a direction that is not a number", {0.0f, 0.0f, 1.5f}, {nan, 0.0f, -1.0f}},
      {"a tip that is not a number", {nan, 0.0f, 1.5f}, {0.0f, 0.0f, -1.0f}},
  };
  for (const Case& c : cases) {
    Aim(*controller, c.tip, c.direction);
    EXPECT_EQ(HoldAndRelease(0.3f), 0) << c.what;
    EXPECT_FALSE(teleport->IsTargetValid()) << c.what;
    EXPECT_EQ(World().GetPosition(), glm::vec3(0.0f)) << c.what;
    EXPECT_FALSE(teleport->IsAiming()) << c.what;
  }
}

TEST_F(Teleport, EachSweepOfMoreThanAThirdTicksOnce) {
  controller->ClearHaptics();
  teleport->Press();
  // Distance is measured from the last tick, not from the previous aim. The first tick is at 0;
  // 0.2 is too near; 0.4 ticks and becomes the new reference; 0.6 is 0.2 away; 0.75 is 0.35 away
  // and ticks; 1.2 is 0.45 away and still ticks only once.
  const float xs[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.75f, 1.2f};
  const size_t ticks[] = {1, 1, 2, 2, 3, 4};  // 0 ticks as the first; 0.4 and 0.75 pass 0.3
  for (size_t i = 0; i < std::size(xs); ++i) {
    AimAt(*controller, {xs[i], 0.0f, 0.0f});
    teleport->Update(0.01f);
    EXPECT_EQ(controller->GetHaptics().size(), ticks[i]) << "x " << xs[i];
  }
  for (const auto& haptic : controller->GetHaptics()) {
    EXPECT_EQ(haptic.value, 0.5f);
    EXPECT_EQ(haptic.axis, 0);
  }
}

TEST_F(Teleport, PointingAboveTheHorizonFadesTheRayToDarkGreen) {
  struct Case {
    float degreesFromUp;
    glm::ivec3 color;
  };
  // No landing point: the invalid colour (100, 10, 10) fades.
  const Case cases[] = {{10.0f, {0, 50, 0}}, {20.0f, {0, 50, 0}}, {50.0f, {42, 32, 4}}, {100.0f, {100, 10, 10}}};
  teleport->Press();
  for (const Case& c : cases) {
    const float a = glm::radians(c.degreesFromUp);
    Aim(*controller, {0.0f, 0.0f, 1.5f}, {std::sin(a), 0.0f, std::cos(a)});
    teleport->Update(0.01f);
    EXPECT_EQ(teleport->GetArcColor(), c.color) << c.degreesFromUp;
  }
}

TEST_F(Teleport, DemoAndMirrorModeRefuse) {
  StateSync::WorldState& world = *core->GetWorldState();
  if (!world.HasFixedBlock()) world.Reset();
  // The two modes live in different places, so each gets its own switch. The second one refers to
  // world and must not outlive it.
  const std::vector<std::pair<const char*, std::function<void(bool)>>> modes = {
      {"demo mode", [](bool on) { ConfigManager::SetVariable("demoMode", on); }},
      {"mirror mode",
       [&](bool on) { world.Write<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED, on ? 1 : 0); }},
  };
  AimAt(*controller, {1.0f, 0.0f, 0.0f});
  // Each mode is tried twice: on before the press, which must not start aiming, and switched on
  // during a hold of 0.3 s, where the release must drop a teleport that would otherwise go ahead.
  for (const auto& [what, set] : modes) {
    set(true);
    teleport->Press();
    EXPECT_FALSE(teleport->IsAiming()) << what;
    set(false);
    teleport->Press();
    teleport->Update(0.3f);
    set(true);
    teleport->Unpress();
    EXPECT_FALSE(teleport->IsAiming()) << what;
    for (int i = 0; i < 3; ++i) teleport->Update(0.1f);
    EXPECT_FALSE(World().IsMoving()) << what;
    set(false);
  }
}

}  // namespace

namespace {

TEST(TeleportFloorGrid, APlusSignEvery40CentimetresAtFloorHeight) {
  GeometryRenderer renderer(0);
  // This vertex takes index 0, so the grid's line indices must count from what the renderer
  // already holds; indices starting at 0 would join the wrong points.
  renderer.AddVertex({9.0f, 9.0f, 9.0f}, 1.0f, {0, 0, 0, 0});  // earlier geometry, already committed
  renderer.CommitPoints();
  // x 0.2 and 0.6 (1.0 is past 0.9), y 0.2 only; the area's height is ignored.
  TeleportComponent::DrawFloorGrid(renderer, {0.0f, 0.0f, 1.0f}, {0.9f, 0.5f, 2.0f}, {255, 128, 0, 255});
  // Each sign is two crossing strokes reaching 0.015 either side of its centre, lying 0.01 above
  // the floor. Four vertices for each of two signs make eight.
  const std::vector<glm::vec3> expected = {
      {0.215f, 0.2f, 0.01f}, {0.185f, 0.2f, 0.01f}, {0.2f, 0.215f, 0.01f}, {0.2f, 0.185f, 0.01f},
      {0.615f, 0.2f, 0.01f}, {0.585f, 0.2f, 0.01f}, {0.6f, 0.215f, 0.01f}, {0.6f, 0.185f, 0.01f}};
  const auto& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const GeometryRenderer::Vertex& v = vertices[i + 1];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.position[k], expected[i][k], 1e-6f) << i;
    EXPECT_EQ(v.size, 0.003f);
    EXPECT_EQ(std::vector<int>(v.color, v.color + 4), (std::vector<int>{255, 128, 0, 255})) << i;
  }
  // Each pair is a segment of its own, as a two-vertex strip would be.
  EXPECT_EQ(renderer.GetGlowLines(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // An area too large to be a room draws no grid.
  renderer.Clear(false);
  // At one sign per 0.4, this area would need five million signs along each side.
  TeleportComponent::DrawFloorGrid(renderer, {-1e6f, -1e6f, 0.0f}, {1e6f, 1e6f, 0.0f}, {255, 128, 0, 255});
  EXPECT_TRUE(renderer.GetVertices().empty());
}

}  // namespace
