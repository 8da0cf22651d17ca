// The counting tool's panel on a real project: holds with their countdown
// bars, the automatic count's kernel, channel and VR-off settings, the
// proofreading stride, and the two hands' menus keeping each other current.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "countingtoolfixture.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "support/logcapture.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

namespace {

using vxtest::CountingToolTest;

// Drives the counting tool's menu handlers without a headset or drawn pointer: events go straight
// into a handler's event receiver, and the results are read from widgets, ConfigManager variables
// and the open project. A test opens the volume first, then loads both hands' panels, and only
// then acts on them, since widgets are looked up by name inside a loaded panel. Tab, slider and
// option changes are checked right after their event, while held buttons also need frames of
// Update to run their countdown. Both hands work on the same project and settings, so a change
// made through one panel can concern the other.
class CountingMenu : public CountingToolTest {
 protected:
  void TearDown() override {
    // The panels go before the base teardown, which destroys the tools with their menu handlers,
    // then the core, and frees the text engine. Left to the fixture's destructor they would
    // outlive all of these.
    rightPanel.reset();
    leftPanel.reset();
    CountingToolTest::TearDown();
  }

  // Loads both hands' panels (the test owns them, as the menus would).
  void LoadPanels() {
    rightPanel.reset(right.menu->LoadMenu());
    leftPanel.reset(left.menu->LoadMenu());
    ASSERT_NE(rightPanel, nullptr);
    ASSERT_NE(leftPanel, nullptr);
  }
  template <class T>
  static T& Get(Widget& panel, const char* name) {
    // The cast gives null for a missing name and also for a widget of another type, so a failure
    // naming the widget can mean either.
    T* widget = dynamic_cast<T*>(panel.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  static std::string Text(Widget& panel, const char* name) { return Get<Label>(panel, name).GetText(); }
  // Reads the width constraint the menu sets, not a laid-out size, so no layout pass is needed.
  // The tests read it as a percentage; -1 cannot be mistaken for an empty bar, which is 0.
  static float Bar(Widget& panel, const char* name) {
    for (const LayoutConstraint& c : Get<Widget>(panel, name).GetLayoutConstraints())
      if (c.kind == LayoutConstraint::WIDTH) return c.value;
    ADD_FAILURE() << name << " has no width";
    return -1.0f;
  }
  // One event shape serves all controls: an index travels as text in the argument, an option's on
  // or off in value, and a slider's position in x.
  static void Act(Hand& hand, const std::string& name, const std::string& argument = {}, int value = 0,
                  float x = 0.0f) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.value = value;
    action.x = x;
    hand.menu->EventReceiver_OnEvent(action);
  }
  // A press only begins a hold. The pointer index decides which controller's trigger has to keep
  // it going, independently of the hand whose menu gets the event.
  static void PressButton(Hand& hand, const std::string& name, int pointer) {
    hand.menu->EventReceiver_OnEvent(QX::GUIPressEvent{name, std::string(), pointer});
  }
  // The trigger held (or not) for that long, in frames of 0.1 s.
  static void Hold(Hand& hand, bool down, float seconds) {
    hand.controller->SetButton(kTrigger, down ? QX::VR::IController::kPressed : 0);
    // The small slack keeps rounding in the summed 0.1 steps from adding a frame: for 0.5 s, t
    // takes five steps to about 0.5, which is no longer below 0.4999.
    for (float t = 0.0f; t < seconds - 1e-4f; t += 0.1f) hand.menu->Update(0.1f);
  }

  std::unique_ptr<Widget> rightPanel;
  std::unique_ptr<Widget> leftPanel;
};

TEST_F(CountingMenu, DeleteAllWaitsForTwoSecondsOfTrigger) {
  OpenVolume();
  LoadPanels();
  for (int i = 0; i < 3; ++i) Points().InsertPoint(glm::vec3(float(i), 0, 0), i);

  PressButton(right, "delete_all_points", 0);
  Hold(right, true, 0.5f);
  // Five frames make 0.5 s of the two needed, hence 25; ten more make 1.5 s, hence 75.
  EXPECT_NEAR(Bar(*rightPanel, "delete_all_points_countdown"), 25.0f, 1e-3f);
  Hold(right, true, 1.0f);
  EXPECT_NEAR(Bar(*rightPanel, "delete_all_points_countdown"), 75.0f, 1e-3f);
  Hold(right, false, 0.1f);  // let go at 1.5 s
  EXPECT_EQ(Bar(*rightPanel, "delete_all_points_countdown"), 0.0f);
  EXPECT_EQ(Points().GetTotalCount(), 3);
  EXPECT_TRUE(right.controller->GetHaptics().empty());
  EXPECT_FALSE(right.menu->IsHolding());

  PressButton(right, "delete_all_points", 0);
  // 21 frames, one more than two seconds need, so rounding in the summed frame times cannot leave
  // the hold just short.
  Hold(right, true, 2.1f);
  EXPECT_EQ(Points().GetTotalCount(), 0);
  EXPECT_FALSE(right.controller->GetHaptics().empty());
  EXPECT_EQ(Bar(*rightPanel, "delete_all_points_countdown"), 0.0f);
  EXPECT_FALSE(right.menu->IsHolding());

  // Pointer 1 is the left controller: the right trigger does not hold it.
  for (int i = 0; i < 3; ++i) Points().InsertPoint(glm::vec3(float(i), 0, 0), i);
  PressButton(right, "delete_all_points", 1);
  // 2.5 s is well past the limit, so the points survive because of the pointer and not because the
  // hold was too short.
  Hold(right, true, 2.5f);
  EXPECT_EQ(Points().GetTotalCount(), 3);
}

TEST_F(CountingMenu, AutomaticCountWarnsBeforeVROffAndAnEarlyReleaseTakesItBack) {
  OpenVolume();
  LoadPanels();
  HUD& hud = *m_core->GetHUD();
  VRSelector& selector = *m_core->GetVRSelector();
  Act(right, "auto_count_VRoff", {}, 1);
  ASSERT_TRUE(ConfigManager::GetVariable<bool>("autoCountVROff"));

  PressButton(right, "run_tiled", 0);
  // The warning and the timer are there on the press itself, before any Update. The timer's 1.0
  // matches the length of this hold: half a second fills the bar to 50.
  EXPECT_TRUE(hud.IsWarningShown());
  EXPECT_EQ(hud.GetMessageText(), "VR is turning off soon");
  EXPECT_EQ(selector.GetVrOffTimer(), 1.0f);
  Hold(right, true, 0.5f);
  EXPECT_NEAR(Bar(*rightPanel, "auto_count_countdown"), 50.0f, 1e-3f);
  // A single frame with the trigger up has to undo everything the press began: warning, timer and
  // bar, with no counter created.
  Hold(right, false, 0.1f);
  EXPECT_FALSE(hud.IsWarningShown());
  EXPECT_EQ(selector.GetVrOffTimer(), 0.0f);
  EXPECT_EQ(Bar(*rightPanel, "auto_count_countdown"), 0.0f);
  EXPECT_EQ(Project().GetAutoCounter(), nullptr);

  // Without the setting no warning; a completed hold starts the counter.
  Act(right, "auto_count_VRoff", {}, 0);
  right.scene->SetColor(CountingToolScene::kEraser);
  PressButton(right, "run_tiled", 0);
  EXPECT_FALSE(hud.IsWarningShown());
  Hold(right, true, 1.1f);
  EXPECT_NE(Project().GetAutoCounter(), nullptr);
  EXPECT_EQ(Points().GetAutoCountColor(), 0);  // the eraser counts as red
  EXPECT_FALSE(right.menu->IsHolding());
  Project().ResetAutoCounter();
}

TEST_F(CountingMenu, KernelIsClampedInVoxelsAndStoredBack) {
  // Voxel scale: the length of (0.6, 0.8) is 1.
  OpenVolume(glm::vec3(0.6f, 0.8f, 2.0f));
  // Set before the panels load, so the out-of-range value is what the menu finds; it must come
  // down to 60 in the label, the slider and the setting alike.
  ConfigManager::SetVariable("autoCountKernel", 200.0f);
  LoadPanels();
  Act(right, "automatedTab");
  EXPECT_EQ(right.menu->GetCurrentTab(), CountingToolMenuHandler::Automated);
  EXPECT_EQ(Text(*rightPanel, "kernel_value"), "60");
  EXPECT_EQ(Get<Label>(*rightPanel, "kernel_value").GetStyleIndex(), CountingToolMenuHandler::kValueStyle);
  EXPECT_EQ(Get<Slider>(*rightPanel, "auto_count_kernel_slider").GetValue(), 60.0f);
  EXPECT_FLOAT_EQ(ConfigManager::GetVariable<float>("autoCountKernel"), 60.0f);
  const std::string config =
      QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
  // Read from the file by a separate parser, which shows that the clamped value reached the disk
  // and not just the variable in memory.
  const vxtest::ProcessResult stored = vxtest::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "print([e.get('value') for e in ET.parse(sys.argv[1]).getroot() if e.get('name') == 'autoCountKernel'][0])\n",
      {config});
  // Stops the test here if the script failed, because std::stof throws on text that is not a
  // number.
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  EXPECT_FLOAT_EQ(std::stof(stored.output), 60.0f);

  // The slider's value in voxels; ignored on another tab.
  Act(right, "set_kernel_size", {}, 0, 12.0f);
  EXPECT_EQ(Text(*rightPanel, "kernel_value"), "12");
  EXPECT_FLOAT_EQ(ConfigManager::GetVariable<float>("autoCountKernel"), 12.0f);
  Act(right, "manualTab");
  Act(right, "set_kernel_size", {}, 0, 30.0f);
  EXPECT_FLOAT_EQ(ConfigManager::GetVariable<float>("autoCountKernel"), 12.0f);
}

TEST_F(CountingMenu, ChannelsResolutionAndColourFromTheirIndices) {
  OpenVolume();
  ConfigManager::SetVariable("autoCountChn", 3);
  LoadPanels();
  RadioButton& channels = Get<RadioButton>(*rightPanel, "auto_channel_radio_button");
  EXPECT_EQ(channels.GetCount(), Project().GetChannelCount());
  EXPECT_EQ(channels.GetSelected(), 0);  // one channel: the stored 3 shows as the last
  // Indices count from zero, labels from one.
  EXPECT_EQ(CountingToolMenuHandler::ChannelLabel(5), "Ch. 6");

  struct Case {
    const char* action;
    const char* argument;
    int channel;
    bool lowRes;
    int colour;
  };
  // The rows run in order and share state: the first sets colour 3, and every later row expects it
  // to remain. Malformed text must change nothing; "0.5", for instance, must not be cut to 0,
  // which would switch low resolution on.
  const Case cases[] = {
      {"select_count_color", "3", 0, false, 3},  {"select_count_color", "x", 0, false, 3},
      {"select_count_color", "", 0, false, 3},   {"select_count_color", "2 ", 0, false, 3},
      {"select_count_res", "0", 0, true, 3},     {"select_count_res", "1", 0, false, 3},
      {"select_count_res", "0.5", 0, false, 3},  {"select_count_chn", "7", 0, false, 3},
      {"select_count_chn", "-2", 0, false, 3},   {"select_count_chn", "1e1", 0, false, 3},
  };
  // Replaces the 3 stored above, so the channel column starts from a valid index and the rejected
  // arguments have a known value to leave alone.
  ConfigManager::SetVariable("autoCountChn", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " \"" + c.argument + "\"");
    Act(right, c.action, c.argument);
    EXPECT_EQ(ConfigManager::GetVariable<int>("autoCountChn"), c.channel);
    EXPECT_EQ(ConfigManager::GetVariable<bool>("autoCountUseLowRes"), c.lowRes);
    EXPECT_EQ(right.scene->GetColor(), c.colour);
  }
  // Choosing a colour marks no menu.
  Points().SetAreMenusDirty({false, false});
  // Both flags were cleared just before, so a pair that is still false shows that this action
  // raised neither.
  Act(right, "select_count_color", "5");
  EXPECT_EQ(Points().GetAreMenusDirty(), CountingPointManager::BoolPair(false, false));
}

TEST_F(CountingMenu, StrideCoverageAndRegionCount) {
  OpenVolume();
  LoadPanels();
  Act(right, "proofreadTab");
  EXPECT_EQ(Text(*rightPanel, "proofread_stride_value"), "100.00");
  EXPECT_EQ(Text(*rightPanel, "region_count_Label"), "");

  // 150 points spread over the box: eight regions, largest stride 6.
  const ITransformation::Box box = Placement().GetBoundingBox();
  for (int i = 0; i < 150; ++i) {
    // Cell centres of a 5 x 5 x 6 grid, so no point lies on a face of the box. For i = 37 the cell
    // is (2, 2, 1), t is (2.5, 2.5, 1.5), and the point sits at fractions 0.5, 0.5 and 0.25 of the
    // box.
    const glm::vec3 t(float(i % 5) + 0.5f, float((i / 5) % 5) + 0.5f, float(i / 25) + 0.5f);
    Points().InsertPoint(box.min + (box.max - box.min) * (t / glm::vec3(5.0f, 5.0f, 6.0f)), 0);
  }
  PressButton(right, "setup_proofread", 0);
  Hold(right, true, 1.1f);
  CountProofreader& proof = *Project().GetCountProofreader();
  ASSERT_TRUE(proof.HasRegions());
  const int a = proof.GetMaxStep();
  ASSERT_EQ(a, 6);
  EXPECT_EQ(proof.GetStep(), 1);
  EXPECT_EQ(Text(*rightPanel, "proofread_stride_value"), "100.00");
  EXPECT_EQ(Text(*rightPanel, "region_count_Label"), "7 of 7 regions");
  // Stride 1 sits at the far end of the slider: 6 - 1 = 5, which is also its maximum.
  EXPECT_EQ(Get<Slider>(*rightPanel, "proofread_stride_slider").GetValue(), 5.0f);
  EXPECT_EQ(Get<Slider>(*rightPanel, "proofread_stride_slider").GetMax(), 5.0f);

  // The slider runs inverted: value 3 is stride 6 - 3.
  Act(right, "set_proofread_stride", {}, 0, 3.0f);
  EXPECT_EQ(proof.GetStep(), 3);
  char coverage[32];
  // The expected text comes from the proofreader's own percentage, so this checks that the label
  // agrees with it, not the percentage itself.
  std::snprintf(coverage, sizeof coverage, "%0.2f", proof.GetPercentForStep(3));
  EXPECT_EQ(Text(*rightPanel, "proofread_stride_value"), coverage);
  EXPECT_EQ(Text(*rightPanel, "region_count_Label"), "2 of 7 regions");
  // Leaving the tab and coming back must show the stride in use again, not the starting values.
  Act(right, "manualTab");
  Act(right, "proofreadTab");
  EXPECT_EQ(Text(*rightPanel, "region_count_Label"), "2 of 7 regions");
  EXPECT_EQ(Get<Slider>(*rightPanel, "proofread_stride_slider").GetValue(), 3.0f);

  // While proofreading the stride stays.
  Points().SetState(1);
  // Slider value 0 would mean stride 6; with the state at 1, both the stride and the slider must
  // keep their 3.
  Act(right, "set_proofread_stride", {}, 0, 0.0f);
  EXPECT_EQ(proof.GetStep(), 3);
  EXPECT_EQ(Get<Slider>(*rightPanel, "proofread_stride_slider").GetValue(), 3.0f);
  Points().SetState(0);
}

TEST_F(CountingMenu, ASettingOnOneHandRefreshesTheOtherOnce) {
  OpenVolume();
  LoadPanels();
  Act(right, "proofreadTab");
  Act(left, "proofreadTab");
  Points().SetAreMenusDirty({false, false});
  // One frame for each menu with the flags cleared, so nothing left from loading or switching tabs
  // can pass for the refresh tested below.
  right.menu->Update(0.01f);
  left.menu->Update(0.01f);

  Act(left, "show_region_overlap", {}, 1);
  // The first flag belongs to the right menu and the second to the left: the hand that made the
  // change marks only the other one.
  EXPECT_EQ(Points().GetAreMenusDirty(), CountingPointManager::BoolPair(true, false));
  CheckBox& shown = Get<CheckBox>(*rightPanel, "region_overlap_option");
  EXPECT_FALSE(shown.IsChecked());
  left.menu->Update(0.01f);  // not its flag
  EXPECT_FALSE(shown.IsChecked());
  right.menu->Update(0.01f);
  EXPECT_TRUE(shown.IsChecked());
  EXPECT_EQ(Points().GetAreMenusDirty(), CountingPointManager::BoolPair(false, false));
  // Unchecks the box behind the menu's back while the setting stays on. Another refresh would
  // check it again, so a box that stays unchecked proves the flag was used up.
  shown.SetChecked(false);
  right.menu->Update(0.01f);
  EXPECT_FALSE(shown.IsChecked()) << "refreshed a second time";
}

TEST_F(CountingMenu, ALayoutWithoutAWidgetLeavesThatControlInert) {
  namespace fs = std::filesystem;
  std::string layout = vxtest::ReadFile(std::string(VOXENTA_DATA_DIR) + "/Menus/CountingToolMenu.xml");
  const size_t at = layout.find("name=\"kernel_value\"");
  // Without this match the replacement below would be given an invalid position and throw.
  ASSERT_NE(at, std::string::npos);
  layout.replace(at, std::string("name=\"kernel_value\"").size(), "name=\"renamed_value\"");
  const fs::path fixture = fs::path(Home()) / "layouts";
  fs::create_directories(fixture / "Menus");
  std::ofstream(fixture / "Menus" / "CountingToolMenu.xml") << layout;
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fixture);
  vxtest::UseShippedDataFolder();
  QX::FileSystem::ResetResources();
  // The fixture folder holds just the altered layout and is added ahead of the shipped folder,
  // which supplies the remaining resources. The test relies on the altered copy being the one
  // found.
  QX::FileSystem::AddResourcesSearchPath(fixture);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);

  OpenVolume();
  // Capturing starts before the panels load, so a message logged during loading is counted too.
  vxtest::LogCapture log;
  LoadPanels();
  Act(right, "automatedTab");
  Act(right, "set_kernel_size", {}, 0, 9.0f);
  Act(right, "manualTab");
  Act(right, "automatedTab");
  // One message in all, although two panels are loaded and the tab is opened twice with a kernel
  // change between.
  EXPECT_EQ(log.Count("\"kernel_value\""), 1);
  // The slider beside the missing label still follows the setting.
  EXPECT_EQ(Get<Slider>(*rightPanel, "auto_count_kernel_slider").GetValue(), 9.0f);
}

}  // namespace
