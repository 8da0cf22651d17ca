// The tools as "Toolchain.xml" ships them, in a session with the real menus
// and scripted hands: what the tool bar offers, and moving with the tools
// that carry swipe control.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <pugixml.hpp>

#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "toolchain/components/proofreadtool/proofreadtoollogic.h"
#include "toolchain/components/swctool/swctoollogic.h"
#include "toolchain/components/swctool/swctoolscene.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/teleportcomponent.h"
#include "toolchain/toolchainclassregistry.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrselector.h"

namespace {

const char kShippedList[] = VOXENTA_DATA_DIR "/Toolchain.xml";

struct ShippedTool {
  std::string name;
  std::vector<std::string> classes;
};

// The tool elements of the shipped list, read with the XML library.
std::vector<ShippedTool> ReadShippedList() {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_file(kShippedList));
  std::vector<ShippedTool> tools;
  for (const pugi::xml_node element : document.child("tools").children()) {
    if (std::string(element.name()) != "tool" && std::string(element.name()) != "premium_tool") continue;
    ShippedTool tool{element.attribute("name").value(), {}};
    for (const pugi::xml_node component : element.children("component"))
      tool.classes.push_back(component.attribute("class").value());
    tools.push_back(tool);
  }
  return tools;
}

std::string FileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class ShippedTools : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    // A headset whose controllers have thumbsticks.
    m_runtime = std::make_unique<vxtest::FakeOpenVR>();
    m_runtime->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    VRSelector& selector = *m_core->GetVRSelector();
    selector.Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), nullptr);
    ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
    selector.SetVR(std::make_shared<vxtest::ScriptedHeadset>(QX::VR::Oculus));
    const std::string list = FileText(kShippedList);
    ASSERT_FALSE(list.empty()) << kShippedList;
    Start(list);
  }
  void TearDown() override {
    if (m_runtime && m_core) m_core->GetVRSelector()->TrySetState(VRSelector::Desktop);
    HandSessionTest::TearDown();
    m_runtime.reset();
  }

  std::unique_ptr<vxtest::FakeOpenVR> m_runtime;
};

TEST_F(ShippedTools, TheToolBarOffersOnlyToolsWhoseClassesAreAllBuilt) {
  std::vector<std::string> expected;
  for (const ShippedTool& tool : ReadShippedList()) {
    if (tool.name == "ToolSelector") continue;
    const bool built = std::all_of(tool.classes.begin(), tool.classes.end(), [](const std::string& name) {
      return name.empty() || ToolchainClassRegistry::IsRegistered(name);
    });
    if (built) expected.push_back(tool.name);
  }
  ASSERT_NE(Menus().GetToolList(), nullptr);
  std::vector<std::string> offered;
  for (Widget* button : Menus().GetToolList()->GetChildren()) {
    const auto* input = dynamic_cast<InputWidget*>(button);
    ASSERT_NE(input, nullptr);
    offered.push_back(input->GetArgument());
  }
  std::sort(expected.begin(), expected.end());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, expected);

  // The hands still start with the default tools, built or not.
  EXPECT_EQ(m_toolchain->GetRightToolName(), "transformTool");
  EXPECT_EQ(m_toolchain->GetPreviousTool(true)->GetName(), "CutplaneTool");
}

// Every tool that carries swipe control teleports: with the grip held the
// stick pushed forward aims at the floor ahead, and letting the stick come
// back moves the user so that the head stands above the landing point. The
// grip is held longer than a quick press, so the hand keeps its tool.
TEST_F(ShippedTools, GripAndStickAimAndTeleportWithEveryToolThatSwipes) {
  m_core->GetRoom()->SetTableSeating(RoomManager::NoTable);
  m_core->GetRoom()->SetWalkingArea({-5.0f, -5.0f, 0.0f}, {5.0f, 5.0f, 2.5f});
  std::vector<std::string> swiping;
  for (const ShippedTool& tool : ReadShippedList())
    if (std::count(tool.classes.begin(), tool.classes.end(), "SwipeControlComponent") != 0) swiping.push_back(tool.name);
  ASSERT_FALSE(swiping.empty());

  const auto frame = [&](float stickY, float dt) {
    m_right->SetAxis(0, {0.0f, stickY});
    Frame(dt);
  };
  for (const std::string& name : swiping) {
    SCOPED_TRACE(name);
    World().StopAnimations();
    World().SetPosition(glm::vec3(0.0f));
    World().SetRotation(0.0f);
    World().SetTrackedPoint({0.4f, 0.1f, 1.7f});
    m_right->SetPosition({0.4f, 0.5f, 1.2f});
    m_right->PointAlong({0.0f, 0.7f, -0.7f});  // ahead and down
    m_right->SetAxis(0, glm::vec2(0.0f));
    Menus().UpdateToolLabels(true, name);
    ASSERT_EQ(m_toolchain->GetRightToolName(), name);
    TeleportComponent* teleport = ToolOf(true)->GetComponent<TeleportComponent>();
    ASSERT_NE(teleport, nullptr);
    frame(0.0f, 0.01f);  // the stick scheme of the headset's controllers
    ASSERT_TRUE(ToolOf(true)->GetSwipeControl()->IsJoystickMode());

    m_right->SetButton(Button::Grip, kPressed);
    m_toolchain->OnPress(m_right, m_left, Button::Grip);
    frame(0.9f, 0.1f);
    EXPECT_TRUE(teleport->IsAiming());
    for (int i = 0; i < 3; ++i) frame(0.9f, 0.1f);
    EXPECT_TRUE(teleport->IsTargetValid());
    const glm::vec3 landing = teleport->GetLandingPoint();
    m_right->SetButton(Button::Grip, 0);
    m_toolchain->OnRelease(m_right, m_left, Button::Grip);
    EXPECT_EQ(m_toolchain->GetRightToolName(), name) << "a held grip switches nothing";

    frame(0.1f, 0.05f);  // the stick comes back: released
    EXPECT_FALSE(teleport->IsAiming());
    frame(0.0f, 0.06f);
    ASSERT_TRUE(World().IsMoving());
    World().Update(1.0f);
    World().Update(1.0f);
    const glm::vec3 head = World().GetWorldTrackedPoint();
    EXPECT_NEAR(head.x, landing.x, 1e-4f);
    EXPECT_NEAR(head.y, landing.y, 1e-4f);
    EXPECT_GT(glm::length(glm::vec2(landing) - glm::vec2(0.4f, 0.1f)), 0.5f) << "the landing point lies ahead";
  }
}

// The tracing and proofread tools are offered and built from the list with
// their own scenes and logic (the tracing tool with its radial menu).
TEST_F(ShippedTools, TheTracingAndProofreadToolsAreBuiltWithTheirOwnComponents) {
  Menus().UpdateToolLabels(true, "SWCTool");
  ASSERT_EQ(m_toolchain->GetRightToolName(), "SWCTool");
  EXPECT_NE(dynamic_cast<SWCToolScene*>(ToolOf(true)->GetScene()), nullptr);
  EXPECT_NE(ToolOf(true)->GetComponent<SWCToolLogic>(), nullptr);
  EXPECT_NE(ToolOf(true)->GetRadialMenu(), nullptr);
  Menus().UpdateToolLabels(true, "ProofreadTool");
  ASSERT_EQ(m_toolchain->GetRightToolName(), "ProofreadTool");
  const ToolScene* scene = ToolOf(true)->GetScene();
  EXPECT_TRUE(scene && dynamic_cast<const ProofreadToolScene*>(scene) && !dynamic_cast<const SWCToolScene*>(scene));
  EXPECT_NE(ToolOf(true)->GetComponent<ProofreadToolLogic>(), nullptr);
}

}  // namespace
