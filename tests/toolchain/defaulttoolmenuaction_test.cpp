// The controller as the menus' pointer: the nearer of tablet and panel takes
// the press (the panel at a tie, where the cursors stay put), the menu
// button closes the top menu, the stick scrolls the panel through the
// session's event manager, and the tutorial's button hints.
#include "toolchain/defaulttoolmenuaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "support/tutorialsteps.h"
#include "toolchain/handsession.h"
#include "tutorial/tutorial.h"
#include "virtualdisplay/virtualdisplay.h"
#include "interactiveobject/interactiveobject.h"
#include "vrscene/tablet.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "vrscene/vrselector.h"

namespace {

constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolMenuAction' inputmode='queue' priority='10'/>
    <component class='LinePointerComponent' inputmode='always'/>
    <component class='SwipeControlComponent' inputmode='queue' priority='1'/>
  </tool>
</tools>
)";

// An open menu that remembers being closed.
class OpenMenu : public MenuState {
 public:
  OpenMenu(MenuStateMachine* machine, int* closed) : MenuState(machine), m_closed(closed) {}
  bool IsMenuOpen() const override { return true; }
  void Close() override { ++*m_closed; }

 private:
  int* m_closed;
};

template <class Event>
class Recorder : public QX::EventReceiver<Event> {
 public:
  explicit Recorder(QX::EventManager& events) { events.Subscribe<Event>(this, 255); }
  void EventReceiver_OnEvent(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

class MenuPointer : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    // A headset state (the stick schemes need one) with an Oculus family.
    runtime = std::make_unique<vxtest::FakeOpenVR>();
    runtime->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    VRSelector& selector = *m_core->GetVRSelector();
    selector.Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), nullptr);
    ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
    selector.SetVR(std::make_shared<vxtest::ScriptedHeadset>(QX::VR::Oculus));
    Start(kToolList);
    Menus().PushState<OpenMenu>(&closed);
    m_right->SetAxis(0, glm::vec2(0.0f));
    m_right->SetButton(Button::Touchpad, 0);

    // The panel's centre straight ahead of its origin, and the distance there.
    VirtualDisplay& display = Display();
    const glm::mat4 panel = display.GetPanelTransform();
    const glm::vec3 origin(panel[3]);
    forward = glm::normalize(glm::vec3(panel * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f)));
    const MenuViewIntersection probe = display.GetIntersection(origin, forward, 0);
    ASSERT_EQ(probe.view, 0);
    ASSERT_GT(probe.distance, 1.0f);
    panelPoint = origin + probe.distance * forward;
    tip = panelPoint - 0.6f * forward;
    m_right->SetTip(tip);
    m_right->PointAlong(forward);
    m_left->PointAlong(-forward);  // the left hand points at nothing
  }
  void TearDown() override {
    if (runtime && m_core) m_core->GetVRSelector()->TrySetState(VRSelector::Desktop);
    HandSessionTest::TearDown();
    runtime.reset();
  }
  VirtualDisplay& Display() { return *m_core->GetVirtualDisplay(); }
  Tablet& Pad() { return *m_core->GetTablet(); }
  // The tablet's screen across the ray at that distance from the tip (the
  // screen is the box's -y face; (0.2, 0.15) lies on it).
  void PlaceTablet(float distance) {
    const glm::vec3 helper = std::fabs(forward.z) > 0.9f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 0.0f, 1.0f);
    const glm::vec3 side = glm::normalize(glm::cross(forward, helper));
    const glm::vec3 up = glm::cross(side, forward);
    glm::mat4 box(glm::vec4(side, 0.0f), glm::vec4(forward, 0.0f), glm::vec4(up, 0.0f), glm::vec4(0, 0, 0, 1));
    box[3] = glm::vec4(tip - glm::vec3(box * glm::vec4(0.2f, -distance, 0.15f, 0.0f)), 1.0f);
    Pad().SetTransform(box);
    Pad().SetIsShown(true);
  }
  DefaultToolMenuAction& Action() { return *ToolOf(true)->GetComponent<DefaultToolMenuAction>(); }

  // Nudges the tablet until its hit and the panel's are the same float.
  void TieTablet() {
    float distance = 0.6f;
    for (int step = 0; step < 400; ++step) {
      PlaceTablet(distance);
      const float tablet = Pad().GetIntersection(m_right).distance;
      const float panel = Display().GetIntersection(m_right, true).distance;
      if (tablet == panel) return;
      distance = std::nextafter(distance, tablet < panel ? 1.0f : 0.0f);
    }
    FAIL() << "no distance gives a tie";
  }

  std::unique_ptr<vxtest::FakeOpenVR> runtime;
  int closed = 0;
  glm::vec3 forward{0.0f};
  glm::vec3 panelPoint{0.0f};
  glm::vec3 tip{0.0f};
};

TEST_F(MenuPointer, TheNearerHitTakesThePressAndATieGoesToThePanelWithoutMovingCursors) {
  Recorder<QX::GUIPointerMoveEvent> moves(*m_core->GetEventManager());
  PlaceTablet(0.4f);
  ASSERT_NEAR(Pad().GetIntersection(m_right).distance, 0.4f, 1e-4f);
  EXPECT_TRUE(Action().OnPress(m_right, m_left, Button::Trigger));
  EXPECT_EQ(Pad().GetDrawingHand(), 0);
  EXPECT_FALSE(Display().IsCursorDown(0, 0));
  EXPECT_TRUE(Action().OnRelease(m_right, m_left, Button::Trigger));
  EXPECT_EQ(Pad().GetDrawingHand(), -1);
  ASSERT_EQ(m_right->GetHaptics().size(), 1u);
  EXPECT_EQ(m_right->GetHaptics()[0].value, 2.0f);
  Frame();
  EXPECT_FALSE(moves.events.empty());  // the tablet's cursor moved

  TieTablet();
  moves.events.clear();
  Frame();
  EXPECT_TRUE(moves.events.empty());
  EXPECT_TRUE(Action().OnPress(m_right, m_left, Button::Trigger));
  EXPECT_TRUE(Display().IsCursorDown(0, 0));
  EXPECT_EQ(Pad().GetDrawingHand(), -1);
  Action().OnRelease(m_right, m_left, Button::Trigger);

  // Nothing hit: the trigger is not taken.
  Pad().SetIsShown(false);
  m_right->PointAlong(-forward);
  EXPECT_FALSE(Action().OnPress(m_right, m_left, Button::Trigger));
}

TEST_F(MenuPointer, TheMenuButtonClosesTheTopMenuOnItsRelease) {
  EXPECT_TRUE(Action().OnPress(m_right, m_left, Button::Menu));
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(Action().OnRelease(m_right, m_left, Button::Menu));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(Action().OnPress(m_right, m_left, Button::Grip));
}

TEST_F(MenuPointer, TheStickScrollsEveryFrameUpAndDownAndStepsOnceSideways) {
  Recorder<QX::BasicEvents::OnScrollEvent> scrolls(*m_core->GetEventManager());
  Frame();  // the swipe control takes the stick scheme of the Oculus family
  m_right->SetButton(Button::Touchpad, QX::VR::IController::kTouched);
  m_right->SetAxis(0, {0.0f, 0.8f});
  for (int frame = 0; frame < 3; ++frame) Frame();
  ASSERT_EQ(scrolls.events.size(), 3u);
  for (const auto& scroll : scrolls.events) {
    EXPECT_NEAR(scroll.delta, 0.16f, 1e-6f);
    EXPECT_TRUE(scroll.fromPointer);
    EXPECT_EQ(scroll.pointer, 0);
  }

  // Sideways: one step per deflection, after the stick was near the centre.
  scrolls.events.clear();
  m_right->SetAxis(0, {0.0f, 0.0f});
  Frame();
  m_right->SetAxis(0, {0.9f, 0.0f});
  for (int frame = 0; frame < 3; ++frame) Frame();
  m_right->SetAxis(0, {0.3f, 0.0f});  // not yet within 0.2
  Frame();
  m_right->SetAxis(0, {0.9f, 0.0f});
  Frame();
  ASSERT_EQ(scrolls.events.size(), 1u);
  EXPECT_NEAR(scrolls.events[0].delta, 0.9f, 1e-6f);
  m_right->SetAxis(0, {0.1f, 0.0f});
  Frame();
  m_right->SetAxis(0, {-0.9f, 0.0f});
  Frame();
  ASSERT_EQ(scrolls.events.size(), 2u);
  EXPECT_NEAR(scrolls.events[1].delta, -0.9f, 1e-6f);

  // Pressed rather than touched, or pointing at nothing: no scrolling.
  scrolls.events.clear();
  m_right->SetAxis(0, {0.0f, 0.8f});
  m_right->SetButton(Button::Touchpad, QX::VR::IController::kTouched | QX::VR::IController::kPressed);
  Frame();
  m_right->SetButton(Button::Touchpad, QX::VR::IController::kTouched);
  m_right->PointAlong(-forward);
  Frame();
  EXPECT_TRUE(scrolls.events.empty());
}

TEST_F(MenuPointer, TheRayAndTheTutorialsHintsAreDrawn) {
  ConfigManager::SetVariable("showButtonLabels", false);
  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();
  auto drawn = [&](const glm::vec3& at) {
    for (const GeometryRenderer::Vertex& vertex : renderer.GetVertices())
      if (glm::distance(vertex.position, at) < 1e-4f) return true;
    return false;
  };
  renderer.Clear(false);
  Frame();
  // The ray runs from 0.05 ahead of the tip to the panel, 0.6 away.
  EXPECT_TRUE(drawn(tip + 0.05f * forward));
  EXPECT_TRUE(drawn(panelPoint));
  const size_t plain = renderer.GetVertices().size();
  const size_t plainBillboards = renderer.GetBillboards().size();

  Tutorial& tutorial = Tutorial::GetInstance();
  vxtest::LoadTutorialSteps(Home() + "/handfixture",
                            "<tutorial><step endevent=\"MenuMoveStep\"><var name=\"TriggerButton\" value=\"true\"/>"
                            "<var name=\"GripButton\" value=\"true\"/><var name=\"MenuButton\" value=\"false\"/>"
                            "</step></tutorial>");
  tutorial.Start();
  renderer.Clear(false);
  Frame();
  tutorial.Stop();
  // Per hint a leader line (2 vertices) and its billboard (1), on both hands.
  EXPECT_EQ(renderer.GetVertices().size(), plain + 2u * 2u * 3u);
  EXPECT_EQ(renderer.GetBillboards().size(), plainBillboards + 2u * 2u);
}

TEST_F(MenuPointer, AHintTurnsToTheViewerAndTakesAFixedSideWithTheHeadStraightAbove) {
  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();
  auto controller = std::make_shared<vxtest::ScriptedController>();
  controller->SetPose(glm::vec3(0.0f), glm::mat4(1.0f));
  struct Case {
    glm::vec3 head;
    glm::vec3 label;  // the controller at the origin, unturned, offset 0
  };
  const Case cases[] = {{{2.0f, 0.0f, 0.0f}, {0.05f, 0.07f, 0.05f}},
                        {{0.0f, 0.0f, 1.0f}, {0.07f, 0.0f, 0.1f}},
                        {{0.0f, 0.0f, -1.0f}, {0.07f, 0.0f, 0.0f}},
                        {{0.0f, 0.0f, 0.0f}, {0.07f, 0.0f, 0.05f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.x + 10.0f * c.head.z);
    World().SetTrackedPoint(c.head);
    renderer.Clear(false);
    DefaultToolMenuAction::DrawButtonHint(m_core.get(), controller, glm::vec3(0.0f), {350, 70}, "Trigger button",
                                          {80, 80, 80, 255});
    ASSERT_EQ(renderer.GetVertices().size(), 3u);
    const glm::vec3 label = renderer.GetVertices()[1].position;
    EXPECT_NEAR(glm::distance(label, c.label), 0.0f, 1e-6f) << label.x << " " << label.y << " " << label.z;
    EXPECT_EQ(renderer.GetVertices()[2].position, label);  // the billboard
  }
}

}  // namespace
