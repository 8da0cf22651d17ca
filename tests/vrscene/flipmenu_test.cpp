// The wrist's flip menu in a headset session, with a scripted wrist and head:
// when it opens, how large its buttons are, when they can be pressed, and
// what each of the four toggles does.
#include "vrscene/flipmenu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/glscene.h"
#include "support/records.h"
#include "vrscene/podium.h"
#include "vrscene/vrsession.h"

namespace {

// Drives the wrist menu of a running headset session with scripted poses and reads back its
// effects. Tests pose the wrist or press a button, then look at button state, settings, the
// multiplayer client, or the spheres and billboards a draw produced. The fixture fixes the head's
// axis, so one cosine decides whether the menu opens. Opening takes two updates: the first flips
// the menu, the second makes its buttons pressable.
class FlipMenuTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skip or a fatal failure only leaves the function that raised it, so the base set-up and
    // the headset start are each checked before the session is used.
    if (IsSkipped()) return;
    StartOpenVRHeadset();
    if (HasFatalFailure()) return;
    World().SetRotation(0.0f);
    World().SetPoseMatrix(glm::mat4(1.0f));  // the head's back axis is +z
    Spheres().ClearInstances();
    // Spheres and billboards pile up across draws; emptying both here lets tests compare absolute
    // counts.
    Core().GetGeometryRenderer()->Clear(false);
  }
  FlipMenu& Menu() { return *Core().GetFlipMenu(); }
  // GetButton returns null for an unknown name and this dereferences it, so pass only the exact,
  // case-sensitive names.
  FlipMenuButton& Button(const char* name) { return *Menu().GetButton(name); }
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  PrimativeMeshRenderer& Spheres() { return *Core().GetInstancedMeshRenderer(); }
  MultiplayerClient& Client() { return *Core().GetMultiplayerClient(); }
  // Calls the grab callback directly, without looking at `enabled`, so a press works here even
  // while the menu is closed.
  void Press(const char* name) { Button(name).GetPoint()->onGrab(); }

  // The wrist at `at`, turned about y so that the palm's normal meets the
  // head's back axis with cosine u; then one update.
  void Wrist(float u, const glm::vec3& at = glm::vec3(0.2f, 0.3f, 1.1f)) {
    // Turning by a = asin(u) takes the wrist's x axis to (cos a, 0, -sin a). The palm's normal is
    // its negative, whose z component is sin a = u.
    const glm::mat4 wrist = glm::rotate(glm::translate(glm::mat4(1.0f), at), std::asin(u), glm::vec3(0, 1, 0));
    Menu().SetWristTransform(wrist);
    Menu().Update(0.016f);
  }
  // Into a target of its own: the context has no window.
  void Draw() {
    QX::FBO target;
    vxtest::BindClearedTarget(target, 64);
    QX::RenderQueue queue;
    Menu().Draw(queue);
    // The default framebuffer is bound again before `target` goes out of scope.
    QX::FBO::BindDefault();
  }
};

TEST_F(FlipMenuTest, ButtonsGrowWithTheTurnAndArePressableFromTheNextFrame) {
  struct Case {
    float u;
    bool open;
    float scale;
  };
  const std::vector<Case> cases = {{0.95f, true, 1.0f}, {0.85f, true, 0.5f}, {0.8f, false, 0.0f}, {0.3f, false, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    // Without this the 0.85 case would start from the menu left open by 0.95, and the check that
    // buttons are disabled in the opening frame would not see an opening.
    Wrist(0.0f);  // closed first
    Wrist(c.u);
    EXPECT_EQ(Menu().GetIsFlipped(), c.open);
    EXPECT_FALSE(Button("Mute").GetPoint()->enabled);  // not in the frame it opens
    Wrist(c.u);
    for (const char* name : {"GrabMove", "Podium", "CutSurfaces", "Mute"}) {
      EXPECT_EQ(Button(name).GetPoint()->enabled, c.open) << name;
      if (c.open) {
        // A rotation keeps lengths, so the length of the matrix's first column is the button's
        // scale alone.
        EXPECT_NEAR(glm::length(glm::vec3(Button(name).GetModelMatrix()[0])), c.scale, 1e-5f) << name;
      }
    }
  }
  // The palm's normal is minus the wrist's x axis; the buttons sit around a
  // centre 3.1 cm along it, "CutSurfaces" 10 cm along the frame's x (-y here).
  Wrist(0.95f);
  const float a = std::asin(0.95f);
  const glm::vec3 centre = glm::vec3(0.2f, 0.3f, 1.1f) + 0.031f * glm::vec3(-std::cos(a), 0.0f, std::sin(a));
  // With u = 0.95, cos a is about 0.312, so the centre is near (0.190, 0.3, 1.129) and the button
  // is expected near (0.190, 0.2, 1.129).
  EXPECT_NEAR(glm::distance(Button("CutSurfaces").GetPoint()->position, centre + glm::vec3(0.0f, -0.1f, 0.0f)), 0.0f,
              1e-5f);
}

TEST_F(FlipMenuTest, NothingOpensOnTheMonitor) {
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Desktop));
  Wrist(0.95f);
  // The second update matters: buttons are disabled in an opening frame anyway, so one update
  // would prove nothing about the monitor.
  Wrist(0.95f);
  EXPECT_FALSE(Menu().GetIsFlipped());
  EXPECT_FALSE(Button("Podium").GetPoint()->enabled);
}

TEST_F(FlipMenuTest, AnOpenMenuDrawsALabelAndASpherePerButton) {
  Wrist(0.95f);
  Button("Podium").GetPoint()->hoveredFirst = true;
  Draw();
  ASSERT_EQ(Spheres().GetInstanceCount(), 4u);
  const std::vector<glm::vec4>& colors = Spheres().GetSphereNode()->m_proxies[0].GetColors();
  ASSERT_EQ(colors.size(), 4u);
  int brightened = 0;
  // Touching multiplies the off colour by 1.5, and 0.3 lies between the two values. Each
  // comparison adds 0 or 1 to the count.
  for (const glm::vec4& color : colors) brightened += color.r > 0.3f;  // 0.235 off, 0.3525 touched
  EXPECT_EQ(brightened, 1);
  EXPECT_EQ(Core().GetGeometryRenderer()->GetBillboards().size(), 4u);

  // Drops the first draw's four spheres, so that the zero below speaks for the closed menu's draw.
  Spheres().ClearInstances();
  Wrist(0.5f);
  Draw();
  EXPECT_EQ(Spheres().GetInstanceCount(), 0u);
}

TEST_F(FlipMenuTest, MuteIsRedWhileMutedAndRefusedInDemoMode) {
  Client().SetIsMuted(true);  // by another part of the system
  // The update is what carries the client's mute state over to the button.
  Wrist(0.95f);
  EXPECT_EQ(Button("Mute").m_colour, FlipMenuButton::kMutedColor);
  Draw();
  EXPECT_TRUE(Button("Mute").GetModel()->FindNode("MicSign")->m_visible);

  ConfigManager::SetVariable("demoMode", true);
  Press("Mute");
  EXPECT_TRUE(Client().GetIsMuted());
  ConfigManager::SetVariable("demoMode", false);
  Press("Mute");
  EXPECT_FALSE(Client().GetIsMuted());
  EXPECT_FALSE(Button("Mute").GetState());
  // No update has run since the press, so the press itself recolours the button. The sign on the
  // model is checked only after another draw.
  EXPECT_EQ(Button("Mute").m_colour, FlipMenuButton::kOffColor);
  Draw();
  EXPECT_FALSE(Button("Mute").GetModel()->FindNode("MicSign")->m_visible);
}

TEST_F(FlipMenuTest, CutSurfacesFollowsTheSettingAndSharesItsToggle) {
  const bool before = ConfigManager::GetVariable<bool>("cutMesh");
  ConfigManager::SetVariable("cutMesh", !before);  // changed elsewhere
  Wrist(0.95f);
  // If the setting was false, it is now true and the button must be on; the press below then takes
  // both back to false, which also leaves the setting as the test found it.
  EXPECT_EQ(Button("CutSurfaces").GetState(), !before);
  EXPECT_EQ(Button("CutSurfaces").m_colour, !before ? FlipMenuButton::kOnColor : FlipMenuButton::kOffColor);

  Client().SetState(MultiplayerClient::Connected);
  Press("CutSurfaces");
  EXPECT_EQ(ConfigManager::GetVariable<bool>("cutMesh"), before);
  EXPECT_EQ(Button("CutSurfaces").GetState(), before);
  // Comparing the whole list shows that one press queues exactly one record while connected.
  EXPECT_EQ(vxtest::QueuedRecordTypes(Client()),
            std::vector<uint32_t>{static_cast<uint32_t>(IStateProcessor::CutMeshes)});
  Client().SetState(MultiplayerClient::Disconnected);
}

TEST_F(FlipMenuTest, GrabToMoveIsRefusedInMirrorModeAndShowsTheHand) {
  QX::SceneNode* hand = Button("GrabMove").GetModel();
  ASSERT_NE(hand, nullptr);
  ConfigManager::SetVariable("grabMove", false);
  // Brings the button in line with the setting first, so the later press starts from a known off
  // state.
  Menu().SyncGrabMove();
  Core().GetWorldState()->Write<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED, 1);
  Press("GrabMove");
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("grabMove"));

  Core().GetWorldState()->Write<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED, 0);
  Press("GrabMove");
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("grabMove"));
  EXPECT_TRUE(Button("GrabMove").GetState());
  // Neither an update nor a draw has run since the press, so the press alone swaps the open hand
  // for the closed one.
  EXPECT_TRUE(hand->FindNode("Closed")->m_visible);
  EXPECT_FALSE(hand->FindNode("Open")->m_visible);

  // Changed elsewhere: only SyncGrabMove catches up.
  ConfigManager::SetVariable("grabMove", false);
  Wrist(0.95f);
  // Unlike the mute and cut buttons, this one does not poll its setting in the update.
  EXPECT_TRUE(Button("GrabMove").GetState());
  Menu().SyncGrabMove();
  EXPECT_FALSE(Button("GrabMove").GetState());
  EXPECT_TRUE(hand->FindNode("Open")->m_visible);
}

TEST_F(FlipMenuTest, PodiumTogglesThePodiumAndOtherNamesAreIgnored) {
  // A press toggles, so the checks below hold only if the podium starts hidden.
  ASSERT_FALSE(Core().GetPodium()->GetIsShown());
  Press("Podium");
  EXPECT_TRUE(Core().GetPodium()->GetIsShown());
  EXPECT_TRUE(Button("Podium").GetState());

  // Names match by case: "podium" is not "Podium". Setting an unknown name must neither add a
  // button nor fail.
  Menu().SetButtonState("podium", true);
  Menu().SetButtonState("", false);
  EXPECT_EQ(Menu().GetButtonCount(), 4u);
  EXPECT_EQ(Menu().GetButton("podium"), nullptr);
}

}  // namespace
