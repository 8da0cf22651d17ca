// The region-of-interest tool's tablet panel, both hands holding the tool on
// the ROI fixture's project: one table of GUI actions per tab (setting in
// config.xml as Python's xml.etree reads it, the manager, renderer or mesh
// manager, the panel flags; ignored on another tab), the lists and widgets
// RefreshMenu builds, the two hands' dirty pair, bad input, and a picture of
// the General tab for a person to look at.
#include "toolchain/components/roitool/roitoolmenuhandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "menustates/menustatemachine.h"
#include "menustates/menuvolume.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcommon/startuptables.h"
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
#include "roitoolfixture.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "toolchain/components/roitool/roitoolscene.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr char kPanelToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
  </tool>
  <tool name='RoiTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='RoiToolScene' inputmode='always'/>
    <component class='RoiToolLogic' inputmode='queue' priority='5'/>
    <component class='RoiToolMenuHandler' inputmode='always'/>
    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>
  </tool>
</tools>
)";

// Settings the panel writes; put back after each test.
const char* const kPanelSettings[] = {"positiveMask",
                                      "mcConnectedComponents",
                                      "mcSimpl",
                                      "mcSmoothness",
                                      "mcDepth",
                                      "imagingPlaneFor2DSegmentation",
                                      "roiShowDimensions",
                                      "maskBlank",
                                      "eraseCurrentMask",
                                      "dilateCurrentMask",
                                      "showThresholdedMasks",
                                      "ROIBrushType",
                                      "dilateDirLock"};

class RoiMenuTest : public vxtest::RoiToolFixture {
 protected:
  std::string ToolList() const override { return kPanelToolList; }
  void TearDown() override {
    panels[0].reset();
    panels[1].reset();
    for (const char* name : kPanelSettings) ConfigManager::ResetVariable(name);
    RoiToolFixture::TearDown();
  }

  RoiToolMenuHandler& Menu(bool right) { return *ToolOf(right)->GetMenuHandler<RoiToolMenuHandler>(); }
  Widget& Panel(bool right) { return *panels[right ? 0 : 1]; }
  // Both hands' panels, owned by the test as the menus would own them.
  void LoadPanels() {
    panels[0].reset(Menu(true).LoadMenu());
    panels[1].reset(Menu(false).LoadMenu());
    ASSERT_NE(panels[0], nullptr);
    ASSERT_NE(panels[1], nullptr);
    Roi().SetAreMenusDirty({false, false});
  }
  template <class T>
  static T& Get(Widget& panel, const std::string& name) {
    T* widget = dynamic_cast<T*>(panel.FindByName(name));
    EXPECT_NE(widget, nullptr) << name;
    return *widget;
  }
  static std::string Text(Widget& panel, const std::string& name) {
    return Get<Label>(panel, name).GetText();
  }
  void Act(bool right, const std::string& name, const std::string& argument = {}, int value = 0,
           float x = 0.0f, int pointer = 0) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.argument = argument;
    action.value = value;
    action.x = x;
    action.pointer = pointer;
    Menu(right).EventReceiver_OnEvent(action);
  }
  static glm::vec4 Linear(const glm::vec4& colour) {
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }
  static glm::vec4 Colour(const char* name) {
    return Linear(GUILoader::GetInstance().GetColorVariable(name));
  }
  static float Top(Widget* item) {
    for (const LayoutConstraint& c : item->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::TOP) return c.value;
    return -1.0f;
  }
  // config.xml as Python's XML parser reads it: name -> value text.
  std::map<std::string, std::string> StoredSettings() {
    const std::string config =
        QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData).string();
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
      if (end == std::string::npos) end = stored.output.size();
      const std::string line = stored.output.substr(start, end - start);
      if (const size_t eq = line.find('='); eq != std::string::npos)
        values[line.substr(0, eq)] = line.substr(eq + 1);
      start = end + 1;
    }
    return values;
  }

  std::unique_ptr<Widget> panels[2];
};

// One row per action: its tab, what it sends, and whether its effect shows.
struct ActionCase {
  int tab;
  const char* action;
  const char* argument;
  int value;
  float x;
  const char* setting;  // the config.xml entry it writes, or null
  const char* stored;   // that entry's text afterwards
  bool notifies;        // the pair becomes (false, true) from the right hand
  bool marksDirty;      // this panel rebuilds at its next update
  std::function<bool()> applied;
};

TEST_F(RoiMenuTest, EachTabsActionsSetTheirStateAndOtherTabsIgnoreThem) {
  LockWholeVolume();
  LoadPanels();
  MeshManager& meshes = *main->GetMeshManager();
  const auto setting = [](const char* name) {
    return [name] { return ConfigManager::GetVariable<bool>(name); };
  };
  const std::vector<ActionCase> cases = {
      {0, "show_dimensions", "", 1, 0, "roiShowDimensions", "True", true, false,
       setting("roiShowDimensions")},
      {0, "mask_blank", "", 1, 0, "maskBlank", "True", true, false, setting("maskBlank")},
      {0, "erase_current", "", 1, 0, "eraseCurrentMask", "True", true, false, setting("eraseCurrentMask")},
      {0, "dilate_current", "", 1, 0, "dilateCurrentMask", "True", true, false, setting("dilateCurrentMask")},
      {0, "show_thresholded_masks", "", 1, 0, "showThresholdedMasks", "True", true, false,
       setting("showThresholdedMasks")},
      {0, "select_dilate_direction", "2", 0, 0, "dilateDirLock", "2", true, true,
       [] { return ConfigManager::GetVariable<int>("dilateDirLock") == 2; }},
      {0, "Brush", "Cube", 0, 0, "ROIBrushType", "1", false, false,
       [] { return ConfigManager::GetVariable<int>("ROIBrushType") == 1; }},
      {0, "Brush", "Flat", 1, 0, nullptr, nullptr, false, false,
       [this] { return Renderer()->GetFlatStroke(); }},
      {0, "show_data_size", "", 1, 0, nullptr, nullptr, true, false,
       [this] { return Roi().GetShowDataSize(); }},
      {0, "enable_resize_roi", "", 1, 0, nullptr, nullptr, true, false,
       [this] { return Roi().GetEnableResizingForMaskOctree(); }},
      {0, "select_dilate_channel", "1", 0, 0, nullptr, nullptr, true, true,
       [this] { return Roi().GetMaskDilateChannel() == 1; }},
      {0, "mask", "263", 0, 0, nullptr, nullptr, true, true, [this] { return Roi().GetMaskID() == 7; }},
      {1, "positive_mask", "", 1, 0, "positiveMask", "True", true, false, setting("positiveMask")},
      {1, "simplify_mesh", "", 1, 0, "mcSimpl", "True", true, false, setting("mcSimpl")},
      {1, "mc_segmentations", "", 1, 0, "mcConnectedComponents", "False", true, true,
       [&] { return meshes.GetSegmentation(); }},
      {1, "separate_components", "", 1, 0, "mcConnectedComponents", "True", true, true,
       [&] {
         return ConfigManager::GetVariable<bool>("mcConnectedComponents") && !meshes.GetSegmentation();
       }},
      {1, "MC_Chn", "1", 0, 0, nullptr, nullptr, true, false, [&] { return meshes.GetChannel() == 1; }},
      {1, "mc_sliders", "mc_smoothness", 0, 12.7f, "mcSmoothness", "12.000000", true, false,
       [this] {
         return ConfigManager::GetVariable<float>("mcSmoothness") == 12.0f &&
                Text(Panel(true), "smoothness_selection_label") == "12";
       }},
      {1, "mc_sliders", "mc_depth", 0, 3.0f, "mcDepth", "2.000000", true, false,
       [] { return ConfigManager::GetVariable<float>("mcDepth") == 2.0f; }},
      {2, "compactness", "", 0, 0.25f, nullptr, nullptr, false, false,
       [this] { return Text(Panel(true), "segmentCompactnessValue") == "0.250"; }},
      {2, "segmentCount", "", 0, 250.0f, nullptr, nullptr, false, false,
       [this] { return Text(Panel(true), "segmentCountValue") == "250"; }},
      {3, "imaging_plane", "1", 0, 0, "imagingPlaneFor2DSegmentation", "1", false, false,
       [] { return ConfigManager::GetVariable<int>("imagingPlaneFor2DSegmentation") == 1; }},
      {3, "set_slice", "", 0, 7.9f, nullptr, nullptr, false, false,
       [this] { return Text(Panel(true), "slice_value") == "7"; }},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.argument);
    ASSERT_FALSE(c.applied()) << "already so before";
    // From another tab: nothing.
    Act(true, s_roiTabs[(c.tab + 1) % 4]);
    Menu(true).Update(0.0f);
    Roi().SetAreMenusDirty({false, false});
    Act(true, c.action, c.argument, c.value, c.x);
    EXPECT_FALSE(c.applied()) << "taken on another tab";
    EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(false, false));

    Act(true, s_roiTabs[c.tab]);
    Menu(true).Update(0.0f);
    Roi().SetAreMenusDirty({false, false});
    Act(true, c.action, c.argument, c.value, c.x);
    EXPECT_TRUE(c.applied());
    if (c.notifies) {
      EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(false, true));
    }
    EXPECT_EQ(Menu(true).IsMenuDirty(), c.marksDirty);
    if (c.setting) {
      EXPECT_EQ(StoredSettings()[c.setting], c.stored);
    }
  }
  // The brush buttons of both panels show the cube after their updates.
  Menu(true).Update(0.0f);
  Menu(false).Update(0.0f);
  EXPECT_EQ(Get<Widget>(Panel(false), "cube_button").GetProxy().GetColor(), Colour("AccentDark"));
  EXPECT_EQ(Get<Widget>(Panel(false), "sphere_button").GetProxy().GetColor(), Colour("AccentDarker"));
  EXPECT_EQ(Get<Widget>(Panel(false), "flat_icon").GetProxy().GetColor(), Colour("OffWhite"));
  // Clamped sliders: -1 smoothness stores 0.
  Act(true, "meshesTab");
  Act(true, "mc_sliders", "mc_smoothness", 0, -1.0f);
  EXPECT_EQ(ConfigManager::GetVariable<float>("mcSmoothness"), 0.0f);
}

// Choosing a saved region: one for overlapping masks caps the mask id at 16
// and goes back to Paint; the mask edit mode is taken only with a region
// selected (else Paint, both panels told); deselecting asks the tool bar
// to rebuild.
TEST_F(RoiMenuTest, RegionChoiceAndMaskModeFollowTheRegionState) {
  LoadPanels();
  Roi().SetRoiBB(glm::vec3(-4.0f), glm::vec3(4.0f), true);
  Roi().SaveRoiMeta(false);  // id 1
  Roi().SaveRoiMeta(true);   // id -1
  Roi().SelectRoiByID(0);
  ASSERT_EQ(Roi().GetSelectedRoiID(), 0);

  // No region selected: the mode falls back to Paint for both panels.
  Act(true, "select_mask_mode", "2");
  EXPECT_EQ(Roi().GetMaskEditMode(), 0);
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(true, true));

  Roi().SetAreMenusDirty({false, false});
  Act(true, "roi", "1");
  EXPECT_EQ(Roi().GetSelectedRoiID(), 1);
  EXPECT_TRUE(Menu(true).IsMenuDirty());
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(false, true));
  Act(true, "select_mask_mode", "2");
  EXPECT_EQ(Roi().GetMaskEditMode(), 2);
  Menu(true).Update(0.0f);
  EXPECT_EQ(Get<RadioButton>(Panel(true), "roi_mask_mode_radio_button").GetSelected(), 2);
  EXPECT_TRUE(Panel(true).FindByName("roi_mask_mode_radio_button")->IsVisible());

  Roi().SetMaskID(40);
  Act(true, "roi", "-1");
  EXPECT_EQ(Roi().GetSelectedRoiID(), -1);
  EXPECT_EQ(Roi().GetMaskEditMode(), 0);
  EXPECT_LE(Roi().GetMaskID(), 16);

  Menus().SetToolListDirty(false);
  Act(true, "deselect_roi");
  EXPECT_EQ(Roi().GetSelectedRoiID(), 0);
  EXPECT_TRUE(Menus().IsToolListDirty());
  Menu(true).Update(0.0f);
  EXPECT_FALSE(Panel(true).FindByName("roi_mask_mode_radio_button")->IsVisible());
}

// Twelve saved regions (one for overlapping masks): items 90 points apart,
// captions and colours; the masks of an overlap region in palette colours;
// the mask count's wording.
TEST_F(RoiMenuTest, RefreshMenuListsRegionsAndMasks) {
  LoadPanels();
  for (int i = 0; i < 11; ++i) {
    Roi().SetRoiBB(glm::vec3(float(-i)), glm::vec3(float(i + 1)), true);
    Roi().SaveRoiMeta(false);
  }
  Roi().SetRoiBB(glm::vec3(-3.0f), glm::vec3(3.0f), true);
  for (int i = 0; i < 3; ++i) Roi().SaveRoiMeta(true);  // ids -1, -2, -3
  Roi().EraseROI(-1, false);
  Roi().EraseROI(-2, false);
  Roi().SelectRoiByID(5);
  Menu(true).RefreshMenu();
  auto& list = Get<ScrollWindow>(Panel(true), "roi_list_container");
  ASSERT_EQ(list.GetChildren().size(), 12u);
  EXPECT_EQ(list.GetContentLength(), 1080.0f);
  EXPECT_EQ(list.GetSnapInterval(), 90.0f);
  for (size_t j = 0; j < 12; ++j) EXPECT_EQ(Top(list.GetChildren()[j]), 90.0f * float(j)) << j;
  const auto item = [&](int id) -> Widget& { return Get<Widget>(list, "item_root_" + std::to_string(id)); };
  EXPECT_EQ(Text(item(5), "item_name"), "<b>#5</b>");
  EXPECT_EQ(item(5).GetProxy().GetColor(), Colour("Accent"));
  EXPECT_EQ(Text(item(-3), "item_name"), "<b>OV#3</b>");
  EXPECT_EQ(item(-3).GetProxy().GetColor(), Colour("AccentDarker"));
  EXPECT_EQ(dynamic_cast<InputWidget&>(item(-3)).GetArgument(), "-3");
  EXPECT_EQ(Get<InputWidget>(*list.GetChildren().back(), "delete_item").GetArgument(), "-3");

  // A positive region: the count of masks, one or several.
  for (const auto& [tags, text] : std::vector<std::pair<std::vector<int>, std::string>>{
           {{4}, "<b>This ROI contains<n>1 mask.</b>"},
           {{}, "<b>This ROI contains<n>0 masks.</b>"},
           {{2, 9}, "<b>This ROI contains<n>2 masks.</b>"}}) {
    main->GetOctree()->ResetMaskedVolume();
    for (int tag : tags) main->GetOctree()->SetMaskedVolumeByID(tag, 1.0f);
    Menu(true).RefreshMenu();
    EXPECT_EQ(Text(Panel(true), "mask_count_text"), text);
    EXPECT_TRUE(Panel(true).FindByName("mask_count_text")->IsVisible());
  }

  // The overlap region: its masks plus the current one, sorted, coloured.
  Roi().SelectRoiByID(-3);
  Roi().SetMaskID(5);
  main->GetOctree()->ResetMaskedVolume();
  for (int tag : {17, 16, 2}) main->GetOctree()->SetMaskedVolumeByID(tag, 1.0f);
  Menu(true).RefreshMenu();
  auto& masks = Get<ScrollWindow>(Panel(true), "mask_list_container");
  ASSERT_EQ(masks.GetChildren().size(), 4u);
  EXPECT_EQ(masks.GetContentLength(), 360.0f);
  const std::vector<int> order = {2, 5, 16, 17};
  const std::vector<int> entries = {2, 5, 16, 1};
  for (size_t j = 0; j < order.size(); ++j) {
    SCOPED_TRACE(order[j]);
    Widget& mask = *masks.GetChildren()[j];
    EXPECT_EQ(Top(&mask), 90.0f * float(j));
    Widget& root = Get<Widget>(mask, "mask_root_" + std::to_string(order[j]));
    EXPECT_EQ(Text(mask, "mask_name"), "<b>#" + std::to_string(order[j]) + "</b>");
    EXPECT_EQ(Get<Widget>(mask, "mask_color").GetProxy().GetColor(),
              Linear(GetPaletteColorRGBA(entries[j]) / 255.0f));
    if (order[j] == 5) {
      EXPECT_EQ(root.GetProxy().GetColor(), Colour("Accent"));
    }
  }
  EXPECT_TRUE(Panel(true).FindByName("mask_list_label")->IsVisible());
  EXPECT_TRUE(Panel(true).FindByName("trim_mask_button")->IsVisible());
  EXPECT_FALSE(Panel(true).FindByName("mask_count_text")->IsVisible());
  EXPECT_EQ(Get<Widget>(Panel(true), "roi_reset_button").GetProxy().GetColor(), Colour("RedButton"));
}

// The Meshes page: the shown depth round(H x depth / 2 + 1) and the warning
// above 2; the channel check boxes by the project's channel count.
TEST_F(RoiMenuTest, MeshesPageFollowsDepthAndChannels) {
  LoadPanels();
  // The slab fits one brick: height 0 here, so the table's heights are
  // taken from the rule itself below.
  const int height = main->GetProject().GetPyramidHeight();
  EXPECT_EQ(RoiToolMenuHandler::ShownDepth(6, 1.0f), 4);
  EXPECT_EQ(RoiToolMenuHandler::ShownDepth(6, 0.3f), 2);
  Act(true, "meshesTab");
  for (const float depth : {0.0f, 1.0f, 2.0f}) {
    ConfigManager::SetVariable("mcDepth", depth);
    Menu(true).RefreshMenu();
    const int n = RoiToolMenuHandler::ShownDepth(height, depth);
    EXPECT_EQ(Text(Panel(true), "depth_selection_label"), std::to_string(n)) << depth;
    EXPECT_EQ(Get<Label>(Panel(true), "depth_selection_label").GetStyleIndex(),
              RoiToolMenuHandler::kValueStyle);
    EXPECT_EQ(Panel(true).FindByName("precision_warning_text")->IsVisible(), n > 2) << depth;
  }

  struct Case {
    int channels;
    bool listShown;
    bool segmentationShown;
    int shownChildren;
  };
  for (const Case& c : {Case{1, false, true, 0}, Case{2, true, false, 4}, Case{4, true, false, 8}}) {
    SCOPED_TRACE(c.channels);
    VoxelProject* volume = vxtest::OpenMenuVolume(*m_core, Home(), c.channels);
    ASSERT_EQ(volume->GetChannelCount(), c.channels);
    if (c.channels > 1) volume->GetMeshManager()->SetChannel(1);
    Menu(true).RefreshMenu();
    Widget& list = Get<Widget>(Panel(true), "MC_CheckboxList");
    EXPECT_EQ(list.IsVisible(), c.listShown);
    EXPECT_EQ(Panel(true).FindByName("MC_Segmentation")->IsVisible(), c.segmentationShown);
    ASSERT_EQ(list.GetChildren().size(), 8u);
    if (!c.listShown) continue;
    int shown = 0;
    for (int i = 0; i < 8; ++i) {
      Widget* child = list.GetChildren()[static_cast<size_t>(i)];
      shown += child->IsVisible() ? 1 : 0;
      if (i % 2 == 0 && child->IsVisible()) {
        EXPECT_EQ(dynamic_cast<CheckBox*>(child)->IsChecked(), i == 2) << i;
      }
    }
    EXPECT_EQ(shown, c.shownChildren);
    auto& dilate = Get<RadioButton>(Panel(true), "mask_dilate_channel_radio_button");
    EXPECT_EQ(dilate.GetCount(), c.channels);
  }
}

// A right-hand action writes (false, true); the left panel rebuilds at its
// next update and clears only its own element; the right one rebuilds
// through its own flag.
TEST_F(RoiMenuTest, HandsKeepEachOtherCurrentThroughTheirOwnFlag) {
  LockWholeVolume();
  LoadPanels();
  Act(true, "select_dilate_direction", "3");
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(false, true));
  EXPECT_EQ(Get<RadioButton>(Panel(false), "mask_dilate_direction_radio_button").GetSelected(), 0);
  // The right hand's update leaves the left's flag alone.
  Menu(true).Update(0.0f);
  EXPECT_EQ(Get<RadioButton>(Panel(true), "mask_dilate_direction_radio_button").GetSelected(), 3);
  EXPECT_FALSE(Menu(true).IsMenuDirty());
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(false, true));
  Roi().SetAreMenusDirty({true, true});
  Menu(false).Update(0.0f);
  EXPECT_EQ(Get<RadioButton>(Panel(false), "mask_dilate_direction_radio_button").GetSelected(), 3);
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(true, false));
  Menu(true).Update(0.0f);
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(false, false));
  // From the left hand the other element.
  Act(false, "mask_blank", "", 1);
  EXPECT_EQ(Roi().GetAreMenusDirty(), std::make_pair(true, false));
  // Tabs change this panel only and need no project.
  Act(false, "2DSegTab");
  EXPECT_EQ(Menu(false).GetCurrentTab(), RoiToolMenuHandler::Seg2D);
  EXPECT_EQ(Menu(true).GetCurrentTab(), RoiToolMenuHandler::General);
  EXPECT_EQ(Text(Panel(false), "2DSegLabel"), "<b><c#e89c38ff>2D Seg</c></b>");
  EXPECT_EQ(Text(Panel(false), "GeneralLabel"), "General");
  EXPECT_TRUE(Panel(false).FindByName("2DSegTabContent")->IsVisible());
  EXPECT_FALSE(Panel(false).FindByName("generalTabContent")->IsVisible());
}

// Arguments that are not numbers or lie out of range, a layout without the
// named widgets, and the project gone between frames: logged, nothing
// changes, nothing thrown.
TEST_F(RoiMenuTest, BadInputChangesNothing) {
  LockWholeVolume();
  LoadPanels();
  const uint16_t mask = Roi().GetMaskID();
  struct Bad {
    int tab;
    const char* action;
    const char* argument;
    float x;
  };
  const Bad bad[] = {{0, "roi", "abc", 0},
                     {0, "mask", "", 0},
                     {0, "mask", "7x", 0},
                     {0, "select_mask_mode", "9", 0},
                     {0, "select_dilate_channel", "-1", 0},
                     {0, "select_dilate_direction", "4", 0},
                     {1, "MC_Chn", "x", 0},
                     {1, "MC_Chn", "12", 0},
                     {3, "imaging_plane", "7", 0},
                     {3, "set_slice", "", NAN},
                     {3, "set_slice", "", INFINITY},
                     {1, "mc_sliders", "mc_depth", NAN}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.action) + " " + b.argument);
    Act(true, s_roiTabs[b.tab]);
    Act(true, b.action, b.argument, 0, b.x);
  }
  EXPECT_EQ(Roi().GetMaskID(), mask);
  EXPECT_EQ(Roi().GetMaskEditMode(), 0);
  EXPECT_EQ(Roi().GetMaskDilateChannel(), 0);
  EXPECT_EQ(main->GetMeshManager()->GetChannel(), 0);
  EXPECT_EQ(ConfigManager::GetVariable<int>("dilateDirLock"), 0);
  EXPECT_NE(ConfigManager::GetVariable<int>("imagingPlaneFor2DSegmentation"), 7);
  EXPECT_TRUE(std::isfinite(ConfigManager::GetVariable<float>("mcDepth")));

  // A layout with none of the named widgets: the panel loads, refreshes and
  // takes actions without them, logging each missing name once.
  const std::filesystem::path bare = std::filesystem::path(Home()) / "bare";
  std::filesystem::create_directories(bare / "Menus");
  std::ofstream(bare / "Menus" / "RoiToolMenu.xml")
      << "<layout><body name='RoiToolMenu' class='Static'><position left.abs='0' "
         "right.abs='0'/></body></layout>";
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(bare);
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  vxtest::LogCapture log;
  std::unique_ptr<Widget> barePanel(Menu(true).LoadMenu());
  ASSERT_NE(barePanel, nullptr);
  Act(true, "meshesTab");
  Act(true, "mc_sliders", "mc_depth", 0, 1.0f);
  Act(true, "MC_Chn", "1");
  Menu(true).Update(0.0f);
  Menu(true).RefreshMenu();
  EXPECT_EQ(log.Count("no usable widget \"roi_list_container\""), 1);
  EXPECT_EQ(main->GetMeshManager()->GetChannel(), 1);
  panels[0] = std::move(barePanel);

  // The project closed between frames: the panels refresh once, empty.
  m_core->SetProject(nullptr);
  main = nullptr;
  for (bool right : {true, false}) {
    Menu(right).Update(0.0f);
    Menu(right).Update(0.0f);
    for (const char* tab : {"generalTab", "meshesTab", "segmentationTab", "2DSegTab"}) {
      Act(right, tab);
      for (const char* action : {"roi", "mask", "deselect_roi", "select_mask_mode", "MC_Chn",
                                 "mc_segmentations", "imaging_plane", "set_slice", "Brush"})
        Act(right, action, "1", 1, 1.0f);
    }
  }
  EXPECT_EQ(Get<ScrollWindow>(Panel(false), "roi_list_container").GetChildren().size(), 0u);
  EXPECT_EQ(Get<Widget>(Panel(false), "roi_reset_button").GetProxy().GetColor(), Colour("InactiveGray"));
}

// The right hand's panel as the menus show it, General tab with saved
// regions, drawn headless for a person to look at.
TEST_F(RoiMenuTest, GeneralTabPicture) {
  TextEngine::GetInstance().SetShader(
      QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  vxtest::UseSystemFonts(*m_core, Home());
  for (int i = 0; i < 3; ++i) {
    Roi().SetRoiBB(glm::vec3(float(-i - 1)), glm::vec3(float(i + 1)), true);
    Roi().SaveRoiMeta(i == 2);
  }
  Roi().SelectRoiByID(2);
  main->GetOctree()->SetMaskedVolumeByID(3, 1.0f);
  // The tool menu (the hand's panel inside) laid out and drawn into its
  // view as the menus draw it while a menu is open.
  Menus().UpdateToolLabels(true, "RoiTool");
  Menu(true).Update(0.0f);
  VirtualDisplay& display = *m_core->GetVirtualDisplay();
  const GUISurface view = display.GetSurface(2);
  Menus().GetToolMenu()->Update(GUIScreenInfo::ForPixels(view.width, view.height, display.GetDPI()), 0.0f,
                                true);
  {
    vxtest::GUIDrawState state;
    TextEngine& text = display.Bind(2);
    Menus().GetToolMenu()->Draw(display.GetProjectionMatrix(2), true);
    text.Render();
    display.UnBind();
  }
  QX::FBO* surface = display.GetFrameBuffer(2);
  ASSERT_NE(surface, nullptr);
  int width = 0, height = 0;
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(*surface, width, height);
  ASSERT_GT(width, 0);
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("roi_panel_general"), width, height, &pixels[0].x));
  // Not a blank surface: the panel's colours are there.
  int lit = 0;
  for (const glm::u8vec4& p : pixels) lit += (p.r + p.g + p.b) > 60 ? 1 : 0;
  EXPECT_GT(lit, width * height / 50);
}

}  // namespace
