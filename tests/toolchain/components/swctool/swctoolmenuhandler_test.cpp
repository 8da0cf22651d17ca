// The tracing tool's tablet panel, both hands holding the tool in a session
// with the real menus: the panel filled from the project, the hand's
// settings and the logic; one table of GUI actions (config.xml read with
// Python's xml.etree); the tab that outlives the panel; the helper controls
// around the helper graph; the reset when a project opens; the counting
// points' flag pair; bad input; and a picture of each tab.
#include "toolchain/components/swctool/swctoolmenuhandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/swcmanager/swcmanager.h"
#include "menustates/menustatemachine.h"
#include "menustates/menuvolume.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "toolchain/components/swctool/swctoollogic.h"
#include "toolchain/handsession.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using Mode = SWCToolLogic::TracingMode;

// Both hands get SWCTool from this list. The logic takes input from the queue at priority 5 and
// the radial menu at 10, while the menu handler is set to receive it always.
constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
  </tool>
  <tool name='SWCTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
    <component class='SWCToolLogic' inputmode='queue' priority='5'/>
    <component class='SWCToolMenuHandler' inputmode='always'/>
    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>
  </tool>
</tools>
)";

// Every key the tests write, directly or through an action, has to be listed here. TearDown resets
// these by name, so a key left out would carry its value into the next test.
const char* const kSettings[] = {"swcTypes",   "assistedTracingCh.R", "assistedTracingCh.L", "patchSizeR",
                                 "patchSizeL", "swcCutR",             "swcCutL",             "lockRadiusR",
                                 "lockRadiusL"};

// Fixture with SWCTool in both hands and one panel per hand. Tests drive a handler with Act or
// Update and then read the result from the widgets, the logic, the project's managers or
// config.xml.
class SWCMenuTest : public vxtest::HandSessionTest {
 protected:
  // The type list is set before the session starts, so the tools come up with it in place. Its ids
  // 0, 1 and 3 leave a gap on purpose: row 2 holds type 3, so code that mixes up row and id fails.
  void SetUp() override {
    HandSessionTest::SetUp();
    // A skip inside the base SetUp only leaves that function, so it has to be checked here before
    // the session is used.
    if (IsSkipped()) return;
    ConfigManager::SetVariable("swcTypes", "0:undefined;1:soma;3:dendrite");
    Start(kToolList);
    for (bool right : {true, false}) {
      auto tool = right ? m_toolchain->GetToolFactory().GetRightTool("SWCTool")
                        : m_toolchain->GetToolFactory().GetLeftTool("SWCTool");
      ASSERT_NE(tool, nullptr);
      if (right) {
        m_toolchain->SetRightTool(tool);
      } else {
        m_toolchain->SetLeftTool(tool);
      }
      ASSERT_NE(ToolOf(right)->GetMenuHandler<SWCToolMenuHandler>(), nullptr);
    }
  }
  // Runs after a failed or skipped SetUp too, hence the null checks. The order matters: the helper
  // threads end first, then the panels go, then the project, then the settings, and the base class
  // takes the session down last.
  void TearDown() override {
    if (m_toolchain) {
      for (bool right : {true, false})
        if (ToolOf(right)) Logic(right).WaitForHelperGraph();
    }
    // The panels are freed while the tools and their handlers still exist.
    panels[0].reset();
    panels[1].reset();
    if (m_core) m_core->SetProject(nullptr);
    for (const char* name : kSettings) ConfigManager::ResetVariable(name);
    HandSessionTest::TearDown();
  }

  // Returns a reference without a check, relying on SetUp having asserted that each hand's tool
  // has this handler.
  SWCToolMenuHandler& Menu(bool right) { return *ToolOf(right)->GetMenuHandler<SWCToolMenuHandler>(); }
  SWCToolLogic& Logic(bool right) { return *ToolOf(right)->GetComponent<SWCToolLogic>(); }
  // Valid only once LoadPanels, or a reset of that slot, has filled it.
  Widget& Panel(bool right) { return *panels[right ? 0 : 1]; }
  VoxelProject* OpenVolume(int channels) { return vxtest::OpenMenuVolume(*m_core, Home(), channels); }
  void LoadPanels() {
    for (bool right : {true, false}) {
      // LoadMenu hands over a raw pointer and the fixture becomes its owner.
      panels[right ? 0 : 1].reset(Menu(right).LoadMenu());
      // A fatal assertion in a helper returns from the helper only; the calling test goes on.
      ASSERT_NE(panels[right ? 0 : 1], nullptr);
    }
  }
  template <class T>
  static T& Get(Widget& panel, const std::string& name) {
    // Null means either that the name is missing or that the widget is of another class, so the
    // failure message gives the name.
    T* widget = dynamic_cast<T*>(panel.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  static std::string Text(Widget& panel, const std::string& name) { return Get<Label>(panel, name).GetText(); }
  static bool Checked(Widget& panel, const std::string& name) { return Get<CheckBox>(panel, name).IsChecked(); }
  // Gives the text of the label nested in the i-th item, or an empty string if the item has none.
  // A child of that name with another class throws std::bad_cast.
  static std::string ItemLabel(RadioButton& radio, int i) {
    Widget* label = radio.GetChildren()[size_t(i)]->FindByName("CheckBoxLabel");
    return label ? dynamic_cast<Label&>(*label).GetText() : std::string();
  }
  // The first constraint of the given kind, or null if the widget has none; callers assert on null
  // before reading the value.
  static const LayoutConstraint* Constraint(Widget& widget, int kind) {
    for (const LayoutConstraint& c : widget.GetLayoutConstraints())
      if (c.kind == kind) return &c;
    return nullptr;
  }
  // Sends a colour through a render proxy's setter and getter, so an expected colour undergoes the
  // same conversion as the one read back from a widget's proxy.
  static glm::vec4 Linear(const glm::vec4& colour) {
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }
  // Hands the action straight to one hand's handler, with no pointer or click involved. Check box
  // actions carry their state in value, sliders their position in x, and lists the chosen row in
  // argument.
  void Act(bool right, const std::string& name, const std::string& argument = {}, int value = 0, float x = 0.0f) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.value = value;
    action.x = x;
    Menu(right).EventReceiver_OnEvent(action);
  }
  // config.xml as Python's XML parser reads it: name -> value text.
  std::map<std::string, std::string> StoredSettings() {
    // Reading the file in a separate process shows that the value reached the disk, which asking
    // ConfigManager for it would not.
    const std::string config = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
    const vxtest::ProcessResult stored = vxtest::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "for e in ET.parse(sys.argv[1]).getroot():\n"
        "    if e.get('name') is not None: print(e.get('name') + '=' + e.get('value'))\n",
        {config});
    EXPECT_EQ(stored.exitCode, 0) << stored.output;
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < stored.output.size()) {
      size_t end = stored.output.find('\n', start);
      // The last line may lack a newline; it then runs to the end of the output.
      if (end == std::string::npos) end = stored.output.size();
      const std::string line = stored.output.substr(start, end - start);
      // Splits at the first equals sign, so a value may contain further ones: "a=b=c" gives key
      // "a" and value "b=c". Lines without one are dropped.
      if (const size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
      start = end + 1;
    }
    return values;
  }
  // Inserts points at x = 0 to n-1. Each call starts at 0 again, so Count 3 followed by Count 2
  // gives five points, two of them at positions already taken.
  void Count(VoxelProject& project, int n) {
    for (int i = 0; i < n; ++i) project.GetCountingPointManager()->InsertPoint(glm::vec3(float(i), 1.0f, 1.0f), 1);
  }

  // Index 0 is the right hand, 1 the left.
  std::unique_ptr<Widget> panels[2];
};

// Two channels, the hands' own settings, node types 0, 1, 3 with the
// logic's type 3: channel and type lists, swatches, sizes, check boxes and
// the patch size, each hand from its own keys.
TEST_F(SWCMenuTest, PanelIsFilledFromProjectSettingsAndLogic) {
  OpenVolume(2);
  // Cut, channel and patch size are set for the right hand only, lock radius for the left only. A
  // panel reading the other hand's key would therefore show the wrong state.
  ConfigManager::SetVariable("assistedTracingCh.R", 2);
  ConfigManager::SetVariable("swcCutR", true);
  ConfigManager::SetVariable("lockRadiusL", true);
  ConfigManager::SetVariable("patchSizeR", 0.25f);
  Logic(true).SetNodeType(3);
  Logic(false).SetMode(Mode::Sholl);
  LoadPanels();

  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    Widget& panel = Panel(right);
    auto& channels = Get<RadioButton>(panel, "swc_channel_radio_button");
    // "None" comes first, followed by the two channels, so the row index equals the channel number
    // and 0 means assisted tracing is off.
    ASSERT_EQ(channels.GetCount(), 3);
    EXPECT_EQ(channels.GetRows(), 1);
    const char* const labels[] = {"None", "Ch. 1", "Ch. 2"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ItemLabel(channels, i), labels[i]);
    EXPECT_EQ(channels.GetSelected(), right ? 2 : 0);
    EXPECT_TRUE(channels.IsVisible());
    const LayoutConstraint* width = Constraint(channels, LayoutConstraint::WIDTH);
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->value, 60.0f);

    auto& types = Get<RadioButton>(panel, "swc_color_radio_button");
    ASSERT_EQ(types.GetCount(), 3);
    EXPECT_EQ(types.GetRows(), 3);
    // Type 3 is the third entry, so it selects row 2; the left hand's logic is still at type 0,
    // which is row 0.
    EXPECT_EQ(types.GetSelected(), right ? 2 : 0);
    EXPECT_EQ(ItemLabel(types, 2), "dendrite");
    // Swatches go by type number, not by row: row 2 must show palette colour 3. The palette counts
    // to 255, so it is scaled to 0..1 before the conversion.
    const int numbers[] = {0, 1, 3};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(types.GetItemCheckBox(i)->GetProxy().GetColor(), Linear(GetPaletteColorRGBA(numbers[i]) / 255.0f))
          << i;
    const LayoutConstraint* height = Constraint(types, LayoutConstraint::HEIGHT);
    ASSERT_NE(height, nullptr);
    // Three rows make 210, or 70 a row. The scroll window's content length has to match the list's
    // height for scrolling to end at the last row.
    EXPECT_EQ(height->value, 210.0f);
    EXPECT_EQ(Get<ScrollWindow>(panel, "swc_types_scrollwindow").GetContentLength(), 210.0f);

    EXPECT_EQ(Checked(panel, "trace_cut_checkbox"), right);
    EXPECT_EQ(Checked(panel, "swctool_lockRadius"), !right);
    EXPECT_EQ(Checked(panel, "sholl_analysis_checkbox"), !right);
    EXPECT_FALSE(Checked(panel, "edit_node_type_checkbox"));
    // The left hand's key was not set, so its slider shows the default of 0.1; the label gives two
    // decimals.
    EXPECT_FLOAT_EQ(Get<Slider>(panel, "patch_size_slider").GetValue(), right ? 0.25f : 0.1f);
    EXPECT_EQ(Text(panel, "patch_size_value"), right ? "0.25" : "0.10");
    EXPECT_EQ(Get<Label>(panel, "patch_size_value").GetStyleIndex(), 4);
  }

  // Without a project: "None" alone.
  m_core->SetProject(nullptr);
  // The new panel is built before reset deletes the old one, so for a moment the handler has two
  // panels alive.
  panels[0].reset(Menu(true).LoadMenu());
  EXPECT_EQ(Get<RadioButton>(Panel(true), "swc_channel_radio_button").GetCount(), 1);
}

// One row per action from the right hand: the setting it stores (as
// config.xml holds it) or the state it changes, and the left hand's keys
// left alone.
TEST_F(SWCMenuTest, ActionsSetTheHandsSettingsAndModes) {
  VoxelProject* project = OpenVolume(2);
  LoadPanels();
  SWCManager& manager = *project->GetSWCManager();
  CountingPointManager& points = *project->GetCountingPointManager();
  // A row checks a stored setting, a changed state or both. The applied check is left empty where
  // the stored value alone tells the result.
  struct Case {
    const char* action;
    const char* argument;
    int value;
    float x;
    const char* setting;  // config.xml entry written, or null
    const char* stored;
    std::function<bool()> applied;
  };
  // The rows share one session and run in order. Turning Sholl on must also clear the edit box
  // ticked by the row before it, and the row after it turns Sholl off again. Choosing row 2 in the
  // type list must give type 3, and hiding the counts must raise the flags of both hands.
  const std::vector<Case> cases = {
      {"swctool_snapping", "2", 0, 0, "assistedTracingCh.R", "2", nullptr},
      {"swctool_cut", "", 1, 0, "swcCutR", "True", nullptr},
      {"swc_patch_size", "", 0, 0.3f, "patchSizeR", "0.300000",
       [this] { return Text(Panel(true), "patch_size_value") == "0.30"; }},
      {"swctool_lockRadius", "", 1, 0, "lockRadiusR", "True", nullptr},
      {"select_swc_color", "2", 0, 0, nullptr, nullptr, [this] { return Logic(true).GetNodeType() == 3; }},
      {"edit_node_type", "", 1, 0, nullptr, nullptr,
       [this] {
         return Logic(true).GetMode() == Mode::EditType && Checked(Panel(true), "edit_node_type_checkbox");
       }},
      {"sholl_analysis", "", 1, 0, nullptr, nullptr,
       [this] {
         return Logic(true).GetMode() == Mode::Sholl && Checked(Panel(true), "sholl_analysis_checkbox") &&
                !Checked(Panel(true), "edit_node_type_checkbox");
       }},
      {"sholl_analysis", "", 0, 0, nullptr, nullptr,
       [this] { return Logic(true).GetMode() == Mode::Idle && !Checked(Panel(true), "sholl_analysis_checkbox"); }},
      {"show_counting_points", "", 0, 0, nullptr, nullptr,
       [&] { return !points.GetShowCount() && points.GetAreMenusDirty() == std::make_pair(true, true); }},
      {"set_knn_radius", "", 0, 7.9f, nullptr, nullptr,
       [&, this] {
         // The radius keeps its fraction, while the label cuts it off: 7.9 reads "7", not "8".
         return std::abs(manager.GetHelperGraphRadius() - 7.9f) < 1e-6f && Text(Panel(true), "knn_value") == "7";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.argument + " " + std::to_string(c.value));
    if (c.applied) {
      // The condition must be false beforehand, or the row could pass without the action doing
      // anything.
      EXPECT_FALSE(c.applied()) << "already so before";
    }
    Act(true, c.action, c.argument, c.value, c.x);
    if (c.applied) {
      EXPECT_TRUE(c.applied());
    }
    if (c.setting) {
      std::map<std::string, std::string> stored = StoredSettings();
      // Indexing the map turns a missing key into an empty string, so an unwritten setting shows
      // up as a mismatch and not as an exception.
      EXPECT_EQ(stored[c.setting], c.stored);
      std::string other = c.setting;
      // The keys end in the hand's letter, so "swcCutR" becomes "swcCutL".
      other.back() = 'L';
      EXPECT_NE(stored[other], c.stored) << "the other hand's key";
    }
  }
  EXPECT_EQ(Logic(false).GetNodeType(), 0);

  // A type index beyond the list changes nothing.
  Act(true, "select_swc_color", "3");
  // Rows are 0 to 2, so 3 is the first invalid index; the type stays at the 3 chosen by the
  // table's row.
  EXPECT_EQ(Logic(true).GetNodeType(), 3);

  // Linking from the panel: the box follows the mode.
  Count(*project, 3);
  Act(true, "linker_type", "", 1);
  EXPECT_EQ(Logic(true).GetMode(), Mode::Link);
  EXPECT_TRUE(Checked(Panel(true), "linker_type_checkbox"));
  // The graph is computed on its own thread, so the node count is read only after waiting for it.
  Logic(true).WaitForHelperGraph();
  EXPECT_EQ(manager.GetHelperNodeCount(), 3);

  // In Path, "calculate_nodes" ends in Link with a new computation over the
  // points as they are now.
  Logic(true).SetMode(Mode::Path);
  // Two more points after the first graph of three: a count of five below proves that a fresh
  // graph was computed and the old one not reused.
  Count(*project, 2);
  Act(true, "calculate_nodes");
  EXPECT_EQ(Logic(true).GetMode(), Mode::Link);
  EXPECT_TRUE(Checked(Panel(true), "linker_type_checkbox"));
  Logic(true).WaitForHelperGraph();
  EXPECT_EQ(manager.GetHelperNodeCount(), 5);

  Act(true, "clear_nodes");
  EXPECT_EQ(Logic(true).GetMode(), Mode::Idle);
  EXPECT_FALSE(Checked(Panel(true), "linker_type_checkbox"));

  // Without a project: the radius slider goes back to 1 and modes stay.
  Get<Slider>(Panel(true), "knn_slider").SetValue(40.0f);
  // The references to the project's managers taken above are not used from here on.
  m_core->SetProject(nullptr);
  Act(true, "set_knn_radius", "", 0, 12.0f);
  // The slider stood at 40 and the action asked for 12, so a value of 1 can only come from the
  // reset.
  EXPECT_EQ(Get<Slider>(Panel(true), "knn_slider").GetValue(), 1.0f);
  Act(true, "edit_node_type", "", 1);
  EXPECT_EQ(Logic(true).GetMode(), Mode::Idle);
}

// The Assisted tab chosen: a rebuilt panel reopens on it, its title in the
// orange mark-up. The helper controls go off when the computation starts
// and on again at the first frame after its thread has ended.
TEST_F(SWCMenuTest, TabOutlivesThePanelAndHelperControlsFollowTheComputation) {
  VoxelProject* project = OpenVolume(1);
  // Set before the panels load, so the label and slider must take it from the project; both show
  // 9, the whole part of 9.6.
  project->GetSWCManager()->SetHelperGraphRadius(9.6f);
  LoadPanels();
  EXPECT_TRUE(Get<Widget>(Panel(true), "manualTabContent").IsVisible());
  EXPECT_FALSE(Get<Widget>(Panel(true), "assistedTabContent").IsVisible());
  Act(true, "assistedTab");
  // The chosen tab is kept by the handler and not by the widgets, so it survives replacing the
  // panel.
  panels[0].reset(Menu(true).LoadMenu());
  Widget& panel = Panel(true);
  EXPECT_EQ(Menu(true).GetActiveTab(), SWCToolMenuHandler::Assisted);
  EXPECT_EQ(Text(panel, "AssistedLabel"), "<b><c#e89c38ff>Assisted</c></b>");
  EXPECT_EQ(Text(panel, "ManualLabel"), "Manual");
  EXPECT_TRUE(Get<Widget>(panel, "assistedTabContent").IsVisible());
  EXPECT_TRUE(Get<InputWidget>(panel, "patch_size_slider").IsEnabled()) << "the content enabled";
  EXPECT_FALSE(Get<Widget>(panel, "manualTabContent").IsVisible());
  // The line belongs to the tab that is not chosen: it is hidden under Assisted and visible under
  // Manual.
  EXPECT_FALSE(Get<Widget>(panel, "assistedTab").FindByName("ActiveLine")->IsVisible());
  EXPECT_TRUE(Get<Widget>(panel, "manualTab").FindByName("ActiveLine")->IsVisible());
  EXPECT_EQ(Get<Widget>(panel, "assistedTab").GetProxy().GetColor(),
            Linear(GUILoader::GetInstance().GetColorVariable("Background")));
  EXPECT_EQ(Text(panel, "knn_value"), "9");
  EXPECT_EQ(Get<Slider>(panel, "knn_slider").GetValue(), 9.0f);
  // The left hand's panel keeps its own tab.
  EXPECT_EQ(Menu(false).GetActiveTab(), SWCToolMenuHandler::Manual);

  // These are the controls that start, clear or depend on the helper graph, and they switch on and
  // off together.
  const char* const helpers[] = {"edit_node_type_checkbox", "sholl_analysis_checkbox", "knn_slider",
                                 "calculate_nodes",         "clear_nodes",             "linker_type_checkbox"};
  const auto enabled = [&](bool expected) {
    for (const char* name : helpers) EXPECT_EQ(Get<InputWidget>(panel, name).IsEnabled(), expected) << name;
  };
  enabled(true);
  Count(*project, 4);
  Act(true, "calculate_nodes");
  // Switched off within the action itself, before any frame has run.
  enabled(false);
  // Ended, but the panel changes only on the frame thread.
  Logic(true).WaitForHelperGraph();
  // The thread is done, yet nothing has touched the widgets; the frame below is what turns them on
  // again.
  enabled(false);
  Frame();
  enabled(true);
  EXPECT_EQ(project->GetSWCManager()->GetHelperNodeCount(), 4);
}

// A project opening through the menus turns assisted tracing off for both
// hands (config.xml) and resets linking.
TEST_F(SWCMenuTest, ProjectOpeningResetsChannelsAndLinking) {
  VoxelProject* project = OpenVolume(2);
  ConfigManager::SetVariable("assistedTracingCh.R", 2);
  ConfigManager::SetVariable("assistedTracingCh.L", 1);
  Count(*project, 3);
  Logic(true).SetMode(Mode::Link);
  Logic(true).WaitForHelperGraph();
  // Confirms there is a graph to clear; without it the zero at the end would prove nothing.
  ASSERT_EQ(project->GetSWCManager()->GetHelperNodeCount(), 3);
  Menus().OnProjectOpened(2);
  const std::map<std::string, std::string> stored = StoredSettings();
  EXPECT_EQ(stored.at("assistedTracingCh.R"), "0");
  EXPECT_EQ(stored.at("assistedTracingCh.L"), "0");
  EXPECT_EQ(Logic(true).GetMode(), Mode::Idle);
  EXPECT_EQ(project->GetSWCManager()->GetHelperNodeCount(), 0);
}

// Each panel consumes only its own element of the counting points' pair.
TEST_F(SWCMenuTest, CountingPointsBoxFollowsItsOwnHandsFlag) {
  VoxelProject* project = OpenVolume(1);
  CountingPointManager& points = *project->GetCountingPointManager();
  // Starts with counts hidden and no flag pending, so both boxes load unticked. In the pair, the
  // first element is the right hand's and the second the left's.
  points.SetShowCount(false, {false, false});
  LoadPanels();
  points.SetShowCount(true, {false, true});
  // Only the left hand is flagged, so the right panel must neither change its box nor clear the
  // left's flag.
  Menu(true).Update(0.0f);
  EXPECT_FALSE(Checked(Panel(true), "show_counting_points_checkbox"));
  EXPECT_EQ(points.GetAreMenusDirty(), std::make_pair(false, true));
  Menu(false).Update(0.0f);
  EXPECT_TRUE(Checked(Panel(false), "show_counting_points_checkbox"));
  EXPECT_EQ(points.GetAreMenusDirty(), std::make_pair(false, false));
  points.SetShowCount(true, {true, false});
  Menu(true).Update(0.0f);
  EXPECT_TRUE(Checked(Panel(true), "show_counting_points_checkbox"));
  EXPECT_EQ(points.GetAreMenusDirty(), std::make_pair(false, false));
  // No flag set: neither box moves.
  points.SetShowCount(false, {false, false});
  // The counts are now hidden, but a panel reads that state only when its own flag is raised, so
  // both boxes stay ticked.
  Menu(true).Update(0.0f);
  Menu(false).Update(0.0f);
  EXPECT_TRUE(Checked(Panel(true), "show_counting_points_checkbox"));
  EXPECT_TRUE(Checked(Panel(false), "show_counting_points_checkbox"));
}

// Malformed "swcTypes", arguments that are not numbers and a layout without
// the named widgets: logged, nothing changes, nothing thrown.
TEST_F(SWCMenuTest, MalformedInputIsIgnoredWithALogLine) {
  OpenVolume(1);
  // Only "0:a" and "2:b" are usable. The rest lack a number, lack a name, are empty, or, like
  // 99999999999, do not fit a 32-bit int.
  ConfigManager::SetVariable("swcTypes", "0:a;x:bad;;2:b;99999999999:huge;:none;5");
  // Capturing starts before the panels load, because the list is parsed during loading.
  vxtest::LogCapture log;
  LoadPanels();
  auto& types = Get<RadioButton>(Panel(true), "swc_color_radio_button");
  ASSERT_EQ(types.GetCount(), 2);
  EXPECT_EQ(ItemLabel(types, 1), "b");
  EXPECT_GE(log.Count("x:bad"), 1);

  // "1x" and " 1" would pass a lenient parser as 1. "-1" and "5" are whole numbers but lie outside
  // both lists, so they test the range check instead.
  for (const char* argument : {"", "abc", "1x", " 1", "99999999999", "-1", "5"}) {
    SCOPED_TRACE(argument);
    Act(true, "swctool_snapping", argument);
    Act(true, "select_swc_color", argument);
  }
  EXPECT_EQ(Logic(true).GetNodeType(), 0);
  EXPECT_EQ(ConfigManager::GetVariable<int>("assistedTracingCh.R"), 0);
  EXPECT_GE(log.Count("not a whole number"), 1);
  Act(true, "select_swc_color", "1");
  // A valid row still works after the bad ones, and row 1 is type 2 because the malformed entries
  // take up no row.
  EXPECT_EQ(Logic(true).GetNodeType(), 2);

  // A layout without the named widgets.
  const std::filesystem::path bare = std::filesystem::path(Home()) / "bare";
  std::filesystem::create_directories(bare / "Menus");
  std::ofstream(bare / "Menus" / "SWCToolMenu.xml")
      << "<layout><body name='SWCToolMenu' class='Static'><position left.abs='0' right.abs='0'/></body></layout>";
  // The bare folder is added first so that its menu file is found ahead of the real one; the data
  // folder still supplies everything else.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(bare);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  std::unique_ptr<Widget> barePanel(Menu(true).LoadMenu());
  ASSERT_NE(barePanel, nullptr);
  // The actions run in this order on the panel without widgets. The edit and calculate actions
  // change the mode, and clear_nodes after them brings it back to Idle, which is checked below.
  for (const char* action : {"assistedTab", "manualTab", "swc_patch_size", "set_knn_radius", "edit_node_type",
                             "calculate_nodes", "clear_nodes", "show_counting_points"})
    Act(true, action, "1", 1, 2.0f);
  Logic(true).WaitForHelperGraph();
  Frame();
  Menu(true).Update(0.0f);
  // Exactly one line, although loading, the slider action, the frame and the update have all run:
  // a missing widget must not fill the log on every frame.
  EXPECT_EQ(log.Count("no usable widget \"knn_slider\""), 1);
  EXPECT_EQ(Logic(true).GetMode(), Mode::Idle);
  // Moving it into the fixture keeps the handler's current panel alive past the end of the test
  // body, until TearDown has waited for the helper threads.
  panels[0] = std::move(barePanel);
}

// Each tab of the right hand's panel as the menus show it, drawn headless
// into build/test-pictures/ for a person to look at.
TEST_F(SWCMenuTest, TabPictures) {
  // The text shader and the fonts have to be in place before a panel with labels is drawn.
  TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  vxtest::UseSystemFonts(*m_core, Home());
  OpenVolume(2);
  // LoadPanels is not called here: the panel drawn is the one in the menus' own tool menu, and Act
  // changes its tab through the handler.
  Menus().UpdateToolLabels(true, "SWCTool");
  std::vector<glm::u8vec4> previous;
  for (const char* tab : {"manualTab", "assistedTab"}) {
    SCOPED_TRACE(tab);
    Act(true, tab);
    VirtualDisplay& display = *m_core->GetVirtualDisplay();
    const GUISurface view = display.GetSurface(2);
    // The layout is computed for the surface's pixel size and DPI, and has to be redone after each
    // tab change before drawing.
    Menus().GetToolMenu()->Update(GUIScreenInfo::ForPixels(view.width, view.height, display.GetDPI()), 0.0f, true);
    {
      // The block ends this object's lifetime before the frame buffer is read back.
      vxtest::GUIDrawState state;
      TextEngine& text = display.Bind(2);
      Menus().GetToolMenu()->Draw(display.GetProjectionMatrix(2), true);
      // The text goes out in a separate step after the widgets and must be rendered while the
      // surface is still bound.
      text.Render();
      display.UnBind();
    }
    QX::FBO* surface = display.GetFrameBuffer(2);
    ASSERT_NE(surface, nullptr);
    int width = 0, height = 0;
    const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(*surface, width, height);
    // Also guards the use of the first pixel's address below, which needs a picture that is not
    // empty.
    ASSERT_GT(width, 0);
    EXPECT_TRUE(
        vxtest::WritePng(vxtest::TestPicturePath(std::string("swc_panel_") + tab), width, height, &pixels[0].x));
    // Not a blank surface, and each tab shows its own page.
    int lit = 0;
    // The bytes are added as ints, so the sum runs to 765 without wrapping; a pixel counts as lit
    // once it is clearly above black.
    for (const glm::u8vec4& p : pixels) lit += (p.r + p.g + p.b) > 60 ? 1 : 0;
    // One pixel in 500 is enough: a surface of 1000 by 500 needs more than 1000 lit pixels.
    EXPECT_GT(lit, width * height / 500);
    if (!previous.empty()) {
      // Equal sizes are required before the two pictures are compared index by index. The first
      // tab has nothing to compare with and skips this.
      ASSERT_EQ(previous.size(), pixels.size());
      int changed = 0;
      for (size_t i = 0; i < pixels.size(); ++i) changed += pixels[i] != previous[i] ? 1 : 0;
      EXPECT_GT(changed, width * height / 500);
    }
    previous = pixels;
  }
}

}  // namespace
