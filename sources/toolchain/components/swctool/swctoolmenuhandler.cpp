/*
 * Drives the tracing tool's tablet panel in both directions: widget events become settings, mode
 * changes and manager calls, and the current state is painted back onto the widgets. LoadMenu
 * builds the widget tree that the later lookups search, then fills it from ConfigManager, the
 * project and SWCToolLogic. EventReceiver_OnEvent dispatches on the action's name, handling first
 * what works without a project and then what needs one. The tracing mode and node type stay in
 * SWCToolLogic and the per-hand settings in ConfigManager, so the panel reads them again instead
 * of keeping copies. Tabs are switched by resetting both to the inactive look and then dressing
 * the active one.
 */
#include "toolchain/components/swctool/swctoolmenuhandler.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/swcmanager/hocconversion.h"
#include "foundation/swcmanager/swcmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/startuptables.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/swctool/swctoollogic.h"
#include "toolchain/tool.h"

namespace {

constexpr int kValueStyle = 4;
constexpr int kRadiusStyle = 1;
const glm::vec4 kChannelColour(0.298f, 0.616f, 0.741f, 1.0f);
// Both arrays are indexed by Manual and Assisted, so their entries must stay in that order.
const char* const kTabLabels[] = {"ManualLabel", "AssistedLabel"};
const char* const kTabTitles[] = {"Manual", "Assisted"};

// The format must take exactly one double. The largest float printed with "%.2f" needs 42
// characters, so the callers' values fit the buffer; snprintf would cut anything longer.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Gives the whole part only: 3.9 becomes "3" and -0.5 becomes "0".
std::string RadiusText(float radius) {
  // Truncated like the slider; a value an int cannot hold shows as 0.
  const double t = std::trunc(double(radius));
  // The range is tested before the cast because converting a NaN, an infinity or a double outside
  // int's range to int is undefined.
  const int whole = std::isfinite(t) && t > -2147483648.0 && t < 2147483647.0 ? int(t) : 0;
  return std::to_string(whole);
}

}  // namespace

VoxelProject* SWCToolMenuHandler::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

// Looked up afresh on each call and null without a tool or the component, so callers test the
// result.
SWCToolLogic* SWCToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<SWCToolLogic>() : nullptr;
}

bool SWCToolMenuHandler::IsRightHand() const { return GetTool() && GetTool()->IsRight(); }

// Appends the hand's letter: "swcCut" becomes "swcCutR" on the right hand. Bases such as
// "assistedTracingCh." bring their own dot. Without a tool the key is the left hand's.
std::string SWCToolMenuHandler::HandKey(const char* base) const {
  return std::string(base) + (IsRightHand() ? "R" : "L");
}

// A widget that is absent and one of another type both give null and are reported, so each caller
// must test the pointer before use.
template <class T>
T* SWCToolMenuHandler::Find(const char* name) {
  T* typed = dynamic_cast<T*>(m_menuRoot ? m_menuRoot->FindByName(name) : nullptr);
  if (!typed) ReportMissing(name);
  return typed;
}

void SWCToolMenuHandler::ReportMissing(const char* name) { ReportMissingWidget(m_menuRoot, name, kLayout, m_missing); }

void SWCToolMenuHandler::SetChecked(const char* name, bool checked) {
  if (CheckBox* box = Find<CheckBox>(name)) box->SetChecked(checked);
}

void SWCToolMenuHandler::SetLabel(const char* name, const std::string& text, int style) {
  if (Label* label = Find<Label>(name)) label->SetTextAndStyle(text, style, true);
}

Widget* SWCToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  m_missing.clear();
  // Without a tool and its controller there is no hand or mode to show, so the layout is returned
  // as loaded, and a failed load returns null.
  if (!m_menuRoot || !GetTool() || !GetTool()->GetController()) return m_menuRoot;

  const SWCToolLogic* logic = Logic();
  const int mode = logic ? logic->GetMode() : SWCToolLogic::Idle;
  SetChecked("trace_cut_checkbox", ConfigManager::GetVariable<bool>(HandKey("swcCut").c_str()));
  SetChecked("edit_node_type_checkbox", mode == SWCToolLogic::EditType);
  SetChecked("linker_type_checkbox", mode == SWCToolLogic::Link || mode == SWCToolLogic::Path);
  if (VoxelProject* project = Project()) {
    if (const CountingPointManager* points = project->GetCountingPointManager())
      SetChecked("show_counting_points_checkbox", points->GetShowCount());
  }
  SetChecked("sholl_analysis_checkbox", mode == SWCToolLogic::Sholl);
  SetChecked("swctool_lockRadius", ConfigManager::GetVariable<bool>(HandKey("lockRadius").c_str()));

  FillChannels();
  const float patch = ConfigManager::GetVariable<float>(HandKey("patchSize").c_str());
  if (Slider* slider = Find<Slider>("patch_size_slider")) slider->SetValue(patch);
  SetLabel("patch_size_value", Format("%.2f", double(patch)), kValueStyle);
  FillNodeTypes();

  // ResetTabs must come first: it hides both contents and rewrites both titles plainly, which
  // would undo the highlighting below. The active tab is not changed here, so a reloaded panel
  // opens on the tab last chosen.
  ResetTabs();
  if (Label* title = Find<Label>(kTabLabels[m_activeTab]))
    title->SetText(std::string("<b><c#e89c38ff>") + kTabTitles[m_activeTab] + "</c></b>", true);
  ShowActiveTab();
  return m_menuRoot;
}

void SWCToolMenuHandler::FillChannels() {
  RadioButton* radio = Find<RadioButton>("swc_channel_radio_button");
  if (!radio) return;
  // Counts the entry for choice 0, which means no assisted placement, ahead of the project's
  // channels. A project with 3 channels offers 4 choices, and no project offers just the first.
  int count = 1;
  if (const VoxelProject* project = Project()) count += std::max(0, project->GetChannelCount());
  // Capped at the number of labels, since the copy below would otherwise read past the end of
  // s_swcChannelChoices.
  count = std::min<int>(count, int(s_swcChannelChoices.size()));
  const std::vector<std::string> labels(s_swcChannelChoices.begin(), s_swcChannelChoices.begin() + count);
  radio->SetItems({1, count}, ConfigManager::GetVariable<int>(HandKey("assistedTracingCh.").c_str()), labels,
                  kChannelColour);
  radio->SetVisible(true);
  radio->SetEnabled(true);
  // The width grows with the number of choices, so each item keeps the same share however many
  // channels there are.
  radio->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, float(count) * kChannelItemWidth);
  radio->SetLabelSide(LayoutConstraint::BOTTOM);
}

void SWCToolMenuHandler::FillNodeTypes() {
  // Entries without a readable number are left out (logged by the reader).
  const std::vector<std::pair<int, std::string>> types = ReadSWCTypes();
  const int current = Logic() ? Logic()->GetNodeType() : 0;
  std::vector<std::string> labels;
  std::vector<glm::vec4> colours;
  // This is a row, not a type number: with types 2, 3 and 4 and current type 3, row 1 is selected.
  // If a type is listed twice the later row wins, and if none matches row 0 is selected.
  int selected = 0;
  for (const auto& [type, name] : types) {
    if (type == current) selected = int(labels.size());
    labels.push_back(name);
    // Scales the palette's 0 to 255 components to the 0 to 1 range the widgets take.
    colours.push_back(GetPaletteColorRGBA(type) * (1.0f / 255.0f));
  }
  // The scroll content and the radio button share this height, so scrolling ends at the last row.
  const float length = float(labels.size()) * kTypeItemHeight;
  if (ScrollWindow* window = Find<ScrollWindow>("swc_types_scrollwindow")) {
    window->SetContentLength(length);
    window->SetScrollFactor(0.3f);
  }
  RadioButton* radio = Find<RadioButton>("swc_color_radio_button");
  if (!radio || labels.empty()) return;
  radio->SetLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::PT, length);
  radio->SetItemsColored({int(labels.size()), 1}, selected, labels, colours);
}

// Gives both tabs the inactive look. "ActiveLine" is visible on inactive headers, and
// ShowActiveTab hides it on the active one.
void SWCToolMenuHandler::ResetTabs() {
  if (!m_menuRoot) return;
  const glm::vec4 faint = GUILoader::GetInstance().GetColorVariable("FaintBackground");
  for (const std::string& name : s_swcTabs) {
    Widget* header = Find<Widget>(name.c_str());
    if (!header) continue;
    header->GetProxy().SetColor(faint);
    if (Widget* line = header->FindByName("ActiveLine")) line->SetVisible(true);
  }
  for (const std::string& name : s_swcTabContents) {
    if (Widget* content = Find<Widget>(name.c_str())) {
      content->SetVisible(false);
      content->SetEnabled(false);
    }
  }
  for (int tab : {Manual, Assisted}) {
    if (Label* title = Find<Label>(kTabLabels[tab])) title->SetText(kTabTitles[tab], true);
  }
}

// Touches the active tab only and relies on ResetTabs having run before, or the other tab's
// content would stay visible. m_activeTab indexes both name lists, so they must follow the order
// of Manual and Assisted.
void SWCToolMenuHandler::ShowActiveTab() {
  if (!m_menuRoot) return;
  if (Widget* header = Find<Widget>(s_swcTabs[size_t(m_activeTab)].c_str())) {
    header->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("Background"));
    if (Widget* line = header->FindByName("ActiveLine")) line->SetVisible(false);
  }
  if (Widget* content = Find<Widget>(s_swcTabContents[size_t(m_activeTab)].c_str())) {
    content->SetVisible(true);
    content->SetEnabled(true);
  }
  VoxelProject* project = Project();
  const SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (m_activeTab == Assisted && manager) {
    const float radius = manager->GetHelperGraphRadius();
    SetLabel("knn_value", RadiusText(radius), kRadiusStyle);
    // Truncated to agree with the label: a radius of 2.7 shows as 2 in both.
    if (Slider* slider = Find<Slider>("knn_slider")) slider->SetValue(std::trunc(radius));
  }
  const SWCToolLogic* logic = Logic();
  // Applied again on each tab change, so the controls stay disabled while the helper graph is
  // being computed. Without a logic component they are enabled.
  SetHelperControlsEnabled(!(logic && logic->IsHelperGraphCalculating()));
}

// The highlighted title is set after ResetTabs, which writes the plain one, and m_activeTab is set
// before ShowActiveTab reads it.
void SWCToolMenuHandler::ChooseTab(int tab) {
  ResetTabs();
  if (Label* title = Find<Label>(kTabLabels[tab]))
    title->SetText(std::string("<b><c#e89c38ff>") + kTabTitles[tab] + "</c></b>", true);
  m_activeTab = tab;
  ShowActiveTab();
}

// Takes the mode from the logic rather than from the click, so a box ticked for a change that
// SetMode dropped is unticked again. Link and Path share one box, because a path is a stage of
// linking.
void SWCToolMenuHandler::RefreshModeCheckBoxes() {
  const SWCToolLogic* logic = Logic();
  if (!m_menuRoot || !logic) return;
  const int mode = logic->GetMode();
  if (Project()) SetChecked("edit_node_type_checkbox", mode == SWCToolLogic::EditType);
  SetChecked("sholl_analysis_checkbox", mode == SWCToolLogic::Sholl);
  SetChecked("linker_type_checkbox", mode == SWCToolLogic::Link || mode == SWCToolLogic::Path);
}

// These controls change the mode or the helper graph's input, so they are switched together around
// its computation.
void SWCToolMenuHandler::SetHelperControlsEnabled(bool enabled) {
  if (!m_menuRoot) return;
  for (const char* name : {"edit_node_type_checkbox", "sholl_analysis_checkbox", "knn_slider", "calculate_nodes",
                           "clear_nodes", "linker_type_checkbox"}) {
    if (Widget* widget = Find<Widget>(name)) widget->SetEnabled(enabled);
  }
}

void SWCToolMenuHandler::SwitchMode(int mode) {
  // SWCToolLogic::SetMode drops the change while the helper graph computes.
  if (SWCToolLogic* logic = Logic()) logic->SetMode(SWCToolLogic::TracingMode(mode));
  RefreshModeCheckBoxes();
}

void SWCToolMenuHandler::Update(float) {
  VoxelProject* project = Project();
  CountingPointManager* points = project ? project->GetCountingPointManager() : nullptr;
  if (!points) return;
  // A copy of the pair, right hand first. The flag is cleared in the copy and takes effect only
  // through SetAreMenusDirty; the other hand's flag is written back as it was, so that panel still
  // gets its refresh.
  auto dirty = points->GetAreMenusDirty();
  bool& mine = IsRightHand() ? dirty.first : dirty.second;
  if (!mine) return;
  SetChecked("show_counting_points_checkbox", points->GetShowCount());
  mine = false;
  points->SetAreMenusDirty(dirty);
}

// A channel index chosen for one project need not exist in the next, so both hands return to 0,
// which turns assisted placement off. The helper graph belongs to the former project's counting
// points and is forgotten too.
void SWCToolMenuHandler::OnProjectOpened() {
  ConfigManager::SetVariable("assistedTracingCh.L", 0);
  ConfigManager::SetVariable("assistedTracingCh.R", 0);
  if (SWCToolLogic* logic = Logic()) logic->ResetLinking();
}

void SWCToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  const auto number = [&]() -> std::optional<int> {
    std::optional<int> value = ParseWholeNumber(action.argument);
    if (!value)
      LOG_WITH_POSITION(LOG_WARNING, "tracing panel: \"%s\" got \"%s\", not a whole number; ignored", name.c_str(),
                        action.argument.c_str());
    return value;
  };
  const bool checked = action.value != 0;
  if (name == "swctool_snapping") {
    const std::optional<int> channel = number();
    if (!channel) return;
    // Only a choice the panel offers: the tracing reads the channel as an index.
    if (*channel < 0 || *channel >= int(s_swcChannelChoices.size())) {
      LOG_WITH_POSITION(LOG_WARNING, "tracing panel: no channel choice %d; ignored", *channel);
      return;
    }
    ConfigManager::SetVariable(HandKey("assistedTracingCh.").c_str(), *channel);
    return;
  }
  if (name == "swctool_cut") {
    ConfigManager::SetVariable(HandKey("swcCut").c_str(), checked);
    return;
  }
  if (name == "swc_patch_size") {
    // A NaN or infinite size is dropped before it can reach the setting or the label.
    if (!std::isfinite(action.x)) return;
    ConfigManager::SetVariable(HandKey("patchSize").c_str(), action.x);
    SetLabel("patch_size_value", Format("%.2f", double(action.x)), kValueStyle);
    return;
  }
  if (name == "swctool_lockRadius") {
    ConfigManager::SetVariable(HandKey("lockRadius").c_str(), checked);
    return;
  }
  if (name == "select_swc_color") {
    // The argument is a row of the list FillNodeTypes built. Both use ReadSWCTypes, so rows and
    // types correspond: with types 2, 3 and 4, row 1 selects type 3.
    const std::optional<int> index = number();
    const std::vector<std::pair<int, std::string>> types = ReadSWCTypes();
    if (!index || *index < 0 || *index >= int(types.size())) return;
    if (SWCToolLogic* logic = Logic()) logic->SetNodeType(types[size_t(*index)].first);
    return;
  }
  if (name == "wrist_selection_action") {
    if (SWCToolLogic* logic = Logic()) logic->ResetLinking();
    return;
  }
  if (name == "manualTab" || name == "assistedTab") {
    ChooseTab(name == "manualTab" ? Manual : Assisted);
    return;
  }

  VoxelProject* project = Project();
  SWCManager* manager = project ? project->GetSWCManager() : nullptr;
  if (name == "set_knn_radius") {
    if (!manager) {
      // With no manager to hold a radius, the slider is put back to 1 whatever the user chose.
      if (Slider* slider = Find<Slider>("knn_slider")) slider->SetValue(1.0f);
      return;
    }
    if (!std::isfinite(action.x)) return;
    // The manager gets the untruncated value and only the label is cut: 2.7 is passed on and shown
    // as 2.
    manager->SetHelperGraphRadius(action.x);
    SetLabel("knn_value", RadiusText(action.x), kRadiusStyle);
    return;
  }
  if (!project) return;
  SWCToolLogic* logic = Logic();
  if (name == "edit_node_type") {
    SwitchMode(checked ? SWCToolLogic::EditType : SWCToolLogic::Idle);
  } else if (name == "linker_type") {
    SwitchMode(checked ? SWCToolLogic::Link : SWCToolLogic::Idle);
  } else if (name == "sholl_analysis") {
    SwitchMode(checked ? SWCToolLogic::Sholl : SWCToolLogic::Idle);
  } else if (name == "show_counting_points") {
    if (CountingPointManager* points = project->GetCountingPointManager()) points->SetShowCount(checked);
  } else if (name == "clear_nodes") {
    if (manager) manager->SetVisualizeHelperGraph(false);
    if (logic) logic->ResetLinking();
  } else if (name == "calculate_nodes" && logic) {
    // Read before ResetLinking, so the choice below rests on the mode at the moment of the click.
    const int mode = logic->GetMode();
    // StartHelperGraphCalculation works once per linking session, so without this reset a second
    // request would compute nothing.
    logic->ResetLinking();
    if (mode == SWCToolLogic::Link || mode == SWCToolLogic::Path) {
      // While linking, entering Link again computes the graph and drops a half-built path's mode;
      // in other modes the graph is computed without leaving the current mode.
      SwitchMode(SWCToolLogic::Link);
    } else {
      logic->StartHelperGraphCalculation();
    }
  }
}
