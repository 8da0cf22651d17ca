// The tool's four-way radial menu: opening by the touchpad, the highlight
// following the controller tip, choosing with the trigger, closing by
// reaching away, and the button interface.
#include "toolchain/radialmenucomponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/vrselector.h"

namespace {

constexpr int kTouchpad = 3;
constexpr int kTrigger = 4;
constexpr int kGrip = 2;
constexpr int kRightRadialView = 5;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller

// The fixture wires one right-hand tool with a scripted controller and a radial menu into a real
// Core. Tests call the menu's OnPress, Update and OnRelease themselves, so a frame passes just
// when a test runs Update.
class RadialMenu : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // GTEST_SKIP leaves SetUp, but TearDown still runs, so core and tool can be null there.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    ConfigManager::SetVariable("demoMode", false);
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    tool = std::make_unique<Tool>(core.get(), "Probe");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    controller->m_isRight = true;
    tool->SetController(controller);
    core->GetVirtualDisplay()->SetControllers(controller, nullptr);
    menu = tool->AddComponent<RadialMenuComponent>();
    // The head stands beside the tip, not over it, because the menu faces the head by its
    // horizontal offset. Seen from the tip at (0, 0, 1) the head lies at (1, 0, 0.5).
    core->GetVRWorldTransform()->SetTrackedPoint({1.0f, 0.0f, 1.5f});
    MoveTipTo({0.0f, 0.0f, 1.0f});
  }
  void TearDown() override {
    // These variables are set through static calls, so without the reset a value such as
    // primaryTeleport would carry over into later tests of the same process.
    for (const char* name : {"demoMode", "primaryRadialMenuTouchpadMode", "primaryTeleport"}) {
      ConfigManager::ResetVariable(name);
    }
    // The selector leaves the Vive state while the fake runtime still exists. After that the tool
    // goes before the core whose raw pointer it was given, and the runtime goes last.
    if (core && runtime) core->GetVRSelector()->TrySetState(VRSelector::Desktop);
    tool.reset();
    core.reset();
    runtime.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  // Adds the tip offset back, so callers think in tip positions: a tip at (0, 0, 1) puts the
  // controller at z = 1.07. This holds while the controller is unturned.
  void MoveTipTo(const glm::vec3& tip) { controller->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); }
  bool Open() const { return core->GetVirtualDisplay()->IsViewVisible(kRightRadialView); }
  // A callback of every kind on the section, each appending "<Kind>(<section>)".
  void Log(int section) {
    static const char* kNames[] = {"Enter", "Leave", "Select", "Hold"};
    for (int kind = 0; kind < 4; ++kind) {
      // The lambda copies kind and section, since both are out of scope when the menu calls it.
      // The index into kNames is also the callback kind, so the names must keep that order.
      menu->SetButtonCallback(section, kind, [this, kind, section] {
        log.push_back(std::string(kNames[kind]) + "(" + std::to_string(section) + ")");
      });
    }
  }
  bool Press(int button) { return menu->OnPress(controller, nullptr, button); }
  bool Release(int button) { return menu->OnRelease(controller, nullptr, button); }
  // One update is run and its events dropped, so tests start with the centre, section 4, already
  // entered and their logs begin with what they cause. A failed ASSERT here leaves this helper but
  // not the calling test.
  void OpenWithSections() {
    for (int s = 0; s < 5; ++s) Log(s);
    ASSERT_FALSE(Press(kTouchpad));
    ASSERT_TRUE(Open());
    menu->Update(0.01f);
    log.clear();
    controller->ClearHaptics();
  }

  std::unique_ptr<Core> core;
  std::unique_ptr<vxtest::FakeOpenVR> runtime;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  RadialMenuComponent* menu = nullptr;
  std::vector<std::string> log;
};

TEST_F(RadialMenu, NoCallbackMeansNoOpening) {
  EXPECT_FALSE(Press(kTouchpad));
  EXPECT_FALSE(Open());
  menu->SetButtonCallback(4, RadialMenuComponent::Select, [] {});  // the centre never counts
  EXPECT_FALSE(Press(kTouchpad));
  EXPECT_FALSE(Open());
}

TEST_F(RadialMenu, PointerModeFacesTheHeadAndFollowsTheTip) {
  Log(0);
  Log(4);
  EXPECT_FALSE(Press(kTouchpad));
  ASSERT_TRUE(Open());
  // Head at (1, 0, 1.5), tip at (0, 0, 1): toward the head is +x, right is +y.
  EXPECT_EQ(menu->GetCentre(), glm::vec3(0.0f, 0.0f, 1.0f));
  // The columns are right, up and toward the head. Head minus tip is (1, 0, 0.5); without its
  // height that is (1, 0, 0), and up cross that gives right = (0, 1, 0).
  const glm::mat4 expected(glm::vec4(0, 1, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(1, 0, 0, 0), glm::vec4(0, 0, 0, 1));
  EXPECT_EQ(menu->GetPlacement(), expected);
  glm::mat4 shown = expected;
  shown[3] = glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
  EXPECT_EQ(core->GetVirtualDisplay()->GetRadialTransform(true), shown);
  // Bit 0 stands for section 0. The centre has a callback too but adds no bit, otherwise the mask
  // would be 0b10001.
  EXPECT_EQ(menu->GetActiveSections(true), 1u);

  menu->Update(0.01f);
  EXPECT_EQ(log, (std::vector<std::string>{"Enter(4)", "Hold(4)"}));
  EXPECT_EQ(controller->GetHaptics().size(), 1u);

  log.clear();
  controller->ClearHaptics();
  // The tip is now at z = 1.03, 0.03 from the centre and 0.07 from the up point at 1.1. The outer
  // section wins although the centre is nearer, so the nearest point does not decide.
  MoveTipTo({0.0f, 0.0f, 1.1f - 0.07f});  // within 0.075 of the up point
  menu->Update(0.01f);
  menu->Update(0.01f);
  // Hold repeats with the second update, while Enter and the haptic pulse come once, with the
  // change of section.
  EXPECT_EQ(log, (std::vector<std::string>{"Leave(4)", "Enter(0)", "Hold(0)", "Hold(0)"}));
  EXPECT_EQ(controller->GetHaptics().size(), 1u);
}

TEST_F(RadialMenu, GripWithTeleportOnTheTouchpadSchemeDoesNotOpen) {
  Log(0);
  tool->AddComponent<SwipeControlComponent>();  // no scheme yet: not joystick mode
  ConfigManager::SetVariable("primaryTeleport", true);
  controller->SetButton(kGrip, QX::VR::IController::kTouched | QX::VR::IController::kPressed);
  EXPECT_FALSE(Press(kTouchpad));
  EXPECT_FALSE(Open());
  // The grip stays held and just the variable changes, which shows that the grip alone does not
  // block opening.
  ConfigManager::SetVariable("primaryTeleport", false);
  EXPECT_FALSE(Press(kTouchpad));
  EXPECT_TRUE(Open());
}

TEST_F(RadialMenu, TheTriggerChoosesTheHighlightedSection) {
  OpenWithSections();
  MoveTipTo({0.0f, 0.1f, 1.0f});  // the right point
  menu->Update(0.01f);
  EXPECT_EQ(menu->GetSection(), 3);
  log.clear();
  EXPECT_TRUE(Press(kTrigger));
  EXPECT_TRUE(Release(kTrigger));
  // Press and release together give one Select, and closing adds no Leave for the chosen section.
  EXPECT_EQ(log, (std::vector<std::string>{"Select(3)"}));
  EXPECT_FALSE(Open());

  // Proxies store colours linear: compare with proxies given the expected ones.
  QX::RenderProxy accent, grey;
  accent.SetColor(GUILoader::GetInstance().GetColorVariable("AccentSolid"));
  grey.SetColor(glm::vec4(40.0f / 255.0f, 40.0f / 255.0f, 40.0f / 255.0f, 1.0f));
  const auto& children = menu->GetPanel()->GetChildren();
  ASSERT_GE(children.size(), 5u);
  // Children are in section order. Closing hands the highlight back to the centre, child 4, so the
  // chosen section 3 has to be grey again.
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->GetProxy().GetColor(), (i == 4 ? accent : grey).GetColor()) << i;
  }

  // Closed: a release only places the menu at the tip again.
  MoveTipTo({0.3f, 0.0f, 1.0f});
  EXPECT_FALSE(Release(kTrigger));
  EXPECT_EQ(menu->GetCentre(), glm::vec3(0.3f, 0.0f, 1.0f));
}

TEST_F(RadialMenu, TouchpadModeFollowsTheStick) {
  runtime = std::make_unique<vxtest::FakeOpenVR>();
  runtime->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  VRSelector& selector = *core->GetVRSelector();
  selector.Init(core->GetEventManager(), core->GetMenuStateMachine(), nullptr);
  ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
  // The headset kind decides the swipe scheme, and the scheme changes at the component's next
  // update. That is why the headset is set first and swipe is updated before the menu opens.
  selector.SetVR(std::make_shared<vxtest::ScriptedHeadset>(QX::VR::Oculus));
  auto* swipe = tool->AddComponent<SwipeControlComponent>();
  controller->SetAxis(0, glm::vec2(0.0f));
  swipe->Update(0.01f);
  ASSERT_TRUE(swipe->IsJoystickMode());
  ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", true);
  OpenWithSections();
  EXPECT_EQ(menu->GetSection(), 4);

  struct Case {
    glm::vec2 stick;
    int section;
  };
  // A deflection of 0.8 still counts as the centre and 0.9 does not. The last two cases go from up
  // straight to left without a rest between them.
  const Case cases[] = {{{0.9f, 0.0f}, 3}, {{0.0f, 0.0f}, 4}, {{0.8f, 0.0f}, 4}, {{0.0f, 0.9f}, 0}, {{-0.9f, 0.0f}, 2}};
  for (const Case& c : cases) {
    controller->SetAxis(0, c.stick);
    menu->Update(0.01f);
    EXPECT_EQ(menu->GetSection(), c.section) << c.stick.x << "," << c.stick.y;
  }
  EXPECT_TRUE(Open());  // the tip is not consulted in touchpad mode
}

TEST_F(RadialMenu, ReachingAwayClosesWithoutACallback) {
  OpenWithSections();
  MoveTipTo({0.0f, 0.51f, 1.0f});
  menu->Update(0.01f);
  EXPECT_FALSE(Open());
  // The update that finds the tip too far away closes the menu before any event: neither Leave(4)
  // nor another Hold(4) is logged.
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(Release(kTrigger));
}

TEST_F(RadialMenu, TheActiveMaskFollowsTheCallbacks) {
  menu->SetButtonCallback(0, RadialMenuComponent::Select, [] {});
  menu->SetButtonCallback(2, RadialMenuComponent::Hold, [] {});
  menu->SetButtonCallback(7, RadialMenuComponent::Select, [] {});  // stored, never a section
  menu->SetButtonCallback(1, 9, [] {});                             // no such kind
  Press(kTouchpad);
  // Bits 0 and 2 are set, 1 + 4 = 5. A Hold callback makes a section active just as a Select
  // callback does.
  EXPECT_EQ(menu->GetActiveSections(true), 0b101u);
  menu->SetButtonCallback(0, RadialMenuComponent::Select, nullptr);
  menu->Update(0.01f);
  EXPECT_EQ(menu->GetActiveSections(true), 0b100u);
}

TEST_F(RadialMenu, OtherUsersHearOfTheMenuEveryUpdateInASessionOrARecording) {
  struct Case {
    MultiplayerClient::State state;
    int narration;
    size_t records;  // per update: open state and selection
  };
  const Case cases[] = {{MultiplayerClient::Initialised, NarrationPlayer::Idle, 0},
                        {MultiplayerClient::Connected, NarrationPlayer::Idle, 2},
                        {MultiplayerClient::Recording, NarrationPlayer::Idle, 2},
                        {MultiplayerClient::Initialised, NarrationPlayer::Recording, 2}};
  MultiplayerClient& client = *core->GetMultiplayerClient();
  for (const Case& c : cases) {
    client.SetState(c.state);
    core->GetNarrationPlayer()->SetState(c.narration);
    // Cleared after the state changes, so that just the records of the two updates below are
    // counted: 2 * 2 = 4 in a session or a recording. The menu is closed throughout and still
    // reports.
    client.ClearQueuedRecords();
    menu->Update(0.01f);
    menu->Update(0.01f);
    EXPECT_EQ(client.GetQueuedRecords().size(), 2 * c.records) << c.state << " " << c.narration;
  }
  client.SetState(MultiplayerClient::Disconnected);
  core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
}

TEST_F(RadialMenu, LabelsAndSuffixes) {
  EXPECT_EQ(menu->GetButtonLabel(2), "");
  menu->SetButtonLabel(2, "Undo");
  menu->SetButtonLabel(2, "Redo");
  EXPECT_EQ(menu->GetButtonLabel(2), "Redo");
  // The match is exact and case-sensitive. Whatever does not match gives 5, one past the last
  // section.
  const std::pair<const char*, int> cases[] = {{"_up", 0},     {"_down", 1}, {"_left", 2}, {"_right", 3},
                                               {"_center", 4}, {"_Up", 5},   {"", 5},      {"_centre", 5}};
  for (const auto& [suffix, section] : cases)
    EXPECT_EQ(RadialMenuComponent::GetButtonForSuffix(suffix), section) << suffix;
}

TEST_F(RadialMenu, IconsReuseOneMaterialPerSectionAndTexture) {
  auto a = QX::Texture::Create();
  auto b = QX::Texture::Create();
  std::set<const void*> instances;
  Widget* upIcon = menu->GetPanel()->GetChildren()[0]->GetChildren().at(0);
  // The textures alternate, starting with b. The last round, i = 9999, is odd and leaves a on the
  // icon, which the check after the loop relies on.
  for (int i = 0; i < 10000; ++i) {
    menu->SetButtonIcon(0, i % 2 ? a : b);
    instances.insert(upIcon->GetProxy().GetMaterial().get());
  }
  EXPECT_EQ(instances.size(), 2u);
  EXPECT_EQ(upIcon->GetProxy().GetMaterial()->GetTextures().at(0), a);
  menu->SetButtonIcon(42, a);  // no such child: nothing, no error
}

TEST_F(RadialMenu, ALayoutWithFewerSectionsLeavesTheMissingOnesBare) {
  // The loop below drops children from the back and deletes them itself, leaving sections 0 to 2.
  // Right (3) and centre (4) keep their callbacks but have no widget to colour.
  Widget* panel = menu->GetPanel();
  ASSERT_GE(panel->GetChildren().size(), 5u);
  while (panel->GetChildren().size() > 3) delete panel->RemoveChild(panel->GetChildren().back());
  OpenWithSections();
  menu->SetButtonIcon(3, QX::Texture::Create());  // no child: no icon, no error
  MoveTipTo({0.0f, 0.1f, 1.0f});                  // the right point
  menu->Update(0.01f);
  EXPECT_EQ(menu->GetSection(), 3);
  EXPECT_TRUE(Press(kTrigger));
  EXPECT_TRUE(Release(kTrigger));  // lights the missing centre: nothing
  EXPECT_EQ(log, (std::vector<std::string>{"Leave(4)", "Enter(3)", "Hold(3)", "Select(3)"}));
  EXPECT_FALSE(Open());
}

TEST_F(RadialMenu, AHeadStraightAboveTheTipKeepsTheLastAxes) {
  Log(0);
  Press(kTouchpad);
  const glm::mat4 before = menu->GetPlacement();
  Release(kTouchpad);
  Press(kTouchpad);
  // Head minus tip is (0, 0, 0.8), so no horizontal direction is left to face. Normalising it
  // would divide by zero, hence the axes from the last placement stay and just the centre moves.
  core->GetVRWorldTransform()->SetTrackedPoint({0.2f, 0.0f, 1.8f});
  MoveTipTo({0.2f, 0.0f, 1.0f});
  Release(kTrigger);
  EXPECT_EQ(menu->GetCentre(), glm::vec3(0.2f, 0.0f, 1.0f));
  EXPECT_EQ(menu->GetPlacement(), before);
}

TEST_F(RadialMenu, ACallbackMayReplaceItsOwnEntry) {
  int calls = 0;
  OpenWithSections();
  // This replaces the logging Hold callback. It clears its own entry while it runs, so the menu
  // must not destroy the running callable, whose captures are still in use.
  menu->SetButtonCallback(4, RadialMenuComponent::Hold, [this, &calls] {
    ++calls;
    menu->SetButtonCallback(4, RadialMenuComponent::Hold, nullptr);
  });
  menu->Update(0.01f);
  menu->Update(0.01f);
  EXPECT_EQ(calls, 1);
}

}  // namespace
