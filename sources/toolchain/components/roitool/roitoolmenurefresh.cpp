// RoiToolMenuHandler's refresh: every widget of the panel brought in line
// with the project, the settings and the lists of saved regions and masks.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/roitool/roitoolmenuhandler.h"
#include "toolchain/components/roitool/roitoolscene.h"
#include "toolchain/tool.h"

namespace {

// Shared by all four radio groups that RefreshMenu fills, so they keep one look.
const glm::vec4 kRoiListRadioColour(0.298f, 0.616f, 0.741f, 1.0f);
// Index of the last of the five mask mode items. The same number is compared with the manager's
// mask edit mode, so moving this item in the list means changing the constant too.
constexpr int kRoiListDilateMode = 4;

std::string RoiListFormatInt(int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

// A dynamic_cast on a null pointer gives null, so a failed FindByName and a widget of another type
// both end here without effect. The list builders rely on this and pass lookups in unchecked.
void RoiListSetArgument(Widget* widget, const std::string& argument) {
  if (auto* input = dynamic_cast<InputWidget*>(widget)) input->SetArgument(argument);
}

void RoiListSetText(Widget* widget, const std::string& text) {
  if (auto* label = dynamic_cast<Label*>(widget)) label->SetText(text, false);
}

}  // namespace

// Works out a handful of flags from the project, the manager, the renderer and the octree, sets
// the controls outside the tab pages, then refreshes just the page of the current tab. It reads
// state and pushes it into widgets, so it can be called again after any change.
void RoiToolMenuHandler::RefreshMenu() {
  if (!m_menuRoot) return;
  // With no project, everything derived from it is null and the flags below that need it turn
  // false, so the panel still refreshes, showing defaults.
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  OctreeDriver* octree = project ? project->GetOctree() : nullptr;
  const bool rendermask = renderer && renderer->GetMaskType();
  const bool levelFixed = octree && octree->GetIsLevelFixed();
  // The mask case needs both a locked manager and a renderer with a mask type.
  const bool masktype = roi && roi->GetLocked() && rendermask;
  // Only a positive id counts as a selected region here. Id 0 or a negative one leaves the mode
  // buttons hidden, unless the mask case applies and the octree level is fixed.
  const bool roiactive = (roi && roi->GetSelectedRoiID() > 0) || (masktype && levelFixed);
  const bool octreemask = rendermask && levelFixed;
  const int mode = roi ? roi->GetMaskEditMode() : 0;
  // The lists are emptied first and filled last: every name search in
  // between then walks the panel without its items.
  EmptyList("roi_list_container");
  EmptyList("mask_list_container");

  if (auto* modes = Find<RadioButton>("roi_mask_mode_radio_button")) {
    // The first argument gives the grid, and its product matches the number of labels: five here,
    // four directions and three planes below.
    modes->SetItems({5, 1}, mode, s_roiMaskModes, kRoiListRadioColour);
    modes->SetVisible(roiactive);
    modes->SetEnabled(roiactive);
    modes->HideTrailingItems(rendermask ? 1 : 0);
  }
  Show("resize_roi_checkbox", roiactive && octreemask, true);
  SetChecked("resize_roi_checkbox", roi && roi->GetEnableResizingForMaskOctree());
  if (auto* channels = Find<RadioButton>("mask_dilate_channel_radio_button")) {
    // Clamped to at least 1, so that count - 1 is a valid upper bound below, and to at most the
    // number of names, so that the label range stays inside the array. No project counts as one
    // channel.
    const int count =
        std::clamp(project ? project->GetChannelCount() : 1, 1, static_cast<int>(s_roiChannelNames.size()));
    const std::vector<std::string> labels(s_roiChannelNames.begin(), s_roiChannelNames.begin() + count);
    // The stored channel is clamped for display only: with two channels, a stored 3 selects item 1
    // and the manager keeps its 3.
    channels->SetItems({count, 1}, std::clamp(roi ? roi->GetMaskDilateChannel() : 0, 0, count - 1), labels,
                       kRoiListRadioColour);
  }
  if (auto* directions = Find<RadioButton>("mask_dilate_direction_radio_button"))
    directions->SetItems({4, 1}, std::clamp(ConfigManager::GetVariable<int>("dilateDirLock"), 0, 3),
                         s_roiDilateDirections, kRoiListRadioColour);
  if (auto* planes = Find<RadioButton>("imaging_plane_radio_button"))
    planes->SetItems({1, 3},
                     std::clamp(ConfigManager::GetVariable<int>("imagingPlaneFor2DSegmentation"), 0, 2),
                     s_roiImagingPlanes, kRoiListRadioColour);
  // The dilate options need an active region, a renderer without a mask type and dilate mode, all
  // at once.
  Show("dilate_mask_options", roiactive && !rendermask && mode == kRoiListDilateMode, false);
  // The second argument passes the request on to the other hand's scene, so both readouts follow
  // the change.
  if (RoiToolScene* scene = Scene()) scene->RequestReadoutRefresh(true, true);

  // 0 is the sphere and 1 the cube. Any other value paints both as unselected.
  const int brush = ConfigManager::GetVariable<int>("ROIBrushType");
  const bool flat = renderer && renderer->GetFlatStroke();
  Paint("sphere_button", brush == 0 ? "AccentDark" : "AccentDarker");
  Paint("sphere_icon", brush == 0 ? "OffWhite" : "InactiveLightGray");
  Paint("cube_button", brush == 1 ? "AccentDark" : "AccentDarker");
  Paint("cube_icon", brush == 1 ? "OffWhite" : "InactiveLightGray");
  Paint("flat_checkbox", flat ? "AccentDark" : "AccentDarker");
  Paint("flat_icon", flat ? "OffWhite" : "InactiveLightGray");

  Show("supervoxelLoadingIcon", s_supervoxelBusy, false);
  // Both channel selectors follow the project here. RefreshMeshesPage, which runs later, then
  // hides the one that does not fit the channel count.
  Show("MC_CheckboxList", project != nullptr, false);
  Show("MC_Segmentation", project != nullptr, false);

  if (m_currentTab == Meshes) {
    RefreshMeshesPage(octreemask, project ? project->GetProject().GetPyramidHeight() : 0);
  } else if (m_currentTab == Seg2D) {
    RefreshSliceSlider();
  } else {
    RefreshGeneralPage(masktype, mode);
    if (roi) FillRoiList();
    // The mask list is filled just for a negative selected id, the same case in which
    // RefreshGeneralPage shows its label and background.
    if (roi && roi->GetSelectedRoiID() < 0) FillMaskList();
  }
}

// Items were registered for input when their list was filled, so they are unregistered while they
// still exist and deleted after that. Swapping the two steps would call into deleted widgets.
void RoiToolMenuHandler::EmptyList(const char* name) {
  Widget* container = Find<Widget>(name);
  if (!container) return;
  container->ForEachChild([](Widget* child) { child->UnregisterInput(); });
  container->DeleteChildren();
}

void RoiToolMenuHandler::RefreshMeshesPage(bool octreemask, int pyramidHeight) {
  VoxelProject* project = Project();
  const MeshManager* meshes = project ? project->GetMeshManager() : nullptr;
  SetChecked("positive_mask_checkbox", ConfigManager::GetVariable<bool>("positiveMask"));
  SetChecked("components_checkbox", ConfigManager::GetVariable<bool>("mcConnectedComponents"));
  SetChecked("simpl_checkbox", ConfigManager::GetVariable<bool>("mcSimpl"));
  SetChecked("seg_checkbox", meshes && meshes->GetSegmentation());
  const float smoothness = ConfigManager::GetVariable<float>("mcSmoothness");
  if (Slider* slider = Find<Slider>("mc_smoothness_slider")) slider->SetValue(smoothness);
  // The cast drops the fraction: at 7.9 the label reads 7 while the slider stays at 7.9.
  SetLabel("smoothness_selection_label", RoiListFormatInt(static_cast<int>(smoothness)), true);
  const float depth = ConfigManager::GetVariable<float>("mcDepth");
  if (Slider* slider = Find<Slider>("mc_depth_slider")) {
    slider->SetValue(depth);
    // With a mask on a fixed octree level the depth slider is hidden, though its value and the
    // label are still set.
    slider->SetVisible(!octreemask);
  }
  const int n = ShownDepth(pyramidHeight, depth);
  SetLabel("depth_selection_label", RoiListFormatInt(n), true);
  // The warning appears from a shown depth of 3 upwards.
  Show("precision_warning_text", n > 2, false);

  const int channels = project ? project->GetChannelCount() : 0;
  if (Widget* single = Find<Widget>("MC_Segmentation")) single->SetEnabled(channels == 1);
  Widget* list = Find<Widget>("MC_CheckboxList");
  if (!project) {
    Show("MC_CheckboxList", false, false);
    Show("MC_Segmentation", false, false);
  } else if (channels > 1) {
    Show("MC_Segmentation", false, false);
    const int current = meshes ? meshes->GetChannel() : 0;
    // The list holds two children per channel: i / 2 is the channel and the even child is its
    // checkbox. With three channels, children 0 to 5 are shown and 6 and 7 hidden; if channel 1 is
    // current, child 2 is checked. Eight children cover four channels.
    for (int i = 0; list && i < 8; ++i) {
      list->VisitChild(i, [&](Widget* child) {
        child->SetVisible(i / 2 < channels);
        if (i % 2 == 0 && i / 2 < channels)
          if (auto* box = dynamic_cast<CheckBox*>(child)) box->SetChecked(i == 2 * current);
      });
    }
  } else {
    Show("MC_CheckboxList", false, false);
    Show("MC_Segmentation", true, false);
  }
}

// A chain of cases, each ending in a return: no manager, negative id, positive id or mask case, no
// mask data, and the rest. The order matters, since later cases rely on earlier ones having been
// ruled out.
void RoiToolMenuHandler::RefreshGeneralPage(bool masktype, int mode) {
  SetChecked("dimensions_checkbox", ConfigManager::GetVariable<bool>("roiShowDimensions"));
  SetChecked("mask_blank_checkbox", ConfigManager::GetVariable<bool>("maskBlank"));
  SetChecked("erase_current_checkbox", ConfigManager::GetVariable<bool>("eraseCurrentMask"));
  SetChecked("dilate_current_checkbox", ConfigManager::GetVariable<bool>("dilateCurrentMask"));
  SetChecked("show_thresholded_masks_checkbox", ConfigManager::GetVariable<bool>("showThresholdedMasks"));
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  // Both start hidden, so each case below only has to show what it needs, and nothing lingers from
  // the last refresh.
  Show("mask_count_text", false, false);
  Show("trim_mask_button", false, true);
  if (!roi) {
    if (Widget* reset = Find<Widget>("roi_reset_button")) {
      reset->SetEnabled(false);
      Paint(reset, "InactiveGray");
    }
    Show("mask_list_label", false, false);
    Show("mask_list_background", false, false);
    return;
  }
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  const OctreeDriver* octree = project->GetOctree();
  const int selected = roi->GetSelectedRoiID();
  Widget* reset = Find<Widget>("roi_reset_button");
  if (selected < 0) {
    if (reset) {
      reset->SetEnabled(true);
      Paint(reset, "RedButton");
    }
    Show("mask_list_label", true, false);
    Show("mask_list_background", true, false);
    Show("trim_mask_button", true, true);
    return;
  }
  // The id is 0 or more by now, so the second condition brings in id 0 when the mask case applies.
  if (selected > 0 || masktype) {
    if (reset) {
      reset->SetEnabled(true);
      Paint(reset, "RedButton");
    }
    const size_t n = octree->GetMaskedTags().size();
    // The singular is used for exactly one: 0 masks, 1 mask, 2 masks.
    SetLabel("mask_count_text",
             "<b>This ROI contains<n>" + std::to_string(n) + (n == 1 ? " mask.</b>" : " masks.</b>"), false);
    Show("mask_count_text", true, false);
    Show("mask_list_label", false, false);
    Show("mask_list_background", false, false);
    // Trimming is withheld in dilate mode, and in the mask case while the octree level is not
    // fixed. A positive id outside the mask case does not depend on the level.
    if (mode != kRoiListDilateMode && !(masktype && !octree->GetIsLevelFixed()))
      Show("trim_mask_button", true, true);
    return;
  }
  // Reached only with id 0 and without the mask case, so mask data alone decides whether there is
  // something to reset.
  if (!renderer || !renderer->HasMaskData()) {
    if (reset) {
      reset->SetEnabled(false);
      Paint(reset, "InactiveGray");
    }
    Show("mask_list_label", false, false);
    Show("mask_list_background", false, false);
    return;
  }
  if (reset) reset->SetEnabled(true);
  if (mode != kRoiListDilateMode) Show("trim_mask_button", true, true);
}

// Clones the item template once per region and appends the copies. It does not clear the
// container, so EmptyList must have run first or the rows would double.
void RoiToolMenuHandler::FillRoiList() {
  Widget* container = Find<Widget>("roi_list_container");
  ROIManager* roi = Roi();
  if (!container || !roi || !m_roiItemTemplate) return;
  QX::EventManager* events = GetTool()->GetCore()->GetEventManager();
  const uint8_t mask = IsRightHand() ? 8 : 16;
  const ROIManager::RoiMetaList list = roi->GetRoiList();
  const int selected = roi->GetSelectedRoiID();
  for (size_t j = 0; j < list.size(); ++j) {
    const int id = list[j].id;
    const std::string number = std::to_string(id);
    Widget* item = m_roiItemTemplate->DeepClone();
    // Rows are placed by list position, not id: the third row sits at twice the item spacing.
    item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT,
                              static_cast<float>(j) * kItemSpacing);
    Widget* root = item->FindByName("item_root");
    // The row and its delete button both carry the region's id, which stays right even where ids
    // have gaps.
    RoiListSetArgument(root, number);
    RoiListSetArgument(item->FindByName("delete_item"), number);
    RoiListSetText(item->FindByName("item_name"), "<b>" + RoiCaption(id) + "</b>");
    if (root) {
      // Selection wins over the negative id colour. Other rows keep the template's colour.
      if (id == selected) {
        Paint(root, "Accent");
      } else if (id < 0) {
        Paint(root, "AccentDarker");
      }
      // Every clone starts out with the same root name. Adding the id tells them apart, as in
      // item_root_3.
      root->SetName("item_root_" + number);
    }
    if (events) item->RegisterInput(events, mask);
    container->AddChild(item);
  }
  if (auto* scroll = dynamic_cast<ScrollWindow*>(container)) {
    // The length is the row count times the spacing, and the snap interval is one row, matching
    // the placement above.
    scroll->SetContentLength(static_cast<float>(list.size()) * kItemSpacing);
    scroll->SetScrollFactor(0.2f);
    scroll->SetSnapInterval(kItemSpacing);
  }
}

// Builds one row per mask tag found in the octree, plus one for the current mask, in the same way
// as FillRoiList.
void RoiToolMenuHandler::FillMaskList() {
  Widget* container = Find<Widget>("mask_list_container");
  VoxelProject* project = Project();
  if (!container || !project || !m_maskItemTemplate) return;
  const ROIManager* roi = project->GetROIManager();
  std::vector<uint16_t> ids = project->GetOctree()->GetMaskedTags();
  // Keeps the low eight bits, so an id of 300 would be looked up as 44.
  const uint16_t current = static_cast<uint16_t>(roi->GetMaskID() & 0xFF);
  // The current mask gets a row even before any voxel carries its tag. The search prevents a
  // duplicate.
  if (std::find(ids.begin(), ids.end(), current) == ids.end()) ids.push_back(current);
  // Sorted after the insertion: tags 1 and 5 with current mask 3 give 1, 3, 5.
  std::sort(ids.begin(), ids.end());
  QX::EventManager* events = GetTool()->GetCore()->GetEventManager();
  const uint8_t mask = IsRightHand() ? 8 : 16;
  for (size_t j = 0; j < ids.size(); ++j) {
    const int id = ids[j];
    const std::string number = std::to_string(id);
    Widget* item = m_maskItemTemplate->DeepClone();
    item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT,
                              static_cast<float>(j) * kItemSpacing);
    Widget* root = item->FindByName("mask_root");
    RoiListSetArgument(root, number);
    RoiListSetArgument(item->FindByName("delete_mask"), number);
    RoiListSetText(item->FindByName("mask_name"), "<b>#" + number + "</b>");
    // Uses the palette rule of the controller readout, so a mask has one colour in both places.
    // The division brings the 0 to 255 channels into 0 to 1.
    if (Widget* swatch = item->FindByName("mask_color"))
      swatch->GetProxy().SetColor(GetPaletteColorRGBA(RoiToolScene::MaskPaletteIndex(id)) / 255.0f);
    if (root) {
      if (id == roi->GetMaskID()) Paint(root, "Accent");
      root->SetName("mask_root_" + number);
    }
    if (events) item->RegisterInput(events, mask);
    container->AddChild(item);
  }
  if (auto* scroll = dynamic_cast<ScrollWindow*>(container)) {
    scroll->SetContentLength(static_cast<float>(ids.size()) * kItemSpacing);
    scroll->SetScrollFactor(0.2f);
    scroll->SetSnapInterval(kItemSpacing);
  }
}
