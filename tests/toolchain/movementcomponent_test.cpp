// Grab move (pulling the world along with the trigger), the pointer ray a
// tool draws, and controller input for learning exercises.
#include "toolchain/movementcomponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <glm/gtc/constants.hpp>

#include "configsettings/configmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "statesync/worldstate.h"
#include "toolchain/controllerexercisecomponent.h"
#include "toolchain/handsession.h"
#include "toolchain/linepointercomponent.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

// The exercise component stands above the movement component in the queue (20 against 5), so a
// trigger press has to get past it before it can start a drag.
constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='ControllerExerciseComponent' inputmode='queue' priority='20'/>
    <component class='MovementComponent' inputmode='queue' priority='5'/>
    <component class='LinePointerComponent' inputmode='always'/>
  </tool>
</tools>
)";

// Compares by distance, so the tolerance bounds the whole offset and not each axis on its own.
void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(glm::distance(actual, expected), 0.0f, tolerance) << actual.x << " " << actual.y << " " << actual.z;
}

class GrabMove : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    // A skip raised in the base SetUp returns only from that function; without this check the
    // steps below would still run.
    if (IsSkipped()) return;
    // The drag state is static and shared by both hands' components, so a drag left over from
    // another test would carry into this one.
    MovementComponent::ResetShared();
    ConfigManager::SetVariable("grabMove", true);
    Start(kToolList);
    // Has to come after Start, which sets the rotation back to 0. The quarter turn takes hand +x
    // to world +y, so mixing up the two spaces changes the results.
    World().SetRotation(glm::half_pi<float>());
    m_right->SetPose({0.2f, 0.3f, 1.0f}, glm::mat4(1.0f));
    m_left->SetPose({-0.2f, 0.3f, 1.0f}, glm::mat4(1.0f));
    Frame();  // enables grab move
  }
  void TearDown() override {
    ConfigManager::SetVariable("grabMove", false);
    MovementComponent::ResetShared();
    HandSessionTest::TearDown();
  }
  // The offset adds to the current position, and the frame lets the drag see it, so repeated calls
  // accumulate.
  void MoveRight(const glm::vec3& by) {
    m_right->SetPosition(m_right->m_position + by);
    Frame();
  }
  void SetMirrorMode(bool on) {
    m_core->GetWorldState()->Write<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED, on ? 1 : 0);
  }
};

TEST_F(GrabMove, TheWorldFollowsTheHandTurnedIntoWorldSpace) {
  Press(true);
  ASSERT_TRUE(MovementComponent::IsGrabbing());
  MoveRight({0.1f, 0.0f, 0.0f});
  // The hand's 0.1 along x is 0.1 along world y after the quarter turn, and the world position
  // moves the opposite way, to y = -0.1.
  ExpectNear(World().GetPosition(), {0.0f, -0.1f, 0.0f});

  // The other hand's grip release leaves the drag alone.
  m_toolchain->OnRelease(m_left, m_right, Button::Grip);
  EXPECT_TRUE(MovementComponent::IsGrabbing());
  MoveRight({0.1f, 0.0f, 0.0f});
  ExpectNear(World().GetPosition(), {0.0f, -0.2f, 0.0f});

  // The hand's radial menu pauses the drag without ending it.
  m_core->GetVirtualDisplay()->SetViewVisible(5, true);
  MoveRight({0.1f, 0.0f, 0.0f});
  ExpectNear(World().GetPosition(), {0.0f, -0.2f, 0.0f});
  m_core->GetVirtualDisplay()->SetViewVisible(5, false);
  Frame();
  // The hand does not move here: the 0.1 it covered during the pause is made up in one frame,
  // because the drag keeps its anchor while the menu shows.
  ExpectNear(World().GetPosition(), {0.0f, -0.3f, 0.0f});

  // The dragging hand's grip release ends it.
  m_toolchain->OnRelease(m_right, m_left, Button::Grip);
  EXPECT_FALSE(MovementComponent::IsGrabbing());
  // The trigger's state is still pressed, which alone must not restart the drag.
  MoveRight({0.1f, 0.0f, 0.0f});
  ExpectNear(World().GetPosition(), {0.0f, -0.3f, 0.0f});
}

TEST_F(GrabMove, MirrorModeStopsTheDragAndLetsPressesThrough) {
  Press(true);
  MoveRight({0.1f, 0.0f, 0.0f});
  SetMirrorMode(true);
  MoveRight({0.1f, 0.0f, 0.0f});
  ExpectNear(World().GetPosition(), {0.0f, -0.1f, 0.0f});
  EXPECT_FALSE(MovementComponent::IsEnabled());
  // Called directly and not through the tool chain, to see the component's own answer: false
  // leaves the event to the others.
  auto* movement = ToolOf(true)->GetComponent<MovementComponent>();
  EXPECT_FALSE(movement->OnPress(m_right, m_left, Button::Trigger));
  EXPECT_FALSE(movement->OnRelease(m_right, m_left, Button::Trigger));
  SetMirrorMode(false);
}

TEST_F(GrabMove, ATriggerSeenUpEndsTheDragAndTheOtherHeldHandTakesTheAnchor) {
  Press(true);
  Press(false);  // a press of the other hand takes the drag over
  // True stands for the right hand and false for the left.
  EXPECT_FALSE(MovementComponent::GetGrabbingHand());
  Press(true);
  EXPECT_TRUE(MovementComponent::GetGrabbingHand());
  // The right trigger comes up without an event: the next update ends the
  // drag, and the left hand, still pressed, is anchored but does not drag.
  m_right->SetButton(Button::Trigger, 0);
  Frame();
  EXPECT_FALSE(MovementComponent::IsGrabbing());
  // False here names the left hand as the anchored one; whether a drag runs is told by IsGrabbing
  // alone.
  EXPECT_FALSE(MovementComponent::GetGrabbingHand());
  m_left->SetPosition(m_left->m_position + glm::vec3(0.1f, 0.0f, 0.0f));
  Frame();
  // A running left-hand drag would have given y = -0.1.
  ExpectNear(World().GetPosition(), glm::vec3(0.0f));
}

TEST_F(GrabMove, NoRunningExerciseLetsPressesThroughToTheOtherComponents) {
  auto* exercise = ToolOf(true)->GetComponent<ControllerExerciseComponent>();
  ASSERT_NE(exercise, nullptr);
  for (int button = 0; button < 5; ++button) {
    EXPECT_FALSE(exercise->OnPress(m_right, m_left, button));
    EXPECT_FALSE(exercise->OnRelease(m_right, m_left, button));
  }
  // The movement component below it still gets the trigger.
  Press(true);
  EXPECT_TRUE(MovementComponent::IsGrabbing());
}

TEST_F(GrabMove, ThePointerRayStartsAheadOfTheTipAndIsSharedOnlyWhenAsked) {
  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();
  UserGeometrySync& sync = *m_core->GetUserGeometrySync();
  LinePointerComponent& line = *ToolOf(true)->GetLinePointer();
  m_right->SetTip({0.5f, 0.5f, 1.0f});
  m_right->PointAlong({0.0f, 1.0f, 0.0f});
  struct Case {
    float length;
    bool record;
    float reach;
  };
  // A length of zero or below falls back to a reach of 1000.
  for (const Case& c : {Case{0.0f, false, 1000.0f}, Case{-1.0f, false, 1000.0f}, Case{2.5f, true, 2.5f}}) {
    SCOPED_TRACE(c.length);
    // Drops the previous case's line, so the counts below cover one ray.
    renderer.Clear(false);
    const std::string before = sync.GetText();
    line.DrawPointer(m_right, c.length, 0.001f, {1, 2, 3}, c.record);
    ASSERT_EQ(renderer.GetVertices().size(), 2u);
    // The world is turned a quarter: the ray points along world -x.
    ExpectNear(renderer.GetVertices()[0].position, World().ToWorld({0.5f, 0.5f, 1.0f}) + glm::vec3(-0.05f, 0, 0));
    // The reach is measured from the tip, not from the ray's start 0.05 ahead, so a length of 2.5
    // draws 2.45. The tolerance grows with the reach, to about 1.1e-4 at 1000, where floats are
    // spaced about 6e-5 apart.
    ExpectNear(renderer.GetVertices()[1].position, World().ToWorld({0.5f, 0.5f, 1.0f}) + glm::vec3(-c.reach, 0, 0),
               1e-7f * c.reach + 1e-5f);
    // The colour is passed without alpha, and the vertex comes out opaque.
    EXPECT_EQ(renderer.GetVertices()[1].color[3], 255);
    EXPECT_EQ(renderer.GetGlowLines().size(), 2u);
    EXPECT_EQ(sync.GetText() != before, c.record);
  }
}

}  // namespace
