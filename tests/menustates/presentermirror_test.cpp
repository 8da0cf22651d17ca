// The presenter's menus mirrored on the second virtual display: the paused
// state built for the shared menu id, its placement from the second frame
// on, the presenter's tools, the lasers from the presenter's controllers
// (ray by tests/oracles/presenterlaser.py), the other users' radial menus,
// a drawn picture, and peer values that are out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menutools.h"
#include "menustates/menuvolume.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

bool Near(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (std::abs(a[c][r] - b[c][r]) > 1e-5f) return false;
  return true;
}

class PresenterMirrorTest : public vxtest::ToolMenuSessionTest {
 protected:
  void SetUp() override {
    ToolMenuSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    vxtest::OpenMenuVolume(*m_core, Home(), 1);
    // Users 0 (the presenter) and 1 (this one) share a session.
    Client().SetState(MultiplayerClient::Connected);
    Client().SetUserId(1);
    Client().SetClientSlots(0b11);
    World().Write(WorldState::NARRATION_MENU_TRANSFORM, m_placement);
  }

  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  WorldState& World() { return *m_core->GetWorldState(); }
  VirtualDisplay& Second() { return *m_core->GetSecondVirtualDisplay(); }
  GeometryRenderer& Geometry() { return *m_core->GetGeometryRenderer(); }
  void SetHand(int slot, bool right, const glm::mat4& pose) {
    World().Write((right ? WorldState::RIGHT_HAND_TRANSFORMS : WorldState::LEFT_HAND_TRANSFORMS) + 64 * slot, pose);
  }
  void SetToolNames(int slot, const std::string& right, const std::string& left) {
    std::vector<std::string> rights(32), lefts(32);
    rights[static_cast<size_t>(slot)] = right;
    lefts[static_cast<size_t>(slot)] = left;
    World().GetLargeRecordStore().Write(LargeRecordStore::RIGHT_TOOL_NAMES, rights);
    World().GetLargeRecordStore().Write(LargeRecordStore::LEFT_TOOL_NAMES, lefts);
  }

  const glm::mat4 m_placement = glm::translate(glm::mat4(1.0f), glm::vec3(0.2f, 0.1f, -0.3f));
};

TEST_F(PresenterMirrorTest, BuildsThePausedMenuAndShowsItFromTheSecondFrame) {
  const size_t stack = Menus().GetStateCount();
  Menus().SetMenu(0 * 256 + 5);
  MenuState* state = Menus().GetPresenterState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->GetId(), 5);
  EXPECT_TRUE(state->IsPaused());
  EXPECT_NE(state->GetRoot(), nullptr);
  EXPECT_EQ(Menus().GetStateCount(), stack);

  Menus().PreDrawPresenterGUI();
  // Shrunk to a speck at the origin.
  EXPECT_TRUE(Near(Second().GetHandleObjectTransfrom(), glm::scale(glm::mat4(1.0f), glm::vec3(0.001f))));
  Menus().PreDrawPresenterGUI();
  EXPECT_TRUE(Near(Second().GetHandleObjectTransfrom(), m_placement));

  // The presenter's tools come into the mirror's tool menu and tool bar.
  SetToolNames(0, "RoiTool", "CutplaneTool");
  Menus().PreDrawPresenterGUI();
  EXPECT_EQ(Menus().GetPresenterToolName(true), "RoiTool");
  EXPECT_EQ(Menus().GetPresenterToolName(false), "CutplaneTool");
  Widget* mirror = Menus().GetPresenterToolMenu();
  EXPECT_EQ(dynamic_cast<Label*>(mirror->FindByName("ToolNameRight"))->GetText(), "RoiTool shown");
  ASSERT_EQ(mirror->FindByName("UserContentRight")->GetChildren().size(), 1u);
  EXPECT_EQ(mirror->FindByName("UserContentRight")->GetChildren()[0]->GetName(), "ProbePanel");
  // A tool without a panel shows nothing there, and the local hands keep their tools.
  EXPECT_TRUE(mirror->FindByName("UserContentLeft")->GetChildren().empty());
  EXPECT_EQ(Tools().GetRightToolName(), "");
  Widget* roi = Menus().GetPresenterToolbar()->FindByName("RoiTool shown");
  EXPECT_TRUE(roi->FindByName("RightToolLabel")->IsVisible());
  EXPECT_FALSE(roi->FindByName("LeftToolLabel")->IsVisible());

  // Another presenter of the same menu: the tools go, the state stays.
  Menus().SetMenu(2 * 256 + 5);
  EXPECT_EQ(Menus().GetPresenterState(), state);
  EXPECT_EQ(Menus().GetPresenterToolName(true), "");
  // No menu, or the viewer: no mirror.
  for (uint16_t value : {uint16_t(2 * 256 + 7), uint16_t(2 * 256)}) {
    Menus().SetMenu(value);
    EXPECT_EQ(Menus().GetPresenterState(), nullptr) << value;
  }
}

TEST_F(PresenterMirrorTest, ThePresenterDoesNotSeeTheirOwnMirror) {
  SetHand(1, true, glm::translate(glm::mat4(1.0f), glm::vec3(0.15f, 0.1f, 0.3f)));
  const glm::mat4 before = Second().GetHandleObjectTransfrom();
  Menus().SetMenu(1 * 256 + 6);
  for (int frame = 0; frame < 2; ++frame) Menus().PreDrawPresenterGUI();
  EXPECT_TRUE(Geometry().GetVertices().empty());
  EXPECT_TRUE(Near(Second().GetHandleObjectTransfrom(), before));
}

// The laser of each hand starts 0.05 along the ray and ends on the panel.
TEST_F(PresenterMirrorTest, LasersRunFromTheControllersToThePanel) {
  World().Write(WorldState::NARRATION_MENU_TRANSFORM, glm::mat4(1.0f));
  QX::VRWorldTransform& frame = *m_core->GetVRWorldTransform();
  frame.SetRotation(0.3f);
  frame.SetPosition(glm::vec3(0.05f, -0.02f, 0.01f));
  Menus().SetMenu(0 * 256 + 6);
  Menus().PreDrawPresenterGUI();
  for (int version : {23, 24}) {
    World().Write<int32_t>(WorldState::VERSION, version);
    // Turned up by the pointer's tilt from 24 on, so that both rays meet the panel.
    const float pitch = version < 24 ? 0.0f : glm::radians(30.0f);
    const glm::mat4 right = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.15f, 0.1f, 0.3f)), pitch,
                                        glm::vec3(1, 0, 0));
    const glm::mat4 left = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(-0.15f, 0.1f, 0.3f)), pitch,
                                       glm::vec3(1, 0, 0));
    SetHand(0, true, right);
    SetHand(0, false, left);
    Geometry().Clear(false);
    Menus().PreDrawPresenterGUI();
    const std::vector<GeometryRenderer::Vertex>& vertices = Geometry().GetVertices();
    ASSERT_EQ(vertices.size(), 4u) << version;
    EXPECT_EQ(Geometry().GetGlowLines().size(), 4u) << "two segments";
    int hand = 0;
    for (const glm::mat4& pose : {right, left}) {
      std::vector<std::string> args = {std::to_string(version), "0.3", "0.05", "-0.02", "0.01"};
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) args.push_back(std::to_string(pose[c][r]));
      const vxtest::ProcessResult oracle = vxtest::RunOracle("presenterlaser.py", args);
      EXPECT_ORACLE_OK(oracle);
      const auto values = vxtest::KeyValueLines(oracle.output);
      glm::vec3 start, direction;
      sscanf(values.at("start").c_str(), "%f,%f,%f", &start.x, &start.y, &start.z);
      sscanf(values.at("direction").c_str(), "%f,%f,%f", &direction.x, &direction.y, &direction.z);
      const MenuViewIntersection hit = Second().GetIntersection(start, direction, hand);
      ASSERT_GT(hit.distance, 0.0f) << version << " hand " << hand;
      const GeometryRenderer::Vertex& near = vertices[static_cast<size_t>(2 * hand)];
      const GeometryRenderer::Vertex& far = vertices[static_cast<size_t>(2 * hand + 1)];
      EXPECT_LT(glm::length(near.position - (start + 0.05f * direction)), 1e-4f) << version << " hand " << hand;
      EXPECT_LT(glm::length(far.position - (start + hit.distance * direction)), 1e-4f) << version << " hand " << hand;
      EXPECT_FLOAT_EQ(near.size, 0.002f);
      EXPECT_EQ(far.color[0], 255);
      EXPECT_EQ(far.color[1], 128);
      EXPECT_EQ(far.color[2], 0);
      ++hand;
    }
  }

  // While key frames are captured only with "RenderToolsForScreenshot".
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  for (bool render : {false, true}) {
    ConfigManager::SetVariable("RenderToolsForScreenshot", render);
    Geometry().Clear(false);
    Menus().PreDrawPresenterGUI();
    EXPECT_EQ(Geometry().GetVertices().size(), render ? 4u : 0u);
  }
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
  // A ray that misses the panel draws nothing.
  SetHand(0, true, glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.15f, 0.1f, 0.3f)), 3.0f,
                               glm::vec3(1, 0, 0)));
  Geometry().Clear(false);
  Menus().PreDrawPresenterGUI();
  EXPECT_EQ(Geometry().GetVertices().size(), 2u);
}

TEST_F(PresenterMirrorTest, ARadialMenuStaysWhereItOpened) {
  Client().SetClientSlots(0b111);
  const glm::mat4 opened0 = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.0f, 1.0f));
  const glm::mat4 opened2 = glm::translate(glm::mat4(1.0f), glm::vec3(-0.4f, 0.2f, 1.1f));
  SetHand(0, false, opened0);
  SetHand(2, true, opened2);
  World().Write<uint32_t>(WorldState::ARE_LEFT_RADIAL_MENUS_OPEN, 1u << 0);
  World().Write<uint32_t>(WorldState::ARE_RIGHT_RADIAL_MENUS_OPEN, 1u << 2);
  World().Write<uint8_t>(WorldState::LEFT_RADIAL_MENU_SELECTION + 0, 3);
  QX::Camera* camera = m_core->GetCamera();
  Menus().DrawPresenterGUI(camera);
  // The hands move on; each menu stays at its own anchor.
  SetHand(0, false, glm::translate(opened0, glm::vec3(0.2f, 0.0f, 0.0f)));
  SetHand(2, true, glm::translate(opened2, glm::vec3(0.0f, 0.3f, 0.0f)));
  Menus().DrawPresenterGUI(camera);
  // The last user drawn was slot 2, with its right menu (primary) open.
  EXPECT_TRUE(Near(Second().GetRadialTransform(true), opened2));
  EXPECT_FALSE(Second().IsViewVisible(6));
  EXPECT_TRUE(Second().IsViewVisible(7));

  // Without slot 2, slot 0 is the last drawn: its left menu at its anchor.
  Client().SetClientSlots(0b011);
  Menus().DrawPresenterGUI(camera);
  EXPECT_TRUE(Near(Second().GetRadialTransform(false), opened0));
  EXPECT_TRUE(Second().IsViewVisible(6));

  // Closed and opened again: anchored at the new pose.
  World().Write<uint32_t>(WorldState::ARE_LEFT_RADIAL_MENUS_OPEN, 0u);
  Menus().DrawPresenterGUI(camera);
  World().Write<uint32_t>(WorldState::ARE_LEFT_RADIAL_MENUS_OPEN, 1u);
  Menus().DrawPresenterGUI(camera);
  EXPECT_TRUE(Near(Second().GetRadialTransform(false), glm::translate(opened0, glm::vec3(0.2f, 0.0f, 0.0f))));
}

// Values from peers that are out of range are logged and left undrawn.
TEST_F(PresenterMirrorTest, HostilePeerValuesAreNotDrawn) {
  const float nan = std::nanf("");
  vxtest::LogCapture log;
  struct Case {
    const char* what;
    std::function<void()> apply;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"presenter past 31", [&] { Menus().SetMenu(40 * 256 + 6); }, "presenter 40 is no user slot"},
      {"unknown menu", [&] { Menus().SetMenu(0 * 256 + 9); }, "unknown menu 9"},
      {"unknown tool", [&] { SetToolNames(0, "NoSuchTool", ""); }, "unknown tool \"NoSuchTool\""},
      {"pose not finite", [&] { SetHand(0, true, glm::mat4(nan)); }, "right hand pose is not finite"},
      {"placement not finite", [&] { World().Write(WorldState::NARRATION_MENU_TRANSFORM, glm::mat4(nan)); },
       "narration menu transform is not finite"},
      {"short tool names",
       [&] {
         Menus().SetMenu(5 * 256 + 6);
         World().GetLargeRecordStore().Write(LargeRecordStore::RIGHT_TOOL_NAMES, std::vector<std::string>(3, "RoiTool"));
       },
       "the tool names hold no entry for user 5"},
  };
  for (const Case& c : cases) {
    Menus().SetMenu(0 * 256 + 6);
    Menus().PreDrawPresenterGUI();
    Geometry().Clear(false);
    log.Clear();
    c.apply();
    for (int frame = 0; frame < 3; ++frame) EXPECT_NO_THROW(Menus().PreDrawPresenterGUI()) << c.what;
    EXPECT_NO_THROW(Menus().DrawPresenterGUI(m_core->GetCamera())) << c.what;
    if (c.logged) { EXPECT_EQ(log.Count(c.logged), 1) << c.what << "\n" << log.Text(); }
    for (const GeometryRenderer::Vertex& v : Geometry().GetVertices())
      EXPECT_TRUE(std::isfinite(v.position.x)) << c.what;
  }
}

// A mirrored state built without a panel (the volume menu without a
// project) is built again at the next frame: deleted once, then replaced
// (run under AddressSanitizer by the sanitize label).
TEST_F(PresenterMirrorTest, HardeningStateWithoutPanelIsBuiltAgainOnce) {
  m_core->CloseProjects();
  Menus().SetMenu(0 * 256 + 3);
  ASSERT_NE(Menus().GetPresenterState(), nullptr);
  ASSERT_EQ(Menus().GetPresenterState()->GetRoot(), nullptr);
  for (int frame = 0; frame < 3; ++frame) {
    Menus().PreDrawPresenterGUI();
    ASSERT_NE(Menus().GetPresenterState(), nullptr);
    EXPECT_EQ(Menus().GetPresenterState()->GetId(), 3);
  }
  Menus().SetMenu(0);
  EXPECT_EQ(Menus().GetPresenterState(), nullptr);
}

// The presenter's volume menu over a volume in mesh review mode is built
// off the local stack: the review menu it would open above itself is not
// pushed onto the local user's menus.
TEST_F(PresenterMirrorTest, AMirroredVolumeMenuInReviewModePushesNothingLocally) {
  m_core->GetCurrentProject()->GetMeshSetPtr()->SetReviewMode(true);
  const size_t before = Menus().GetStateCount();
  Menus().SetMenu(0 * 256 + 3);
  ASSERT_NE(Menus().GetPresenterState(), nullptr);
  EXPECT_EQ(Menus().GetStateCount(), before);
  Menus().SetMenu(0);
  EXPECT_EQ(Menus().GetStateCount(), before);
}

// The mirrored help menu as drawn into the second display's view 0, against
// a picture a person has looked at.
TEST_F(PresenterMirrorTest, MirroredHelpMenuMatchesItsReferencePicture) {
  vxtest::UseSystemFonts(*m_core, Home());
  // With the text program the application gives the engine; the engine is
  // the process's, so the test takes it back.
  TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  Menus().SetMenu(0 * 256 + 6);
  {
    // Without blending each glyph's whole cell would overwrite the panel.
    const vxtest::GUIDrawState drawState;
    Menus().PreDrawPresenterGUI();
    Menus().PreDrawPresenterGUI();
  }
  TextEngine::GetInstance().SetShader(nullptr);
  vxtest::ExpectMatchesMenuPicture(*Second().GetFrameBuffer(0), "presenter_mirror_help");
}

}  // namespace
