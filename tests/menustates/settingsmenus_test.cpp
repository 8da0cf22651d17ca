// The settings menu's tab bar and the channel colour menu, driven by pointer
// events on their shipped layouts in a real session; and the settings tabs:
// each change is in config.xml at once (as Python reads it), sliders store on
// release, the room follows and feeds the session, a running capture locks
// its settings, the audio lists follow the devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/colorswitchmenustate.h"
#include "menustates/configmenustate.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/menuvolume.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/draggable.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/hud.h"
#include "vrscene/roommanager.h"

namespace {

using QX::BasicEvents::GUIAction;

// Base fixture for the menu tests. It adds a MenuDriver built on the running core, so the driver
// has to be created after the session exists and dropped before the session is torn down. Tests
// use the driver for real pointer events and Send() for bare actions.
class MenusTest : public vxtest::VolumeMenuSessionTest {
 protected:
  void SetUp() override {
    VolumeMenuSessionTest::SetUp();
    // A skip raised inside the base SetUp only leaves that function, so it has to be checked here
    // before m_core is dereferenced.
    if (IsSkipped()) return;
    m_driver = std::make_unique<vxtest::MenuDriver>(*m_core);
  }
  void TearDown() override {
    // The driver was built on *m_core, so it goes first; the base TearDown that follows ends the
    // session.
    m_driver.reset();
    VolumeMenuSessionTest::TearDown();
  }

  // Sends the named action straight to the event manager, with no pointer and no hit test. A test
  // can therefore raise an action whose widget is scrolled away, hidden or not part of the shown
  // tab.
  void Send(const std::string& name, const std::string& argument = "") {
    vxtest::SendGUIAction(*m_core->GetEventManager(), name, argument);
  }

  // Every setting of config.xml as Python's xml.etree reads it.
  std::map<std::string, std::string> Saved() { return vxtest::SavedSettings(); }
  // "useColorBlindMode" as config.xml holds it.
  std::string SavedColorBlindMode() { return Saved()["useColorBlindMode"]; }

  std::unique_ptr<vxtest::MenuDriver> m_driver;
};

// ---- Dispatch ----

// A handler that rebuilds the map holding it (as a tab button does) and then
// still uses what it captured.
class RebuildingState : public MenuState {
 public:
  // The constructor already fills the map once, so the first Act() runs the handler tagged 0 and
  // m_fills is 1 by then.
  RebuildingState() : MenuState(nullptr) { Fill(); }
  void Act(const std::string& name) { Dispatch(m_handlers, GUIAction{name}, __FILE__, __LINE__); }

  std::string seen;

 private:
  void Fill() {
    // The tag carries the number of the fill that made it, which tells the handler that is running
    // apart from the one that has just replaced it.
    std::string tag = "handler " + std::to_string(m_fills++);
    tag.resize(64, '.');  // on the heap
    m_handlers.clear();
    m_handlers["rebuild"] = [this, tag](const GUIAction&) {
      // Fill() clears the map that owns this very lambda, and the next statement still reads its
      // captured tag and this. That only works if Dispatch keeps the callable alive for the whole
      // call, for instance by running a copy.
      Fill();
      seen = tag;
    };
  }
  ActionHandlers m_handlers;
  int m_fills = 0;
};

// Each round must report the tag of the handler that was called, not that of its replacement.
// Round 0 runs "handler 0", which installs "handler 1" before it writes seen; round 1 then runs
// "handler 1", and so on.
TEST(MenuDispatchHardening, AHandlerMayReplaceItsOwnMap) {
  RebuildingState state;
  for (int i = 0; i < 3; ++i) {
    state.Act("rebuild");
    std::string expected = "handler " + std::to_string(i);
    expected.resize(64, '.');
    EXPECT_EQ(state.seen, expected);
  }
}

// ---- Settings menu ----

using ConfigMenuTest = MenusTest;

// What a user sees of one tab button. A default TabLook, with an empty label, stands for a button
// whose widgets were not found, so the label comparison fails instead of a null pointer being
// followed.
struct TabLook {
  std::string label;
  bool lineVisible;
  glm::vec4 colour;
};

// The label is looked up from the root by its own name, but "ActiveLine" is looked up below the
// button, because the same name is used for the line of each tab.
TabLook LookOf(Widget* root, ConfigMenuState::Tab tab) {
  const ConfigMenuState::TabInfo& info = ConfigMenuState::GetTabInfo(tab);
  Widget* button = root->FindByName(info.button);
  auto* label = dynamic_cast<Label*>(root->FindByName(info.label));
  Widget* line = button ? button->FindByName("ActiveLine") : nullptr;
  if (!button || !label || !line) return {};
  return {label->GetText(), line->IsVisible(), button->GetProxy().GetColor()};
}

// The tab look after each click: the chosen one highlighted, the rest plain.
void ExpectHighlighted(Widget* root, ConfigMenuState::Tab chosen) {
  // As a proxy given the colour variable holds it.
  auto shade = [](const char* variable) {
    QX::RenderProxy proxy;
    proxy.SetColor(GUILoader::GetInstance().GetColorVariable(variable));
    return proxy.GetColor();
  };
  const glm::vec4 background = shade("Background");
  const glm::vec4 faint = shade("FaintBackground");
  // If the two colour variables gave the same shade, the colour comparison below would pass for a
  // wrongly highlighted tab too. The assertion leaves only this helper; the calling test carries
  // on.
  ASSERT_NE(background, faint);
  for (int t = 0; t < ConfigMenuState::kTabCount; ++t) {
    const auto tab = static_cast<ConfigMenuState::Tab>(t);
    const TabLook look = LookOf(root, tab);
    const bool on = tab == chosen;
    SCOPED_TRACE(ConfigMenuState::GetTabInfo(tab).text);
    EXPECT_EQ(look.label, on ? ConfigMenuState::HighlightedText(tab) : ConfigMenuState::GetTabInfo(tab).text);
    // Despite its name, "ActiveLine" is shown on the tabs that are not chosen and hidden on the
    // chosen one.
    EXPECT_EQ(look.lineVisible, !on);
    EXPECT_EQ(look.colour, on ? background : faint);
  }
}

// Finds the list inside "TabContent" only. The tests compare the returned pointer to tell whether
// a tab kept its list or got another one; null means that the content or the list is missing.
Widget* ShownList(Widget* root) {
  Widget* content = root->FindByName("TabContent");
  return content ? content->FindByName("ScrollingList") : nullptr;
}

// Walks through the tabs by real clicks and identifies each tab's list by its pointer. Coming back
// to General must give the list seen at the start, so lists are kept while another tab is shown
// and not built again.
TEST_F(ConfigMenuTest, OpensOnGeneralAndEachTabButtonShowsItsOwnList) {
  auto* menu = Menus().PushState<ConfigMenuState>();
  Widget* root = menu->GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(menu->GetCurrentTab(), ConfigMenuState::General);
  EXPECT_EQ(ConfigMenuState::HighlightedText(ConfigMenuState::Rendering), "<b><c#e89c38ff>Rendering</c></b>");
  ExpectHighlighted(root, ConfigMenuState::General);
  Widget* general = ShownList(root);
  ASSERT_NE(general, nullptr);
  m_driver->Step();

  // Every tab has its own list; choosing one again shows the same list.
  struct Click {
    ConfigMenuState::Tab tab;
    bool audioDirty;
  };
  // Rendering is listed twice in a row to cover a click on the tab already shown. The audio flags
  // turn true on entering Audio and are expected to stay true on the tabs after it.
  const Click clicks[] = {{ConfigMenuState::Video, false},     {ConfigMenuState::Rendering, false},
                          {ConfigMenuState::Rendering, false}, {ConfigMenuState::Audio, true},
                          {ConfigMenuState::Controller, true}, {ConfigMenuState::General, true}};
  std::set<Widget*> lists{general};
  Widget* previous = general;
  for (const Click& c : clicks) {
    const char* button = ConfigMenuState::GetTabInfo(c.tab).button;
    SCOPED_TRACE(button);
    ASSERT_TRUE(m_driver->Click(root, button));
    m_driver->Step();
    EXPECT_EQ(menu->GetCurrentTab(), c.tab);
    ExpectHighlighted(root, c.tab);
    Widget* shown = ShownList(root);
    ASSERT_NE(shown, nullptr);
    if (c.tab == ConfigMenuState::General) {
      EXPECT_EQ(shown, general);
    }
    // Two clicks in a row may show the same list only for the repeated Rendering click; for
    // another tab it would mean that the content was not exchanged.
    if (shown == previous) {
      EXPECT_EQ(c.tab, ConfigMenuState::Rendering);
    }
    lists.insert(shown);
    previous = shown;
    EXPECT_EQ(menu->IsInputListDirty(), c.audioDirty);
    EXPECT_EQ(menu->IsOutputListDirty(), c.audioDirty);
  }
  // Seven pointers went in: General at the start and one per click. The second Rendering click and
  // the return to General add nothing new, which leaves one list for each of the five tabs.
  EXPECT_EQ(lists.size(), 5u);
}

// One action name has two meanings, told apart by its argument. Exactly "refresh" rebuilds
// Rendering if it is the shown tab and is otherwise ignored; an empty or differently spelled
// argument, even "Refresh", is a click that switches to Rendering.
TEST_F(ConfigMenuTest, RefreshRebuildsOnlyAShownRenderingTab) {
  struct Case {
    ConfigMenuState::Tab shown;
    std::string argument;
    ConfigMenuState::Tab after;
    bool rebuilt;
  };
  const Case cases[] = {
      {ConfigMenuState::Video, "refresh", ConfigMenuState::Video, false},
      {ConfigMenuState::General, "refresh", ConfigMenuState::General, false},
      {ConfigMenuState::Rendering, "refresh", ConfigMenuState::Rendering, true},
      // A click carries the button's own argument.
      {ConfigMenuState::Video, "", ConfigMenuState::Rendering, true},
      {ConfigMenuState::Video, "Refresh", ConfigMenuState::Rendering, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ConfigMenuState::GetTabInfo(c.shown).text) + " '" + c.argument + "'");
    auto* menu = Menus().PushState<ConfigMenuState>();
    Send(ConfigMenuState::GetTabInfo(c.shown).button);
    Widget* root = menu->GetRoot();
    Widget* before = ShownList(root);
    // A rebuild writes every tab label again.
    auto* label = dynamic_cast<Label*>(root->FindByName("ControllerLabel"));
    ASSERT_NE(label, nullptr);
    // The label serves as a marker. Controller is not the chosen tab in these cases, so a rebuild
    // writes its plain text "Controller" over "marked", while an ignored refresh leaves "marked"
    // in place.
    label->SetText("marked", false);
    Send("button_octreeTab", c.argument);
    EXPECT_EQ(menu->GetCurrentTab(), c.after);
    EXPECT_EQ(label->GetText(), c.rebuilt ? "Controller" : "marked");
    if (!c.rebuilt) {
      EXPECT_EQ(ShownList(root), before);
    }
    // Each case starts from a menu of its own. The step gives the popped state the frame after
    // which it is deleted, so menu, root and label must not be used beyond this point.
    Menus().PopState();
    m_driver->Step();
  }
}

TEST_F(ConfigMenuTest, CloseButtonPopsAndOtherActionsAreLoggedAsUnknown) {
  auto* menu = Menus().PushState<ConfigMenuState>();
  m_driver->Step();
  {
    // A General-only action once another tab is shown.
    Send("button_captureTab");
    // The capture starts after the tab switch, so the count covers only what the following action
    // logs.
    vxtest::LogCapture log;
    Send("scaleBar");
    EXPECT_EQ(log.Count("Unknown event: scaleBar"), 1);
    EXPECT_TRUE(log.Contains("configmenustate.cpp"));
  }
  // The state leaves from inside its own handler and is deleted a frame later.
  ASSERT_TRUE(m_driver->Click(menu->GetRoot(), "ConfigExit"));
  // The count is already down before the next step: the pop takes effect inside the click, and
  // only the deletion waits for a frame.
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  EXPECT_TRUE(Menus().IsTopState(0));
  m_driver->Step();
  // Reopening starts on General again, and Close pops as well.
  auto* again = Menus().PushState<ConfigMenuState>();
  EXPECT_EQ(again->GetCurrentTab(), ConfigMenuState::General);
  // Moves off General first, so that closing from outside is tried on another tab than the one the
  // menu opens with.
  Send("button_captureTab");
  Menus().CloseTopMenu();
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  m_driver->Step();
}

// ---- Colour switch ----

class ColorSwitchTest : public MenusTest {
 protected:
  // The volume has to be open before the menu is pushed, because a menu pushed without a project
  // has no root and the tests would have nothing to drag.
  ColorSwitchMenuState* Open(int channels) {
    m_project = OpenVolume(channels);
    auto* menu = Menus().PushState<ColorSwitchMenuState>();
    m_driver->Step(2);
    return menu;
  }

  // The slot geometry, from the laid-out blocks.
  struct Slots {
    // Positions of the ten colour slots, with y growing upwards. SlotY(k) is the height of slot k;
    // slot 0 is at the top, and a fractional k gives a point between two slots, so SlotY(0.5) lies
    // halfway between slots 0 and 1.
    float left, bottom, top, channelRight, pitch, y0;
    float SlotY(float k) const { return y0 - pitch * k; }
  };
  Slots GetSlots(Widget* root) {
    Widget* colours = root->FindByName("ColorsBlock");
    Widget* channels = root->FindByName("ChannelBlock");
    // EXPECT is used because an ASSERT cannot leave a function that returns a value. The zeroed
    // Slots returned next keep a missing block from being dereferenced.
    EXPECT_TRUE(colours && channels);
    if (!colours || !channels) return {};
    const float h = 2.0f * colours->GetHalfSize().y;
    Slots s;
    s.left = colours->GetCentre().x - colours->GetHalfSize().x;
    s.bottom = colours->GetCentre().y - colours->GetHalfSize().y;
    s.top = colours->GetCentre().y + colours->GetHalfSize().y;
    s.channelRight = channels->GetCentre().x + channels->GetHalfSize().x;
    s.pitch = h / 10.0f;
    // The column hangs from the channel block's centre but takes its height from the colour block,
    // and slot 0 sits a quarter pitch below the top. With a height of 1 around centre 0, pitch is
    // 0.1, slot 0 is at 0.475 and slot 9 at -0.425.
    s.y0 = channels->GetCentre().y + h / 2.0f - s.pitch / 4.0f;
    return s;
  }

  // Where an end point must lie once it is attached to a colour. The colour id is also the slot
  // number, and the half width is subtracted so that the end point's right edge touches the left
  // edge of the colour block.
  glm::vec2 RestingPlace(Widget* root, int channel, int colour) {
    const Slots s = GetSlots(root);
    auto* end = dynamic_cast<Draggable*>(root->FindByName("EndPoint" + std::to_string(channel + 1)));
    if (!end) return {};
    return {s.left - end->GetHalfSize().x, s.SlotY(float(colour))};
  }

  VoxelProject* m_project = nullptr;
};

// The layout holds wires, labels and end points for four channels whatever the project has. The
// ones beyond the channel count must exist and be hidden, so with two channels numbers 3 and 4 are
// found but not visible.
TEST_F(ColorSwitchTest, TwoChannelsShowTwoWiresEndingOnTheirSlots) {
  ColorSwitchMenuState* menu = Open(2);
  Widget* root = menu->GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(menu->GetChannelCount(), 2);
  for (int n = 1; n <= 4; ++n) {
    for (const char* name : {"wire", "Channel#", "EndPoint"}) {
      Widget* w = root->FindByName(std::string(name) + std::to_string(n));
      ASSERT_NE(w, nullptr) << name << n;
      EXPECT_EQ(w->IsVisible(), n <= 2) << name << n;
    }
    EXPECT_EQ(root->FindByName("Channel#" + std::to_string(n) + "Background")->IsVisible(), n <= 2);
  }
  // Each end point rests on its channel's slot; its wire's curve ends there.
  Widget* wireBox = root->FindByName("wire1");
  // The box of "wire1" is used for both wires below, so the check relies on the wire widgets
  // covering the same rectangle.
  const glm::vec2 wc = wireBox->GetCentre(), wh = wireBox->GetHalfSize();
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const int id = m_project->GetColorIdForChannel(c);
    EXPECT_EQ(menu->GetColorId(c), id);
    auto* end = dynamic_cast<Draggable*>(root->FindByName("EndPoint" + std::to_string(c + 1)));
    const glm::vec2 place = RestingPlace(root, c, id);
    EXPECT_FLOAT_EQ(end->GetPosition().x, place.x);
    EXPECT_FLOAT_EQ(end->GetPosition().y, place.y);
    Widget* wire = root->FindByName("wire" + std::to_string(c + 1));
    const auto& material = wire->GetProxy().GetMaterial();
    ASSERT_NE(material, nullptr);
    const QX::Parameter* spline = material->GetMaterial()->FindParameter("u_splineParam");
    ASSERT_NE(spline, nullptr);
    // The spline parameter is read from the material's flat value array at its own offset. Its
    // first three values are the start height, the end height and the end x as fractions of the
    // wire box, heights counted down from the top. In a box from -0.5 to 0.5, a label at y 0.25
    // gives 0.5 - 0.25 = 0.25.
    const float* v = material->GetValues().data() + spline->GetOffset();
    const float labelY = root->FindByName("Channel#" + std::to_string(c + 1))->GetCentre().y;
    EXPECT_NEAR(v[0], (wc.y + wh.y - labelY) / (2.0f * wh.y), 1e-5f);
    EXPECT_NEAR(v[1], (wc.y + wh.y - place.y) / (2.0f * wh.y), 1e-5f);
    EXPECT_NEAR(v[2], (place.x - (wc.x - wh.x)) / (2.0f * wh.x), 1e-5f);
  }
}

// A drop rounds to the nearest slot, and the expected rows fix the ties: 0.5 goes to 1, 4.5 to 5
// and 8.5 to 9, so a tie takes the higher number. A drop slightly above or below the column is
// held to slot 0 or 9.
TEST_F(ColorSwitchTest, DropPicksTheNearestSlotAndSwitchesColorBlindModeOff) {
  ColorSwitchMenuState* menu = Open(2);
  Widget* root = menu->GetRoot();
  ASSERT_NE(root, nullptr);
  const Slots s = GetSlots(root);
  auto* box = dynamic_cast<CheckBox*>(root->FindByName("colorblind_checkbox"));
  ASSERT_NE(box, nullptr);
  struct Case {
    int channel;
    float y;
    int expected;
    const char* what;
  };
  // The order matters for the last row. Channel 0 has already been put on 9 by the row before, so
  // dropping it on slot 9 changes no colour, yet it must still switch the colour-blind mode off.
  const Case cases[] = {
      {1, s.SlotY(0.5f), 1, "halfway 0-1"},
      {0, s.SlotY(4.5f), 5, "halfway 4-5"},
      {1, s.SlotY(8.5f), 9, "halfway 8-9"},
      {0, s.SlotY(3.2f), 3, "near 3"},
      {1, s.top + 0.05f, 0, "above slot 0"},
      {0, s.bottom - 0.05f, 9, "below slot 9"},
      // The same colour again still counts as a drop.
      {0, s.SlotY(9.0f), 9, "on its own slot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous drop has cleared both the setting and the box. Both are set again so that each
    // row has to show the switch-off by itself.
    ConfigManager::SetVariable("useColorBlindMode", true);
    box->SetChecked(true);
    const std::string end = "EndPoint" + std::to_string(c.channel + 1);
    ASSERT_TRUE(m_driver->Drag(root, end, s.left - 0.05f, c.y));
    EXPECT_EQ(menu->GetColorId(c.channel), c.expected);
    EXPECT_EQ(m_project->GetColorIdForChannel(c.channel), c.expected);
    EXPECT_FALSE(ConfigManager::GetVariable<bool>("useColorBlindMode"));
    EXPECT_EQ(SavedColorBlindMode(), "False");
    EXPECT_FALSE(box->IsChecked());
    auto* point = dynamic_cast<Draggable*>(root->FindByName(end));
    EXPECT_FALSE(point->IsDragging());
    const glm::vec2 place = RestingPlace(root, c.channel, c.expected);
    EXPECT_FLOAT_EQ(point->GetPosition().x, place.x);
    EXPECT_FLOAT_EQ(point->GetPosition().y, place.y);
  }
}

// Counterpart of the drop test. Once the end point is pulled out of the allowed region in one of
// four directions, the drag ends by itself, the channel keeps its colour and the colour-blind mode
// stays as it was.
TEST_F(ColorSwitchTest, LeavingTheDropRegionLetsGoAndJumpsBack) {
  ColorSwitchMenuState* menu = Open(2);
  Widget* root = menu->GetRoot();
  ASSERT_NE(root, nullptr);
  const Slots s = GetSlots(root);
  const int before = m_project->GetColorIdForChannel(0);
  const glm::vec2 home = RestingPlace(root, 0, before);
  const float midY = s.SlotY(5.0f);
  struct Case {
    glm::vec2 target;
    const char* what;
  };
  const Case cases[] = {
      {{s.channelRight + 0.05f, midY}, "too close to the channel labels"},
      {{s.left + 0.2f, midY}, "into the colour block"},
      {{home.x, s.top + 0.2f}, "above the colours"},
      {{home.x, s.bottom - 0.2f}, "below the colours"},
  };
  // Set once, outside the loop, because none of the four cases may clear it; a case that counted
  // as a drop would show up in the last expectation.
  ConfigManager::SetVariable("useColorBlindMode", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Let go as soon as it leaves, while the button is still held.
    ASSERT_TRUE(m_driver->Drag(root, "EndPoint1", c.target.x, c.target.y, 0, 0, false));
    auto* point = dynamic_cast<Draggable*>(root->FindByName("EndPoint1"));
    EXPECT_FALSE(point->IsDragging());
    // The height is back at once, while the button is still down. The x position is only checked
    // after the step further down.
    EXPECT_FLOAT_EQ(point->GetPosition().y, home.y);
    // The drag left the pointer button held. A click on a neutral widget ends that press, and it
    // must not be taken as a late drop of the end point.
    ASSERT_TRUE(m_driver->Click(root, "Title"));
    m_driver->Step();
    EXPECT_EQ(menu->GetColorId(0), before);
    EXPECT_EQ(m_project->GetColorIdForChannel(0), before);
    EXPECT_FLOAT_EQ(point->GetPosition().x, home.x);
    EXPECT_FLOAT_EQ(point->GetPosition().y, home.y);
    EXPECT_TRUE(ConfigManager::GetVariable<bool>("useColorBlindMode"));
  }
}

TEST_F(ColorSwitchTest, ColorBlindSwitchesBetweenTheTwoColourSets) {
  struct Case {
    int channels;
    bool settingBefore;
    std::vector<int> expected;  // the channels' colour ids afterwards
  };
  // The expected list needs one entry per channel, since the loop below indexes it by channel. The
  // row with the setting off tests switching it on, and the reverse: two channels go from off to
  // violet and yellow, four channels from on to red, green, blue and violet.
  const Case cases[] = {
      {1, false, {VoxelProject::kWhite}},
      {1, true, {VoxelProject::kRed}},  // unchanged
      {2, false, {VoxelProject::kViolet, VoxelProject::kYellow}},
      {4, false, {VoxelProject::kViolet, VoxelProject::kYellow, VoxelProject::kLightBlue, VoxelProject::kBlue}},
      {4, true, {VoxelProject::kRed, VoxelProject::kGreen, VoxelProject::kBlue, VoxelProject::kViolet}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + (c.settingBefore ? " on" : " off"));
    ColorSwitchMenuState* menu = Open(c.channels);
    Widget* root = menu->GetRoot();
    ASSERT_NE(root, nullptr);
    ConfigManager::SetVariable("useColorBlindMode", c.settingBefore);
    // The colour is changed on the project without the menu taking part, and the action sent next
    // makes the menu read it again. The rows thereby start with channel 0 on red, both in the
    // project and in the menu.
    m_project->SetColorIdForChannel(0, VoxelProject::kRed);
    Send("update_shader_settings");
    EXPECT_EQ(menu->GetColorId(0), VoxelProject::kRed);
    ASSERT_TRUE(m_driver->Click(root, "colorblind_checkbox"));
    m_driver->Step();
    EXPECT_EQ(ConfigManager::GetVariable<bool>("useColorBlindMode"), !c.settingBefore);
    EXPECT_EQ(SavedColorBlindMode(), c.settingBefore ? "False" : "True");
    for (int ch = 0; ch < c.channels; ++ch) {
      EXPECT_EQ(m_project->GetColorIdForChannel(ch), c.expected[ch]) << ch;
      EXPECT_EQ(menu->GetColorId(ch), c.expected[ch]) << ch;
      // The end points follow at the next update.
      const glm::vec2 place = RestingPlace(root, ch, c.expected[ch]);
      EXPECT_FLOAT_EQ(dynamic_cast<Draggable*>(root->FindByName("EndPoint" + std::to_string(ch + 1)))->GetPosition().y,
                      place.y)
          << ch;
    }
    Menus().PopState();
    m_driver->Step();
  }
}

// Covers two situations in which the menu must not act: while another menu lies on top of it, and
// when there is no project to colour. In both, "color_blind" has to leave the setting alone.
TEST_F(ColorSwitchTest, CoveredOrWithoutAProjectItOnlyLeaves) {
  // Covered by another menu it takes no actions.
  ColorSwitchMenuState* menu = Open(2);
  Menus().PushState<HelpMenuState>();
  ConfigManager::SetVariable("useColorBlindMode", false);
  Send("color_blind");
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("useColorBlindMode"));
  EXPECT_EQ(menu->GetColorId(0), m_project->GetColorIdForChannel(0));
  Menus().PopState();
  Menus().PopState();
  m_driver->Step();

  // No project: no panel, nothing but "colorSwitch_exit".
  m_core->SetProject(nullptr);
  auto* empty = Menus().PushState<ColorSwitchMenuState>();
  EXPECT_EQ(empty->GetRoot(), nullptr);
  m_driver->Step(2);
  Send("color_blind");
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("useColorBlindMode"));
  // The action is handed directly to the state. Without a project there is no panel whose widgets
  // could send it, but the menu must still be able to leave.
  empty->EventReceiver_OnEvent(GUIAction{"colorSwitch_exit"});
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  m_driver->Step();
}

}  // namespace

namespace {

using StateSync::WorldState;

// ---- Settings tabs ----

class SettingsTabsTest : public MenusTest {
 protected:
  void TearDown() override {
    // A test may have installed a device source that captures its own local vectors by reference.
    // Those are gone once the test body ends, so the source is removed before anything in the
    // session teardown can poll it. m_core is null-checked because TearDown also runs for a
    // skipped test.
    if (m_core) m_core->GetAudioScene()->GetDeviceSelector()->SetDeviceListSource(nullptr);
    MenusTest::TearDown();
  }

  // Pushes a new menu and reaches the tab by a real click, not by calling the state. m_menu
  // follows the newest menu, and W(), Text(), Checked() and Click() work on that one, so a test
  // pops the old menu before it opens the next.
  ConfigMenuState* Open(ConfigMenuState::Tab tab) {
    m_menu = Menus().PushState<ConfigMenuState>();
    m_driver->Step();
    EXPECT_TRUE(m_driver->Click(m_menu->GetRoot(), ConfigMenuState::GetTabInfo(tab).button));
    m_driver->Step();
    return m_menu;
  }
  Widget* W(const std::string& name) { return m_menu->GetRoot()->FindByName(name); }
  // A missing label gives a text that names it, so the comparison in the test fails with a
  // readable message instead of crashing.
  std::string Text(const std::string& name) {
    auto* label = dynamic_cast<Label*>(W(name));
    return label ? label->GetText() : "<no label " + name + ">";
  }
  bool Checked(const std::string& name) {
    auto* box = dynamic_cast<CheckBox*>(W(name));
    EXPECT_NE(box, nullptr) << name;
    return box && box->IsChecked();
  }

  // Scrolls the shown list until the widget sits in its middle.
  void Reveal(const std::string& name) {
    // Pointer events reach a widget by its position, so one scrolled outside the visible part of
    // the list could not be hit.
    auto* list = dynamic_cast<ScrollWindow*>(W("TabContent")->FindByName("ScrollingList"));
    Widget* widget = W(name);
    ASSERT_TRUE(list && widget) << name;
    m_driver->Layout();
    // A widget below the list's middle has the smaller y, so the difference is positive and
    // scrolls further down: 0.3 too low adds 0.3. The result is held at 0, so the first entries
    // stay above the middle. Centres are only current after a layout, hence one before the sum and
    // one after the scroll.
    list->SetScrollPosition(std::max(0.0f, list->GetScrollPosition() + list->GetCentre().y - widget->GetCentre().y));
    m_driver->Layout();
  }
  // The assertions in here and in Reveal() leave only the helper they stand in. A test goes on
  // after a failed click, so its later expectations may fail as a consequence.
  void Click(const std::string& name) {
    Reveal(name);
    ASSERT_TRUE(m_driver->Click(m_menu->GetRoot(), name)) << name;
    m_driver->Step();
  }
  // Presses the slider's knob at the track's middle and holds it there.
  void HoldSliderAtMiddle(const std::string& name) {
    Reveal(name);
    Widget* slider = W(name);
    // The final false keeps the button down, so the slider stays in its dragged state until
    // Release(). Dragging to the slider's own centre makes the value the middle of its range,
    // whatever its ends are.
    ASSERT_TRUE(m_driver->Drag(m_menu->GetRoot(), name, slider->GetCentre().x, slider->GetCentre().y, 0, 0, false));
  }
  // Ends the press begun by HoldSliderAtMiddle(). It sends only the button event, with no
  // movement, so the slider keeps the value it was held at, and the step lets the menu react.
  void Release() {
    QX::GUIPointerButtonEvent release;
    release.pressed = false;
    m_core->GetEventManager()->SendEvent(release, VirtualDisplay::GetMask(0));
    m_driver->Step();
  }

  // A missing key gives -12345, a number no setting in these tests holds, so it cannot pass for a
  // stored 0. Text that is no number reads as 0.
  static float SavedFloat(const std::map<std::string, std::string>& saved, const std::string& key) {
    const auto it = saved.find(key);
    return it == saved.end() ? -12345.0f : std::strtof(it->second.c_str(), nullptr);
  }

  RoomManager& Room() { return *m_core->GetRoom(); }
  WorldState& World() { return *m_core->GetWorldState(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }

  // The payload (up to four bytes, little-endian) of the last queued record
  // of that type; -12345 when none.
  int LastRecordInt(uint32_t type) {
    // A record starts with its type in four bytes, and the payload follows. The scan runs through
    // the whole queue, so a later record of the type replaces an earlier one.
    int value = -12345;
    for (const std::string& record : Client().GetQueuedRecords()) {
      uint32_t t = 0;
      std::memcpy(&t, record.data(), 4);
      if (t != type) continue;
      // Cleared before the copy, so that a payload shorter than four bytes fills only the low
      // ones: a single byte 12 reads as 12. A full four-byte payload keeps its sign, which the
      // skybox ids need.
      value = 0;
      std::memcpy(&value, record.data() + 4, std::min<size_t>(4, record.size() - 4));
    }
    return value;
  }

  // A volume of that pyramid height under home/projects, opened as the main
  // or the attached project.
  VoxelProject* OpenWithHeight(int height, bool attached) {
    // The folder name holds the height and the role, such as "height5a" for the main project and
    // "height5b" for the attached one, so both can be open together without sharing files. A
    // volume already on disk is used again.
    const std::filesystem::path root = std::filesystem::path(Home()) / "projects";
    std::filesystem::create_directories(root);
    const std::string name = "height" + std::to_string(height) + (attached ? "b" : "a");
    if (!std::filesystem::exists(root / name)) {
      ProjectIO::Project p = ProjectIO::CreateProject(root, name);
      p.Init(ProjectIO::UINT16, static_cast<ProjectIO::Channels>(1), glm::ivec3(8), 1, height);
      EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
      p.FinilizeConversion();
    }
    auto* project = new VoxelProject(m_core.get(), attached);
    project->Init();
    // The core gets the project before the file is opened. The fixture does not delete it; a test
    // removes one by setting null on the core.
    attached ? m_core->SetAttachedProject(project) : m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile((root / name).string().c_str(), attached));
    return project;
  }

  ConfigMenuState* m_menu = nullptr;
};

// ---- Bindings ----

TEST_F(SettingsTabsTest, EveryCheckBoxIsStoredAtOnce) {
  // Pairs each check box with the setting it writes, which often has a different name, as
  // "check_swc_loop" has with "loopControl". A new check box bound to a setting can be covered by
  // adding a row.
  struct Binding {
    ConfigMenuState::Tab tab;
    const char* widget;
    const char* key;
  };
  using T = ConfigMenuState;
  const Binding bindings[] = {
      {T::General, "check_swc_loop", "loopControl"},
      {T::General, "check_component_color", "componentColoring"},
      {T::General, "scaleBar", "scaleBar"},
      {T::General, "distanceFade", "distanceFade"},
      {T::General, "RenderToolsForScreenshot", "RenderToolsForScreenshot"},
      {T::General, "cutSWC", "cutSWC"},
      {T::General, "check_renderInsideOfMeshes", "renderMeshBackFaces"},
      {T::General, "check_showBoundingBox", "showBoundingBox"},
      {T::General, "check_showCitation", "showCitation"},
      {T::General, "check_showLabels", "showLabels"},
      {T::General, "check_watertight", "watertight"},
      {T::General, "check_enableTexMeshShading", "meshTexLuminanceOn"},
      {T::General, "check_enableShinySurfaces", "shinySurfaces"},
      {T::General, "check_pdbChainColoring", "pdbChainColoring"},
      {T::General, "check_enablePDBInteraction", "enablePDBInteraction"},
      {T::General, "demoMode", "demoMode"},
      {T::General, "check_colorBlind", "useColorBlindMode"},
      {T::General, "check_interpolateVoxels", "interpolateVoxels"},
      {T::General, "check_cutMesh", "cutMesh"},
      {T::Controller, "check_showButtonLabels", "showButtonLabels"},
      {T::Controller, "check_primarySwipeToRotate", "primarySwipeToRotate"},
      {T::Controller, "check_secondarySwipeToRotate", "secondarySwipeToRotate"},
      {T::Controller, "check_primaryTeleport", "primaryTeleport"},
      {T::Controller, "check_secondaryTeleport", "secondaryTeleport"},
      {T::Controller, "check_primaryFreeFly", "primaryFreeFly"},
      {T::Controller, "check_secondaryFreeFly", "secondaryFreeFly"},
      {T::Controller, "check_primaryRadialMenuTouchpadMode", "primaryRadialMenuTouchpadMode"},
      {T::Controller, "check_secondaryRadialMenuTouchpadMode", "secondaryRadialMenuTouchpadMode"},
      {T::Rendering, "check_showSubBoundingBoxes", "showSubBoundBoxs"},
      {T::Rendering, "check_forceIsotropicity", "forceIsotropicity"},
      {T::Rendering, "check_enable_fxaa", "FXAA"},
      {T::Rendering, "check_enable_msaa", "MSAA"},
      {T::Rendering, "HighResFoveationCheckbox", "highResFoveation"},
      {T::Rendering, "check_manual_brightness", "useAutoRoomBrightness"},
      {T::Video, "check_dataQuality", "useHighDataQuality"},
      {T::Video, "check_msaa", "useMSAA"},
      {T::Audio, "check_useSpatialAudio", "useSpatialAudio"},
  };
  std::map<std::string, bool> expected;
  for (int tab = 0; tab < ConfigMenuState::kTabCount; ++tab) {
    Open(static_cast<ConfigMenuState::Tab>(tab));
    for (const Binding& b : bindings) {
      if (b.tab != tab) continue;
      SCOPED_TRACE(b.widget);
      // The box is compared with the setting's current value and then with its opposite, so the
      // test depends on no particular default.
      const bool before = ConfigManager::GetVariable<bool>(b.key);
      EXPECT_EQ(Checked(b.widget), before);
      Click(b.widget);
      EXPECT_EQ(Checked(b.widget), !before);
      EXPECT_EQ(ConfigManager::GetVariable<bool>(b.key), !before);
      expected[b.key] = !before;
    }
    Menus().PopState();
    m_driver->Step();
  }
  // The file is read once, after all tabs have been clicked through. This also catches a later
  // click that changes the setting of an earlier box.
  const std::map<std::string, std::string> saved = Saved();
  for (const auto& [key, value] : expected) {
    const auto it = saved.find(key);
    ASSERT_NE(it, saved.end()) << key;
    EXPECT_EQ(it->second, value ? "True" : "False") << key;
  }
}

// Each slider is observed in two phases. While it is held, the label already shows the new value,
// but the setting in memory and the file keep the old one; letting go writes both.
TEST_F(SettingsTabsTest, SlidersShowTheirValueWhileDraggedAndStoreOnRelease) {
  struct Binding {
    ConfigMenuState::Tab tab;
    const char* slider;
    const char* label;
    const char* key;
    float middle;  // the value at the track's middle
    const char* text;
  };
  using T = ConfigMenuState;
  const Binding bindings[] = {
      {T::General, "RadiusSizeSlider", "radius_multiplier_value", "radiusMultiplier", 2.5f, "2.5x"},
      {T::General, "menuBrightnessSlider", "menuBrightnessValue", "menuBrightness", 0.5f, "50%"},
      {T::General, "headClippingRadiusSlider", "headClippingRadiusValue", "headClippingRadius", 1.5f, "1.5x"},
      {T::General, "CutSurfaceOffsetSlider", "surfaceCutOffset_label", "surfaceCutOffset", 0.5f, "0.5"},
      {T::Controller, "controllerSmoothingSlider", "controllerSmoothingValue", "controllerSmoothing", 5.5f, "5.5"},
      {T::Rendering, "skyboxBrightnessSlider", "skyboxBrightnessValue", "skyboxBrightness", 0.5f, "50%"},
      {T::Rendering, "roomBrightnessSlider", "roomBrightnessValue", "roomBrightness", 0.5f, "50%"},
      {T::Video, "BitRateSlider", "capture_bitRate_value", "captureBitRateMbps", 50.5f, "50.5 Mbps"},
      {T::Video, "CameraSmoothingSlider", "camera_smoothing_value", "cameraSmoothing", 5.0f, "5.0"},
  };
  for (const Binding& b : bindings) {
    SCOPED_TRACE(b.slider);
    Open(b.tab);
    const float before = ConfigManager::GetVariable<float>(b.key);
    // With a starting value equal to the middle, nothing would change on release and a slider that
    // never stores would pass.
    ASSERT_NE(before, b.middle);
    HoldSliderAtMiddle(b.slider);
    EXPECT_EQ(Text(b.label), b.text);
    EXPECT_EQ(ConfigManager::GetVariable<float>(b.key), before);
    EXPECT_NEAR(SavedFloat(Saved(), b.key), before, 1e-5f);
    Release();
    EXPECT_NEAR(ConfigManager::GetVariable<float>(b.key), b.middle, 1e-4f);
    EXPECT_NEAR(SavedFloat(Saved(), b.key), b.middle, 1e-4f);
    EXPECT_EQ(Text(b.label), b.text);
    Menus().PopState();
    m_driver->Step();
  }
}

// ---- General and Controller ----

TEST_F(SettingsTabsTest, ColorBlindRecoloursTheProjectOfTheTab) {
  // The setting starts off, so the first click switches it on and the second one off. All four
  // colour ids are checked although the volume has three channels, since the switch is expected to
  // set the whole row.
  VoxelProject* project = OpenVolume(3);
  ConfigManager::SetVariable("useColorBlindMode", false);
  Open(ConfigMenuState::General);
  using P = VoxelProject;
  const std::vector<int> sets[] = {{P::kViolet, P::kYellow, P::kLightBlue, P::kBlue},
                                   {P::kRed, P::kGreen, P::kBlue, P::kViolet}};
  for (const std::vector<int>& expected : sets) {
    Click("check_colorBlind");
    for (int c = 0; c < 4; ++c) EXPECT_EQ(project->GetColorIdForChannel(c), expected[size_t(c)]) << c;
  }
}

TEST_F(SettingsTabsTest, InterpolationEmptiesTheBrickCachesOfBothProjects) {
  // Height 0 leaves a single level, so one resident block is enough to know that the root has
  // arrived. The attached project is included because the setting has to empty its cache as well.
  VoxelProject* projects[] = {OpenWithHeight(0, false), OpenWithHeight(0, true)};
  // Stream the roots in, seen from in front of the volumes.
  for (VoxelProject* project : projects) {
    OctreeDriver& octree = *project->GetOctree();
    QX::Camera camera;
    camera.SetPosition(glm::vec3(0.0f, 0.0f, 3.0f));
    camera.SetDirection(glm::vec3(0.0f, 0.0f, -1.0f));
    camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.UpdateView();
    octree.SetSelectionCamera(camera);
    octree.SetUseFakeHeadPosition(true);
    octree.SetFakeHeadPosition(glm::vec3(0.0f, 0.0f, 3.0f));
    // Blocks arrive over several updates, so the loop polls with a short sleep and gives up after
    // ten seconds; the assertion after it then reports the octree that stayed empty.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (octree.GetResidentBlockCount() == 0 && std::chrono::steady_clock::now() < until) {
      octree.Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(octree.GetResidentBlockCount(), 0u);
  }
  const bool before = ConfigManager::GetVariable<bool>("interpolateVoxels");
  Open(ConfigMenuState::General);
  Click("check_interpolateVoxels");
  EXPECT_EQ(ConfigManager::GetVariable<bool>("interpolateVoxels"), !before);
  for (VoxelProject* project : projects) {
    EXPECT_EQ(project->GetOctree()->GetResidentBlockCount(), 0u);
    EXPECT_FALSE(project->GetOctree()->IsLoaded(0));
  }
}

// Runs three General tab features in one session: the demo mode message, the difference shader's
// check box with and without a project, and the exhibit mode button that closes menus.
TEST_F(SettingsTabsTest, DemoModeExhibitModeAndTheDifferenceShader) {
  // Demo mode: the message only when switched on.
  ConfigManager::SetVariable("demoMode", false);
  HUD& hud = *m_core->GetHUD();
  Open(ConfigMenuState::General);
  Click("demoMode");
  EXPECT_EQ(hud.GetMessageText(), "Demo mode activated. Press the O key on your keyboard to exit.");
  EXPECT_EQ(hud.GetMessageDuration(), 3000);
  // Replaces the activation message, so a message wrongly shown on switching off would be seen to
  // overwrite "other".
  hud.ShowMessage("other", 10);
  Click("demoMode");
  EXPECT_EQ(hud.GetMessageText(), "other");

  // Without a project the difference shader's box is gone for this menu's
  // life; its label stays hidden.
  EXPECT_EQ(W("check_useDifferenceShader"), nullptr);
  EXPECT_FALSE(W("useDifferenceShaderLabel")->IsVisible());
  OpenVolume(1);
  // Choosing the tab again is not enough to bring the box back after a project has been opened; it
  // takes a new menu, as the steps below show.
  ASSERT_TRUE(m_driver->Click(m_menu->GetRoot(), "button_generalTab"));
  EXPECT_EQ(W("check_useDifferenceShader"), nullptr);
  Menus().PopState();
  m_driver->Step();
  // A new menu with the project shows it, and it switches the render option
  // (of a render that has it).
  m_core->GetCurrentProject()->GetRenderSchemes()->SetCurrentRenderID(1);
  Open(ConfigMenuState::General);
  ASSERT_NE(W("check_useDifferenceShader"), nullptr);
  EXPECT_TRUE(W("useDifferenceShaderLabel")->IsVisible());
  RenderSchemes::Render* render = m_core->GetCurrentProject()->GetRenderSchemes()->GetCurrentRender();
  const bool diff = render->IsOptionEnabled("DIFF");
  EXPECT_EQ(Checked("check_useDifferenceShader"), diff);
  Click("check_useDifferenceShader");
  EXPECT_EQ(render->IsOptionEnabled("DIFF"), !diff);

  // Exhibit mode closes this menu and the one below it.
  Menus().PopState();
  m_driver->Step();
  Menus().PushState<HelpMenuState>();
  // Counted before the settings menu is pushed. With idle and help that is 2, the settings menu
  // makes 3, and closing it together with the help menu leaves 1, which is states - 1.
  const size_t states = Menus().GetStateCount();
  Open(ConfigMenuState::General);
  Click("button_startExhibitMode");
  EXPECT_TRUE(m_core->GetScreenSaver()->GetIsExhibitMode());
  EXPECT_EQ(Menus().GetStateCount(), states - 1);
}

// The action is sent directly because the slider cannot produce values below its own range. All
// three values, one of them negative, have to be stored and shown as 1.
TEST_F(SettingsTabsTest, ControllerSmoothingNeverBelowOneAndTheWristHandToggles) {
  ConfigManager::SetVariable("controllerSmoothing", 3.0f);
  Open(ConfigMenuState::Controller);
  // The slider's own range starts at 1; an action below it is still held at 1.
  for (float value : {0.0f, 0.5f, -3.0f}) {
    GUIAction action{"controllerSmoothingSlider"};
    action.x = value;
    m_core->GetEventManager()->SendEvent(action, 1);
    EXPECT_EQ(ConfigManager::GetVariable<float>("controllerSmoothing"), 1.0f) << value;
    EXPECT_EQ(Text("controllerSmoothingValue"), "1.0");
  }
  const bool hand = ConfigManager::GetVariable<bool>("isPrimaryWristHand");
  // Two clicks, so the setting ends as it began. The label reads "Left" when isPrimaryWristHand is
  // true.
  for (bool expected : {!hand, hand}) {
    Click("button_switch_hand");
    EXPECT_EQ(ConfigManager::GetVariable<bool>("isPrimaryWristHand"), expected);
    EXPECT_EQ(Saved()["isPrimaryWristHand"], expected ? "True" : "False");
    EXPECT_EQ(Text("option_label_hand"), expected ? "Left" : "Right");
  }
}

// In a session the tab shows the shared values and not the local settings: the box is checked from
// CUT_MESHES although "cutMesh" is false, and "cutMesh" is still false after the update.
TEST_F(SettingsTabsTest, SharedCutValuesFollowAFreshStateOnTheGeneralTabOnly) {
  Client().SetState(MultiplayerClient::Connected);
  World().Write<uint8_t>(WorldState::CUT_MESHES, 1);
  World().Write<float>(WorldState::MESH_CUT_DISTANCE, 0.25f);
  ConfigManager::SetVariable("cutMesh", false);
  Open(ConfigMenuState::General);
  EXPECT_TRUE(Checked("check_cutMesh"));
  // Both 0.25 and 0.75 are exact in binary, so printing one decimal meets a true tie and rounds to
  // the even digit: 0.25 becomes "0.2" and 0.75 becomes "0.8".
  EXPECT_EQ(Text("surfaceCutOffset_label"), "0.2");
  World().Write<float>(WorldState::MESH_CUT_DISTANCE, 0.75f);
  m_driver->Step();
  EXPECT_EQ(Text("surfaceCutOffset_label"), "0.2");  // not fresh
  // The menu takes over shared values only when the world state is marked fresh. The write above
  // did not set that mark, so the label kept its old text through one step.
  World().SetHasFreshState(true);
  m_driver->Step();
  EXPECT_EQ(Text("surfaceCutOffset_label"), "0.8");
  EXPECT_NEAR(dynamic_cast<Slider*>(W("CutSurfaceOffsetSlider"))->GetValue(), 0.75f, 1e-6f);
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("cutMesh"));
  // Clicking publishes in a session.
  Click("check_cutMesh");
  EXPECT_EQ(LastRecordInt(IStateProcessor::CutMeshes), 0);
}

// ---- Rendering ----

TEST_F(SettingsTabsTest, WorkingSetWrapsAndDepthClamps) {
  struct Case {
    const char* key;
    float start;
    const char* button;
    float stored;
    const char* label;
    const char* text;
  };
  // The two settings treat their ends differently. The working set moves by 100 and wraps, so 2000
  // goes up to 100 and 100 goes down to 2000. The depth stops at 0 and 10, and 0 is shown as
  // "None". The trailing space belongs to the working set's label text.
  const Case cases[] = {
      // The menu's working set is a factor of the default refinement, 1000
      // voxels per radian; the setting keeps the octree's unit.
      {"blockStop", 1000.0f, "workingset_inc", 1100.0f, "label_workingset_size", "1.100 "},
      {"blockStop", 1000.0f, "workingset_dec", 900.0f, "label_workingset_size", "0.900 "},
      {"blockStop", 1900.0f, "workingset_inc", 2000.0f, "label_workingset_size", "2.000 "},
      {"blockStop", 2000.0f, "workingset_inc", 100.0f, "label_workingset_size", "0.100 "},
      {"blockStop", 100.0f, "workingset_dec", 2000.0f, "label_workingset_size", "2.000 "},
      {"maxLevel", 10, "maxdepth_inc", 10, "label_maxdepth", "10"},
      {"maxLevel", 0, "maxdepth_dec", 0, "label_maxdepth", "None"},
      {"maxLevel", 1, "maxdepth_dec", 0, "label_maxdepth", "None"},
      {"maxLevel", 0, "maxdepth_inc", 1, "label_maxdepth", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " from " + std::to_string(c.start));
    // The table keeps both start values as floats, but the depth is an integer setting and has to
    // be written with that type.
    if (std::string(c.key) == "maxLevel") {
      ConfigManager::SetVariable(c.key, static_cast<int>(c.start));
    } else {
      ConfigManager::SetVariable(c.key, c.start);
    }
    Open(ConfigMenuState::Rendering);
    Click(c.button);
    EXPECT_NEAR(SavedFloat(Saved(), c.key), c.stored, 1e-3f);
    EXPECT_EQ(Text(c.label), c.text);
    Menus().PopState();
    m_driver->Step();
  }
}

TEST_F(SettingsTabsTest, SkyboxCyclesAndTheGreenScreenLocksIt) {
  struct Case {
    int start;
    const char* button;
    int stored;
    const char* name;
  };
  // The steps run through -1, 0, 1 and 2 and wrap at both ends, so 2 goes up to -1 and -1 goes
  // down to 2. The green screen, -2, lies outside this cycle and both buttons leave it alone. An
  // unnamed id counts as -1, so 7 steps up to 0 and -9 steps down to 2.
  const Case cases[] = {
      {2, "skybox_inc", -1, "None"},   {-1, "skybox_inc", 0, "Nebulae"}, {0, "skybox_inc", 1, "Sunny"},
      {-1, "skybox_dec", 2, "Sunset"}, {0, "skybox_dec", -1, "None"},
      {-2, "skybox_inc", -2, "Green Screen"},  // locked
      {-2, "skybox_dec", -2, "Green Screen"},
      // A hand-edited id has no name and steps as None does.
      {7, "skybox_inc", 0, "Nebulae"},  {-9, "skybox_dec", 2, "Sunset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " from " + std::to_string(c.start));
    ConfigManager::SetVariable("skyboxID", c.start);
    Open(ConfigMenuState::Rendering);
    EXPECT_EQ(Text("label_skybox_name"), ConfigMenuState::SkyboxName(c.start));
    EXPECT_EQ(Checked("check_enable_greenscreen"), c.start == -2);
    Click(c.button);
    EXPECT_EQ(Saved()["skyboxID"], std::to_string(c.stored));
    EXPECT_EQ(Text("label_skybox_name"), c.name);
    Menus().PopState();
    m_driver->Step();
  }
  EXPECT_EQ(ConfigMenuState::SkyboxName(7), "Unknown");
  EXPECT_EQ(ConfigMenuState::SkyboxName(-3), "Unknown");
  // The lowest int makes sure that the name lookup stays in bounds for an extreme negative id.
  EXPECT_EQ(ConfigMenuState::SkyboxName(std::numeric_limits<int>::min()), "Unknown");

  // The green screen box sets and leaves it.
  ConfigManager::SetVariable("skyboxID", 1);
  Open(ConfigMenuState::Rendering);
  Click("check_enable_greenscreen");
  EXPECT_EQ(ConfigManager::GetVariable<int>("skyboxID"), -2);
  EXPECT_EQ(Text("label_skybox_name"), "Green Screen");
  Click("check_enable_greenscreen");
  EXPECT_EQ(ConfigManager::GetVariable<int>("skyboxID"), -1);
  EXPECT_EQ(Text("label_skybox_name"), "None");
}

TEST_F(SettingsTabsTest, ConnectedSkyboxStepsPublishTheKeepFlag) {
  Client().SetState(MultiplayerClient::Connected);
  struct Case {
    int shared;  // keep flag and id as the session holds them
    int published;
  };
  // Keep set: Nebulae steps to Sunny (9), Sunset to None (-9); without keep 2 and -1.
  const Case cases[] = {{8 ^ 0, 9}, {8 ^ 2, -9}, {0, 1}, {2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared);
    World().Write<int32_t>(WorldState::SKYBOX_ID, c.shared);
    Open(ConfigMenuState::Rendering);
    // Division rounds toward zero, so the plain ids -1 to 2 give 0 and ids with the flag do not:
    // 10 / 8 is 1 and -9 / 8 is -1.
    EXPECT_EQ(Checked("check_keepTVandFloor"), c.shared / 8 != 0);
    // Drops what earlier cases or opening the menu may have queued, so the record found afterwards
    // comes from this click.
    Client().ClearQueuedRecords();
    Click("skybox_inc");
    EXPECT_EQ(LastRecordInt(IStateProcessor::SkyboxID), c.published);
    Menus().PopState();
    m_driver->Step();
  }
  // The keep box publishes the shared id with or without the flag.
  World().Write<int32_t>(WorldState::SKYBOX_ID, 1);
  // The local id differs from the shared one on purpose. The published 9 is 8 ^ 1, made from the
  // shared id, and the local setting must still be 0 at the end.
  ConfigManager::SetVariable("skyboxID", 0);
  Open(ConfigMenuState::Rendering);
  Click("check_keepTVandFloor");
  EXPECT_EQ(LastRecordInt(IStateProcessor::SkyboxID), 9);
  EXPECT_TRUE(Room().GetKeepTVandFloor());
  Click("check_keepTVandFloor");
  EXPECT_EQ(LastRecordInt(IStateProcessor::SkyboxID), 1);
  EXPECT_FALSE(Room().GetKeepTVandFloor());
  EXPECT_EQ(ConfigManager::GetVariable<int>("skyboxID"), 0);  // not stored
  Menus().PopState();
  m_driver->Step();

  // A peer's id without a name is shown as such.
  World().Write<int32_t>(WorldState::SKYBOX_ID, 5);
  Open(ConfigMenuState::Rendering);
  EXPECT_EQ(Text("label_skybox_name"), "Unknown");
}

// Two clicks hide the room and show it again. The world state has to follow the room even though
// this test never sets the client to connected.
TEST_F(SettingsTabsTest, ShowRoomActsOnTheRoomAndTheWorldState) {
  Room().SetRoomVisibleState(1);
  Open(ConfigMenuState::Rendering);
  EXPECT_TRUE(Checked("check_showRoom"));
  for (int shown : {0, 1}) {
    Click("check_showRoom");
    EXPECT_EQ(Room().GetRoomVisibleState(), shown);
    EXPECT_EQ(World().Read<uint8_t>(WorldState::IS_ROOM_ON), shown);
  }
}

TEST_F(SettingsTabsTest, TableAndChairsFollowTheTableMode) {
  struct Case {
    int mode;
    int chairs;
    const char* button;
    int newMode;
    int newChairs;
    const char* table;
  };
  // The modes cycle through 0 to 3, and each one limits the chairs: none when off, 10 at the
  // conference table, 12 at the round table, and exactly 2 for the interview. Changing the table
  // fits the count to the new limit, so 15 becomes 12. Removing a chair at 0 wraps to the limit,
  // while adding one at the limit changes nothing.
  const Case cases[] = {
      {0, 0, "table_dec", 3, 2, "Interview"},
      {1, 15, "table_inc", 2, 12, "Round Table"},
      {3, 2, "table_inc", 0, 0, "OFF"},
      {0, 0, "table_inc", 1, 0, "Conference"},
      {1, 0, "chair_dec", 1, 10, "Conference"},
      {1, 10, "chair_inc", 1, 10, "Conference"},
      {2, 0, "chair_dec", 2, 12, "Round Table"},
      {2, 5, "chair_inc", 2, 6, "Round Table"},
      {3, 2, "chair_inc", 3, 2, "Interview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " from mode " + std::to_string(c.mode));
    // The table is set first and the count after it, so a case can start with more chairs than its
    // table allows, such as 15 in mode 1.
    Room().SetTableSeating(static_cast<uint8_t>(c.mode));
    Room().SetChairCount(c.chairs);
    Open(ConfigMenuState::Rendering);
    Click(c.button);
    EXPECT_EQ(Room().GetTableMode(), c.newMode);
    EXPECT_EQ(Room().GetChairCount(), c.newChairs);
    EXPECT_EQ(Text("label_table"), c.table);
    EXPECT_EQ(Text("chair_label"), std::to_string(c.newChairs));
    Menus().PopState();
    m_driver->Step();
  }
}

// The shared count of 200 must not be carried on as 201: one click brings it to the round table's
// limit of 12, and 12 is also what gets published to the others.
TEST_F(SettingsTabsTest, HostileSessionChairCountsAreCappedAndMirrorModeRefuses) {
  // A peer's count far above any table.
  Client().SetState(MultiplayerClient::Connected);
  World().Write<uint8_t>(WorldState::CHAIR_COUNT, 200);
  Room().SetTableSeating(RoomManager::RoundTable);
  Open(ConfigMenuState::Rendering);
  Click("chair_inc");
  EXPECT_EQ(Room().GetChairCount(), 12);
  EXPECT_EQ(LastRecordInt(IStateProcessor::ChairCount), 12);

  // Mirror mode: a warning and nothing else.
  World().Write<uint8_t>(WorldState::IS_MIRROR_MODE_ENABLED, 1);
  struct Case {
    const char* button;
    const char* warning;
  };
  const Case cases[] = {{"table_inc", "Cannot Adjust Table in Mirror Mode"},
                        {"chair_dec", "Cannot Adjust Chairs in Mirror Mode"}};
  for (const Case& c : cases) {
    // The queue still holds the chair record from above. It is emptied so that an empty queue
    // after the click proves that nothing was published.
    Client().ClearQueuedRecords();
    Click(c.button);
    EXPECT_EQ(m_core->GetHUD()->GetMessageText(), c.warning);
    EXPECT_TRUE(m_core->GetHUD()->IsWarningShown());
    EXPECT_EQ(Room().GetTableMode(), RoomManager::RoundTable);
    EXPECT_EQ(Room().GetChairCount(), 12);
    EXPECT_TRUE(Client().GetQueuedRecords().empty());
  }
}

// Holding the slider leaves the automatic brightness on; only the release that stores the value
// ends it. The box called "check_manual_brightness" is bound to useAutoRoomBrightness, so a
// checked box means automatic.
TEST_F(SettingsTabsTest, RoomBrightnessByHandEndsTheAutomaticBrightness) {
  ConfigManager::SetVariable("useAutoRoomBrightness", true);
  Open(ConfigMenuState::Rendering);
  EXPECT_TRUE(Checked("check_manual_brightness"));
  HoldSliderAtMiddle("roomBrightnessSlider");
  EXPECT_TRUE(Checked("check_manual_brightness"));
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("useAutoRoomBrightness"));
  Release();
  EXPECT_FALSE(Checked("check_manual_brightness"));
  EXPECT_EQ(Saved()["useAutoRoomBrightness"], "False");
}

// The hint shows one more than the pyramid height each volume was created with, so 5 and 7 read as
// 6 and 8. The wording changes to the singular once only one project is open.
TEST_F(SettingsTabsTest, FoveationAndTheDepthHintOfTwoProjects) {
  OpenWithHeight(5, false);
  OpenWithHeight(7, true);
  Open(ConfigMenuState::Rendering);
  EXPECT_EQ(Text("MaxDepthHint"), "<c#ffffff99>The opened projects have max depths of 6 and 8.</c>");
  ConfigManager::SetVariable("voxelDistortionCoeff", 1.0f);
  // The setting was written without the menu, and sending the tab's action again makes it read the
  // value. At coefficient 1 the box is unchecked; clicking switches between 4 and 1.
  Send("button_octreeTab");
  EXPECT_FALSE(Checked("FoveationCheckbox"));
  Click("FoveationCheckbox");
  EXPECT_EQ(Saved()["voxelDistortionCoeff"], "4.000000");
  Click("FoveationCheckbox");
  EXPECT_EQ(Saved()["voxelDistortionCoeff"], "1.000000");
  m_core->SetAttachedProject(nullptr);
  Send("button_octreeTab");
  EXPECT_EQ(Text("MaxDepthHint"), "<c#ffffff99>The opened project has a max depth of 6.</c>");
}

// ---- Video ----

TEST_F(SettingsTabsTest, CaptureModeResolutionAndFrameRateWrap) {
  ConfigManager::SetVariable("videoCaptureMode", std::string("Normal"));
  ConfigManager::SetVariable("videoCaptureResolution", 1080);
  ConfigManager::SetVariable("captureFrameRate", 24);
  Open(ConfigMenuState::Video);
  EXPECT_EQ(Text("label_current_resolution"), "1920 x 1080");
  struct Step {
    const char* button;
    const char* mode;
    int resolution;
    const char* resolutionText;
    int rate;
  };
  // The rows form one chain, each starting where the last one ended. Changing the mode also
  // selects the first resolution of that mode: 4096, 2048 or 720. Resolution and frame rate then
  // wrap inside their lists, so 720 steps down to 2160 and 24 steps down to 60. Normal frames are
  // 16:9, stereo frames are square.
  const Step steps[] = {
      {"mode_inc", "Stereo for PC", 4096, "4096 x 4096", 24},
      {"resolution_inc", "Stereo for PC", 5120, "5120 x 5120", 24},
      {"resolution_inc", "Stereo for PC", 4096, "4096 x 4096", 24},
      {"mode_inc", "Stereo for Phone", 2048, "2048 x 2048", 24},
      {"resolution_dec", "Stereo for Phone", 2048, "2048 x 2048", 24},
      {"mode_inc", "Normal", 720, "1280 x 720", 24},
      {"resolution_dec", "Normal", 2160, "3840 x 2160", 24},
      {"framerate_dec", "Normal", 2160, "3840 x 2160", 60},
      {"framerate_inc", "Normal", 2160, "3840 x 2160", 24},
      {"framerate_inc", "Normal", 2160, "3840 x 2160", 30},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.button) + " to " + s.resolutionText);
    Click(s.button);
    std::map<std::string, std::string> saved = Saved();
    EXPECT_EQ(saved["videoCaptureMode"], s.mode);
    EXPECT_EQ(saved["videoCaptureResolution"], std::to_string(s.resolution));
    EXPECT_EQ(saved["captureFrameRate"], std::to_string(s.rate));
    EXPECT_EQ(Text("label_current_capture_mode"), s.mode);
    EXPECT_EQ(Text("label_current_resolution"), s.resolutionText);
    EXPECT_EQ(Text("label_current_framerate"), std::to_string(s.rate));
  }
}

TEST_F(SettingsTabsTest, ARunningCaptureLocksItsSettings) {
  ConfigManager::SetVariable("captureBitRateMbps", 20.0f);
  ConfigManager::SetVariable("useHighDataQuality", true);
  ConfigManager::SetVariable("videoCaptureMode", std::string("Normal"));
  Open(ConfigMenuState::Video);
  // The capture begins after the tab is already open, so the lock has to apply to controls that
  // are on screen and not only to a menu opened later.
  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  const std::map<std::string, std::string> before = Saved();

  HoldSliderAtMiddle("BitRateSlider");
  // The slider is still held at its middle here, yet it must already be back at the stored 20; the
  // second check makes sure that letting go does not store the middle either.
  EXPECT_FLOAT_EQ(dynamic_cast<Slider*>(W("BitRateSlider"))->GetValue(), 20.0f);
  Release();
  EXPECT_FLOAT_EQ(dynamic_cast<Slider*>(W("BitRateSlider"))->GetValue(), 20.0f);
  Click("check_dataQuality");
  EXPECT_TRUE(Checked("check_dataQuality"));
  for (const char* button : {"mode_inc", "resolution_inc", "framerate_dec", "stereo_resolution_2048"}) Click(button);
  const std::map<std::string, std::string> locked = Saved();
  // at() throws if a key is missing from the file, so a setting that was not saved fails the test
  // instead of comparing as two empty strings.
  for (const char* key : {"captureBitRateMbps", "useHighDataQuality", "videoCaptureMode", "videoCaptureResolution",
                          "captureFrameRate", "stereoResolution"})
    EXPECT_EQ(locked.at(key), before.at(key)) << key;

  // Camera smoothing and multisampling still change.
  HoldSliderAtMiddle("CameraSmoothingSlider");
  Release();
  Click("check_msaa");
  const std::map<std::string, std::string> after = Saved();
  EXPECT_NEAR(SavedFloat(after, "cameraSmoothing"), 5.0f, 1e-4f);
  EXPECT_NE(after.at("useMSAA"), before.at("useMSAA"));
}

TEST_F(SettingsTabsTest, MalformedResolutionArgumentsStoreNothing) {
  ConfigManager::SetVariable("stereoResolution", 4096);
  ConfigManager::SetVariable("captureResolution", 1080);
  Open(ConfigMenuState::Video);
  // Two valid clicks come first, to show that the buttons do store. They also set the values, 2048
  // and 2160, that the malformed arguments must leave untouched.
  Click("stereo_resolution_2048");
  EXPECT_EQ(Saved()["stereoResolution"], "2048");
  Click("capture_resolution_2160");
  EXPECT_EQ(Saved()["captureResolution"], "2160");
  // Covers an empty text, trailing letters, a hexadecimal prefix, a leading space, a number too
  // large for an int and a fraction. Each one goes to both actions, so exactly two messages are
  // expected per argument.
  for (const char* argument : {"", "12ab", "0x800", " 2048", "99999999999", "1.5"}) {
    SCOPED_TRACE(argument);
    vxtest::LogCapture log;
    Send("stereoResolution", argument);
    Send("captureResolution", argument);
    EXPECT_EQ(log.Count("is not a decimal integer"), 2);
    EXPECT_EQ(ConfigManager::GetVariable<int>("stereoResolution"), 2048);
    EXPECT_EQ(ConfigManager::GetVariable<int>("captureResolution"), 2160);
  }
}

// ---- Audio ----

TEST_F(SettingsTabsTest, OutputDevicesAreListedAndOnlyOpenedOnesStored) {
  // Works with the real device list, so the machine needs at least one output. Choosing a device
  // stores its name once it has been opened and marks the list for rebuilding at the next poll.
  AudioDeviceSelector& devices = *m_core->GetAudioScene()->GetDeviceSelector();
  const std::vector<std::string> outputs = devices.GetAvailableOutputDeviceNames();
  ASSERT_FALSE(outputs.empty()) << "OpenAL lists no output device";
  // A text that is no device name. Whatever replaces it in the file must have been written by the
  // menu.
  ConfigManager::SetVariable("defaultAudioOutput", std::string("unchanged"));
  Open(ConfigMenuState::Audio);
  m_driver->Step(1, 0.2f);  // the first poll
  const std::string item = "item_root_" + outputs.front();
  ASSERT_NE(W(item), nullptr);
  Click(item);
  EXPECT_EQ(devices.GetCurrentOutputDeviceName(), outputs.front());
  EXPECT_EQ(Saved()["defaultAudioOutput"], outputs.front());
  EXPECT_TRUE(m_menu->IsOutputListDirty());
  // The test tone plays on the chosen device.
  Click("button_audioOutputTest");
  EXPECT_TRUE(m_core->GetAudioScene()->QueueTone(false));
  m_driver->Step(1, 0.2f);
  EXPECT_FALSE(m_menu->IsOutputListDirty());

  ConfigManager::SetVariable("defaultAudioOutput", std::string("unchanged"));
  ConfigManager::SetVariable("defaultAudioInput", std::string("unchanged"));
  // Names that cannot be opened must have no effect: the current devices stay, nothing is stored
  // and the lists are not marked for rebuilding.
  Send("select_audio_input", "Microphone OpenAL does not know");
  EXPECT_EQ(devices.GetCurrentInputDeviceName(), "");
  EXPECT_FALSE(m_menu->IsInputListDirty());
  Send("select_audio_output", "Speakers OpenAL does not know");
  EXPECT_EQ(devices.GetCurrentOutputDeviceName(), outputs.front());
  const std::map<std::string, std::string> saved = Saved();
  EXPECT_EQ(saved.at("defaultAudioOutput"), "unchanged");
  EXPECT_EQ(saved.at("defaultAudioInput"), "unchanged");
  EXPECT_FALSE(m_menu->IsOutputListDirty());
}

TEST_F(SettingsTabsTest, ListsFollowDevicesComingAndGoing) {
  AudioDeviceSelector& devices = *m_core->GetAudioScene()->GetDeviceSelector();
  std::vector<std::string> microphones = {"Microphone (USB Audio)"};
  std::vector<std::string> speakers = {"Speakers (High Definition Audio)", "Plain"};
  // The source reads the two vectors by reference each time it is asked, so changing them below
  // acts like plugging devices in and out. It is valid only while this test's locals live, and
  // TearDown() removes it.
  devices.SetDeviceListSource([&](bool capture) { return capture ? microphones : speakers; });
  Open(ConfigMenuState::Audio);
  m_driver->Step(1, 0.2f);
  auto label = [&](const std::string& device) {
    Widget* root = W("item_root_" + device);
    auto* text = root ? dynamic_cast<Label*>(root->FindByName("item_name")) : nullptr;
    return text ? text->GetText() : "<not listed>";
  };
  EXPECT_EQ(label("Microphone (USB Audio)"), "USB Audio");
  EXPECT_EQ(label("Speakers (High Definition Audio)"), "High Definition Audio");
  EXPECT_EQ(label("Plain"), "");

  // Plugged in: listed at the next poll, at most 0.2 s later.
  microphones.push_back("Mic (Rear) 2");
  // Polls are 0.2 s apart. At 0.19 s the new device must still be absent, and the further 0.02 s
  // crosses the interval.
  m_driver->Step(1, 0.19f);
  EXPECT_EQ(label("Mic (Rear) 2"), "<not listed>");
  m_driver->Step(1, 0.02f);
  EXPECT_EQ(label("Mic (Rear) 2"), "Rear) 2");
  // Two entries make a length of 180, and an emptied list goes back to 0, so the scroll range
  // shrinks along with the devices.
  EXPECT_EQ(dynamic_cast<ScrollWindow*>(W("audio_input_list_container"))->GetContentLength(), 180.0f);
  microphones.clear();
  m_driver->Step(1, 0.2f);
  EXPECT_EQ(label("Mic (Rear) 2"), "<not listed>");
  EXPECT_EQ(dynamic_cast<ScrollWindow*>(W("audio_input_list_container"))->GetContentLength(), 0.0f);

  // The label starts after the first opening parenthesis and drops a closing one at the very end,
  // so "A (b) c (d)" gives "b) c (d". Without a closing parenthesis an input keeps the rest of its
  // name, while an output gets an empty label.
  const struct {
    std::string name;
    bool input;
    std::string text;
  } labels[] = {{"A (b) c (d)", false, "b) c (d"}, {"A (b) c (d)", true, "b) c (d"}, {"A (open", true, "open"},
                {"A (open", false, ""}, {"()", false, ""}};
  for (const auto& l : labels) EXPECT_EQ(ConfigMenuState::DeviceLabel(l.name, l.input), l.text) << l.name;
}

TEST_F(SettingsTabsTest, LevelBarsFollowTheMicrophone) {
  Open(ConfigMenuState::Audio);
  auto heights = [&] {
    std::vector<float> h;
    for (int k = 1; k <= 5; ++k) {
      float value = -1.0f;
      // Only the relative height is wanted; -1 remains if a bar has no such constraint, and the
      // comparison then fails.
      for (const LayoutConstraint& c : W("input" + std::to_string(k))->GetLayoutConstraints())
        if (c.kind == LayoutConstraint::HEIGHT && c.unit == LayoutConstraint::REL) value = c.value;
      h.push_back(value);
    }
    return h;
  };
  struct Case {
    int16_t sample;
    std::vector<float> bars;
  };
  // The values fit a height of 5 plus 30, 60 or 90 times level / 1000, held at 100. The sign is
  // ignored, and silence counts as level 1, which gives 5.03. At 1100 the outer bars reach 5 + 33
  // = 38, and the middle one would be 104 but stops at 100.
  const Case cases[] = {{0, {5.03f, 5.06f, 5.09f, 5.06f, 5.03f}},
                        {1000, {35.0f, 65.0f, 95.0f, 65.0f, 35.0f}},
                        {-1000, {35.0f, 65.0f, 95.0f, 65.0f, 35.0f}},
                        {1100, {38.0f, 71.0f, 100.0f, 71.0f, 38.0f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    // A buffer filled with one constant sample, with the length of a full capture, so the level
    // follows directly from that sample.
    std::vector<int16_t> buffer(AudioDeviceSelector::kCaptureSamples, c.sample);
    m_core->GetAudioScene()->TakeCapturedBuffer(buffer.data());
    m_driver->Step(1, 0.2f);
    const std::vector<float> h = heights();
    for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(h[k], c.bars[k], 1e-3f) << k;
  }
}

// Compares generated samples with the formula below, at indices from the start to the end of the
// tone. In both tones x falls from 600 to about 300. The join tone uses m = 1 and its amplitude
// grows from 8192 to 14191; the leave tone uses m = 2 and fades to 2193.
TEST(AudioSceneTone, RisesForAJoinAndFallsAndFadesForALeave) {
  const std::vector<int16_t> join = AudioScene::MakeTone(false);
  const std::vector<int16_t> leave = AudioScene::MakeTone(true);
  ASSERT_EQ(join.size(), 6000u);
  ASSERT_EQ(leave.size(), 6000u);
  EXPECT_EQ(join[0], 0);
  // sample i = trunc(sin(m * pi / 12000 * x_i * i) * a_i), x_i = 600 - 0.05 i, a_i = 8192 -/+ i.
  for (int i : {1, 17, 1000, 5999}) {
    const double x = 600.0 - 0.05 * i;
    // One unit of tolerance is needed because truncation can turn a tiny rounding difference into
    // a whole step.
    EXPECT_NEAR(join[size_t(i)], std::trunc(std::sin(0.0002617994 * x * i) * (8192.0 + i)), 1.0) << i;
    EXPECT_NEAR(leave[size_t(i)], std::trunc(std::sin(2 * 0.0002617994 * x * i) * (8192.0 - i)), 1.0) << i;
  }
}

}  // namespace
