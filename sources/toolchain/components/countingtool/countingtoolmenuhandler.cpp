/*
 * Builds the counting tool's panel and turns its events into settings and calls on the current
 * project's manager and proofreader. LoadMenu fills the widgets and RefreshTab brings the open tab
 * up to date. Costly or destructive buttons need a hold: a press event sets one flag, Update fills
 * that button's bar while the trigger stays down and runs the action when time is up, and an early
 * release cancels it. The two hands' panels stay alike through the manager's pair of dirty flags,
 * right hand first, which one panel sets and the other clears in its Update.
 */
#include "toolchain/components/countingtool/countingtoolmenuhandler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/roimanager/roimanager.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/countingtool/countingtoolscene.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

namespace {

// These arrays run in parallel and are indexed by the tab number. A further tab needs an entry in
// each, and the loops and clamps that assume three tabs must follow.
const char* const kTabs[] = {"manualTab", "automatedTab", "proofreadTab"};
const char* const kTabContents[] = {"manualTabContent", "automatedTabContent", "proofreadTabContent"};
const char* const kTabLabels[] = {"ManualLabel", "AutomatedLabel", "ProofreadLabel"};
const char* const kTabTitles[] = {"Manual", "Automated", "Proofread"};
const char* const kTabMarkup[] = {"<b><c#e89c38ff>Manual</c></b>", "<b><c#e89c38ff>Automated</c></b>",
                                  "<b><c#e89c38ff>Proofread</c></b>"};

// The format must take exactly one double. Longer results are cut to 63 characters.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Regions(int shown, int total) {
  char text[64];
  std::snprintf(text, sizeof text, "%d of %d regions", shown, total);
  return text;
}

// The region count label's pair for the largest step a and the step g.
std::string RegionText(int a, int g) {
  // Steps count from 1 to a, and the total is a + 1. Below 2 there is nothing to step through, so
  // the label reads "1 of 1 regions".
  const int total = a < 2 ? 1 : a + 1;
  // Every g-th region is shown, rounded down: a = 9 and g = 3 give 10 / 3, so "3 of 10 regions".
  // The test on g also keeps zero out of the division.
  const int shown = a < 2 || a - g < 1 || g < 1 ? 1 : total / g;
  return Regions(shown, total);
}

}  // namespace

const glm::vec4 CountingToolMenuHandler::kRadioColor(0.298f, 0.616f, 0.741f, 1.0f);

std::string CountingToolMenuHandler::ChannelLabel(int index) { return "Ch. " + std::to_string(index + 1); }

// Passes the layout's name and m_missing along with each lookup, and callers test the result for
// null. The template is defined here, so only this file can use it.
template <class T>
T* CountingToolMenuHandler::Find(const char* name) {
  return FindMenuWidget<T>(m_menuRoot, name, kLayout, m_missing);
}

// Asks only for a counting point manager. Code that needs the transformation as well has to check
// it itself.
VoxelProject* CountingToolMenuHandler::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project && project->GetCountingPointManager() ? project : nullptr;
}

CountingPointManager* CountingToolMenuHandler::Manager() const {
  VoxelProject* project = Project();
  return project ? project->GetCountingPointManager() : nullptr;
}

CountProofreader* CountingToolMenuHandler::Proofreader() const {
  VoxelProject* project = Project();
  return project ? project->GetCountProofreader() : nullptr;
}

CountingToolScene* CountingToolMenuHandler::Scene() const {
  return GetTool() ? dynamic_cast<CountingToolScene*>(GetTool()->GetScene()) : nullptr;
}

// True while one of the hold flags is set. A new hold button must be added here, in HoldBar, in
// ClearHold and in the press handler.
bool CountingToolMenuHandler::IsHolding() const {
  return m_holdAutoCount || m_holdDeleteAll || m_holdStartProofread || m_holdSetupProofread || m_holdResume ||
         m_holdSave;
}

void CountingToolMenuHandler::SetChecked(const char* name, bool checked) {
  if (CheckBox* box = Find<CheckBox>(name)) box->SetChecked(checked);
}

// With valueStyle the text gets the style used for numbers; without it the label's own style
// stays, so markup such as the tab titles can be passed in.
void CountingToolMenuHandler::SetLabel(const char* name, const std::string& text, bool valueStyle) {
  Label* label = Find<Label>(name);
  if (!label) return;
  if (valueStyle) {
    label->SetTextAndStyle(text, kValueStyle, false);
  } else {
    label->SetText(text, false);
  }
}

// Sets m_menuRoot first, since the lookups search below it, and returns null if the layout didn't
// load. The choices are then filled from the configuration, the scene and the project.
Widget* CountingToolMenuHandler::LoadMenu() {
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;

  if (auto* colors = Find<RadioButton>("count_color_radio_button")) {
    const CountingToolScene* scene = Scene();
    colors->SetItemsColored({2, 4}, scene ? scene->GetColor() : 0, GetColorNames(), GetColors());
  }
  if (auto* channels = Find<RadioButton>("auto_channel_radio_button")) {
    const VoxelProject* project = Project();
    // Without a project, or with one that reports no channels, a single "Ch. 1" is offered, which
    // also keeps the clamp below valid.
    const int count = std::max(project ? project->GetChannelCount() : 1, 1);
    std::vector<std::string> labels;
    for (int i = 0; i < count; ++i) labels.push_back(ChannelLabel(i));
    // The stored channel may come from a project with more channels: 5 with three channels here
    // selects 2. The setting itself isn't changed.
    const int selected = std::clamp(ConfigManager::GetVariable<int>("autoCountChn"), 0, count - 1);
    channels->SetItems({count, 1}, selected, labels, kRadioColor);
  }
  if (auto* resolution = Find<RadioButton>("auto_res_radio_button")) {
    // Item 0 is "Low", so a true setting selects 0 and a false one 1.
    resolution->SetItems({2, 1}, ConfigManager::GetVariable<bool>("autoCountUseLowRes") ? 0 : 1, {"Low", "High"},
                         kRadioColor);
  }
  SetChecked("auto_count_vr_option", ConfigManager::GetVariable<bool>("autoCountVROff"));
  SetChecked("show_last_result_option", ConfigManager::GetVariable<bool>("showLastCountResult"));
  SetChecked("region_overlap_option", ConfigManager::GetVariable<bool>("showProofRegionOvelap"));
  // ResetTabs must come first: it hides all pages and restores plain titles, after which the
  // current tab alone is marked and shown.
  ResetTabs();
  ShowTabTitle();
  RefreshTab();
  if (const CountingPointManager* manager = Manager()) {
    // RefreshTab sets these two boxes only on the manual tab, so they are set here for the other
    // tabs.
    SetChecked("show_counting_points_checkbox", manager->GetShowCount());
    SetChecked("show_outsideROI_checkbox", manager->GetShowOutsideROI());
  }
  return m_menuRoot;
}

void CountingToolMenuHandler::ShowTabTitle() {
  // The tab number is used as an array index, so it is kept within 0 to 2.
  const int tab = std::clamp(m_currentTab, 0, 2);
  SetLabel(kTabLabels[tab], kTabMarkup[tab], false);
}

void CountingToolMenuHandler::ResetTabs() {
  const glm::vec4 faint = GUILoader::GetInstance().GetColorVariable("FaintBackground");
  for (int i = 0; i < 3; ++i) {
    if (Widget* tab = Find<Widget>(kTabs[i])) {
      tab->GetProxy().SetColor(faint);
      // The line is visible on tabs that aren't selected; RefreshTab hides it on the selected one.
      if (Widget* line = tab->FindByName("ActiveLine")) line->SetVisible(true);
    }
    if (Widget* page = Find<Widget>(kTabContents[i])) {
      page->SetVisible(false);
      page->SetEnabled(false);
    }
    SetLabel(kTabLabels[i], kTabTitles[i], false);
  }
}

// Converts between the stored kernel and the slider's value, using the length of the voxel's x and
// y sizes. Sizes 0.3 and 0.4 give 0.5. The z size plays no part.
float CountingToolMenuHandler::VoxelScale() const {
  VoxelProject* project = Project();
  if (!project) return 1.0f;
  const glm::vec3 size = project->GetProject().GetVoxelSize();
  const float scale = glm::length(glm::vec2(size.x, size.y));
  // A store without a voxel size would turn every kernel into 0 or infinity.
  return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

// Shows the current tab and loads its values. It doesn't hide the other pages, so a change of tab
// needs ResetTabs before it. A number that is neither Manual nor Automated is treated as
// Proofread.
void CountingToolMenuHandler::RefreshTab() {
  const int tab = m_currentTab == Manual || m_currentTab == Automated ? m_currentTab : Proofread;
  if (Widget* widget = Find<Widget>(kTabs[tab])) {
    widget->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("Background"));
    if (Widget* line = widget->FindByName("ActiveLine")) line->SetVisible(false);
  }
  if (Widget* page = Find<Widget>(kTabContents[tab])) {
    page->SetVisible(true);
    page->SetEnabled(true);
  }

  if (tab == Manual) {
    if (const CountingPointManager* manager = Manager()) {
      SetChecked("show_outsideROI_checkbox", manager->GetShowOutsideROI());
      SetChecked("show_counting_points_checkbox", manager->GetShowCount());
    }
    return;
  }
  if (tab == Automated) {
    if (auto* channels = Find<RadioButton>("auto_channel_radio_button"))
      channels->Select(std::clamp(ConfigManager::GetVariable<int>("autoCountChn"), 0,
                                  std::max(channels->GetCount() - 1, 0)));
    if (auto* resolution = Find<RadioButton>("auto_res_radio_button"))
      resolution->Select(ConfigManager::GetVariable<bool>("autoCountUseLowRes") ? 0 : 1);
    SetChecked("auto_count_vr_option", ConfigManager::GetVariable<bool>("autoCountVROff"));
    SetChecked("show_last_result_option", ConfigManager::GetVariable<bool>("showLastCountResult"));
    const float s = VoxelScale();
    // The setting is divided by the voxel scale to get the slider's value: 4.0 at scale 0.5
    // becomes 8, if that lies within the limits.
    const float k = std::clamp(ConfigManager::GetVariable<float>("autoCountKernel") / s, kMinKernel, kMaxKernel);
    // The limited value is written back, so merely showing this tab can change the setting after a
    // switch to a project with other voxel sizes.
    ConfigManager::SetVariable("autoCountKernel", k * s);
    // The cast drops the fraction, so 8.7 is shown as 8 while the slider keeps 8.7.
    SetLabel("kernel_value", std::to_string(static_cast<int>(k)), true);
    if (auto* slider = Find<Slider>("auto_count_kernel_slider")) slider->SetValue(k);
    return;
  }

  SetChecked("region_overlap_option", ConfigManager::GetVariable<bool>("showProofRegionOvelap"));
  SetChecked("all_proof_points_option", ConfigManager::GetVariable<bool>("showAllProofPoints"));
  auto* slider = Find<Slider>("proofread_stride_slider");
  if (const CountProofreader* proofreader = Proofreader()) {
    const int g = proofreader->GetStep();
    const int a = proofreader->GetMaxStep();
    if (slider) {
      // The slider runs against the step, with value a - g: for a = 9, step 1 sits at 8, the right
      // end, and step 9 at 0. Below 2 the range stays 0 to 1, so that it never collapses.
      slider->SetRange(0.0f, a < 2 ? 1.0f : static_cast<float>(a - 1));
      slider->SetValue(a < 2 ? 1.0f : static_cast<float>(a - g));
    }
    SetLabel("proofread_stride_value", Format("%0.2f", proofreader->GetPercentForStep(g)), true);
    // The count stays empty until regions have been set up.
    SetLabel("region_count_Label", proofreader->HasRegions() ? RegionText(a, g) : std::string(), true);
  } else {
    if (slider) {
      slider->SetRange(0.0f, 1.0f);
      slider->SetValue(0.0f);
    }
    SetLabel("proofread_stride_value", Format("%0.2f", 100.0), true);
    SetLabel("region_count_Label", std::string(), true);
  }
  SetChecked("show_proof_results_option", false);
  RefreshProofreadButtons();
}

// Matches the three buttons to the session: starting needs regions and no running session, setting
// up needs no running session, and saving needs one. Without a manager the buttons stay as they
// are.
void CountingToolMenuHandler::RefreshProofreadButtons() {
  const CountingPointManager* manager = Manager();
  const CountProofreader* proofreader = Proofreader();
  if (!manager) return;
  const bool proofreading = manager->GetState() == 1;
  const bool startable = !proofreading && proofreader && proofreader->HasRegions();
  const GUILoader& loader = GUILoader::GetInstance();
  // Disabled buttons go grey as well, so their look follows their state.
  const auto show = [&](const char* name, bool enabled, const char* colour) {
    Widget* button = Find<Widget>(name);
    if (!button) return;
    button->SetEnabled(enabled);
    button->GetProxy().SetColor(loader.GetColorVariable(enabled ? colour : "InactiveGray"));
  };
  show("start_proofread", startable, "RedButton");
  show("calculate_subregions", !proofreading, "RedButton");
  show("save_session", proofreading, "GreenButton");
}

// The pair is (right, left), so the right hand's panel writes (false, true) and the left hand's
// (true, false). The other panel refreshes in its own Update.
void CountingToolMenuHandler::DirtyOtherMenu() {
  const bool right = GetTool() && GetTool()->IsRight();
  if (CountingPointManager* manager = Manager()) manager->SetAreMenusDirty({!right, right});
}

void CountingToolMenuHandler::SetBar(const char* bar, float percent) {
  // HoldBar gives null when nothing is held, and CancelHold passes that on.
  if (!bar) return;
  if (Widget* widget = Find<Widget>(bar)) widget->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, percent);
}

// Gives the bar of the first flag set, so it must be asked before ClearHold wipes the flags.
const char* CountingToolMenuHandler::HoldBar() const {
  if (m_holdAutoCount) return "auto_count_countdown";
  if (m_holdDeleteAll) return "delete_all_points_countdown";
  if (m_holdStartProofread) return "proofread_countdown";
  if (m_holdSetupProofread) return "calculate_subregions_countdown";
  if (m_holdResume) return "resume_session_countdown";
  if (m_holdSave) return "save_session_countdown";
  return nullptr;
}

// Clearing the time here matters, as the press handler doesn't do it and the next hold would
// otherwise start partly filled.
void CountingToolMenuHandler::ClearHold() {
  m_holdAutoCount = m_holdDeleteAll = m_holdStartProofread = m_holdSetupProofread = m_holdResume = m_holdSave = false;
  m_holdTime = 0.0f;
}

void CountingToolMenuHandler::CancelHold(const char* bar) {
  ClearHold();
  SetBar(bar, 0.0f);
}

// Starts a hold by setting the flag that belongs to the action and remembering which pointer
// pressed. The action itself runs later, from Update.
void CountingToolMenuHandler::EventReceiver_OnEvent(const QX::GUIPressEvent& press) {
  bool* flag = nullptr;
  if (press.action == "run_tiled") flag = &m_holdAutoCount;
  if (press.action == "delete_all_points") flag = &m_holdDeleteAll;
  if (press.action == "start_proofread") flag = &m_holdStartProofread;
  if (press.action == "setup_proofread") flag = &m_holdSetupProofread;
  if (press.action == "resume_session") flag = &m_holdResume;
  if (press.action == "save_session") flag = &m_holdSave;
  if (!flag) return;
  *flag = true;
  m_holdPointer = press.pointer;
  if (press.action != "run_tiled" || !ConfigManager::GetVariable<bool>("autoCountVROff")) return;
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return;
  // The timer's one second equals the hold time, so VR goes off about when the count starts.
  // Letting go early sets the timer back to 0 in Update.
  if (VRSelector* selector = core->GetVRSelector()) selector->SetVrOffTimer(1.0f);
  if (HUD* hud = core->GetHUD()) hud->ShowWarning("VR is turning off soon", 1000);
}

// First takes over changes made by the other hand, then advances a running hold. A hold ends by
// release or by running its action, and both go through CancelHold.
void CountingToolMenuHandler::Update(float dt) {
  if (CountingPointManager* manager = Manager()) {
    // These are copies, so the pair has to be written back below. Only this hand's element is
    // cleared; the other one waits for the other panel.
    auto [r, l] = manager->GetAreMenusDirty();
    const bool right = GetTool()->IsRight();
    if (r && right) {
      RefreshTab();
      r = false;
    } else if (l && !right) {
      RefreshTab();
      l = false;
    }
    manager->SetAreMenusDirty({r, l});
  }
  if (!IsHolding()) return;

  const DefaultToolDevices* devices = GetTool() ? GetTool()->GetDevices() : nullptr;
  QX::VR::IControllerPtr controller;
  if (devices)
    controller = m_holdPointer == 0 ? devices->GetResolvedRightController() : devices->GetResolvedLeftController();
  const char* bar = HoldBar();
  // A lost controller, or one without a trigger entry, counts as released and so cancels the hold.
  const bool held = [&] {
    if (!controller) return false;
    const std::vector<int>& buttons = controller->GetButtons();
    return buttons.size() > QX::VR::IController::Trigger &&
           (buttons[QX::VR::IController::Trigger] & QX::VR::IController::kPressed) != 0;
  }();
  if (!held) {
    // Kept before CancelHold, which clears the flag. Only the automatic count has a warning and a
    // VR timer to take back.
    const bool autoCount = m_holdAutoCount;
    CancelHold(bar);
    if (!autoCount) return;
    Core* core = GetTool()->GetCore();
    if (HUD* hud = core ? core->GetHUD() : nullptr) hud->ShowWarning(std::string(), 0);
    if (VRSelector* selector = core ? core->GetVRSelector() : nullptr) selector->SetVrOffTimer(0.0f);
    return;
  }

  m_holdTime += dt;
  // Percent per second: deleting takes two seconds, the other actions one. After half a second the
  // bar stands at 25 or at 50.
  const float rate = m_holdDeleteAll ? 50.0f : 100.0f;
  if (m_holdTime <= 1.0f || (m_holdDeleteAll && m_holdTime <= 2.0f)) {
    SetBar(bar, rate * m_holdTime);
    return;
  }

  VoxelProject* project = Project();
  CountingPointManager* manager = Manager();
  CountProofreader* proofreader = Proofreader();
  const CountingToolScene* scene = Scene();
  // The eraser is no point colour: its results count as red.
  const int color = scene && scene->GetColor() != CountingToolScene::kEraser ? scene->GetColor() : 0;
  // Deleting needs only the manager and comes before the project test that guards the other
  // actions.
  if (m_holdDeleteAll) {
    controller->TriggerHaptic(1.0f, 0);
    if (manager) manager->EraseAllPoints();
    CancelHold(bar);
  } else if (project && manager) {
    if (m_holdAutoCount) {
      // The colour goes in before the count starts, so that its results can take it.
      manager->SetAutoCountColor(color);
      project->TiledConvolution(true);
    } else if (m_holdStartProofread) {
      manager->SetAutoCountColor(color);
      manager->StartProofreading();
    } else if (m_holdSetupProofread) {
      manager->SetupProofreading();
      if (proofreader) {
        // Read after SetupProofreading, which can change the number of regions.
        const int n = proofreader->GetMaxStep();
        proofreader->SetStep(1);
        if (auto* slider = Find<Slider>("proofread_stride_slider")) {
          // Step 1 shows all regions, so the slider goes to its right end: n = 9 gives the range 0
          // to 8, the value 8 and "10 of 10 regions". With n at 1 or less, range and value both
          // end at 1.
          slider->SetRange(0.0f, static_cast<float>(std::max(n - 1, 1)));
          slider->SetValue(n <= 1 ? 1.0f : static_cast<float>(n - 1));
        }
        SetLabel("proofread_stride_value", Format("%0.2f", 100.0), true);
        SetLabel("region_count_Label", n <= 1 ? Regions(1, 1) : Regions(n + 1, n + 1), true);
      }
    } else if (m_holdResume) {
      manager->ResumeProofreading();
      if (proofreader) {
        // Taken after the session is resumed, so that the label shows the resumed step.
        const int g = proofreader->GetStep();
        const int a = proofreader->GetMaxStep();
        if (auto* slider = Find<Slider>("proofread_stride_slider")) {
          slider->SetValue(static_cast<float>(a - g));
          slider->SetRange(0.0f, static_cast<float>(a - 1));
        }
        SetLabel("proofread_stride_value", Format("%0.2f", proofreader->GetPercentForStep(g)), true);
      }
    } else if (m_holdSave) {
      manager->StopProofreading();
    }
  }
  // The action may have started or ended a session, so the buttons are matched again, the other
  // panel is told, and the holding hand feels a pulse.
  if (project) {
    RefreshProofreadButtons();
    DirtyOtherMenu();
    controller->TriggerHaptic(1.0f, 0);
  }
  // Ends the hold, so the action runs once even if the trigger stays down.
  CancelHold(bar);
}

// Handles the panel's actions in two groups. The first group returns at once and sees to any
// refresh itself; the second is one chain that ends in DirtyOtherMenu, which is how the other hand
// learns of a changed setting.
void CountingToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  const std::string& name = event.action;
  const bool checked = event.value != 0;
  CountingPointManager* manager = Manager();
  const bool right = GetTool() && GetTool()->IsRight();
  // The manager's pair with the other hand's element set.
  const auto withOther = [&] {
    // Dereferences the manager, so it may be called only after a null check. This hand's element
    // keeps its value, and the other's becomes true.
    CountingPointManager::BoolPair pair = manager->GetAreMenusDirty();
    (right ? pair.second : pair.first) = true;
    return pair;
  };

  if (name == "select_count_color") {
    // An argument that isn't a whole number gives no index, and the colour stays.
    const std::optional<int> index = ParseWholeNumber(event.argument);
    if (CountingToolScene* scene = Scene(); scene && index) scene->SetColor(*index);
    return;
  }
  if (name == "show_counting_points") {
    if (manager) manager->SetShowCount(checked, withOther());
    return;
  }
  if (name == "show_outsideROI") {
    if (manager) manager->SetShowOutsideROI(checked, withOther());
    return;
  }
  if (name == "wrist_selection_action") {
    // Both panels reload their open tab at their next Update.
    if (manager) manager->SetAreMenusDirty({true, true});
    return;
  }
  for (int tab = 0; tab < 3; ++tab) {
    if (name != kTabs[tab]) continue;
    // The old tab is reset before the new number is stored and shown, in the same order as in
    // LoadMenu.
    ResetTabs();
    m_currentTab = tab;
    ShowTabTitle();
    RefreshTab();
    return;
  }
  if (name == "run_tiled") {
    Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
    // This event only cancels the hold and the pending VR switch-off. The count is started by
    // Update once the hold is complete.
    if (VRSelector* selector = core ? core->GetVRSelector() : nullptr) selector->SetVrOffTimer(0.0f);
    CancelHold("auto_count_countdown");
    return;
  }
  if (name == "start_proofread") {
    CancelHold("proofread_countdown");
    return;
  }
  if (name == "create_roi_with_points") {
    VoxelProject* project = Project();
    ROIManager* roi = project ? project->GetROIManager() : nullptr;
    if (!roi || !project->GetTransformation()) return;
    // Stays empty when a saved region is shown and locked, which is then used as it is. Otherwise
    // it holds the whole data box if no region is shown, or the box of the region on screen.
    std::optional<std::pair<glm::vec3, glm::vec3>> box;
    if (!roi->GetShowRoi()) {
      const ITransformation::Box data = project->GetTransformation()->GetBoundingBox();
      box = std::make_pair(data.min, data.max);
    } else if (!(roi->GetLocked() && roi->GetSelectedRoiID() > 0)) {
      box = std::make_pair(roi->GetMin(), roi->GetMax());
    }
    if (box) {
      // ID 0 is selected before the box is set, so that the new bounds don't go to the region
      // selected until now.
      roi->SelectRoiByID(0);
      roi->SetRoiBB(box->first, box->second, true);
      roi->SaveRoiMeta(false);
    }
    roi->SetLocked(true);
    roi->SetAreMenusDirty({true, true});
    // The manager needs no check here, because Project() returns only projects that have one. The
    // mask is made before the histogram is computed again.
    manager->CreateMaskRasterWithPoints(project);
    project->CreateHistogram();
    return;
  }

  if (name == "set_kernel_size") {
    // Slider events that arrive while another tab is open must not change the kernel.
    if (m_currentTab != Automated) return;
    const float v = std::isfinite(event.x) ? event.x : kMaxKernel;
    // The reverse of RefreshTab: slider value 8 at voxel scale 0.5 is stored as 4.0.
    ConfigManager::SetVariable("autoCountKernel", v * VoxelScale());
    SetLabel("kernel_value", std::to_string(static_cast<int>(v)), true);
  } else if (name == "select_count_chn") {
    const std::optional<int> index = ParseWholeNumber(event.argument);
    if (!index) return;
    // The automatic counter indexes the channels with it.
    const VoxelProject* project = Project();
    // Limits the index to the project's channels: 7 with three channels becomes 2, and without a
    // project it is 0.
    const int i = std::clamp(*index, 0, std::max(project ? project->GetChannelCount() : 1, 1) - 1);
    if (auto* channels = Find<RadioButton>("auto_channel_radio_button")) channels->Select(i);
    ConfigManager::SetVariable("autoCountChn", i);
  } else if (name == "select_count_res") {
    const std::optional<int> index = ParseWholeNumber(event.argument);
    if (!index) return;
    if (auto* resolution = Find<RadioButton>("auto_res_radio_button")) resolution->Select(*index == 0 ? 0 : 1);
    ConfigManager::SetVariable("autoCountUseLowRes", *index == 0);
  } else if (name == "auto_count_VRoff") {
    ConfigManager::SetVariable("autoCountVROff", checked);
  } else if (name == "show_last_result") {
    ConfigManager::SetVariable("showLastCountResult", checked);
    // Switching the option off also stops the showing of the last result. The flag cleared here is
    // the kind CountingToolLogic::Update watches for its colour prompt.
    if (!checked && manager) manager->SetDrawLastTempPoints(false);
  } else if (name == "set_proofread_stride") {
    CountProofreader* proofreader = Proofreader();
    if (!proofreader || !manager) return;
    const int g = proofreader->GetStep();
    const int a = proofreader->GetMaxStep();
    const float numeric = std::isfinite(event.x) ? event.x : 0.0f;
    // During a session the step is fixed, so the event's value is ignored and the slider is put
    // back to a - g.
    const int v = manager->GetState() == 1 ? a - g : static_cast<int>(numeric);
    // Turns the slider's value back into a step: a = 9 and a slider at 6.8 give v = 6 and step 3.
    // The lower limit of 1 covers values at or beyond a.
    const int stride = std::max(a - v, 1);
    proofreader->SetStep(stride);
    ShowStride(stride);
    // Puts the slider on the whole number that was used, so 6.8 moves to 6.
    if (auto* slider = Find<Slider>("proofread_stride_slider")) slider->SetValue(static_cast<float>(v));
  } else if (name == "show_region_overlap") {
    ConfigManager::SetVariable("showProofRegionOvelap", checked);
  } else if (name == "show_all_proof_points") {
    ConfigManager::SetVariable("showAllProofPoints", checked);
  } else if (name == "show_proof_output") {
    if (manager) manager->SetShowLastProofOutput(checked);
  } else {
    // Unknown actions changed nothing, so the other panel isn't made to refresh.
    return;
  }
  DirtyOtherMenu();
}

// Only updates the two labels for the given step; the caller sets it on the proofreader.
void CountingToolMenuHandler::ShowStride(int stride) {
  const CountProofreader* proofreader = Proofreader();
  if (!proofreader) return;
  const int a = proofreader->GetMaxStep();
  SetLabel("proofread_stride_value", Format("%0.2f", proofreader->GetPercentForStep(stride)), true);
  SetLabel("region_count_Label", proofreader->HasRegions() ? RegionText(a, stride) : std::string(), true);
}
