// The settings menu's tab bar and the channel colour menu, driven by pointer
// events on their shipped layouts in a real session.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "menustates/colorswitchmenustate.h"
#include "menustates/configmenustate.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/menuvolume.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/draggable.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"

namespace {

using QX::BasicEvents::GUIAction;

class MenusTest : public vxtest::VolumeMenuSessionTest {
 protected:
  void SetUp() override {
    VolumeMenuSessionTest::SetUp();
    if (IsSkipped()) return;
    m_driver = std::make_unique<vxtest::MenuDriver>(*m_core);
  }
  void TearDown() override {
    m_driver.reset();
    VolumeMenuSessionTest::TearDown();
  }

  void Send(const std::string& name, const std::string& argument = "") {
    GUIAction action;
    action.action = name;
    action.argument = argument;
    m_core->GetEventManager()->SendEvent(action, 1);
  }

  // "useColorBlindMode" as config.xml holds it, read by Python.
  std::string SavedColorBlindMode() {
    const std::string path = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
    const vxtest::ProcessResult read = vxtest::RunPython(
        "import sys, xml.etree.ElementTree as E\n"
        "r = E.parse(sys.argv[1]).getroot()\n"
        "print([e.get('value') for e in r if e.get('name') == 'useColorBlindMode'][0])\n",
        {path});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    std::string value = read.output;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
  }

  std::unique_ptr<vxtest::MenuDriver> m_driver;
};

// ---- Dispatch ----

// A handler that rebuilds the map holding it (as a tab button does) and then
// still uses what it captured.
class RebuildingState : public MenuState {
 public:
  RebuildingState() : MenuState(nullptr) { Fill(); }
  void Act(const std::string& name) { Dispatch(m_handlers, GUIAction{name}, __FILE__, __LINE__); }

  std::string seen;

 private:
  void Fill() {
    std::string tag = "handler " + std::to_string(m_fills++);
    tag.resize(64, '.');  // on the heap
    m_handlers.clear();
    m_handlers["rebuild"] = [this, tag](const GUIAction&) {
      Fill();
      seen = tag;
    };
  }
  ActionHandlers m_handlers;
  int m_fills = 0;
};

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

struct TabLook {
  std::string label;
  bool lineVisible;
  glm::vec4 colour;
};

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
  ASSERT_NE(background, faint);
  for (int t = 0; t < ConfigMenuState::kTabCount; ++t) {
    const auto tab = static_cast<ConfigMenuState::Tab>(t);
    const TabLook look = LookOf(root, tab);
    const bool on = tab == chosen;
    SCOPED_TRACE(ConfigMenuState::GetTabInfo(tab).text);
    EXPECT_EQ(look.label, on ? ConfigMenuState::HighlightedText(tab) : ConfigMenuState::GetTabInfo(tab).text);
    EXPECT_EQ(look.lineVisible, !on);
    EXPECT_EQ(look.colour, on ? background : faint);
  }
}

Widget* ShownList(Widget* root) {
  Widget* content = root->FindByName("TabContent");
  return content ? content->FindByName("ScrollingList") : nullptr;
}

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
    if (shown == previous) {
      EXPECT_EQ(c.tab, ConfigMenuState::Rendering);
    }
    lists.insert(shown);
    previous = shown;
    EXPECT_EQ(menu->IsInputListDirty(), c.audioDirty);
    EXPECT_EQ(menu->IsOutputListDirty(), c.audioDirty);
  }
  EXPECT_EQ(lists.size(), 5u);
}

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
    label->SetText("marked", false);
    Send("button_octreeTab", c.argument);
    EXPECT_EQ(menu->GetCurrentTab(), c.after);
    EXPECT_EQ(label->GetText(), c.rebuilt ? "Controller" : "marked");
    if (!c.rebuilt) {
      EXPECT_EQ(ShownList(root), before);
    }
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
    vxtest::LogCapture log;
    Send("scaleBar");
    EXPECT_EQ(log.Count("Unknown event: scaleBar"), 1);
    EXPECT_TRUE(log.Contains("configmenustate.cpp"));
  }
  // The state leaves from inside its own handler and is deleted a frame later.
  ASSERT_TRUE(m_driver->Click(menu->GetRoot(), "ConfigExit"));
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  EXPECT_TRUE(Menus().IsTopState(0));
  m_driver->Step();
  // Reopening starts on General again, and Close pops as well.
  auto* again = Menus().PushState<ConfigMenuState>();
  EXPECT_EQ(again->GetCurrentTab(), ConfigMenuState::General);
  Send("button_captureTab");
  Menus().CloseTopMenu();
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  m_driver->Step();
}

// ---- Colour switch ----

class ColorSwitchTest : public MenusTest {
 protected:
  ColorSwitchMenuState* Open(int channels) {
    m_project = OpenVolume(channels);
    auto* menu = Menus().PushState<ColorSwitchMenuState>();
    m_driver->Step(2);
    return menu;
  }

  // The slot geometry, from the laid-out blocks.
  struct Slots {
    float left, bottom, top, channelRight, pitch, y0;
    float SlotY(float k) const { return y0 - pitch * k; }
  };
  Slots GetSlots(Widget* root) {
    Widget* colours = root->FindByName("ColorsBlock");
    Widget* channels = root->FindByName("ChannelBlock");
    EXPECT_TRUE(colours && channels);
    if (!colours || !channels) return {};
    const float h = 2.0f * colours->GetHalfSize().y;
    Slots s;
    s.left = colours->GetCentre().x - colours->GetHalfSize().x;
    s.bottom = colours->GetCentre().y - colours->GetHalfSize().y;
    s.top = colours->GetCentre().y + colours->GetHalfSize().y;
    s.channelRight = channels->GetCentre().x + channels->GetHalfSize().x;
    s.pitch = h / 10.0f;
    s.y0 = channels->GetCentre().y + h / 2.0f - s.pitch / 4.0f;
    return s;
  }

  glm::vec2 RestingPlace(Widget* root, int channel, int colour) {
    const Slots s = GetSlots(root);
    auto* end = dynamic_cast<Draggable*>(root->FindByName("EndPoint" + std::to_string(channel + 1)));
    if (!end) return {};
    return {s.left - end->GetHalfSize().x, s.SlotY(float(colour))};
  }

  VoxelProject* m_project = nullptr;
};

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
    const float* v = material->GetValues().data() + spline->GetOffset();
    const float labelY = root->FindByName("Channel#" + std::to_string(c + 1))->GetCentre().y;
    EXPECT_NEAR(v[0], (wc.y + wh.y - labelY) / (2.0f * wh.y), 1e-5f);
    EXPECT_NEAR(v[1], (wc.y + wh.y - place.y) / (2.0f * wh.y), 1e-5f);
    EXPECT_NEAR(v[2], (place.x - (wc.x - wh.x)) / (2.0f * wh.x), 1e-5f);
  }
}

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
  ConfigManager::SetVariable("useColorBlindMode", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Let go as soon as it leaves, while the button is still held.
    ASSERT_TRUE(m_driver->Drag(root, "EndPoint1", c.target.x, c.target.y, 0, 0, false));
    auto* point = dynamic_cast<Draggable*>(root->FindByName("EndPoint1"));
    EXPECT_FALSE(point->IsDragging());
    EXPECT_FLOAT_EQ(point->GetPosition().y, home.y);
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
  empty->EventReceiver_OnEvent(GUIAction{"colorSwitch_exit"});
  EXPECT_EQ(Menus().GetStateCount(), 1u);
  m_driver->Step();
}

}  // namespace
