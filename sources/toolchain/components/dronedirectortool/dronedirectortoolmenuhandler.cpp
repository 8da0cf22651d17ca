/*
 * Connects the drone director's panel to the settings, the drone camera and the teleprompter:
 * their state is written into named widgets, and widget actions are written back to them. LoadMenu
 * fills the widgets and marks the script list dirty; the next Update builds the rows. Actions
 * change the setting or object behind them in EventReceiver_OnEvent, while Update polls the two
 * check boxes whose state can also change elsewhere. Camera and teleprompter are looked up again
 * at each use, and either may be null.
 */
#include "toolchain/components/dronedirectortool/dronedirectortoolmenuhandler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "narration/teleprompter.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/tool.h"
#include "vrscene/dronecamera.h"

namespace {

// Text styles of the panel's values and of the script names.
constexpr int kValueStyle = 4;
constexpr int kRowStyle = 1;

// The format must hold exactly one floating-point conversion. Longer text would be cut at 63
// characters, but even the largest float times 100 has only 41 digits before the point and fits.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A setting that must be a finite number; a hand-edited one that is not
// goes back to its default.
float FiniteSetting(const char* name) {
  const float value = ConfigManager::GetVariable<float>(name);
  if (std::isfinite(value)) return value;
  // The reset comes before the second read, so that read yields the default and the bad value does
  // not come back at the next load.
  ConfigManager::ResetVariable(name);
  const float fallback = ConfigManager::GetVariable<float>(name);
  LOG_WITH_POSITION(LOG_WARNING, "The setting \"%s\" is no number; its default %g is used", name,
                    double(fallback));
  return std::isfinite(fallback) ? fallback : 0.0f;
}

}  // namespace

DroneDirectorToolMenuHandler::DroneDirectorToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {
  // Loaded once and kept as a pattern; RebuildScriptList clones it for each row.
  m_rowTemplate.reset(GUILoader::GetInstance().LoadDOC(kRowTemplate));
  // Takes over the script already in use, so its row is highlighted at the first build. Without a
  // teleprompter the name stays empty and RebuildScriptList picks one.
  if (const Teleprompter* prompter = Prompter()) m_selectedScript = prompter->GetCurrentScriptName();
}

DroneDirectorToolMenuHandler::~DroneDirectorToolMenuHandler() = default;

template <class T>
T* DroneDirectorToolMenuHandler::Find(const char* name) {
  return FindMenuWidget<T>(m_menuRoot, name, kLayout, m_missing);
}

DroneCamera* DroneDirectorToolMenuHandler::Camera() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetDroneCamera() : nullptr;
}

Teleprompter* DroneDirectorToolMenuHandler::Prompter() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetTeleprompter() : nullptr;
}

int DroneDirectorToolMenuHandler::FontSizeIndex() {
  // A stored 9 gives 5 and a stored -2 gives 0. The setting itself is not corrected here, so the
  // warning repeats at each call until StepFontSize stores a valid index.
  const int stored = ConfigManager::GetVariable<int>("teleprompterFontSize");
  const int index = std::clamp(stored, 0, kFontSizeCount - 1);
  if (index != stored)
    LOG_WITH_POSITION(LOG_WARNING, "The setting \"teleprompterFontSize\" is %d, outside 0 to %d; %d is used",
                      stored, kFontSizeCount - 1, index);
  return index;
}

void DroneDirectorToolMenuHandler::ShowFocus() {
  const DroneCamera* camera = Camera();
  // Mode 0 reads "User" and any other mode "Data"; without a camera the label also reads "User".
  if (Label* label = Find<Label>("label_focus_name"))
    label->SetText(camera && camera->GetFocusMode() != 0 ? "Data" : "User", false);
}

void DroneDirectorToolMenuHandler::ShowScrollSpeed(float speed, const char* format) {
  // The speed is a fraction: 0.25 is shown as 25 percent, while the slider receives 0.25 itself.
  if (Label* label = Find<Label>("scrollSpeedValue"))
    label->SetTextAndStyle(Format(format, double(speed) * 100.0), kValueStyle, false);
  if (Slider* slider = Find<Slider>("scrollSpeedSlider")) slider->SetValue(speed);
}

void DroneDirectorToolMenuHandler::ShowMirrorSize(float size) {
  if (Label* label = Find<Label>("mirrorSizeValue"))
    label->SetTextAndStyle(Format("%.2f", double(size)), kValueStyle, false);
  if (Slider* slider = Find<Slider>("mirrorSizeSlider")) slider->SetValue(size);
}

void DroneDirectorToolMenuHandler::ShowFontSize(int index) {
  // Indexes the name table unchecked, so callers must pass 0 to 5; both get their index from a
  // clamp.
  if (Label* label = Find<Label>("label_font_name")) label->SetText(kFontSizeNames[index], false);
}

Widget* DroneDirectorToolMenuHandler::LoadMenu() {
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  // With a null root Update returns at once, so a panel that failed to load is left alone.
  if (!m_menuRoot) return nullptr;
  Teleprompter* prompter = Prompter();
  ShowFocus();
  // The loaded panel shows the speed without decimals; a change shows two.
  ShowScrollSpeed(FiniteSetting("scrollSpeed"), "%.0f%%");
  ShowMirrorSize(FiniteSetting("mirrorSize"));
  if (CheckBox* box = Find<CheckBox>("check_enable_teleprompter"))
    box->SetChecked(prompter && prompter->GetIsVisible());
  ShowFontSize(FontSizeIndex());
  const bool single = ConfigManager::GetVariable<bool>("SingleScript");
  if (CheckBox* box = Find<CheckBox>("toggle_single_script")) box->SetChecked(single);
  // At loading the stored setting wins over the teleprompter's own mode, which is touched only
  // when the two differ.
  if (prompter && prompter->GetSingleScript() != single) prompter->SetSingleScript(single);
  m_listDirty = true;
  return m_menuRoot;
}

void DroneDirectorToolMenuHandler::StepFontSize(int step) {
  // Index 0 is the largest size, so a positive step makes the text smaller. At either end the
  // index stays: 0 with step -1 is still 0.
  const int index = std::clamp(FontSizeIndex() + step, 0, kFontSizeCount - 1);
  // Stored before RefreshText, so that text laid out again there can already use the new size.
  ConfigManager::SetVariable("teleprompterFontSize", index);
  ShowFontSize(index);
  if (Teleprompter* prompter = Prompter()) prompter->RefreshText();
}

void DroneDirectorToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  const std::string& name = event.action;
  DroneCamera* camera = Camera();
  Teleprompter* prompter = Prompter();
  const bool checked = event.value != 0;
  if (name == "swap_focus_mode") {
    // A camera that is not null also proves the tool is not null, because Camera reaches it
    // through the tool; the IsRight call below relies on that.
    if (!camera) return;
    camera->SetFocusMode(camera->GetFocusMode() == 0 ? 1 : 0);
    ShowFocus();
    // The other hand's panel shows the focus too.
    std::pair<bool, bool> dirty = camera->GetAreMenusDirty();
    (GetTool()->IsRight() ? dirty.second : dirty.first) = true;
    // The flags were changed in a local copy, so they must be written back. The choice is the
    // reverse of the one in Update: the right hand marks second, which the left hand's panel
    // reads.
    camera->SetAreMenusDirty(dirty);
  } else if (name == "selected_script") {
    if (prompter) prompter->SetScript(event.argument);
    m_selectedScript = event.argument;
    // The rows are rebuilt in the next Update, not here, where the row that sent this action would
    // be deleted while its event is still being handled.
    m_listDirty = true;
  } else if (name == "scrollSpeed" || name == "mirrorsize") {
    const float value = event.x;
    if (!std::isfinite(value)) {
      LOG_WITH_POSITION(LOG_WARNING, "The %s %g is no number; it stays", name.c_str(), double(value));
      return;
    }
    if (name == "scrollSpeed") {
      ShowScrollSpeed(value, "%.2f%%");
      ConfigManager::SetVariable("scrollSpeed", value);
      if (prompter) prompter->SetScrollSpeed(value);
    } else {
      // The teleprompter is not involved: the mirror size goes to the panel and the setting alone.
      // The action is spelled "mirrorsize", the setting "mirrorSize".
      ShowMirrorSize(value);
      ConfigManager::SetVariable("mirrorSize", value);
    }
  } else if (name == "toggleTeleprompter") {
    if (CheckBox* box = Find<CheckBox>("check_enable_teleprompter")) box->SetChecked(checked);
    if (prompter) prompter->SetIsVisible(checked);
  } else if (name == "font_bigger") {
    StepFontSize(-1);
  } else if (name == "font_smaller") {
    StepFontSize(1);
  } else if (name == "singleScript") {
    if (prompter && prompter->GetSingleScript() != checked) prompter->SetSingleScript(checked);
    ConfigManager::SetVariable("SingleScript", checked);
  } else if (name == "droneToggle") {
    if (camera) camera->SetDroneEnabled(!camera->GetIsDroneEnabled());
  }
}

void DroneDirectorToolMenuHandler::Update(float) {
  if (!m_menuRoot || !GetTool()) return;
  DroneCamera* camera = Camera();
  if (camera) {
    std::pair<bool, bool> dirty = camera->GetAreMenusDirty();
    // A reference into the local pair, so clearing it changes what is written back below. The
    // other hand's flag passes through unchanged and waits for its own panel.
    bool& own = GetTool()->IsRight() ? dirty.first : dirty.second;
    if (own) {
      ShowFocus();
      own = false;
      m_listDirty = true;
    }
    camera->SetAreMenusDirty(dirty);
  }
  if (m_listDirty) {
    RebuildScriptList();
    m_listDirty = false;
  }
  const Teleprompter* prompter = Prompter();
  // Set every frame, because the teleprompter and the drone can be switched without an action from
  // this panel.
  if (CheckBox* box = Find<CheckBox>("check_enable_teleprompter"))
    box->SetChecked(prompter && prompter->GetIsVisible());
  if (CheckBox* box = Find<CheckBox>("toggle_drone_camera"))
    box->SetChecked(camera && camera->GetIsDroneEnabled());
}

void DroneDirectorToolMenuHandler::RebuildScriptList() {
  ScrollWindow* list = Find<ScrollWindow>("scripts_scrollwindow");
  if (!list) return;
  // Input is taken off before the rows are deleted and registered again at the end, once the new
  // rows are in place.
  list->UnregisterInput();
  list->DeleteChildren();
  const Teleprompter* prompter = Prompter();
  const std::vector<std::string> names = prompter ? prompter->GetScriptNames() : std::vector<std::string>();
  if (names.empty()) LOG_WITH_POSITION(LOG_INFO, "The teleprompter has no scripts: the script list is empty");
  if (!m_rowTemplate && !names.empty())
    LOG_WITH_POSITION(LOG_WARNING, "%s did not load: the script list is empty", kRowTemplate);
  float y = 0.0f;
  if (m_rowTemplate) {
    // The factor scales all four components, alpha included.
    const glm::vec4 highlight = GUILoader::GetInstance().GetColorVariable("Accent") * 0.9f;
    for (const std::string& name : names) {
      // With nothing selected yet, the last script becomes the selection. This happens in the
      // first pass, before any row is compared with it, so the highlight is right for every row.
      if (m_selectedScript.empty()) m_selectedScript = names.back();
      Widget* row = m_rowTemplate->DeepClone();
      row->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, y);
      Widget* button = row->FindByName("Button");
      if (auto* input = dynamic_cast<InputWidget*>(button)) {
        input->SetAction("selected_script");
        input->SetArgument(name);
      }
      if (auto* label = dynamic_cast<Label*>(row->FindByName("ButtonLabel")))
        label->SetTextAndStyle(name, kRowStyle, false);
      // Colour is given only while building, which is why a new selection has to mark the list
      // dirty.
      if (button && name == m_selectedScript) button->GetProxy().SetColor(highlight);
      list->AddChild(row);
      y += kRowPitch;
    }
  }
  // An empty list has no tail to take off.
  list->SetContentLength(std::max(0.0f, y - kListTail));
  list->SetSnapInterval(kSnapInterval);
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr)
    list->RegisterInput(events, GetTool()->IsRight() ? 8 : 16);
}
