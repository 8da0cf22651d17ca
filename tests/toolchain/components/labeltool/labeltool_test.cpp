// The label tool on a converted project: the size dial (and that turning it
// never turns the user), placing with the project's scale (read back from
// the closed project with plyvel), picking and removing with the grip, the
// text choice and its preview, the visibility toggle and the panel's held
// clear button.
#include "toolchain/components/labeltool/labeltoollogic.h"
#include "toolchain/components/labeltool/labeltoolmenuhandler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "foundation/labelmanager/labelmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "support/temphome.h"
#include "support/volumetool.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/components/coordinatetool/coordinatereaderscene.h"
#include "toolchain/components/coordinatetool/coordinatetoolmenuhandler.h"
#include "toolchain/tool.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "vrscene/vrselector.h"

namespace {

using Button = QX::VR::IController::Button;
// A pressed button also reports the touched bit, so a simulated hold sets both; a finger merely
// resting on the touchpad is kTouched alone.
constexpr int kHeld = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller
// One frame's length; the ten-frame swipe further down therefore lasts 0.2 s.
constexpr float kDt = 0.02f;
// Label indices follow this order, 0 for Nucleus to 4 for Synapse, and the cycling and wrapping
// tests rely on there being five.
const std::vector<std::string> kTexts = {"Nucleus", "Axon", "Soma", "Dendrite", "Synapse"};

// Assembles the tool by hand around a scripted controller. Tests set the controller's state, then
// call the component handlers and Update themselves, so every frame and its length is explicit. No
// project is open until a test calls Open.
class LabelTool : public vxtest::VolumeToolTest {
 protected:
  // A skip in the base SetUp only returns from that function, so it is checked again here. After a
  // skip the members stay null, and TearDown, which still runs, has to cope with that.
  void SetUp() override {
    VolumeToolTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("primarySwipeToRotate", true);
    m_controller = std::make_shared<vxtest::ScriptedController>("right", 1, true);
    m_controller->SetAxis(0, glm::vec2(0.0f));
    m_tool = std::make_unique<Tool>(m_core.get(), "LabelTool");
    m_tool->SetIsRight(true);
    m_tool->SetController(m_controller);
    m_tool->AddComponent<DefaultToolDevices>()->SetControllers({}, nullptr, m_controller);
    m_radial = m_tool->AddComponent<RadialMenuComponent>();
    m_radial->SetPriority(10);
    m_swipe = m_tool->AddComponent<SwipeControlComponent>();
    m_swipe->SetInputMode(ToolComponent::Always);
    m_logic = m_tool->AddComponent<LabelToolLogic>();
    m_logic->SetPriority(5);
    // An empty node carries no attributes, so the logic starts from its built-in defaults; the
    // dial test's initial step of 3 depends on this.
    m_logic->Initialise(pugi::xml_node());
    m_menu = m_tool->AddComponent<LabelToolMenuHandler>();
    // Sorting comes after the last AddComponent and SetPriority, so that it covers the whole set
    // of components with their final priorities.
    m_tool->SortComponents();
  }
  void TearDown() override {
    // Only the swipe test creates a runtime. The selector has to leave the headset state while the
    // fake runtime still exists, so this precedes its reset.
    if (m_runtime) m_core->GetVRSelector()->TrySetState(VRSelector::Desktop);
    // The tool goes before the panel, because its menu handler refers to the panel's widgets, and
    // before the base TearDown, because it was built on the raw core pointer.
    m_tool.reset();
    m_panel.reset();
    m_runtime.reset();
    for (const char* name : {"primarySwipeToRotate", "showLabels"}) ConfigManager::ResetVariable(name);
    VolumeToolTest::TearDown();
  }

  // Replaces whatever placement the project opened with by a fixed one: unrotated, one unit along
  // z, scale 0.05. World points in the tests then map to the same local points on each run.
  VoxelProject* Open(const std::string& name = "Labelled", const std::vector<std::string>& texts = kTexts) {
    VoxelProject* project = OpenVolume(name, "um", texts);
    ITransformation& placement = *project->GetTransformation();
    placement.SetRotation(glm::mat4(1.0f));
    placement.SetPosition(glm::vec3(0.0f, 0.0f, 1.0f));
    placement.SetScale(0.05f);
    placement.SetAxisCorrection(glm::vec3(1.0f));
    return project;
  }
  // The hand's panel, owned here as the menu state machine owns it in a session.
  Widget* LoadPanel() {
    m_panel.reset(m_menu->LoadMenu());
    return m_panel.get();
  }
  // This and Placement need an open project, as they dereference the current one. They look it up
  // on each call, so after CloseProject and another Open they refer to the new project; a
  // reference kept from before would not.
  LabelManager& Labels() { return *m_core->GetCurrentProject()->GetLabelManager(); }
  ITransformation& Placement() { return *m_core->GetCurrentProject()->GetTransformation(); }

  // Puts the tip at a world point (unturned controller, user at the origin).
  void TipAt(const glm::vec3& world) { m_controller->SetPose(world + glm::vec3(0.0f, 0.0f, kTip), glm::mat4(1.0f)); }
  // The button state is set before the handler runs because the logic also polls the controller in
  // Update. Changing only one of the two would leave event and state in disagreement. The result
  // tells whether the logic took the event.
  bool Press(int button) {
    m_controller->SetButton(button, kHeld);
    return m_logic->OnPress(m_controller, nullptr, button);
  }
  bool Release(int button) {
    m_controller->SetButton(button, 0);
    return m_logic->OnRelease(m_controller, nullptr, button);
  }
  // The finger on the touchpad at radius 0.6 and that angle (radians).
  void Finger(float angle) { m_controller->SetAxis(0, 0.6f * glm::vec2(std::cos(angle), std::sin(angle))); }

  // The clear bar's relative width, or -1 when it has none.
  float Bar() const {
    // Needs a loaded panel that contains the countdown widget, since the lookup result is used
    // unchecked. The width is a percentage: 50 means half of the two seconds have passed.
    const Widget* bar = m_menu->GetMenuRoot()->GetChildByName(LabelToolMenuHandler::kCountdownWidget);
    for (const LayoutConstraint& c : bar->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::WIDTH) return c.value;
    return -1.0f;
  }

  // Shared with the tool, so a pose, axis or button changed here is what the components read at
  // their next call.
  std::shared_ptr<vxtest::ScriptedController> m_controller;
  std::unique_ptr<vxtest::FakeOpenVR> m_runtime;
  std::unique_ptr<Tool> m_tool;
  // These four point at components living in m_tool and dangle once it is reset.
  RadialMenuComponent* m_radial = nullptr;
  SwipeControlComponent* m_swipe = nullptr;
  LabelToolLogic* m_logic = nullptr;
  LabelToolMenuHandler* m_menu = nullptr;
  std::unique_ptr<Widget> m_panel;
};

TEST_F(LabelTool, TheShippedLabelAndCoordinateToolsHaveTheirComponents) {
  ToolFactory factory(m_core.get());
  // The empty weak pointer means the tools are built without a toolchain session, which is enough
  // to inspect their components.
  factory.LoadTools(std::weak_ptr<Toolchain>());
  for (const bool right : {true, false}) {
    const auto find = [&](const char* name) { return right ? factory.FindRightTool(name) : factory.FindLeftTool(name); };
    const std::shared_ptr<Tool> label = find("LabelTool");
    ASSERT_NE(label, nullptr);
    EXPECT_NE(label->GetComponent<LabelToolLogic>(), nullptr);
    EXPECT_NE(label->GetMenuHandler<LabelToolMenuHandler>(), nullptr);
    EXPECT_NE(label->GetSwipeControl(), nullptr);
    const RadialMenuComponent* radial = label->GetRadialMenu();
    ASSERT_NE(radial, nullptr);
    // Section 1 is left out of the comparison; the indices read are 0, 2, 3 and 4.
    const std::vector<std::string> sections = {radial->GetButtonLabel(0), radial->GetButtonLabel(2),
                                               radial->GetButtonLabel(3), radial->GetButtonLabel(4)};
    EXPECT_EQ(sections, (std::vector<std::string>{"Hide Labels", "Previous Label", "Next Label", "Cancel"}));

    const std::shared_ptr<Tool> coordinates = find("CoordinateTool");
    ASSERT_NE(coordinates, nullptr);
    EXPECT_NE(dynamic_cast<CoordinateReaderScene*>(coordinates->GetScene()), nullptr);
    EXPECT_NE(coordinates->GetMenuHandler<CoordinateToolMenuHandler>(), nullptr);
  }
}

// The step is 8 minus the detent and the scale is the step times 2.5e-4: detent 6 gives step 2 and
// 5.0e-4, detent 0 gives step 8 and 2.0e-3. The initial step of 3 does not come from the dial, so
// the first detent reached sets the size outright instead of counting on from 3.
TEST_F(LabelTool, TheDialSetsTheSizeStepFromItsFirstTurn) {
  Open();
  m_logic->Update(kDt);
  EXPECT_EQ(m_logic->GetLabelSizeStep(), 3);
  EXPECT_FLOAT_EQ(m_logic->GetLabelScale(), 7.5e-4f);

  // Clockwise turns lower the detent: 7 is the smallest size, 0 the largest.
  float angle = 0.0f;
  // The finger is placed before OnTouch so that the dial starts from this angle and not from the
  // pad's centre.
  Finger(angle);
  ASSERT_TRUE(m_logic->OnTouch(m_controller, nullptr, Button::Touchpad));
  struct Stop {
    int detent;
    int step;
    float scale;
  };
  for (const Stop& stop : {Stop{6, 2, 5.0e-4f}, Stop{0, 8, 2.0e-3f}}) {
    // 200 frames of 0.1 rad are a little over three full turns, so a dial that never reaches the
    // detent ends in a failed expectation, not an endless loop.
    for (int frame = 0; frame < 200 && m_logic->GetDial().m_detent != stop.detent; ++frame) {
      angle -= 0.1f;
      Finger(angle);
      m_logic->Update(kDt);
    }
    EXPECT_EQ(m_logic->GetDial().m_detent, stop.detent);
    EXPECT_EQ(m_logic->GetLabelSizeStep(), stop.step);
    EXPECT_FLOAT_EQ(m_logic->GetLabelScale(), stop.scale);
  }
  // A pressed touchpad (the radial menu's) does not turn it.
  m_controller->SetButton(Button::Touchpad, kHeld);
  // Two radians the other way would raise the detent and shrink the label if they counted, so an
  // unchanged step of 8 shows the press blocks the dial.
  for (int frame = 0; frame < 20; ++frame) {
    angle += 0.1f;
    Finger(angle);
    m_logic->Update(kDt);
  }
  EXPECT_EQ(m_logic->GetLabelSizeStep(), 8);
}

TEST_F(LabelTool, TurningTheDialNeverAlsoTurnsTheUser) {
  m_runtime = std::make_unique<vxtest::FakeOpenVR>();
  // The fake runtime must list a headset before the selector is asked to enter the Vive state.
  m_runtime->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  VRSelector& selector = *m_core->GetVRSelector();
  selector.Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), nullptr);
  ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
  selector.SetVR(std::make_shared<vxtest::ScriptedHeadset>(QX::VR::HTC));
  Open();
  QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
  m_swipe->Update(kDt);

  // A quick, level swipe from right to left along the touchpad's lower half:
  // a turn for the swipe control, and a clockwise circle for the dial.
  const glm::vec2 from(0.6f, -0.3f), to(-0.6f, -0.7f);
  // The first pass is the control: the same swipe without the dial has to start a turn, otherwise
  // the second pass would prove nothing.
  for (const bool dial : {false, true}) {
    // Clears the turn left by the previous pass; IsTurning could otherwise stay true from the
    // swipe alone and fail the dial's pass.
    world.StopAnimations();
    world.SetRotation(0.0f);
    m_controller->SetAxis(0, from);
    m_swipe->OnTouch(m_controller, nullptr, Button::Touchpad);
    if (dial) m_logic->OnTouch(m_controller, nullptr, Button::Touchpad);
    // Touched without pressed, since a pressed touchpad does not turn the dial.
    m_controller->SetButton(Button::Touchpad, QX::VR::IController::kTouched);
    for (int i = 1; i <= 10; ++i) {
      // Around the pad's centre the finger goes from about -27 to about -131 degrees, roughly 104
      // degrees clockwise, while moving 1.2 to the left.
      m_controller->SetAxis(0, from + (to - from) * (float(i) / 10.0f));
      m_swipe->Update(kDt);
      if (dial) m_logic->Update(kDt);
    }
    m_controller->SetButton(Button::Touchpad, 0);
    m_swipe->OnUntouch(m_controller, nullptr, Button::Touchpad);
    if (dial) m_logic->OnUntouch(m_controller, nullptr, Button::Touchpad);
    EXPECT_EQ(world.IsTurning(), !dial) << (dial ? "with the dial" : "the swipe alone");
  }
  // Shows that the second pass really moved the dial, so the missing turn is not due to a touch
  // that nobody handled.
  EXPECT_LT(m_logic->GetDial().m_detent, 7);
}

// The stored size is the label scale times the fit scale, divided by the project's scale: 7.5e-4 *
// 0.01 / 2 = 3.75e-6. The box is 100 wide, which gives the fit scale of 0.01.
TEST_F(LabelTool, PlacingStoresTheSizeForTheProjectsScale) {
  Open();
  Placement().SetScale(2.0f);
  Placement().SetBoundingBox({glm::vec3(-50.0f), glm::vec3(50.0f)});
  ASSERT_FLOAT_EQ(Placement().GetFitScale(), 0.01f);
  TipAt({0.2f, 0.4f, 1.6f});
  // Taken while the project is open and after the placement is final, because the conversion
  // depends on both; it is compared with the stored record later.
  const glm::vec3 local = m_logic->GetControllerTipPositionInProject(m_controller);
  EXPECT_TRUE(Release(Button::Trigger));
  ASSERT_EQ(m_controller->GetHaptics().size(), 1u);
  EXPECT_FLOAT_EQ(m_controller->GetHaptics()[0].value, 2.0f);
  ASSERT_EQ(Labels().GetPlacedLabels().size(), 1u);
  EXPECT_EQ(Labels().GetPlacedLabels()[0].text, "Nucleus");
  // The dump reads the database from disk, so the project has to be closed first.
  CloseProject();

  const vxtest::ProcessResult dump =
      vxtest::RunOracle("annotation_records.py", {"dump", ClosedDatabase("closed"), "default"});
  ASSERT_ORACLE_OK(dump);
  const Json::Value labels = vxtest::ParseJson(dump.output)["labels"];
  ASSERT_EQ(labels.size(), 1u) << labels;
  // The record's key is not known in advance, so the only member is taken. The array holds x, y,
  // z, the text and the size.
  const Json::Value& record = labels[labels.getMemberNames()[0]];
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(record[axis].asFloat(), local[axis], 1e-4f) << axis;
  EXPECT_EQ(record[3].asString(), "Nucleus");
  EXPECT_FLOAT_EQ(record[4].asFloat(), 3.75e-6f);

  // Without a project the trigger is still handled, and nothing happens.
  m_controller->ClearHaptics();
  EXPECT_TRUE(Release(Button::Trigger));
  EXPECT_TRUE(m_controller->GetHaptics().empty());
}

// The cases share one set of labels and one held grip, so their order matters: two labels remain,
// then one, then still one. The reach lies between 0.09, which removes, and 0.15, which does not.
TEST_F(LabelTool, WithTheGripHeldTheTriggerRemovesTheLabelNearTheTip) {
  Open();
  const glm::vec3 a(0.0f, 0.0f, 1.0f), b(0.4f, 0.0f, 1.0f);
  for (const glm::vec3& at : {a, b}) Labels().AddLabel(1, Placement().WorldToLocal(at), 1e-3f);
  struct Case {
    const char* what;
    glm::vec3 tip;
    size_t left;
  };
  const Case cases[] = {
      {"0.15 from both", a + glm::vec3(0.0f, 0.15f, 0.0f), 2},
      {"0.09 from a", a + glm::vec3(0.0f, 0.0f, 0.09f), 1},
      {"a already gone", a, 1},
  };
  EXPECT_TRUE(Press(Button::Grip));
  for (const Case& c : cases) {
    m_controller->ClearHaptics();
    TipAt(c.tip);
    EXPECT_TRUE(Release(Button::Trigger)) << c.what;
    EXPECT_EQ(Labels().GetPlacedLabels().size(), c.left) << c.what;
    EXPECT_EQ(m_controller->GetHaptics().size(), 1u) << c.what << ": pulses, found or not";
  }
  // The survivor has to be b, so the count alone cannot hide the removal of the wrong label.
  EXPECT_NEAR(Placement().LocalToWorld(Labels().GetPlacedLabels()[0].position).x, b.x, 1e-5f);

  // Pick mode shows in the button labels and ends with the grip, seen or not.
  m_logic->Update(kDt);
  EXPECT_EQ(m_tool->GetLabelVariant(), 1);
  // Only the state changes and OnRelease is not called; the next Update has to notice by polling
  // that the grip is up.
  m_controller->SetButton(Button::Grip, 0);
  m_logic->Update(kDt);
  EXPECT_FALSE(m_logic->IsPickMode());
  EXPECT_EQ(m_tool->GetLabelVariant(), 0);
}

TEST_F(LabelTool, TextsCycleAndTheChosenOneIsPreviewedAtTheTip) {
  UseTextEngine();
  Open();
  struct Step {
    bool next;
    int index;
  };
  // From index 0 a step back wraps to 4 and a step on wraps to 0 again. The sequence ends on 0,
  // the index whose texture the preview is checked against.
  for (const Step& s : {Step{false, 4}, Step{true, 0}, Step{true, 1}, Step{false, 0}}) {
    if (s.next) {
      m_logic->NextLabel();
    } else {
      m_logic->PreviousLabel();
    }
    EXPECT_EQ(m_logic->GetLabelIndex(), s.index);
  }

  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();
  // Drops anything recorded earlier, so the single billboard counted below comes from this Update.
  renderer.Clear(false);
  TipAt({0.1f, 0.2f, 1.3f});
  m_logic->Update(kDt);
  ASSERT_EQ(renderer.GetBillboards().size(), 1u);
  const GeometryRenderer::TexturedRecord& board = renderer.GetBillboards()[0];
  EXPECT_EQ(board.texture, Labels().GetLabelTexture(0).texture);
  const GeometryRenderer::Vertex& at = renderer.GetVertices()[board.vertexIndex];
  EXPECT_EQ(at.position, m_logic->GetControllerTipPosition(m_controller));
  // The preview is drawn in world space with the plain label scale, unlike a placed label, whose
  // size is converted for the project.
  EXPECT_FLOAT_EQ(at.size, m_logic->GetLabelScale());
}

// A shorter text list (another project) never indexes past its end.
TEST_F(LabelTool, TheChosenIndexWrapsIntoAShorterList) {
  Open();
  // The step back from 0 picks the last text, and that index outlives the project being closed.
  m_logic->PreviousLabel();
  ASSERT_EQ(m_logic->GetLabelIndex(), 4);
  CloseProject();
  Open("Short", {"One", "Two"});
  TipAt({0.0f, 0.1f, 1.0f});
  m_logic->Update(kDt);
  EXPECT_EQ(m_logic->GetLabelIndex(), 0);  // 4 mod 2
  Release(Button::Trigger);
  ASSERT_EQ(Labels().GetPlacedLabels().size(), 1u);
  EXPECT_EQ(Labels().GetPlacedLabels()[0].text, "One");
  m_logic->NextLabel();
  EXPECT_EQ(m_logic->GetLabelIndex(), 1);
}

TEST_F(LabelTool, ToggleSavesShowLabelsAndOffersTheOpposite) {
  Open();
  int calls = 0;
  // The callback captures a local by reference, so it has to be removed before the test returns.
  ConfigManager::SetVariableChangedCallback([&] { ++calls; });
  const bool start = ConfigManager::GetVariable<bool>("showLabels");
  const std::string config =
      QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // Reads the saved file with a separate XML parser, so the check does not depend on
  // ConfigManager's own reading. With no entry or several, the script prints the whole list, which
  // matches neither True nor False.
  const auto stored = [&] {
    const vxtest::ProcessResult read = vxtest::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "found = [e.get('value') for e in ET.parse(sys.argv[1]).getroot() if e.get('name') == 'showLabels']\n"
        "print(found[0] if len(found) == 1 else found)\n",
        {config});
    // The EXPECT form is needed because an ASSERT returns without a value, which this lambda
    // cannot do.
    EXPECT_ORACLE_OK(read);
    return read.output.substr(0, read.output.find('\n'));
  };
  Widget* up = m_radial->GetPanel()->GetChildren().at(0)->GetChildren().at(0);
  // Fetches the texture anew on each call, since a toggle swaps the one in the material.
  const auto icon = [&] { return up->GetProxy().GetMaterial()->GetTextures().at(0); };
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  EXPECT_EQ(m_radial->GetButtonLabel(0), "Hide Labels");

  m_logic->ToggleLabelVisibility();
  EXPECT_EQ(ConfigManager::GetVariable<bool>("showLabels"), !start);
  EXPECT_EQ(stored(), start ? "False" : "True");
  EXPECT_EQ(m_radial->GetButtonLabel(0), start ? "Show Labels" : "Hide Labels");
  EXPECT_EQ(icon(), textures.GetTexture(start ? "show.pvr" : "hide.pvr", true));

  m_logic->ToggleLabelVisibility();
  EXPECT_EQ(ConfigManager::GetVariable<bool>("showLabels"), start);
  EXPECT_EQ(stored(), start ? "True" : "False");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(m_radial->GetButtonLabel(0), "Hide Labels");
  EXPECT_EQ(icon(), textures.GetTexture("hide.pvr", true));
  ConfigManager::SetVariableChangedCallback(nullptr);
}

TEST_F(LabelTool, HoldingTheClearButtonTwoSecondsClearsOnce) {
  Open();
  ASSERT_NE(LoadPanel(), nullptr);
  const glm::vec3 at = Placement().WorldToLocal({0.0f, 0.0f, 1.0f});
  struct Case {
    const char* what;
    float releaseAt;  // seconds of holding before the trigger goes up; 0: never
    size_t left;
  };
  const Case cases[] = {{"let go at 1.9 s", 1.9f, 2}, {"held 2.1 s", 0.0f, 0}};
  for (const Case& c : cases) {
    // Each case starts afresh; the first one leaves its labels behind.
    Labels().ClearLabels();
    Labels().AddLabel(0, at, 1e-3f);
    Labels().AddLabel(2, at + glm::vec3(1.0f), 1e-3f);
    // The handler polls the trigger during its updates, so the button is already down when the
    // press event arrives.
    m_controller->SetButton(Button::Trigger, kHeld);
    m_menu->EventReceiver_OnEvent(QX::GUIPressEvent{LabelToolMenuHandler::kClearAction, "", 0});
    float held = 0.0f;
    for (int frame = 0; frame < 21; ++frame) {
      // The small tolerance absorbs the rounding of repeated 0.1 additions. For 1.9 s the trigger
      // goes up before the twentieth update, the one that would complete two seconds.
      if (c.releaseAt > 0.0f && held >= c.releaseAt - 1e-4f) m_controller->SetButton(Button::Trigger, 0);
      m_menu->Update(0.1f);
      held += 0.1f;
      // Ten updates of 0.1 s have run by now, half of the two seconds.
      if (frame == 9) {
        EXPECT_NEAR(Bar(), 50.0f, 1e-3f) << c.what;
      }
    }
    EXPECT_EQ(Labels().GetPlacedLabels().size(), c.left) << c.what;
    EXPECT_FALSE(m_menu->IsClearActive()) << c.what;
    EXPECT_EQ(Bar(), 0.0f) << c.what;
    // In the second case the trigger is still down, so a label added now must survive the next
    // update: one hold clears once.
    Labels().AddLabel(0, at, 1e-3f);
    m_menu->Update(0.1f);
    EXPECT_EQ(Labels().GetPlacedLabels().size(), c.left + 1) << c.what;
  }
  // Another action's press starts nothing.
  m_menu->EventReceiver_OnEvent(QX::GUIPressEvent{"clear_labels_other", "", 0});
  EXPECT_FALSE(m_menu->IsClearActive());
}

TEST_F(LabelTool, MalformedPanelWithoutTheBarStillClearsAndSaysSo) {
  const std::filesystem::path fixture = std::filesystem::path(Home()) / "barless";
  std::filesystem::create_directories(fixture / "Menus");
  vxtest::WriteFile((fixture / "Menus" / "LabelToolMenu.xml").string(),
                    "<layout><body name=\"LabelToolMenu\" class=\"Static\">"
                    "<element name=\"clear_labels\" class=\"Button\" action=\"clear_labels\"/></body></layout>");
  // The fixture is added ahead of the shipped data, so its panel is found first while other
  // resources still come from the shipped directory.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fixture);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  Open();
  ASSERT_NE(LoadPanel(), nullptr);
  Labels().AddLabel(0, glm::vec3(0.0f), 1e-3f);
  vxtest::LogCapture log;
  m_controller->SetButton(Button::Trigger, kHeld);
  m_menu->EventReceiver_OnEvent(QX::GUIPressEvent{LabelToolMenuHandler::kClearAction, "", 0});
  // 2.5 s of holding, comfortably past the two seconds.
  for (int frame = 0; frame < 25; ++frame) m_menu->Update(0.1f);
  EXPECT_TRUE(Labels().GetPlacedLabels().empty());
  // One message for the whole hold, not one for each of the 25 updates.
  EXPECT_EQ(log.Count("clear_labels_countdown"), 1);
}

}  // namespace
