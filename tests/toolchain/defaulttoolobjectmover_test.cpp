// Grabbing scene objects with one or two hands: the rigid one-hand grab, the
// image-arc start, two-hand scaling about the hands' midpoint and the
// hand-off when one hand lets go, objects that cannot be scaled, the flip
// menu while the wrist hand's trigger is down, and deselecting.
#include "toolchain/defaulttoolobjectmover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "support/python.h"
#include "support/tutorialsteps.h"
#include "toolchain/handsession.h"
#include "vrscene/flipmenu.h"
#include "tutorial/tutorial.h"
#include "vrscene/imagearc.h"

namespace {

constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolObjectMover' inputmode='queue' priority='5'/>
  </tool>
</tools>
)";

std::string Numbers(const glm::mat4& m) {
  std::ostringstream out;
  out.precision(9);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out << m[c][r] << ' ';
  return out.str();
}

void ExpectNear(const glm::mat4& actual, const glm::mat4& expected, float tolerance) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], tolerance) << "column " << c << " row " << r;
}

class ObjectMover : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("isPrimaryWristHand", false);
    Start(kToolList);
    // Both tips (0.07 ahead of the hands) inside the box.
    m_right->SetPose({0.1f, 0.0f, 0.0f}, glm::mat4(1.0f));
    m_left->SetPose({-0.1f, 0.0f, 0.0f}, glm::mat4(1.0f));
    box = std::make_shared<InteractiveBox>();
    box->SetSize({0.4f, 0.2f, 0.2f});
    box->SetPositionAndRotation({-0.2f, -0.1f, -0.2f}, glm::mat4(1.0f));
    m_core->GetObjectScene()->AddObject(box, "Default");
  }
  void TearDown() override {
    if (box) m_core->GetObjectScene()->RemoveObject(box, "Default");
    HandSessionTest::TearDown();
  }
  DefaultToolObjectMover& Mover(bool right) { return *ToolOf(right)->GetObjectMover(); }

  std::shared_ptr<InteractiveBox> box;
};

TEST_F(ObjectMover, OneHandCarriesTheObjectRigidlyAndOnlyATouchedPressStartsAnArcGrab) {
  ImageArc& arc = *m_core->GetImageArc();
  arc.SetGrabHand(0);
  Frame();
  ASSERT_EQ(Mover(true).GetTarget(), box);
  Press(true, kPressed);  // pressed, not touched
  EXPECT_TRUE(Mover(true).IsGrabbing());
  EXPECT_TRUE(box->grabbed);
  EXPECT_EQ(arc.GetGrabHand(), 0);

  const glm::mat4 objectAtGrab = box->GetTransform();
  const glm::mat4 handAtGrab = glm::translate(glm::mat4(1.0f), m_right->m_position);
  const glm::mat4 turned = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f)));
  m_right->SetPose({0.3f, 0.25f, -0.1f}, turned);
  m_right->SetButton(Button::Trigger, kPressed);
  Frame();
  const glm::mat4 handNow = glm::translate(glm::mat4(1.0f), m_right->m_position) * turned;
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, numpy as np\n"
      "m = [np.array([float(v) for v in a.split()]).reshape(4, 4).T for a in sys.argv[1:]]\n"
      "print(' '.join(repr(v) for v in (m[0] @ np.linalg.inv(m[1]) @ m[2]).T.flatten()))\n",
      {Numbers(handNow), Numbers(handAtGrab), Numbers(objectAtGrab)});
  ASSERT_ORACLE_OK(oracle);
  std::istringstream in(oracle.output);
  glm::mat4 expected(0.0f);
  for (int k = 0; k < 16; ++k) in >> expected[k / 4][k % 4];
  ExpectNear(box->GetTransform(), expected, 1e-5f);

  Release(true);
  EXPECT_FALSE(box->grabbed);
  // A touched and pressed trigger also starts an image-arc grab at the hand.
  Press(true, kTouchedPressed);
  EXPECT_EQ(arc.GetGrabHand(), 1);
  EXPECT_EQ(arc.GetGrabStart(), m_right->m_position);
}

TEST_F(ObjectMover, TwoHandsScaleAboutTheirMidpointAndTheRemainingHandGoesOnWithoutAJump) {
  Frame();
  Press(true);
  Frame();
  const glm::mat4 before = box->GetTransform();
  Press(false);
  Frame();
  ExpectNear(box->GetTransform(), before, 1e-6f);  // the pose holds at the second press

  // Twice the hands' distance about the same midpoint: twice the scale, and
  // the midpoint's point of the box stays put.
  const glm::vec3 midpoint(0.0f, 0.0f, -0.07f);
  const glm::vec3 boxPoint(glm::inverse(before) * glm::vec4(midpoint, 1.0f));
  m_right->SetPose({0.2f, 0.0f, 0.0f}, glm::mat4(1.0f));
  m_left->SetPose({-0.2f, 0.0f, 0.0f}, glm::mat4(1.0f));
  Frame();
  EXPECT_NEAR(box->GetScale(), 2.0f, 1e-5f);
  const glm::vec3 moved(box->GetTransform() * glm::vec4(boxPoint, 1.0f));
  EXPECT_NEAR(glm::distance(moved, midpoint), 0.0f, 1e-5f);

  // The right hand lets go: the left holds the box from where it is.
  const glm::mat4 held = box->GetTransform();
  Release(true);
  Frame();
  ExpectNear(box->GetTransform(), held, 1e-5f);
  m_left->SetPose({-0.1f, 0.05f, 0.0f}, glm::mat4(1.0f));
  Frame();
  ExpectNear(box->GetTransform(), glm::translate(glm::mat4(1.0f), {0.1f, 0.05f, 0.0f}) * held, 1e-5f);
}

TEST_F(ObjectMover, HandsJoinedAtOnePointKeepTheScale) {
  m_left->SetPose(m_right->m_position, glm::mat4(1.0f));
  Frame();
  Press(true);
  Press(false);
  m_right->SetPose({0.2f, 0.0f, 0.0f}, glm::mat4(1.0f));
  m_left->SetPose({-0.2f, 0.0f, 0.0f}, glm::mat4(1.0f));
  Frame();
  EXPECT_TRUE(std::isfinite(box->GetScale()));
  EXPECT_NEAR(box->GetScale(), 1.0f, 1e-5f);
}

TEST_F(ObjectMover, AnObjectThatCannotBeScaledTakesTheLaterHandsUpdate) {
  m_core->GetObjectScene()->RemoveObject(box, "Default");
  auto point = std::make_shared<InteractivePoint>();
  point->SetRadius(0.2f);
  point->SetPositionAndRotation({0.0f, 0.0f, -0.07f}, glm::mat4(1.0f));
  m_core->GetObjectScene()->AddObject(point, "Default");
  Frame();
  Press(true);
  Press(false);
  m_right->SetPose({0.1f, 0.3f, 0.0f}, glm::mat4(1.0f));
  m_left->SetPose({-0.1f, -0.2f, 0.0f}, glm::mat4(1.0f));
  Frame();  // the right hand updates first, the left last
  EXPECT_NEAR(glm::distance(point->position, glm::vec3(0.0f, -0.2f, -0.07f)), 0.0f, 1e-5f);
  m_core->GetObjectScene()->RemoveObject(point, "Default");
}

TEST_F(ObjectMover, TheWristSettingPicksTheHandWhoseEmptyTriggerHidesTheFlipMenu) {
  FlipMenu& flip = *m_core->GetFlipMenu();
  m_core->GetObjectScene()->RemoveObject(box, "Default");  // nothing to grab
  Frame();
  struct Case {
    bool wristLeft;
    bool right;
    bool disables;
  };
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wristLeft ? "wrist left, " : "wrist right, ") + (c.right ? "right" : "left"));
    ConfigManager::SetVariable("isPrimaryWristHand", c.wristLeft);
    flip.SetEnabled(true);
    Press(c.right);
    EXPECT_EQ(flip.GetEnabled(), !c.disables);
    flip.SetEnabled(false);
    Release(c.right);
    EXPECT_EQ(flip.GetEnabled(), c.disables);  // every release of that hand enables it
  }
}

TEST_F(ObjectMover, EachEmptyReleaseAfterAReleaseDeselectsTheObject) {
  int deselected = 0;
  std::vector<std::string> hovers;
  box->SetOnDeselect([&] { ++deselected; });
  box->SetOnHoverBegin([&](bool right) { hovers.push_back(right ? "begin R" : "begin L"); });
  box->SetOnHoverEnd([&](bool right) { hovers.push_back(right ? "end R" : "end L"); });
  Frame();
  Frame();  // still hovered: no second pulse or call
  EXPECT_EQ(hovers, (std::vector<std::string>{"begin R", "begin L"}));
  ASSERT_EQ(m_right->GetHaptics().size(), 1u);
  EXPECT_EQ(m_right->GetHaptics()[0].value, 1.0f);
  Press(true);
  Release(true);
  EXPECT_EQ(deselected, 0);
  EXPECT_EQ(m_right->GetHaptics().back().value, 0.25f);  // the grab's pulse
  m_right->SetPose({2.0f, 0.0f, 0.0f}, glm::mat4(1.0f));
  Frame();
  ASSERT_EQ(Mover(true).GetTarget(), nullptr);
  EXPECT_EQ(hovers.back(), "end R");
  EXPECT_FALSE(box->hoveredFirst);
  EXPECT_TRUE(box->hoveredSecond);
  for (int expected : {1, 2}) {
    Press(true);
    Release(true);
    EXPECT_EQ(deselected, expected);
  }
}

TEST_F(ObjectMover, ATutorialStepCanSwitchTheMoverOffAndAGrabEndsTheMoveStep) {
  Tutorial& tutorial = Tutorial::GetInstance();
  vxtest::LoadTutorialSteps(Home() + "/handfixture",
                            "<tutorial><step endevent=\"MenuMoveStep\"/>"
                            "<step endevent=\"Done\"><var name=\"NoObjectMover\" value=\"true\"/></step>"
                            "</tutorial>");
  tutorial.Start();
  Frame();
  Press(true);  // the grab ends the step
  EXPECT_EQ(tutorial.GetCurrentStep(), 1);
  Release(true);
  EXPECT_TRUE(Mover(true).IsGrabbing());  // switched off: the release is not taken
  tutorial.Stop();
  Release(true);
  EXPECT_FALSE(Mover(true).IsGrabbing());

  vxtest::LoadTutorialSteps(Home() + "/handfixture",
                            "<tutorial><step endevent=\"Done\"><var name=\"NoObjectMover\" value=\"1\"/></step>"
                            "</tutorial>");
  tutorial.Start();
  m_right->SetPose({2.0f, 0.0f, 0.0f}, glm::mat4(1.0f));
  Frame();
  EXPECT_EQ(Mover(true).GetTarget(), box);  // no hover test while off
  EXPECT_FALSE(m_toolchain->GetRightTool()->GetObjectMover()->OnPress(m_right, m_left, Button::Trigger));
  tutorial.Stop();
}

// The shipped tutorial: while it teaches the buttons the mover is off (a
// press grabs nothing); its grab step takes the grab and ends on it.
TEST_F(ObjectMover, TheShippedTutorialHoldsTheMoverWhileTeachingTheButtons) {
  Tutorial& tutorial = Tutorial::GetInstance();
  tutorial.Load();
  tutorial.Start();
  tutorial.Update(60.0f);  // past the welcome
  ASSERT_TRUE(tutorial.GetStepVariable("NoObjectMover"));
  Frame();
  Press(true);
  EXPECT_FALSE(Mover(true).IsGrabbing());
  Release(true);
  for (int guard = 0; guard < 10 && tutorial.IsRunning() && tutorial.GetStepVariable("NoObjectMover"); ++guard)
    tutorial.Update(60.0f);
  ASSERT_TRUE(tutorial.IsRunning());
  const int grab = tutorial.GetCurrentStep();
  ASSERT_EQ(tutorial.GetSteps()[grab].endevent, "MenuMoveStep");
  Frame();
  Press(true);
  EXPECT_TRUE(Mover(true).IsGrabbing());
  EXPECT_EQ(tutorial.GetCurrentStep(), grab + 1);
  Release(true);
  tutorial.Stop();
}

}  // namespace
