// The cut-plane tool's panel for both hands: the list of cuts, deleting by
// holding, the settings that the other hand's panel follows, the radial
// reset without a project, and the refusal of bad action arguments.
#include "toolchain/components/cutplane/cutplanetoolmenuhandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/cutplanemanager.h"
#include "projects/headslabmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

using Button = QX::VR::IController::Button;

// What a render proxy keeps of a colour given to it.
glm::vec4 ProxyColor(const glm::vec4& colour) {
  // Expected and actual colours then pass through the same proxy conversion, so the tests can
  // compare them with exact equality and need no tolerance.
  QX::RenderProxy proxy;
  proxy.SetColor(colour);
  return proxy.GetColor();
}

// The tool makes the two components through AddComponent, so cut and menu must not be used once
// tool is reset. The panel is not part of the tool and is deleted separately in TearDown.
struct Hand {
  std::unique_ptr<Tool> tool;
  CutPlane* cut = nullptr;
  CutPlaneToolMenuHandler* menu = nullptr;
  Widget* root = nullptr;  // the panel; owned here as a panel would own it
};

// Two complete tools, right and left, share one core and one project, so a change made through one
// panel can be checked on the other.
class CutPlaneMenuTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // A skip returns from SetUp, but TearDown still runs. It copes because the unique_ptrs are
    // then empty and the panel pointers null.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    OpenProject();
    for (const bool right : {true, false}) {
      Hand& hand = right ? rightHand : leftHand;
      hand.tool = std::make_unique<Tool>(core.get(), "CutplaneTool");
      hand.tool->SetIsRight(right);
      hand.tool->SetController(right ? rightController : leftController);
      hand.tool->AddComponent<DefaultToolDevices>()->SetControllers({}, leftController, rightController);
      hand.cut = hand.tool->AddComponent<CutPlane>();
      // A default-constructed pugi node is a null handle that yields empty attributes, so the cut
      // plane starts without any settings from XML.
      hand.cut->Initialise(pugi::xml_node());
      hand.menu = hand.tool->AddComponent<CutPlaneToolMenuHandler>();
      hand.root = hand.menu->LoadMenu();
      ASSERT_NE(hand.root, nullptr);
    }
  }
  void TearDown() override {
    // The configuration is static and outlives the fixture, so these settings are put back for the
    // next test.
    ConfigManager::SetVariable("snapToAxis", false);
    ConfigManager::SetVariable("showAllPlanes", false);
    ConfigManager::SetVariable("cutplaneAngleOffset", 0.0f);
    // The tools go before the core, since they were built with a raw pointer to it.
    for (Hand* hand : {&rightHand, &leftHand}) {
      hand->tool.reset();
      delete hand->root;
    }
    core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  void OpenProject() {
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
  }
  // SetCutPlaneObject takes no slot and writes to the selected one, so the slot is selected first
  // and stays selected afterwards; tests that need another active plane must reselect it. The
  // normal (0, 0, 1) keeps even slot 0 different from the zero vector, which the tests read as an
  // empty slot. Slot 4 gets (0, 0, 1, 0.4).
  void SetPlane(int slot) {
    project->GetOctree()->SelectCutplaneIndex(slot);
    project->SetCutPlaneObject(glm::vec4(0.0f, 0.0f, 1.0f, 0.1f * float(slot)), false);
  }
  // Feeds the menu the event a widget would send. Checkbox actions carry their state in value, 1
  // for ticked, and slider actions their position in x.
  static void Act(Hand& hand, const std::string& action, const std::string& argument = "", int value = 0,
                  float x = 0.0f, int pointer = 0) {
    QX::BasicEvents::GUIAction a;
    a.action = action;
    a.argument = argument;
    a.value = value;
    a.x = x;
    a.pointer = pointer;
    hand.menu->EventReceiver_OnEvent(a);
  }
  static Widget* Find(const Hand& hand, const std::string& name) { return hand.root->FindByName(name); }
  static bool Checked(const Hand& hand, const std::string& name) {
    return dynamic_cast<CheckBox*>(Find(hand, name))->IsChecked();
  }
  static std::string Text(const Hand& hand, const std::string& name) {
    return dynamic_cast<Label*>(Find(hand, name))->GetText();
  }
  // Returns the first constraint of the wanted kind. NaN for a missing one makes the comparisons
  // in these tests fail, as it neither equals nor exceeds any number.
  static float Constraint(Widget* widget, int kind) {
    for (const LayoutConstraint& c : widget->GetLayoutConstraints())
      if (c.kind == kind) return c.value;
    return NAN;
  }
  // The bar's name carries no slot number, so the search starts at the row's own root and not at
  // the whole panel.
  Widget* DeleteBar(int slot) { return Find(rightHand, "item_root_" + std::to_string(slot))->FindByName("delete_progress"); }

  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;  // owned by the core
  std::shared_ptr<vxtest::ScriptedController> rightController =
      std::make_shared<vxtest::ScriptedController>("right", 2, true);
  std::shared_ptr<vxtest::ScriptedController> leftController =
      std::make_shared<vxtest::ScriptedController>("left", 1, false);
  Hand rightHand, leftHand;
};

TEST_F(CutPlaneMenuTest, CutsTabListsThePlanesInUseAtTheirSlots) {
  for (const int slot : {0, 1, 4}) SetPlane(slot);
  // SetPlane left slot 4 selected; choosing 1 puts the accent colour on the middle row.
  project->GetOctree()->SelectCutplaneIndex(1);
  Act(rightHand, "cutsTab");
  rightHand.menu->Update(0.01f);
  Widget* container = Find(rightHand, "cut_list_container");
  ASSERT_EQ(container->GetChildren().size(), 3u);
  const int slots[] = {0, 1, 4};
  for (size_t k = 0; k < 3; ++k) {
    Widget* item = container->GetChildren()[k];
    // Rows are placed by slot, not by position in the list: slot 4 is the third child but sits at
    // 360, leaving a gap for the empty slots 2 and 3.
    EXPECT_FLOAT_EQ(Constraint(item, LayoutConstraint::TOP), 90.0f * float(slots[k]));
    Widget* root = item->FindByName("item_root_" + std::to_string(slots[k]));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dynamic_cast<InputWidget*>(root)->GetArgument(), std::to_string(slots[k]));
    EXPECT_EQ(dynamic_cast<Label*>(item->FindByName("item_name"))->GetText(),
              "<b>#" + std::to_string(slots[k]) + "</b>");
    // Comparing two booleans checks both directions: the active row has the accent colour and the
    // other rows do not.
    EXPECT_EQ(root->GetProxy().GetColor() == ProxyColor(GUILoader::GetInstance().GetColorVariable("Accent")),
              slots[k] == 1)
        << "slot " << slots[k];
    // The manager's colours run from 0 to 255, the widget's from 0 to 1.
    EXPECT_EQ(item->FindByName("item_color")->GetProxy().GetColor(),
              ProxyColor(project->GetCutPlaneManager()->GetColor(slots[k]) / 255.0f));
  }
  // The scroll length covers ten slots of 90 each, however few are in use.
  EXPECT_FLOAT_EQ(dynamic_cast<ScrollWindow*>(container)->GetContentLength(), 900.0f);
}

// A held delete takes about half a second at any frame rate; letting go of
// the trigger earlier empties the bar and keeps the plane.
TEST_F(CutPlaneMenuTest, HoldingDeleteRemovesThePlaneAfterHalfASecond) {
  for (const float rate : {30.0f, 90.0f}) {
    for (const int slot : {0, 1, 2}) SetPlane(slot);
    project->GetOctree()->SelectCutplaneIndex(2);
    Act(rightHand, "cutsTab");
    rightHand.menu->Update(0.0f);
    // The menu learns from the controller's trigger whether the hold goes on, so the button must
    // be down before the updates start.
    rightController->SetButton(Button::Trigger, QX::VR::IController::kPressed);
    rightHand.menu->EventReceiver_OnEvent(QX::GUIPressEvent{"delete_item", "2", 0});
    const float dt = 1.0f / rate;
    int frames = 0;
    // The frame limit ends the loop if the plane is never removed; the time check below then fails
    // instead of the test hanging.
    while (project->GetPlaneList()[2] != glm::vec4(0.0f) && frames < 200) {
      rightHand.menu->Update(dt);
      ++frames;
      if (frames == 3) {
        // After three frames the hold has lasted 3 / rate seconds, which is 6 / rate of the half
        // second. As a percentage that is 20 at 30 frames a second and about 6.67 at 90.
        EXPECT_NEAR(Constraint(DeleteBar(2), LayoutConstraint::WIDTH), 6.0f / rate * 100.0f, 1e-3f);
      }
    }
    // Removal can fall on a frame boundary either side of the half second, so one frame of error
    // is allowed: 14 to 16 frames at 30 a second.
    EXPECT_NEAR(frames * dt, 0.5f, dt + 1e-4f) << rate << " frames a second";
    EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 0) << "the deleted plane was active";
    EXPECT_EQ(rightHand.menu->GetPendingDelete(), -1);

    // An early release.
    rightHand.menu->EventReceiver_OnEvent(QX::GUIPressEvent{"delete_item", "1", 0});
    // Five frames last about 0.17 s at 30 frames a second and 0.06 s at 90, both well short of
    // removal.
    for (int i = 0; i < 5; ++i) rightHand.menu->Update(dt);
    EXPECT_GT(Constraint(DeleteBar(1), LayoutConstraint::WIDTH), 0.0f);
    rightController->SetButton(Button::Trigger, 0);
    rightHand.menu->Update(dt);
    EXPECT_EQ(Constraint(DeleteBar(1), LayoutConstraint::WIDTH), 0.0f);
    EXPECT_EQ(rightHand.menu->GetDeleteHoldTime(), 0.0f);
    EXPECT_NE(project->GetPlaneList()[1], glm::vec4(0.0f));
    // Planes 0 and 1 are still set here; the reset clears the way for the second frame rate.
    project->ResetCutPlaneObject();
  }
}

TEST_F(CutPlaneMenuTest, AngleSliderStoresTheRoundedValueAndSharesIt) {
  // Both flags start cleared, so the one found set later must come from the slider action.
  project->GetCutPlaneManager()->SetRefreshFlags({false, false});
  // 12.6 tells rounding from truncation, which would give 12.
  Act(rightHand, "cutplane_angle_offset", "", 0, 12.6f);
  EXPECT_EQ(ConfigManager::GetVariable<float>("cutplaneAngleOffset"), 13.0f);
  EXPECT_EQ(Text(rightHand, "cutplane_angle_offset_value"), "13");
  EXPECT_EQ(core->GetWorldState()->Read<float>(StateSync::WorldState::CUTPLANE_ANGLE_OFFSET), 13.0f);
  EXPECT_EQ(project->GetCutPlaneManager()->GetRefreshFlags(), std::make_pair(false, true)) << "the left panel's turn";
  // The left panel's update copies the shared value into its label and clears its own flag.
  leftHand.menu->Update(0.01f);
  EXPECT_EQ(Text(leftHand, "cutplane_angle_offset_value"), "13");
  EXPECT_EQ(project->GetCutPlaneManager()->GetRefreshFlags(), std::make_pair(false, false));
}

TEST_F(CutPlaneMenuTest, SnapToAxisReachesBothHandsTools) {
  ConfigManager::SetVariable("snapToAxis", false);
  for (Hand* hand : {&rightHand, &leftHand}) hand->menu->Update(0.01f);
  Act(rightHand, "snap_to_axis", "", 1);
  EXPECT_FALSE(rightHand.cut->GetSnapToAxis()) << "not before the next update";
  for (Hand* hand : {&rightHand, &leftHand}) {
    hand->menu->Update(0.01f);
    EXPECT_TRUE(hand->cut->GetSnapToAxis()) << (hand == &rightHand ? "right" : "left");
    EXPECT_TRUE(Checked(*hand, "snap_to_axis_checkbox"));
  }
}

TEST_F(CutPlaneMenuTest, HeadSlabBoxFollowsTheHandThatHoldsIt) {
  Act(rightHand, "head_slab", "", 1);
  EXPECT_TRUE(project->GetSlabManager()->GetEnabled());
  for (Hand* hand : {&rightHand, &leftHand}) hand->menu->Update(0.01f);
  EXPECT_TRUE(Checked(rightHand, "head_slab_checkbox"));
  EXPECT_FALSE(Checked(leftHand, "head_slab_checkbox"));
  Act(leftHand, "head_slab", "", 1);
  for (Hand* hand : {&rightHand, &leftHand}) hand->menu->Update(0.01f);
  EXPECT_FALSE(Checked(rightHand, "head_slab_checkbox"));
  EXPECT_TRUE(Checked(leftHand, "head_slab_checkbox"));
}

TEST_F(CutPlaneMenuTest, ResetWithoutAProjectStillSharesTenEmptyPlanes) {
  core->SetProject(nullptr);
  MultiplayerClient& client = *core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.SetUserId(0);
  rightHand.cut->ResetCuts();
  const std::vector<std::string> records = client.GetQueuedRecords();
  ASSERT_EQ(records.size(), 1u);
  uint32_t type = 0;
  // The record starts with its type in four bytes; copying them out avoids an unaligned read.
  std::memcpy(&type, records[0].data(), 4);
  EXPECT_EQ(type, uint32_t(IStateProcessor::Cutplanes));
  ASSERT_GE(records[0].size(), 4u + 10u * sizeof(glm::vec4));
  // Searches the last 160 bytes, ten planes of 16 bytes, for anything other than zero. The size
  // check above keeps the subtraction from wrapping and the type field out of the range.
  EXPECT_EQ(records[0].find_first_not_of('\0', records[0].size() - 10 * sizeof(glm::vec4)), std::string::npos);
  ASSERT_EQ(rightController->GetHaptics().size(), 1u);
  EXPECT_EQ(rightController->GetHaptics()[0].value, 2.0f);
  client.SetState(MultiplayerClient::Disconnected);
}

// Our widgets only ever carry slot numbers 0-9; anything else is refused
// before it reaches the driver, whose slot index is unchecked.
TEST_F(CutPlaneMenuTest, MalformedArgumentsAndValuesAreIgnored) {
  for (const int slot : {0, 1, 2}) SetPlane(slot);
  project->GetOctree()->SelectCutplaneIndex(1);
  vxtest::LogCapture log;
  // Covers a non-number, one past the last slot, a negative, trailing text, an empty string, a
  // leading space and a number too large for 32 bits.
  for (const char* argument : {"x", "10", "-1", "3x", "", " 3", "99999999999"}) {
    Act(rightHand, "select_cut", argument);
    rightHand.menu->EventReceiver_OnEvent(QX::GUIPressEvent{"delete_item", argument, 0});
    EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 1) << '"' << argument << '"';
    EXPECT_EQ(rightHand.menu->GetPendingDelete(), -1) << '"' << argument << '"';
  }
  // Seven arguments, sent once as a selection and once as a delete press, give 14 messages.
  EXPECT_EQ(log.Count("Cut-plane menu: ignoring"), 14);
  // A valid slot still works after the refusals, so the unchanged index above was not due to a
  // menu that ignores every selection.
  Act(rightHand, "select_cut", "2");
  EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 2);

  ConfigManager::SetVariable("slabWidthR", 0.1f);
  ConfigManager::SetVariable("slicePatchSizeR", 0.3f);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Act(rightHand, "slab_width", "", 0, bad);
    Act(rightHand, "cut_patch_size", "", 0, bad);
    Act(rightHand, "cutplane_angle_offset", "", 0, bad);
  }
  EXPECT_EQ(ConfigManager::GetVariable<float>("slabWidthR"), 0.1f);
  EXPECT_EQ(ConfigManager::GetVariable<float>("slicePatchSizeR"), 0.3f);
  EXPECT_EQ(ConfigManager::GetVariable<float>("cutplaneAngleOffset"), 0.0f);
}

}  // namespace
