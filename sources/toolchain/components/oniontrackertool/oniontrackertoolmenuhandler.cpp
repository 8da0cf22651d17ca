/*
 * Moves values between the panel's widgets and three places: the config variables for the two
 * shared boxes, the logic for the colour-series mode, and the scene for the frame skip and the
 * colour. LoadMenu copies the stored values into the new widgets; EventReceiver_OnEvent writes a
 * user's change back. The shared boxes take one more step: an event flags the other hand's panel
 * in the manager, and that panel's Update sees the flag, reads the variables again and clears it.
 * The tool's parts are looked up at each use, since any of them may be null.
 */
#include "toolchain/components/oniontrackertool/oniontrackertoolmenuhandler.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "toolchain/components/oniontrackertool/oniontrackertoollogic.h"
#include "toolchain/components/oniontrackertool/oniontrackertoolscene.h"
#include "toolchain/tool.h"

OnionTrackerToolMenuHandler::~OnionTrackerToolMenuHandler() = default;

// Callers must expect null and then skip that widget, so a layout without one of them still loads
// and the rest keeps working.
template <class T>
T* OnionTrackerToolMenuHandler::Find(const char* name) {
  return FindMenuWidget<T>(m_menuRoot, name, kLayout, m_missing);
}

OnionTrackerToolLogic* OnionTrackerToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetOnionTrackerToolLogic() : nullptr;
}

OnionTrackerToolScene* OnionTrackerToolMenuHandler::Scene() const {
  return GetTool() ? dynamic_cast<OnionTrackerToolScene*>(GetTool()->GetScene()) : nullptr;
}

OnionTrackingManager* OnionTrackerToolMenuHandler::Manager() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  return project ? project->GetOnionTrackingManager() : nullptr;
}

void OnionTrackerToolMenuHandler::ShowFrameSkip(int skip) {
  Label* label = Find<Label>("frame_skip_value");
  if (!label) return;
  // Large enough for any int: at most 11 characters, the two spaces and the terminator make 14.
  char text[32];
  std::snprintf(text, sizeof text, " %d ", skip);
  label->SetTextAndStyle(text, TextEngine::GetInstance().GetStyleIndex("Large"), false);
}

void OnionTrackerToolMenuHandler::RefreshSharedBoxes() {
  if (auto* box = Find<CheckBox>("show_series_numbers_checkbox"))
    box->SetChecked(ConfigManager::GetVariable<bool>("showOnionSeriesNumbers"));
  if (auto* box = Find<CheckBox>("onion_trails_checkbox"))
    box->SetChecked(ConfigManager::GetVariable<bool>("showOnionTrails"));
}

Widget* OnionTrackerToolMenuHandler::LoadMenu() {
  // Emptied before each load, so names noted for an earlier menu do not carry over to the new one.
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_menuRoot) return nullptr;
  RefreshSharedBoxes();
  const OnionTrackerToolLogic* logic = Logic();
  if (auto* box = Find<CheckBox>("color_series_checkbox"))
    box->SetChecked(logic && logic->GetColourSeriesMode());
  const OnionTrackerToolScene* scene = Scene();
  // Without a scene the panel shows skip 1 and colour 0, the same values a new scene starts with.
  const int skip = scene ? scene->GetFrameSkip() : 1;
  if (auto* slider = Find<Slider>("frame_skip_slider")) slider->SetValue(static_cast<float>(skip));
  ShowFrameSkip(skip);
  if (auto* colours = Find<RadioButton>("onion_color_radio_button"))
    colours->SetItemsColored({2, 4}, scene ? scene->GetColour() : 0, GetColorNames(), GetColors());
  return m_menuRoot;
}

void OnionTrackerToolMenuHandler::MarkOtherMenuStale() {
  // First flag: the right hand's panel; a change here leaves ours current.
  const bool right = GetTool() && GetTool()->IsRight();
  // The pair is replaced as a whole. On the right hand it becomes {false, true}, so the left
  // hand's Update re-reads its boxes.
  if (OnionTrackingManager* manager = Manager()) manager->SetAreMenusDirty({!right, right});
}

void OnionTrackerToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  const std::string& name = event.action;
  const bool checked = event.value != 0;
  if (name == "onion_series_numbers" || name == "onion_trails") {
    ConfigManager::SetVariable(name == "onion_trails" ? "showOnionTrails" : "showOnionSeriesNumbers",
                               checked);
    MarkOtherMenuStale();
    return;
  }
  if (name == "onion_color_series") {
    if (OnionTrackerToolLogic* logic = Logic()) logic->SetColourSeriesMode(checked);
    return;
  }
  if (name == "onion_frame_skip") {
    const float value = event.x;
    // Tested before the cast, because converting NaN or a value too large for int is undefined.
    // The upper bound is one above the maximum as the cast truncates: 1000000.5 passes and becomes
    // 1000000, while 1000001 is refused.
    if (!std::isfinite(value) || value < 1.0f || value >= float(kMaxFrameSkip) + 1.0f) {
      LOG_WITH_POSITION(LOG_WARNING, "The frame skip %g is outside 1 to %d; it stays", double(value),
                        kMaxFrameSkip);
      return;
    }
    const int skip = static_cast<int>(value);
    if (OnionTrackerToolScene* scene = Scene()) scene->SetFrameSkip(skip);
    ShowFrameSkip(skip);
    return;
  }
  if (name == "select_onion_color") {
    const std::optional<int> index = ParseWholeNumber(event.argument);
    if (!index) {
      LOG_WITH_POSITION(LOG_WARNING, "The onion colour \"%s\" is no whole number; the colour stays",
                        event.argument.c_str());
      return;
    }
    // Only the parse is checked here. The range is left to SetColour, which logs an index such as
    // 9 and keeps the old colour.
    if (OnionTrackerToolScene* scene = Scene()) scene->SetColour(*index);
  }
}

void OnionTrackerToolMenuHandler::Update(float) {
  OnionTrackingManager* manager = Manager();
  if (!manager || !GetTool()) return;
  // The bindings name a local copy, so clearing own reaches the manager only through
  // SetAreMenusDirty below, which hands the other hand's flag back unchanged.
  auto [first, second] = manager->GetAreMenusDirty();
  bool& own = GetTool()->IsRight() ? first : second;
  if (!own) return;
  RefreshSharedBoxes();
  own = false;
  manager->SetAreMenusDirty({first, second});
}
