// The multiplayer tool's panel: the list of the other users (slot order,
// places, colours, volumes, marks), the buttons by session state and
// presenter, a user whose name is still on its way in a real session, the
// actions (config.xml read with Python's xml, the records a real session
// hears), teleporting to a user's head against numpy, and bad values and
// layouts. The panel is drawn headless for a person to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audioscene.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayertoolfixture.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "statesync/istateprocessor.h"
#include "statesync/largerecordstore.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/records.h"
#include "support/temphome.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using StateSync::WorldState;
using Store = StateSync::LargeRecordStore;
using vxtest::Append;
constexpr float kDt = 1.0f / 60.0f;

class MultiplayerPanel : public vxtest::MultiplayerToolTest {
 protected:
  template <class T>
  static T& Get(Widget& root, const std::string& name) {
    T* widget = dynamic_cast<T*>(root.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  ScrollWindow& List(bool right) { return Get<ScrollWindow>(Panel(right), "user_volumes_scrollwindow"); }
  // The list's user items, in list order.
  std::vector<Widget*> Items(bool right) {
    std::vector<Widget*> items;
    for (Widget* child : List(right).GetChildren())
      if (child->GetName() == "item_root") items.push_back(child);
    return items;
  }
  static float Top(const Widget& item) {
    for (const LayoutConstraint& c : item.GetLayoutConstraints())
      if (c.kind == LayoutConstraint::TOP && c.unit == LayoutConstraint::PT) return c.value;
    return -1.0f;
  }
  static glm::vec4 Variable(const char* name) { return Linear(GUILoader::GetInstance().GetColorVariable(name)); }
  void SetNames(const std::vector<std::pair<int, std::string>>& names) {
    std::vector<std::string> list(32);
    for (const auto& [slot, name] : names) list[size_t(slot)] = name;
    State().GetLargeRecordStore().Write(Store::USER_NAMES, list);
  }
  void SetPresenter(int slot, int menu = 0) {
    State().Write<uint16_t>(WorldState::NARRATION_MENU_STATE, uint16_t(slot * 256 + menu));
  }
  // A session as the client sees it, without a server: connected in slot
  // own, the others in their slots.
  void StandInSession(int own, const std::vector<int>& others) {
    uint32_t slots = 1u << own;
    for (int slot : others) slots |= 1u << slot;
    Client().SetUserId(own);
    Client().SetClientSlots(slots);
    Client().SetState(MultiplayerClient::Connected);
  }
  void ExpectButton(bool right, const char* name, bool enabled, const char* colour) {
    auto& button = Get<InputWidget>(Panel(right), name);
    EXPECT_EQ(button.IsEnabled(), enabled) << name;
    EXPECT_EQ(button.GetProxy().GetColor(), Variable(colour)) << name << " " << colour;
  }
  // The right hand's panel drawn as the menus draw it, written as a picture.
  void DrawPanel(const std::string& picture) {
    TextEngine::GetInstance().SetShader(
        QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    Menus().UpdateToolLabels(true, "MultiplayerTool");
    MenuOf(true).Update(0.0f);
    VirtualDisplay& display = *m_core->GetVirtualDisplay();
    const GUISurface view = display.GetSurface(2);
    Menus().GetToolMenu()->Update(GUIScreenInfo::ForPixels(view.width, view.height, display.GetDPI()), 0.0f, true);
    {
      vxtest::GUIDrawState state;
      TextEngine& text = display.Bind(2);
      Menus().GetToolMenu()->Draw(display.GetProjectionMatrix(2), true);
      text.Render();
      display.UnBind();
    }
    // As laid out: one item under the other, 165 points apart, each its own
    // 160 points high.
    auto& list = Get<ScrollWindow>(*Menus().GetToolMenu(), "user_volumes_scrollwindow");
    const float unitsPerPoint = list.GetUnitsPerPixel().y / list.GetPointsPerPixel().y;
    const std::vector<Widget*>& shown = list.GetChildren();
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_NEAR(2.0f * shown[i]->GetHalfSize().y, 160.0f * unitsPerPoint, 1e-3f) << i;
      if (i > 0) {
        EXPECT_NEAR(shown[i - 1]->GetCentre().y - shown[i]->GetCentre().y, 165.0f * unitsPerPoint, 1e-3f) << i;
      }
    }
    QX::FBO* surface = display.GetFrameBuffer(2);
    ASSERT_NE(surface, nullptr);
    int width = 0, height = 0;
    const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(*surface, width, height);
    ASSERT_GT(width, 0);
    EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(picture), width, height, &pixels[0].x));
    int lit = 0;
    for (const glm::u8vec4& p : pixels) lit += (p.r + p.g + p.b) > 60 ? 1 : 0;
    EXPECT_GT(lit, width * height / 50) << "a blank surface";
  }
};

TEST_F(MultiplayerPanel, OtherUsersAreListedInSlotOrderWithTheirNamesColoursAndVolumes) {
  vxtest::UseSystemFonts(*m_core, Home());
  StandInSession(1, {2, 5, 9});
  SetNames({{1, "Me"}, {2, "Bea"}, {5, "Cy"}, {9, "Di"}});
  State().Write<uint32_t>(WorldState::USER_COLORS + 4 * 2, 0x00FF8000u);
  State().Write<uint32_t>(WorldState::USER_COLORS + 4 * 5, 0xFF20C0FFu);  // the alpha byte is ignored
  State().Write<uint32_t>(WorldState::USER_COLORS + 4 * 9, 0x00000000u);
  SetPresenter(5);
  AudioScene& audio = *m_core->GetAudioScene();
  audio.SetUserGain(5, 0.0f);
  audio.SetUserGain(9, 1.5f);
  LoadPanels();
  Client().SetAreMenusDirty({false, false});
  MenuOf(true).Update(kDt);

  const struct {
    int slot;
    const char* name;
    glm::vec4 colour;
  } users[] = {{2, "Bea", {1.0f, 128.0f / 255.0f, 0.0f, 1.0f}},
               {5, "Cy", {32.0f / 255.0f, 192.0f / 255.0f, 1.0f, 1.0f}},
               {9, "Di", {0.0f, 0.0f, 0.0f, 1.0f}}};
  const std::vector<Widget*> items = Items(true);
  ASSERT_EQ(items.size(), 3u) << "no item for the own slot";
  EXPECT_EQ(List(true).GetContentLength(), 495.0f);
  for (size_t i = 0; i < 3; ++i) {
    const auto& user = users[i];
    SCOPED_TRACE(user.name);
    Widget& item = *items[i];
    const std::string slot = std::to_string(user.slot);
    EXPECT_EQ(Top(item), 165.0f * float(i));
    EXPECT_EQ(Get<Label>(item, "username").GetText(), user.name);
    const glm::vec4 shown = Get<Widget>(item, "user_color").GetProxy().GetColor();
    const glm::vec4 expected = Linear(user.colour);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(shown[c], expected[c], 1e-5f) << c;
    const float gain = audio.GetUserGain(user.slot);
    auto& slider = Get<Slider>(item, "user_volume_slider");
    EXPECT_EQ(slider.GetArgument(), slot);
    EXPECT_EQ(slider.GetAction(), "user_volume");
    EXPECT_FLOAT_EQ(slider.GetValue(), gain);
    char text[16];
    std::snprintf(text, sizeof text, "%.1fx", double(gain));
    EXPECT_EQ(Get<Label>(item, "user_volume_value_" + slot).GetText(), text);
    EXPECT_EQ(Get<InputWidget>(item, "multiplayer_teleport_button").GetArgument(), slot);
    EXPECT_EQ(Get<Widget>(item, "mute_icon_" + slot).IsVisible(), gain == 0.0f);
    EXPECT_EQ(Get<Widget>(item, "leader_icon").IsVisible(), user.slot == 5);
    EXPECT_EQ(Get<InputWidget>(item, "multiplayer_teleport_button").GetInputMask(), 8);
  }
  EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(false, false)) << "every name was there";
  // The left hand's panel registers with the left group.
  MenuOf(false).Update(kDt);
  ASSERT_EQ(Items(false).size(), 3u);
  EXPECT_EQ(Get<InputWidget>(*Items(false)[0], "multiplayer_teleport_button").GetInputMask(), 16);
  DrawPanel("multiplayer_panel_users");
}

// The three session buttons by client state, own slot and presenter, and the
// list that goes with them.
TEST_F(MultiplayerPanel, SessionButtonsFollowTheStateAndThePresenter) {
  LoadPanels();
  SetNames({{2, "Bea"}, {5, "Cy"}});
  const struct {
    const char* what;
    MultiplayerClient::State state;
    int own;
    int presenter;
    size_t items;
    bool set, reset, disconnect;
    int leader;  // the listed slot whose leader icon shows, -1 none
  } cases[] = {
      {"alone", MultiplayerClient::Disconnected, -1, 0, 0, true, false, false, -1},
      {"joining", MultiplayerClient::Initialised, 1, 0, 0, true, false, false, -1},
      {"connected, nobody presents", MultiplayerClient::Connected, 1, 0, 2, true, false, true, -1},
      {"connected, presenting", MultiplayerClient::Connected, 1, 1, 2, false, true, true, -1},
      {"connected, another presents", MultiplayerClient::Connected, 1, 5, 2, false, false, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client().SetUserId(c.own);
    Client().SetClientSlots(c.own >= 0 ? (1u << c.own) | (1u << 2) | (1u << 5) : 0u);
    Client().SetState(c.state);
    SetPresenter(c.presenter);
    MenuOf(true).Update(kDt);
    const std::vector<Widget*> items = Items(true);
    ASSERT_EQ(items.size(), c.items);
    EXPECT_EQ(List(true).GetContentLength(), 165.0f * float(c.items));
    ExpectButton(true, "set_teacher_button", c.set, c.set ? "AccentDarker" : "InactiveGray");
    ExpectButton(true, "reset_teacher_button", c.reset, c.reset ? "AccentDarker" : "InactiveGray");
    ExpectButton(true, "disconnect_server_button", c.disconnect, c.disconnect ? "RedButton" : "InactiveGray");
    for (size_t i = 0; i < items.size(); ++i) {
      const int slot = i == 0 ? 2 : 5;
      EXPECT_EQ(Get<Widget>(*items[i], "leader_icon").IsVisible(), slot == c.leader) << slot;
    }
  }
  Client().SetState(MultiplayerClient::Disconnected);
}

// A peer joins a real session before its name is known: its item shows no
// name and both hands' flags stay set, frame after frame, until the name
// has travelled; then the list shows it and the flags clear.
TEST_F(MultiplayerPanel, AUserWithoutANameKeepsBothMenusDirtyUntilTheNameArrives) {
  ConfigManager::SetVariable("avatarName", "");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(JoinSelf());
  Peer* peer = AddPeer();
  ASSERT_NE(peer, nullptr);
  const int slot = peer->client->GetUserId();
  ASSERT_TRUE(Frames([&] { return (Client().GetClientSlots() & (1u << slot)) != 0; }));
  LoadPanels();
  for (int frame = 0; frame < 5; ++frame) {
    NetworkFrame();
    MenuOf(true).Update(kDt);
    MenuOf(false).Update(kDt);
    ASSERT_EQ(Items(true).size(), 1u);
    EXPECT_EQ(Get<Label>(*Items(true)[0], "username").GetText(), "");
    EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(true, true)) << frame;
  }

  ConfigManager::SetVariable("avatarName", "Bea");
  ASSERT_TRUE(Frames([&] { return vxtest::UserEntry(State(), Store::USER_NAMES, slot) == "Bea"; }));
  MenuOf(true).Update(kDt);
  EXPECT_EQ(Get<Label>(*Items(true)[0], "username").GetText(), "Bea");
  EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(false, true)) << "the left hand's list is still old";
  MenuOf(false).Update(kDt);
  EXPECT_EQ(Get<Label>(*Items(false)[0], "username").GetText(), "Bea");
  EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(false, false));
}

// The panel's actions in a real session with one peer: what is stored, what
// the session hears and what the panel shows.
TEST_F(MultiplayerPanel, ActionsStoreSendAndShow) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(JoinSelf());
  Peer* peer = AddPeer();
  ASSERT_NE(peer, nullptr);
  const int own = Client().GetUserId();
  const int other = peer->client->GetUserId();
  ASSERT_TRUE(Frames([&] { return (Client().GetClientSlots() & (1u << other)) != 0; }));
  LoadPanels();
  MenuOf(true).Update(kDt);
  ASSERT_EQ(Items(true).size(), 1u);

  // Emotions: the setting in config.xml, the record, the buttons' colours.
  const struct {
    const char* value;
    int stored;
  } emotions[] = {{"sad", 2}, {"party", 4}, {"bored", 0}, {"", 0}, {"happy", 1}};
  for (const auto& e : emotions) {
    SCOPED_TRACE(e.value);
    Client().ClearQueuedRecords();
    Client().SetAreMenusDirty({false, false});
    Act(true, "emotion", e.value);
    EXPECT_EQ(vxtest::SavedSettings()["avatarEmotion"], std::to_string(e.stored));
    std::string record;
    Append(record, int32_t(own));
    Append(record, uint8_t(e.stored));
    EXPECT_EQ(Queued(IStateProcessor::UserEmotions), std::vector<std::string>{record});
    EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(false, true));
    for (int i = 0; i < Menu::kEmotionCount; ++i) {
      const std::string name = Menu::kEmotions[i];
      const bool chosen = i == e.stored;
      EXPECT_EQ(Get<Widget>(Panel(true), name + "_button").GetProxy().GetColor(),
                Variable(chosen ? "AccentDarker" : "InactiveLightGray"))
          << name;
      EXPECT_EQ(Get<Widget>(Panel(true), name + "_face").GetProxy().GetColor(),
                Variable(chosen ? "AccentDark" : "OffWhite"))
          << name;
    }
  }

  // The presenter: own id x 256 + the top menu's id; once the session has
  // it the panel offers to stop presenting. Then 0, and the panel offers to
  // present again.
  Menus().PushState<IdleMenuState>();
  Menus().PushState<HelpMenuState>();
  const int menuId = Menus().GetTopState()->GetId();
  const auto presenter = [this] { return State().Read<uint16_t>(WorldState::NARRATION_MENU_STATE) >> 8; };
  const struct {
    const char* action;
    uint16_t sent;
    int presenter;
  } teachers[] = {{"set_teacher", uint16_t(own * 256 + menuId), own}, {"reset_teacher", 0, 0}};
  for (const auto& t : teachers) {
    SCOPED_TRACE(t.action);
    Client().ClearQueuedRecords();
    Act(true, t.action);
    std::string sent;
    Append(sent, t.sent);
    EXPECT_EQ(Queued(IStateProcessor::NarrationMenuState), std::vector<std::string>{sent});
    ASSERT_TRUE(Frames([&] { return presenter() == t.presenter; }));
    MenuOf(true).Update(kDt);
    const bool presenting = t.presenter == own;
    ExpectButton(true, "set_teacher_button", !presenting, presenting ? "InactiveGray" : "AccentDarker");
    ExpectButton(true, "reset_teacher_button", presenting, presenting ? "AccentDarker" : "InactiveGray");
    ASSERT_EQ(Items(true).size(), 1u);
    EXPECT_FALSE(Get<Widget>(*Items(true)[0], "leader_icon").IsVisible());
  }

  // Mirror mode: three records, and the box shows the shared value again.
  Client().ClearQueuedRecords();
  Act(true, "enable_mirror_mode", "", 1);
  EXPECT_EQ(Queued(IStateProcessor::IsMirrorModeEnabled), std::vector<std::string>{std::string(1, '\1')});
  EXPECT_EQ(Queued(IStateProcessor::FurnitureSettingID), std::vector<std::string>{std::string(1, '\1')});
  EXPECT_EQ(Queued(IStateProcessor::ChairCount), std::vector<std::string>{std::string(1, '\12')});
  EXPECT_FALSE(Get<CheckBox>(Panel(true), "enable_mirror_mode_checkbox").IsChecked());

  // Mute: the flag flips and the button shows it.
  const bool muted = Client().GetIsMuted();
  Act(true, "mute");
  EXPECT_EQ(Client().GetIsMuted(), !muted);
  EXPECT_EQ(Get<Widget>(Panel(true), "mute_button").GetProxy().GetColor(),
            Variable(!muted ? "RedButtonSolid" : "RedButton"));
  EXPECT_EQ(Get<Widget>(Panel(true), "mute_icon").GetProxy().GetColor(),
            Variable(!muted ? "OffWhite" : "InactiveLightGray"));

  // A volume of 0 for the peer: "0.0x" and its mute icon; other volumes
  // as printf's "%.1fx" writes them (ties and binary fractions included).
  const std::string slot = std::to_string(other);
  for (const float gain : {0.0f, 1.5f, 0.25f, 1.05f, 0.95f, 2.0f, 1e-6f}) {
    SCOPED_TRACE(gain);
    Client().SetAreMenusDirty({false, false});
    Act(true, "user_volume", slot, 0, gain);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.1fx", double(gain));
    EXPECT_EQ(Get<Label>(Panel(true), "user_volume_value_" + slot).GetText(), expected);
    EXPECT_EQ(Get<Widget>(Panel(true), "mute_icon_" + slot).IsVisible(), gain == 0.0f);
    EXPECT_EQ(Client().GetAreMenusDirty(), std::make_pair(false, true)) << "the other hand's list follows";
  }
  EXPECT_EQ(Get<Label>(Panel(true), "user_volume_value_" + slot).GetText(), "0.0x");

  // Leaving empties the list at once and stops the client.
  Act(true, "disconnect_multiplayer");
  EXPECT_TRUE(Items(true).empty());
  EXPECT_EQ(Client().GetState(), MultiplayerClient::Disconnected);
  EXPECT_FALSE(Client().HasPacketManagers());
  MenuOf(true).Update(kDt);
  EXPECT_EQ(List(true).GetContentLength(), 0.0f);
  ExpectButton(true, "disconnect_server_button", false, "InactiveGray");
}

// Teleporting to slot 4's head: the turn and the move as numpy computes them
// from the formula (asin of the cross term, mirrored when the headings point
// apart; position + head - tracked point after the turn).
TEST_F(MultiplayerPanel, TeleportTurnsAndMovesOntoTheUsersHeadAsNumpyComputes) {
  StandInSession(1, {4});
  LoadPanels();
  const struct {
    glm::vec3 headForward, headAt, poseForward, tracked, position;
    float rotation;
  } cases[] = {
      {{0.3f, 0.9f, 0.1f}, {2.0f, -1.0f, 1.6f}, {1.0f, 0.2f, 0.0f}, {0.2f, 0.1f, 1.7f}, {0.5f, 0.5f, 0.0f}, 0.4f},
      {{-0.8f, -0.5f, 0.2f}, {-3.0f, 1.5f, 1.2f}, {0.6f, 0.3f, -0.1f}, {-0.3f, 0.4f, 1.5f}, {0.0f, 0.0f, 0.0f}, 0.0f},
      {{0.0f, -1.0f, 0.0f}, {1.0f, 1.0f, 1.8f}, {0.0f, 1.0f, 0.0f}, {0.1f, 0.1f, 1.6f}, {-1.0f, 2.0f, 0.0f}, 2.0f},
  };
  std::vector<std::string> args;
  for (const auto& c : cases)
    for (const glm::vec3& v : {c.headForward, c.headAt, c.poseForward, c.tracked, c.position})
      for (int i = 0; i < 3; ++i) args.push_back(std::to_string(double(v[i])));
  // Both matrices look along their forward: the third column is minus it.
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys
import numpy as np
v = np.array([float(a) for a in sys.argv[1:]]).reshape(-1, 5, 3)
for head_forward, head_at, pose_forward, tracked, position in v:
    a = head_forward[:2] / np.linalg.norm(head_forward[:2])
    b = pose_forward[:2] / np.linalg.norm(pose_forward[:2])
    angle = np.arcsin(a[1] * b[0] - a[0] * b[1])
    if a[0] * b[0] + a[1] * b[1] < 0:
        angle = 3.1415927 - angle
    rz = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
    t = rz @ tracked + position
    print(angle, *(position + head_at - t))
)",
                                                         args);
  ASSERT_ORACLE_OK(oracle);
  std::istringstream in(oracle.output);
  for (const auto& c : cases) {
    float angle = 0.0f;
    glm::vec3 expected;
    in >> angle >> expected.x >> expected.y >> expected.z;
    ASSERT_TRUE(in) << oracle.output;
    glm::mat4 head(1.0f), pose(1.0f);
    head[2] = glm::vec4(-c.headForward, 0.0f);
    head[3] = glm::vec4(c.headAt, 1.0f);
    pose[2] = glm::vec4(-c.poseForward, 0.0f);
    State().Write(WorldState::HEAD_TRANSFORM + 64 * 4, head);
    World().SetPoseMatrix(pose);
    World().SetTrackedPoint(c.tracked);
    World().SetPosition(c.position);
    World().SetRotation(c.rotation);
    Menus().PushState<IdleMenuState>();
    Menus().PushState<HelpMenuState>();
    ASSERT_TRUE(Menus().IsTopMenuOpen());
    Act(true, "teleport_to", "4");
    EXPECT_FALSE(Menus().IsTopMenuOpen()) << "the menu closes";
    EXPECT_NEAR(World().GetRotation(), angle, 1e-5f);
    EXPECT_LT(glm::distance(World().GetPosition(), expected), 1e-4f);
    EXPECT_LT(glm::distance(World().GetWorldTrackedPoint(), c.headAt), 1e-4f) << "the head lands on theirs";
    EXPECT_FALSE(World().IsMoving());
  }

  // A head looking straight down has no heading: the user keeps facing and
  // is still moved onto it, with no NaN anywhere.
  glm::mat4 down(1.0f);
  down[3] = glm::vec4(4.0f, 5.0f, 1.7f, 1.0f);
  State().Write(WorldState::HEAD_TRANSFORM + 64 * 4, down);
  World().SetRotation(0.7f);
  Act(true, "teleport_to", "4");
  EXPECT_EQ(World().GetRotation(), 0.7f);
  EXPECT_LT(glm::distance(World().GetWorldTrackedPoint(), glm::vec3(4.0f, 5.0f, 1.7f)), 1e-4f);

  // Outside a connected session the menu closes but nobody moves.
  Client().SetState(MultiplayerClient::Paused);
  const glm::vec3 before = World().GetPosition();
  State().Write(WorldState::HEAD_TRANSFORM + 64 * 4, glm::mat4(1.0f));
  Act(true, "teleport_to", "4");
  EXPECT_EQ(World().GetPosition(), before);
  Client().SetState(MultiplayerClient::Disconnected);
}

// Values that name no slot, a layout without the named widgets and a world
// state without user names: logged, skipped, nothing thrown.
TEST_F(MultiplayerPanel, BadValuesLayoutsAndAnEmptyUserListAreLoggedAndSkipped) {
  StandInSession(1, {2});
  SetNames({{2, "Bea"}});
  LoadPanels();
  MenuOf(true).Update(kDt);
  const std::string shown = Get<Label>(Panel(true), "user_volume_value_2").GetText();
  const glm::vec3 position(0.25f, -0.5f, 0.0f);
  World().SetPosition(position);
  const char* const values[] = {"x2", "2.5", "32", "-1", "", " 2", "2 ", "0x2", "99999999999"};
  for (const char* action : {"user_volume", "teleport_to"}) {
    for (const char* value : values) {
      SCOPED_TRACE(std::string(action) + " \"" + value + "\"");
      vxtest::LogCapture log;
      EXPECT_NO_THROW(Act(true, action, value, 0, 0.0f));
      EXPECT_EQ(log.Count("names no user slot"), 1) << log.Text();
      EXPECT_EQ(Get<Label>(Panel(true), "user_volume_value_2").GetText(), shown);
      EXPECT_EQ(World().GetPosition(), position);
    }
  }
  {
    vxtest::LogCapture log;
    Act(true, "user_volume", "2", 0, std::nanf(""));
    EXPECT_EQ(Get<Label>(Panel(true), "user_volume_value_2").GetText(), shown);
    EXPECT_EQ(log.Count("is no number"), 1) << log.Text();
  }

  // No user names at all: the items come without names, once logged.
  {
    vxtest::LogCapture log;
    State().GetLargeRecordStore().Write(Store::USER_NAMES, std::vector<std::string>());
    Client().SetAreMenusDirty({true, true});
    EXPECT_NO_THROW(MenuOf(true).Update(kDt));
    EXPECT_NO_THROW(MenuOf(true).Update(kDt));
    ASSERT_EQ(Items(true).size(), 1u);
    EXPECT_EQ(Get<Label>(*Items(true)[0], "username").GetText(), "");
    EXPECT_EQ(log.Count("user names are missing"), 1) << log.Text();
  }

  // Layouts that lack the named widgets, found before the shipped ones:
  // first an item without its parts, then a panel without anything.
  const std::filesystem::path bare = std::filesystem::path(Home()) / "bare";
  std::filesystem::create_directories(bare / "Menus");
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(bare);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  const auto exercise = [&](Menu& menu) {
    std::unique_ptr<Widget> root(menu.LoadMenu());
    ASSERT_NE(root, nullptr);
    EXPECT_NO_THROW(menu.Update(kDt));
    EXPECT_NO_THROW(menu.Update(kDt));
    for (const char* action : {"mute", "emotion", "set_teacher", "reset_teacher", "enable_mirror_mode",
                               "user_volume", "teleport_to"}) {
      QX::BasicEvents::GUIAction event;
      event.action = action;
      event.argument = "2";
      event.x = 0.5f;
      EXPECT_NO_THROW(menu.EventReceiver_OnEvent(event)) << action;
    }
  };
  vxtest::WriteFile((bare / "Menus" / Menu::kItemTemplate).string(),
                    "<layout><body name='bare_item' class='Static'><position left.abs='0' right.abs='0' "
                    "top.pt='0' height.pt='160'/></body></layout>");
  {
    vxtest::LogCapture log;
    Menu partsMissing(ToolOf(true).get());
    exercise(partsMissing);
    EXPECT_EQ(log.Count("has no usable widget \"username\""), 1) << log.Text();
    EXPECT_EQ(log.Count("has no usable widget \"user_volume_slider\""), 1) << log.Text();
  }
  vxtest::WriteFile((bare / "Menus" / Menu::kLayout).string(),
                    "<layout><body name='bare' class='Static'><position left.abs='0' right.abs='0' top.abs='0' "
                    "bottom.abs='0'/></body></layout>");
  {
    vxtest::LogCapture log;
    Menu panelMissing(ToolOf(true).get());
    exercise(panelMissing);
    EXPECT_EQ(log.Count("has no usable widget \"user_volumes_scrollwindow\""), 1) << log.Text();
    EXPECT_EQ(log.Count("has no usable widget \"set_teacher_button\""), 0) << "no list, no buttons to set";
    EXPECT_EQ(log.Count("has no usable widget \"mute_button\""), 1) << log.Text();
  }
  Client().SetState(MultiplayerClient::Disconnected);
}

}  // namespace
