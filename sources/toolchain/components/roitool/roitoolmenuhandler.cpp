#include "toolchain/components/roitool/roitoolmenuhandler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/multivariatedata/visualization.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/components/roitool/roitoolscene.h"
#include "toolchain/tool.h"

namespace {

const char* const kRoiTabLabels[] = {"GeneralLabel", "MeshesLabel", "SegmentationLabel", "2DSegLabel"};
const char* const kRoiTabTitles[] = {"General", "Meshes", "Auto-Seg", "2D Seg"};
const glm::vec4 kRoiRadioColour(0.298f, 0.616f, 0.741f, 1.0f);
constexpr int kRoiDilateMode = 4;

std::string RoiFormat(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string RoiFormatInt(int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

void RoiSetArgument(Widget* widget, const std::string& argument) {
  if (auto* input = dynamic_cast<InputWidget*>(widget)) input->SetArgument(argument);
}

void RoiSetText(Widget* widget, const std::string& text) {
  if (auto* label = dynamic_cast<Label*>(widget)) label->SetText(text, false);
}

// A slider's value as sent; nothing (logged) when it is not a finite number.
std::optional<float> RoiSliderValue(const QX::BasicEvents::GUIAction& action) {
  if (std::isfinite(action.x)) return action.x;
  LOG_WITH_POSITION(LOG_WARNING, "The slider action \"%s\" came without a finite value.",
                    action.action.c_str());
  return std::nullopt;
}

}  // namespace

bool RoiToolMenuHandler::s_supervoxelBusy = false;

RoiToolMenuHandler::RoiToolMenuHandler(Tool* tool)
    : ToolMenuHandler(tool),
      m_roiItemTemplate(GUILoader::GetInstance().LoadDOC("RoiItemTemplate.xml")),
      m_maskItemTemplate(GUILoader::GetInstance().LoadDOC("MaskItemTemplate.xml")) {
  if (!m_roiItemTemplate || !m_maskItemTemplate)
    LOG_WITH_POSITION(LOG_WARNING, "The region-of-interest panel lists no %s: its item template is missing.",
                      m_roiItemTemplate ? "masks" : "regions");
}

RoiToolMenuHandler::~RoiToolMenuHandler() = default;

std::string RoiToolMenuHandler::RoiCaption(int id) {
  return id >= 1 ? "#" + std::to_string(id) : "OV#" + std::to_string(-static_cast<long long>(id));
}

int RoiToolMenuHandler::ShownDepth(int pyramidHeight, float depth) {
  return static_cast<int>(std::lround(static_cast<float>(pyramidHeight) * depth * 0.5f + 1.0f));
}

// ---- Helpers ----

VoxelProject* RoiToolMenuHandler::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetROIManager() ? project : nullptr;
}

ROIManager* RoiToolMenuHandler::Roi() const {
  VoxelProject* project = Project();
  return project ? project->GetROIManager() : nullptr;
}

std::shared_ptr<DenseVoxelRenderer> RoiToolMenuHandler::Renderer() const {
  VoxelProject* project = Project();
  return project ? project->GetDVR().lock() : nullptr;
}

RoiToolLogic* RoiToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetRoiToolLogic() : nullptr;
}

RoiToolScene* RoiToolMenuHandler::Scene() const {
  return GetTool() ? dynamic_cast<RoiToolScene*>(GetTool()->GetScene()) : nullptr;
}

bool RoiToolMenuHandler::IsRightHand() const {
  return GetTool() && GetTool()->IsRight();
}

template <class T>
T* RoiToolMenuHandler::Find(const char* name) {
  Widget* widget = m_menuRoot ? m_menuRoot->FindByName(name) : nullptr;
  T* typed = dynamic_cast<T*>(widget);
  if (!typed && m_menuRoot && m_missing.insert(name).second)
    LOG_WITH_POSITION(LOG_WARNING, "%s has no usable widget \"%s\": that control does nothing.", kLayout,
                      name);
  return typed;
}

void RoiToolMenuHandler::SetLabel(const char* name, const std::string& text, bool valueStyle) {
  Label* label = Find<Label>(name);
  if (!label) return;
  if (valueStyle) {
    label->SetTextAndStyle(text, kValueStyle, false);
  } else {
    label->SetText(text, false);
  }
}

void RoiToolMenuHandler::SetChecked(const char* name, bool checked) {
  if (CheckBox* box = Find<CheckBox>(name)) box->SetChecked(checked);
}

void RoiToolMenuHandler::Show(const char* name, bool shown, bool alsoEnable) {
  Widget* widget = Find<Widget>(name);
  if (!widget) return;
  widget->SetVisible(shown);
  if (alsoEnable) widget->SetEnabled(shown);
}

void RoiToolMenuHandler::Paint(Widget* widget, const char* colour) {
  if (widget) widget->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(colour));
}

void RoiToolMenuHandler::Paint(const char* name, const char* colour) {
  Paint(Find<Widget>(name), colour);
}

void RoiToolMenuHandler::NotifyOtherHand() {
  if (ROIManager* roi = Roi())
    roi->SetAreMenusDirty(IsRightHand() ? ROIManager::BoolPair{false, true}
                                        : ROIManager::BoolPair{true, false});
}

void RoiToolMenuHandler::BothPanelsDirty() {
  if (ROIManager* roi = Roi()) roi->SetAreMenusDirty({true, true});
}

// ---- Panel ----

Widget* RoiToolMenuHandler::LoadMenu() {
  if (RoiToolLogic* logic = Logic()) logic->RefreshMaskCount(false, false);
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  for (const auto& [name, value] : {std::pair<const char*, float>{"segmentCountSlider", 100.0f},
                                    {"segmentCompactnessSlider", 0.1f},
                                    {"mc_smoothness_slider", 0.0f},
                                    {"mc_depth_slider", 0.0f}})
    if (Slider* slider = Find<Slider>(name)) slider->SetValue(value);
  ActivateTab(General);
  m_menuDirty = false;
  RefreshMenu();
  return m_menuRoot;
}

void RoiToolMenuHandler::ResetTabs() {
  for (int i = 0; i < 4; ++i) {
    if (Widget* tab = Find<Widget>(s_roiTabs[i].c_str())) {
      Paint(tab, "FaintBackground");
      if (Widget* line = tab->FindByName("ActiveLine")) line->SetVisible(true);
    }
    if (Widget* page = Find<Widget>(s_roiTabContents[i].c_str())) {
      page->SetVisible(false);
      page->SetEnabled(false);
    }
    SetLabel(kRoiTabLabels[i], kRoiTabTitles[i], false);
  }
}

void RoiToolMenuHandler::ActivateTab(int tab) {
  ResetTabs();
  if (Widget* button = Find<Widget>(s_roiTabs[tab].c_str())) {
    Paint(button, "Background");
    if (Widget* line = button->FindByName("ActiveLine")) line->SetVisible(false);
  }
  Show(s_roiTabContents[tab].c_str(), true, true);
  SetLabel(kRoiTabLabels[tab], std::string("<b><c#e89c38ff>") + kRoiTabTitles[tab] + "</c></b>", false);
  m_currentTab = tab;
  if (tab == Seg2D && Project()) RefreshSliceSlider();
  m_menuDirty = true;
}

void RoiToolMenuHandler::RefreshSliceSlider() {
  const ROIManager* roi = Roi();
  if (!roi) return;
  const int slice = roi->Get2DSegmentationSliceNumber();
  if (Slider* slider = Find<Slider>("slice_slider")) {
    slider->SetRange(1.0f, static_cast<float>(roi->Get2DSegmentationSliceCount()));
    slider->SetValue(static_cast<float>(slice));
  }
  SetLabel("slice_value", RoiFormatInt(slice), false);
}

void RoiToolMenuHandler::OnProjectOpened() {
  if (RoiToolLogic* logic = Logic()) logic->ResetState();
}

void RoiToolMenuHandler::Update(float /*dt*/) {
  ROIManager* roi = Roi();
  if (!roi) {
    if (!m_noProjectRefreshDone) {
      RefreshMenu();
      m_noProjectRefreshDone = true;
    }
    return;
  }
  m_noProjectRefreshDone = false;
  ROIManager::BoolPair dirty = roi->GetAreMenusDirty();
  if (m_menuRoot) {
    const bool locked = roi->GetLocked();
    if (Widget* launch = Find<Widget>("launch_countdown_button")) {
      launch->SetEnabled(locked);
      Paint(launch, locked ? "RedButton" : "InactiveGray");
    }
  }
  // Each panel takes only its own element of the pair.
  if (IsRightHand() && dirty.first) {
    RefreshMenu();
    dirty = roi->GetAreMenusDirty();
    dirty.first = false;
    roi->SetAreMenusDirty(dirty);
  } else if (!IsRightHand() && dirty.second) {
    RefreshMenu();
    dirty = roi->GetAreMenusDirty();
    dirty.second = false;
    roi->SetAreMenusDirty(dirty);
  }
  if (m_menuDirty) {
    m_menuDirty = false;
    RefreshMenu();
  }
}

// ---- Actions ----

void RoiToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  for (int tab = 0; tab < 4; ++tab) {
    if (action.action != s_roiTabs[tab]) continue;
    ActivateTab(tab);
    return;
  }
  switch (m_currentTab) {
    case General:
      OnGeneralAction(action);
      break;
    case Meshes:
      OnMeshesAction(action);
      break;
    case AutoSeg:
      OnAutoSegAction(action);
      break;
    case Seg2D:
      On2DSegAction(action);
      break;
    default:
      break;
  }
}

bool RoiToolMenuHandler::OnGeneralAction(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  const bool checked = action.value != 0;
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  const auto setting = [&](const char* key) {
    ConfigManager::SetVariable(key, checked);
    NotifyOtherHand();
    return true;
  };
  const auto whole = [&]() -> std::optional<int> {
    const std::optional<int> value = ParseWholeNumber(action.argument);
    if (!value)
      LOG_WITH_POSITION(LOG_WARNING, "The action \"%s\" came with the argument \"%s\", not a whole number.",
                        name.c_str(), action.argument.c_str());
    return value;
  };

  if (name == "show_dimensions") return setting("roiShowDimensions");
  if (name == "mask_blank") return setting("maskBlank");
  if (name == "erase_current") return setting("eraseCurrentMask");
  if (name == "dilate_current") return setting("dilateCurrentMask");
  if (name == "show_thresholded_masks") return setting("showThresholdedMasks");
  if (name == "select_dilate_direction") {
    const std::optional<int> direction = whole();
    if (!direction || *direction < 0 || *direction >= static_cast<int>(s_roiDilateDirections.size()))
      return true;
    ConfigManager::SetVariable("dilateDirLock", *direction);
    m_menuDirty = true;
    NotifyOtherHand();
    return true;
  }
  if (name == "Brush") {
    if (action.argument == "Sphere") ConfigManager::SetVariable("ROIBrushType", 0);
    if (action.argument == "Cube") ConfigManager::SetVariable("ROIBrushType", 1);
    if (!roi) return true;
    if (action.argument == "Flat" && renderer) renderer->SetFlatStroke(checked);
    BothPanelsDirty();
    return true;
  }
  if (!roi) return false;

  if (name == "roi") {
    const std::optional<int> id = whole();
    if (!id) return true;
    if (renderer) renderer->StopDilation();
    if (*id < 0) {
      project->SetMaskID(static_cast<uint16_t>(std::min<int>(roi->GetMaskID(), 16)), true);
      roi->SetMaskEditMode(0);
      BothPanelsDirty();
    }
    roi->SelectRoiByID(*id);
    if (MultiplayerClient* client = GetTool()->GetCore()->GetMultiplayerClient())
      client->UpdateROI({roi->GetMin(), roi->GetMax()}, true, *id < 0);
    m_menuDirty = true;
    NotifyOtherHand();
    return true;
  }
  if (name == "mask") {
    const std::optional<int> id = whole();
    if (!id) return true;
    project->SetMaskID(static_cast<uint16_t>(*id & 0xFF), false);
    m_menuDirty = true;
    NotifyOtherHand();
    return true;
  }
  if (name == "show_data_size") {
    roi->SetShowDataSize(checked);
    NotifyOtherHand();
    return true;
  }
  if (name == "deselect_roi") {
    if (renderer) renderer->StopDilation();
    roi->SelectRoiByID(0);
    VoxelProject::MVDMap& views = project->GetMultivariateDataMap();
    const auto statistics = views.find(MVD::DataSource::MaskStatistics);
    if (statistics != views.end() && statistics->second) statistics->second->Refresh();
    if (MenuStateMachine* menus = GetTool()->GetCore()->GetMenuStateMachine()) menus->SetToolListDirty(true);
    OctreeDriver* octree = project->GetOctree();
    for (int block = octree->GetNextMaskBlockToSave(true); block != -1;
         block = octree->GetNextMaskBlockToSave(true))
      roi->SaveMaskBlock(block, true);
    octree->DownSampleMaskBlocks(octree->GetBlockIDsForDownSample(), true);
    octree->ClearBlockIDsForDownSample();
    octree->ClearMaskNodes();
    m_menuDirty = true;
    NotifyOtherHand();
    return true;
  }
  if (name == "select_mask_mode") {
    const std::optional<int> mode = whole();
    if (!mode || *mode < 0 || *mode >= static_cast<int>(s_roiMaskModes.size())) return true;
    if (renderer) {
      renderer->StopDilation();
      renderer->ClearProbedMaskID();
      renderer->ResetScratchMaskTexture(false);
    }
    roi->ClearUndoIdPairs();
    const bool maskType = roi->GetLocked() && renderer && renderer->GetMaskType();
    if (roi->GetSelectedRoiID() > 0 || maskType) {
      roi->SetMaskEditMode(*mode);
      m_menuDirty = true;
      if (*mode == kRoiDilateMode && renderer) {
        renderer->RecountMaskVoxels();
        renderer->SetCountLimitFromMask(0);
      }
      NotifyOtherHand();
    } else {
      roi->SetMaskEditMode(0);
      BothPanelsDirty();
    }
    return true;
  }
  if (name == "enable_resize_roi") {
    roi->SetEnableResizingForMaskOctree(checked);
    NotifyOtherHand();
    return true;
  }
  if (name == "select_dilate_channel") {
    const std::optional<int> channel = whole();
    if (!channel || *channel < 0 || *channel >= static_cast<int>(s_roiChannelNames.size())) return true;
    roi->SetMaskDilateChannel(*channel);
    m_menuDirty = true;
    NotifyOtherHand();
    return true;
  }
  return false;
}

bool RoiToolMenuHandler::OnMeshesAction(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  const bool checked = action.value != 0;
  VoxelProject* project = Project();
  MeshManager* meshes = project ? project->GetMeshManager() : nullptr;

  if (name == "positive_mask") {
    ConfigManager::SetVariable("positiveMask", checked);
    NotifyOtherHand();
    return true;
  }
  if (name == "simplify_mesh") {
    ConfigManager::SetVariable("mcSimpl", checked);
    NotifyOtherHand();
    return true;
  }
  if (name == "separate_components") {
    ConfigManager::SetVariable("mcConnectedComponents", checked);
    if (!checked || !project) return true;
    if (meshes && meshes->GetSegmentation()) {
      meshes->SetSegmentation(false);
      m_menuDirty = true;
    }
    NotifyOtherHand();
    return true;
  }
  if (name == "mc_segmentations") {
    if (!meshes) return true;
    meshes->SetSegmentation(checked);
    if (checked) {
      ConfigManager::SetVariable("mcConnectedComponents", false);
      m_menuDirty = true;
    }
    NotifyOtherHand();
    return true;
  }
  if (name == "MC_Chn") {
    if (!meshes) return true;
    const std::optional<int> channel = ParseWholeNumber(action.argument);
    if (!channel || *channel < 0 || *channel >= static_cast<int>(s_roiChannelNames.size())) {
      LOG_WITH_POSITION(LOG_WARNING, "No mesh channel \"%s\".", action.argument.c_str());
      return true;
    }
    if (Widget* list = Find<Widget>("MC_CheckboxList")) {
      list->VisitChild(2 * meshes->GetChannel(), [](Widget* w) {
        if (auto* box = dynamic_cast<CheckBox*>(w)) box->SetChecked(false);
      });
      meshes->SetChannel(*channel);
      list->VisitChild(2 * *channel, [](Widget* w) {
        if (auto* box = dynamic_cast<CheckBox*>(w)) box->SetChecked(true);
      });
    } else {
      meshes->SetChannel(*channel);
    }
    NotifyOtherHand();
    return true;
  }
  if (name == "mc_sliders") {
    const std::optional<float> value = RoiSliderValue(action);
    if (!value) return true;
    if (action.argument == "mc_smoothness") {
      const int s = static_cast<int>(std::lround(std::clamp(*value, 0.0f, 12.0f)));
      ConfigManager::SetVariable("mcSmoothness", static_cast<float>(s));
      SetLabel("smoothness_selection_label", RoiFormatInt(s), true);
    } else if (action.argument == "mc_depth") {
      const float d = std::clamp(*value, 0.0f, 2.0f);
      ConfigManager::SetVariable("mcDepth", d);
      const int n = ShownDepth(project ? project->GetProject().GetPyramidHeight() : 0, d);
      SetLabel("depth_selection_label", RoiFormatInt(n), true);
      Show("precision_warning_text", n > 2, false);
    }
    NotifyOtherHand();
    return true;
  }
  return false;
}

bool RoiToolMenuHandler::OnAutoSegAction(const QX::BasicEvents::GUIAction& action) {
  if (action.action == "compactness") {
    if (const std::optional<float> value = RoiSliderValue(action))
      SetLabel("segmentCompactnessValue", RoiFormat("%.3f", *value), true);
    return true;
  }
  if (action.action == "segmentCount") {
    if (const std::optional<float> value = RoiSliderValue(action))
      SetLabel("segmentCountValue", RoiFormat("%.0f", *value), true);
    return true;
  }
  return false;
}

bool RoiToolMenuHandler::On2DSegAction(const QX::BasicEvents::GUIAction& action) {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (action.action == "imaging_plane") {
    const std::optional<int> plane = ParseWholeNumber(action.argument);
    if (!plane || *plane < 0 || *plane >= static_cast<int>(s_roiImagingPlanes.size())) {
      LOG_WITH_POSITION(LOG_WARNING, "No imaging plane \"%s\".", action.argument.c_str());
      return true;
    }
    ConfigManager::SetVariable("imagingPlaneFor2DSegmentation", *plane);
    if (!roi || !roi->GetIs2DSegmentationMode() || !project->GetTransformation()) return true;
    const int mode = roi->GetMaskEditMode();
    const ITransformation::Box bounds = project->GetTransformation()->GetBoundingBox();
    roi->SetRoiBB(bounds.min, bounds.max, roi->GetShowRoi());
    roi->SetMaskEditMode(mode);
    RefreshSliceSlider();
    return true;
  }
  if (action.action == "set_slice") {
    if (!roi) return true;
    const std::optional<float> value = RoiSliderValue(action);
    // Far outside any volume's slices (and beyond an int): nothing to go to.
    if (!value || std::fabs(*value) > 1.0e9f) return true;
    const int slice = static_cast<int>(*value);
    SetLabel("slice_value", RoiFormatInt(slice), false);
    roi->Set2DSegmentationSlice(slice);
    roi->Perform2DSegmentationSlice();
    return true;
  }
  return false;
}

// ---- Refresh ----

void RoiToolMenuHandler::RefreshMenu() {
  if (!m_menuRoot) return;
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  OctreeDriver* octree = project ? project->GetOctree() : nullptr;
  const bool rendermask = renderer && renderer->GetMaskType();
  const bool levelFixed = octree && octree->GetIsLevelFixed();
  const bool masktype = roi && roi->GetLocked() && rendermask;
  const bool roiactive = (roi && roi->GetSelectedRoiID() > 0) || (masktype && levelFixed);
  const bool octreemask = rendermask && levelFixed;
  const int mode = roi ? roi->GetMaskEditMode() : 0;
  // The lists are emptied first and filled last: every name search in
  // between then walks the panel without its items.
  EmptyList("roi_list_container");
  EmptyList("mask_list_container");

  if (auto* modes = Find<RadioButton>("roi_mask_mode_radio_button")) {
    modes->SetItems({5, 1}, mode, s_roiMaskModes, kRoiRadioColour);
    modes->SetVisible(roiactive);
    modes->SetEnabled(roiactive);
    modes->HideTrailingItems(rendermask ? 1 : 0);
  }
  Show("resize_roi_checkbox", roiactive && octreemask, true);
  SetChecked("resize_roi_checkbox", roi && roi->GetEnableResizingForMaskOctree());
  if (auto* channels = Find<RadioButton>("mask_dilate_channel_radio_button")) {
    const int count =
        std::clamp(project ? project->GetChannelCount() : 1, 1, static_cast<int>(s_roiChannelNames.size()));
    const std::vector<std::string> labels(s_roiChannelNames.begin(), s_roiChannelNames.begin() + count);
    channels->SetItems({count, 1}, std::clamp(roi ? roi->GetMaskDilateChannel() : 0, 0, count - 1), labels,
                       kRoiRadioColour);
  }
  if (auto* directions = Find<RadioButton>("mask_dilate_direction_radio_button"))
    directions->SetItems({4, 1}, std::clamp(ConfigManager::GetVariable<int>("dilateDirLock"), 0, 3),
                         s_roiDilateDirections, kRoiRadioColour);
  if (auto* planes = Find<RadioButton>("imaging_plane_radio_button"))
    planes->SetItems({1, 3},
                     std::clamp(ConfigManager::GetVariable<int>("imagingPlaneFor2DSegmentation"), 0, 2),
                     s_roiImagingPlanes, kRoiRadioColour);
  Show("dilate_mask_options", roiactive && !rendermask && mode == kRoiDilateMode, false);
  if (RoiToolScene* scene = Scene()) scene->RequestReadoutRefresh(true, true);

  const int brush = ConfigManager::GetVariable<int>("ROIBrushType");
  const bool flat = renderer && renderer->GetFlatStroke();
  Paint("sphere_button", brush == 0 ? "AccentDark" : "AccentDarker");
  Paint("sphere_icon", brush == 0 ? "OffWhite" : "InactiveLightGray");
  Paint("cube_button", brush == 1 ? "AccentDark" : "AccentDarker");
  Paint("cube_icon", brush == 1 ? "OffWhite" : "InactiveLightGray");
  Paint("flat_checkbox", flat ? "AccentDark" : "AccentDarker");
  Paint("flat_icon", flat ? "OffWhite" : "InactiveLightGray");

  Show("supervoxelLoadingIcon", s_supervoxelBusy, false);
  Show("MC_CheckboxList", project != nullptr, false);
  Show("MC_Segmentation", project != nullptr, false);

  if (m_currentTab == Meshes) {
    RefreshMeshesPage(octreemask, project ? project->GetProject().GetPyramidHeight() : 0);
  } else if (m_currentTab == Seg2D) {
    RefreshSliceSlider();
  } else {
    RefreshGeneralPage(masktype, mode);
    if (roi) FillRoiList();
    if (roi && roi->GetSelectedRoiID() < 0) FillMaskList();
  }
}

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
  SetLabel("smoothness_selection_label", RoiFormatInt(static_cast<int>(smoothness)), true);
  const float depth = ConfigManager::GetVariable<float>("mcDepth");
  if (Slider* slider = Find<Slider>("mc_depth_slider")) {
    slider->SetValue(depth);
    slider->SetVisible(!octreemask);
  }
  const int n = ShownDepth(pyramidHeight, depth);
  SetLabel("depth_selection_label", RoiFormatInt(n), true);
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

void RoiToolMenuHandler::RefreshGeneralPage(bool masktype, int mode) {
  SetChecked("dimensions_checkbox", ConfigManager::GetVariable<bool>("roiShowDimensions"));
  SetChecked("mask_blank_checkbox", ConfigManager::GetVariable<bool>("maskBlank"));
  SetChecked("erase_current_checkbox", ConfigManager::GetVariable<bool>("eraseCurrentMask"));
  SetChecked("dilate_current_checkbox", ConfigManager::GetVariable<bool>("dilateCurrentMask"));
  SetChecked("show_thresholded_masks_checkbox", ConfigManager::GetVariable<bool>("showThresholdedMasks"));
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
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
  if (selected > 0 || masktype) {
    if (reset) {
      reset->SetEnabled(true);
      Paint(reset, "RedButton");
    }
    const size_t n = octree->GetMaskedTags().size();
    SetLabel("mask_count_text",
             "<b>This ROI contains<n>" + std::to_string(n) + (n == 1 ? " mask.</b>" : " masks.</b>"), false);
    Show("mask_count_text", true, false);
    Show("mask_list_label", false, false);
    Show("mask_list_background", false, false);
    if (mode != kRoiDilateMode && !(masktype && !octree->GetIsLevelFixed()))
      Show("trim_mask_button", true, true);
    return;
  }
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
  if (mode != kRoiDilateMode) Show("trim_mask_button", true, true);
}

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
    item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT,
                              static_cast<float>(j) * kItemSpacing);
    Widget* root = item->FindByName("item_root");
    RoiSetArgument(root, number);
    RoiSetArgument(item->FindByName("delete_item"), number);
    RoiSetText(item->FindByName("item_name"), "<b>" + RoiCaption(id) + "</b>");
    if (root) {
      if (id == selected) {
        Paint(root, "Accent");
      } else if (id < 0) {
        Paint(root, "AccentDarker");
      }
      root->SetName("item_root_" + number);
    }
    if (events) item->RegisterInput(events, mask);
    container->AddChild(item);
  }
  if (auto* scroll = dynamic_cast<ScrollWindow*>(container)) {
    scroll->SetContentLength(static_cast<float>(list.size()) * kItemSpacing);
    scroll->SetScrollFactor(0.2f);
    scroll->SetSnapInterval(kItemSpacing);
  }
}

void RoiToolMenuHandler::FillMaskList() {
  Widget* container = Find<Widget>("mask_list_container");
  VoxelProject* project = Project();
  if (!container || !project || !m_maskItemTemplate) return;
  const ROIManager* roi = project->GetROIManager();
  std::vector<uint16_t> ids = project->GetOctree()->GetMaskedTags();
  const uint16_t current = static_cast<uint16_t>(roi->GetMaskID() & 0xFF);
  if (std::find(ids.begin(), ids.end(), current) == ids.end()) ids.push_back(current);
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
    RoiSetArgument(root, number);
    RoiSetArgument(item->FindByName("delete_mask"), number);
    RoiSetText(item->FindByName("mask_name"), "<b>#" + number + "</b>");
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
