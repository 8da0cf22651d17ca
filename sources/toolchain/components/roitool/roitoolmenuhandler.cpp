/*
 * Turns the panel's clicks and slider moves into changes of the settings, the ROI manager, the
 * mask renderer and the mesh manager, and keeps the widgets in step with them. An action is
 * matched against the tab buttons first, then ends a hold armed by the same pointer, and last goes
 * to the handler of the current tab. Handlers seldom redraw the panel themselves: they set
 * m_menuDirty for this hand and the ROI manager's pair for the other, and Update rebuilds on a
 * later frame. The project, its ROI manager and the renderer are looked up anew for each call, so
 * null checks stand in for any notice of a closed project.
 */
#include "toolchain/components/roitool/roitoolmenuhandler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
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
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/components/roitool/roitoolscene.h"
#include "toolchain/tool.h"

namespace {

// Indexed by Tab, like s_roiTabs and s_roiTabContents; the order of all four tables has to change
// together with the enum.
const char* const kRoiTabLabels[] = {"GeneralLabel", "MeshesLabel", "SegmentationLabel", "2DSegLabel"};
const char* const kRoiTabTitles[] = {"General", "Meshes", "Auto-Seg", "2D Seg"};
// The mask edit mode for which "select_mask_mode" recounts the mask. kHoldDilateMode, which stops
// the trim timer, has to keep the same value.
constexpr int kRoiDilateMode = 4;

// The format must take exactly one double. With "%.3f" the longest finite float needs 44
// characters, so 64 are enough; snprintf would cut off anything longer.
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

// A slider's value as sent; nothing (logged) when it is not a finite number.
std::optional<float> RoiSliderValue(const QX::BasicEvents::GUIAction& action) {
  // A NaN would pass through std::clamp unchanged and leave the later conversions to int
  // undefined, so callers stop on an empty result.
  if (std::isfinite(action.x)) return action.x;
  LOG_WITH_POSITION(LOG_WARNING, "The slider action \"%s\" came without a finite value.",
                    action.action.c_str());
  return std::nullopt;
}

}  // namespace

// Shared by both hands' panels: StartSupervoxels sets it and the task's completion clears it, and
// while it is set no new supervoxel hold can be armed.
bool RoiToolMenuHandler::s_supervoxelBusy = false;

RoiToolMenuHandler::RoiToolMenuHandler(Tool* tool)
    : ToolMenuHandler(tool),
      m_roiItemTemplate(GUILoader::GetInstance().LoadDOC("RoiItemTemplate.xml")),
      m_maskItemTemplate(GUILoader::GetInstance().LoadDOC("MaskItemTemplate.xml")) {
  if (!m_roiItemTemplate || !m_maskItemTemplate)
    LOG_WITH_POSITION(LOG_WARNING, "The region-of-interest panel lists no %s: its item template is missing.",
                      m_roiItemTemplate ? "masks" : "regions");
}

// Defaulted here, where widget.h makes Widget a complete type, because the two unique_ptr
// templates need that to delete what they own.
RoiToolMenuHandler::~RoiToolMenuHandler() = default;

// Id 5 gives "#5" and -3 gives "OV#3". The id is widened before the minus sign because negating
// the smallest int would overflow: -2147483648 becomes "OV#2147483648".
std::string RoiToolMenuHandler::RoiCaption(int id) {
  return id >= 1 ? "#" + std::to_string(id) : "OV#" + std::to_string(-static_cast<long long>(id));
}

// Depth runs from 0 to 2, so half of it is the fraction of the pyramid. Height 4 shows 1 at depth
// 0, 3 at depth 1 and 5 at depth 2, which is one more than the level CreateMeshes hands to the
// mesh manager.
int RoiToolMenuHandler::ShownDepth(int pyramidHeight, float depth) {
  return static_cast<int>(std::lround(static_cast<float>(pyramidHeight) * depth * 0.5f + 1.0f));
}

// ---- Helpers ----

VoxelProject* RoiToolMenuHandler::Project() const {
  // A project without an ROI manager counts as no project, so whoever gets a non-null result may
  // use GetROIManager() unchecked.
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetROIManager() ? project : nullptr;
}

ROIManager* RoiToolMenuHandler::Roi() const {
  VoxelProject* project = Project();
  return project ? project->GetROIManager() : nullptr;
}

// The returned shared_ptr keeps the renderer alive while the caller uses it. It can be null
// although a project is open, so it needs a check of its own.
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

// Does not log a miss, unlike Find, so it suits widgets that may rightly be gone, such as list
// items.
Widget* RoiToolMenuHandler::FindNamed(const char* name) const {
  return m_menuRoot ? m_menuRoot->FindByName(name) : nullptr;
}

void RoiToolMenuHandler::ReportMissing(const char* name) { ReportMissingWidget(m_menuRoot, name, kLayout, m_missing); }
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

// With alsoEnable the widget's enabled state follows its visibility; without it that state stays
// as it was.
void RoiToolMenuHandler::Show(const char* name, bool shown, bool alsoEnable) {
  Widget* widget = Find<Widget>(name);
  if (!widget) return;
  widget->SetVisible(shown);
  if (alsoEnable) widget->SetEnabled(shown);
}

// Accepts null, so the result of a lookup can be passed on without a check.
void RoiToolMenuHandler::Paint(Widget* widget, const char* colour) {
  if (widget) widget->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(colour));
}

void RoiToolMenuHandler::Paint(const char* name, const char* colour) {
  Paint(Find<Widget>(name), colour);
}

// Writes the whole pair, so this hand's own element ends up false. A handler that also needs its
// own panel rebuilt sets m_menuDirty, which this call does not touch.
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
  // Cleared before the first Find on the new layout, so that its missing widgets are logged again.
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  // These are also the values StartSupervoxels and CreateMeshes fall back on when a slider is
  // missing; keep the two places equal.
  for (const auto& [name, value] : {std::pair<const char*, float>{"segmentCountSlider", 100.0f},
                                    {"segmentCompactnessSlider", 0.1f},
                                    {"mc_smoothness_slider", 0.0f},
                                    {"mc_depth_slider", 0.0f}})
    if (Slider* slider = Find<Slider>(name)) slider->SetValue(value);
  ActivateTab(General);
  // ActivateTab has just marked the panel dirty. As the rebuild follows at once, the mark is
  // dropped to spare a second one at the next Update.
  m_menuDirty = false;
  RefreshMenu();
  return m_menuRoot;
}

// Puts all four tabs into the inactive look, from which ActivateTab then lifts one. "ActiveLine"
// is visible on the inactive tabs and hidden on the current one.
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

// The tab indexes four tables without a check, so it must lie within 0 to 3. The reset has to come
// first, or it would hide the page shown here.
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
    // Slices count from 1. The range is set before the value because the slice count may have
    // changed since the slider was last filled, for instance with another imaging plane.
    slider->SetRange(1.0f, static_cast<float>(roi->Get2DSegmentationSliceCount()));
    slider->SetValue(static_cast<float>(slice));
  }
  SetLabel("slice_value", RoiFormatInt(slice), false);
}

void RoiToolMenuHandler::OnProjectOpened() {
  if (RoiToolLogic* logic = Logic()) logic->ResetState();
}

// Order within a frame: the launch button, a rebuild asked for through the shared pair, a rebuild
// asked for by this panel, then the holds. Without a project the panel is rebuilt once and then
// left alone until one is open.
void RoiToolMenuHandler::Update(float dt) {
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
      // Follows the region's lock every frame without waiting for a dirty mark; CreateMeshes
      // checks the lock again before it starts.
      launch->SetEnabled(locked);
      Paint(launch, locked ? "RedButton" : "InactiveGray");
    }
  }
  // Each panel takes only its own element of the pair.
  if (IsRightHand() && dirty.first) {
    RefreshMenu();
    // Read again after the rebuild, so that a mark set for the other hand in the meantime is not
    // overwritten with the older copy.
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
    // Cleared before the rebuild, so a mark set while rebuilding survives until the next frame.
    m_menuDirty = false;
    RefreshMenu();
  }
  // Last, so that the progress bars are looked up among the widgets a rebuild has just left in the
  // panel.
  UpdateHolds(dt);
}

// ---- Actions ----

void RoiToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  for (int tab = 0; tab < 4; ++tab) {
    if (action.action != s_roiTabs[tab]) continue;
    ActivateTab(tab);
    return;
  }
  // The click that ends a press of a hold button by the same pointer: the
  // hold was not held long enough.
  if (action.pointer == m_holdPointer) {
    // m_holdPointer keeps its value after a hold ends, so these can run with nothing armed. They
    // then only zero a timer and a bar, and a pending id of 0 or -1 returns at once. The action
    // still goes on to the tab's handler.
    const std::string& name = action.action;
    if (name == "create_mesh") CancelMeshCountdown();
    if (name == "create_supervoxels") CancelSupervoxelCountdown();
    if (name == "trim_current_mask") CancelTrimCountdown();
    if (name == "delete_item") CancelRoiDeletion(m_pendingRoiDeletion);
    if (name == "delete_mask") CancelMaskDeletion(m_pendingMaskDeletion);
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

// Returns true when the action is one of this tab's, even if its argument was refused; the
// dispatcher ignores the result. Plain settings come first because they work without a project,
// while whatever follows the null check on roi needs one.
bool RoiToolMenuHandler::OnGeneralAction(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  const bool checked = action.value != 0;
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  // Saves the checkbox's state under the key and marks only the other hand's panel, since this one
  // already received the click.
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
    // Sphere and Cube are two values of one setting and are saved even without a project; Flat is
    // a separate switch held by the renderer.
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
    // Negative ids are regions saved for overlapping masks. Choosing one caps the mask id at 16
    // (20 becomes 16, 5 stays 5) and leaves any edit mode.
    if (*id < 0) {
      project->SetMaskID(static_cast<uint16_t>(std::min<int>(roi->GetMaskID(), 16)), true);
      roi->SetMaskEditMode(0);
      BothPanelsDirty();
    }
    roi->SelectRoiByID(*id);
    // Sent after the selection, so the bounds are read from the manager in its new state.
    if (MultiplayerClient* client = GetTool()->GetCore()->GetMultiplayerClient())
      client->UpdateROI({roi->GetMin(), roi->GetMax()}, true, *id < 0);
    m_menuDirty = true;
    NotifyOtherHand();
    return true;
  }
  if (name == "mask") {
    const std::optional<int> id = whole();
    if (!id) return true;
    // Keeps the low eight bits, so 300 selects 44 and 256 selects 0.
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
    // Takes blocks until -1 reports that none is left. Saving and downsampling both precede
    // ClearMaskNodes, and the list of ids for downsampling is cleared only after it has been used.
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
    // Dilation, the scratch mask and the undo pairs belong to the mode being left, so they are
    // dropped even if the new mode is then turned down.
    if (renderer) {
      renderer->StopDilation();
      renderer->ClearProbedMaskID();
      renderer->ResetScratchMaskTexture(false);
    }
    roi->ClearUndoIdPairs();
    // Editing needs a saved region with a positive id, or a locked region whose renderer reports a
    // mask type. With region -3 selected and no mask type the mode falls back to 0, and both
    // panels rebuild to show it.
    const bool maskType = roi->GetLocked() && renderer && renderer->GetMaskType();
    if (roi->GetSelectedRoiID() > 0 || maskType) {
      roi->SetMaskEditMode(*mode);
      m_menuDirty = true;
      if (*mode == kRoiDilateMode && renderer) {
        // The recount comes first because the limit is then taken from the mask.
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
  // Separate components and segmentation exclude each other: switching either on switches the
  // other off, and m_menuDirty brings this panel's other checkbox up to date.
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
      // The channel checkboxes sit at the even child positions, so channel 3 is child 6. The old
      // box is cleared before SetChannel, while GetChannel() still names it.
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
      // Whole steps from 0 to 12: 7.5 becomes 8 and 14 becomes 12. The setting itself is stored as
      // a float.
      const int s = static_cast<int>(std::lround(std::clamp(*value, 0.0f, 12.0f)));
      ConfigManager::SetVariable("mcSmoothness", static_cast<float>(s));
      SetLabel("smoothness_selection_label", RoiFormatInt(s), true);
    } else if (action.argument == "mc_depth") {
      const float d = std::clamp(*value, 0.0f, 2.0f);
      ConfigManager::SetVariable("mcDepth", d);
      const int n = ShownDepth(project ? project->GetProject().GetPyramidHeight() : 0, d);
      SetLabel("depth_selection_label", RoiFormatInt(n), true);
      // At pyramid height 4, depth 0.5 shows 2 without the warning and depth 1 shows 3 with it.
      // Without a project the height counts as 0, which shows 1.
      Show("precision_warning_text", n > 2, false);
    }
    NotifyOtherHand();
    return true;
  }
  return false;
}

// Only the labels change here; StartSupervoxels reads both values from the sliders when the hold
// completes.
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
    // Saved before the checks, so the choice is kept even when no 2D segmentation is under way.
    ConfigManager::SetVariable("imagingPlaneFor2DSegmentation", *plane);
    if (!roi || !roi->GetIs2DSegmentationMode() || !project->GetTransformation()) return true;
    // The edit mode is remembered and put back after SetRoiBB, so resetting the region to the
    // whole volume does not cost the user the current mode.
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
    // Truncates, so 12.7 goes to slice 12. The slice is set before it is performed, as
    // Perform2DSegmentationSlice takes no argument.
    const int slice = static_cast<int>(*value);
    SetLabel("slice_value", RoiFormatInt(slice), false);
    roi->Set2DSegmentationSlice(slice);
    roi->Perform2DSegmentationSlice();
    return true;
  }
  return false;
}
