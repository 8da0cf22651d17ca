/*
 * Moves values between the panel's widgets and the two places they live: the current project's
 * RayCaster, and the lock mode and box width in RayCasterToolLogic. LoadMenu stores the loaded
 * root first, because the refresh methods look their widgets up through it, and then fills the
 * panel once. GUI actions arrive in EventReceiver_OnEvent, which writes to the caster, the logic
 * or the configuration. An edit that the other hand's panel should show raises that panel's
 * refresh flag; its Update clears the flag and rereads the caster. Lock mode and box scale are
 * outside this flag exchange, while the cast-on-launch box is reread every frame.
 */
#include "toolchain/components/raycastertool/raycastertoolmenuhandler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/histogram.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/raycastertool/raycastertoollogic.h"
#include "toolchain/tool.h"

namespace {

constexpr int kAreaStyle = 4;

// Formats in two passes: the first snprintf only measures, the second writes. The buffer gets one
// extra byte because snprintf also writes a terminating zero, and the last resize drops it again.
// The format must take a double and then a string, in that order. A failed or empty result gives
// an empty string.
std::string Printf(const char* format, double value, const std::string& unit) {
  const int length = std::snprintf(nullptr, 0, format, value, unit.c_str());
  if (length <= 0) return {};
  std::string text(size_t(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value, unit.c_str());
  text.resize(size_t(length));
  return text;
}

}  // namespace

// The width is a half-width given as a fraction of the largest extent, so the full edge is 2 *
// width * largestExtent and the area is its square. With width 0.015 and extent 1000 the edge is
// 30 and the text reads "900.00 um2" for the unit "um". The product is computed in double to keep
// the digits of large extents.
std::string RayCasterToolMenuHandler::AreaText(float width, float largestExtent, const std::string& unit) {
  const double area = 4.0 * double(width) * double(width) * double(largestExtent) * double(largestExtent);
  return Printf("%.2f %s2", area, unit);
}

std::string RayCasterToolMenuHandler::ThicknessText(float thickness, const std::string& unit) {
  return Printf("Thickness: %.2f %s", thickness, unit);
}

std::string RayCasterToolMenuHandler::VolumeText(float volume, const std::string& unit) {
  return Printf("Volume: %.2f cubic %s", volume, unit);
}

// Looked up on every call and not stored, so a change of the current project is picked up at once.
// The result is null without a tool, a core or a project, and callers must test it.
VoxelProject* RayCasterToolMenuHandler::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

RayCaster* RayCasterToolMenuHandler::Caster() const {
  VoxelProject* project = Project();
  return project ? project->GetRayCaster() : nullptr;
}

RayCasterToolLogic* RayCasterToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<RayCasterToolLogic>() : nullptr;
}

std::string RayCasterToolMenuHandler::Unit() const {
  VoxelProject* project = Project();
  const std::string unit = project ? project->GetProjectUnit() : std::string();
  return unit.empty() ? "units" : unit;
}

template <class W>
W* RayCasterToolMenuHandler::Find(const char* name) const {
  // The cast also gives null when the name exists but belongs to another kind of widget, so
  // callers need a single null test for both cases.
  return m_menuRoot ? dynamic_cast<W*>(m_menuRoot->FindByName(name)) : nullptr;
}

Widget* RayCasterToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("RayCasterToolMenu.xml");
  RefreshThresholdSlider();
  RefreshTexts();
  RefreshHistogram();
  RefreshLockMode();
  RefreshMapMode();
  RefreshCheckBoxes();
  RefreshBoxScale();
  RefreshAutoCast();
  return m_menuRoot;
}

void RayCasterToolMenuHandler::RefreshThresholdSlider() {
  RayCaster* caster = Caster();
  DoubleSlider* slider = Find<DoubleSlider>("RayThresholdsSlider");
  if (!caster || !slider) return;
  const glm::vec2 thresholds = caster->GetThresholds();
  slider->SetLowValue(thresholds.x);
  slider->SetHighValue(thresholds.y);
}

void RayCasterToolMenuHandler::RefreshTexts() {
  RayCaster* caster = Caster();
  if (!caster) return;
  const glm::vec2 thresholds = caster->GetThresholds();
  const glm::vec3 box = caster->GetBoxDimensions();
  // The thresholds are fractions of the box's y edge. With thresholds 0.25 and 0.75 on a box of 10
  // x 40 x 10, the thickness is 0.5 * 40 = 20 and the volume 10 * 10 * 20 = 2000.
  const float thickness = (thresholds.y - thresholds.x) * box.y;
  const std::string unit = Unit();
  if (Label* label = Find<Label>("ThicknessText")) label->SetText(ThicknessText(thickness, unit), false);
  if (Label* label = Find<Label>("VolumeText")) label->SetText(VolumeText(box.z * box.x * thickness, unit), false);
}

void RayCasterToolMenuHandler::RefreshHistogram() {
  RayCaster* caster = Caster();
  Histogram* histogram = Find<Histogram>("IntensityVsDisHistogram");
  if (!caster || !histogram) return;
  histogram->SetValues(caster->GetHistogram());
  histogram->SetThresholds(caster->GetThresholds());
}

void RayCasterToolMenuHandler::RefreshLockMode() {
  RayCasterToolLogic* logic = Logic();
  RadioButton* radio = Find<RadioButton>("ray_lock_radio_button");
  if (!logic || !radio) return;
  // The order must follow RayCasterToolLogic::LockMode, because the mode number is used directly
  // as the item index: mode 2 selects "Sagittal".
  static const std::vector<std::string> kModes = {"Unlocked", "Axial", "Sagittal", "Coronal"};
  // The radio button takes only the index of one of its items.
  const int mode = logic->GetLockMode();
  if (mode < 0 || mode >= int(kModes.size())) return;
  radio->SetItems({2, 2}, mode, kModes, GUILoader::GetInstance().GetColorVariable("AccentSolid"));
}

void RayCasterToolMenuHandler::RefreshMapMode() {
  RayCaster* caster = Caster();
  RadioButton* radio = Find<RadioButton>("ray_map_mode_radio_button");
  if (!caster || !radio) return;
  static const std::vector<std::string> kModes = {"Map 1", "Map 2", "Map 3", "No Map"};
  const int mode = caster->GetMapMode();
  // A mode without an item leaves the radio button as it was.
  if (mode < 0 || mode >= int(kModes.size())) return;
  radio->SetItems({2, 2}, mode, kModes, GUILoader::GetInstance().GetColorVariable("AccentSolid"));
}

void RayCasterToolMenuHandler::RefreshCheckBoxes() {
  RayCaster* caster = Caster();
  if (!caster) return;
  if (CheckBox* box = Find<CheckBox>("show_ray_checkbox")) box->SetChecked(caster->GetShowRays());
  if (CheckBox* box = Find<CheckBox>("skip_preview_checkbox")) box->SetChecked(caster->GetSkipPreview());
}

void RayCasterToolMenuHandler::RefreshBoxScale() {
  RayCasterToolLogic* logic = Logic();
  if (!logic) return;
  if (Slider* slider = Find<Slider>("boxScaleSlider")) slider->SetValue(logic->GetBoxWidth());
  SetAreaLabel(logic->GetBoxWidth());
}

void RayCasterToolMenuHandler::SetAreaLabel(float width) {
  VoxelProject* project = Project();
  Label* label = Find<Label>("boxScaleValue");
  if (!project || !label) return;
  const glm::vec3 stack = project->GetStackSize();
  // Box sizes are fractions of the largest extent, so that is the length AreaText needs, whichever
  // axis it lies on.
  const float largest = std::max({stack.x, stack.y, stack.z});
  label->SetTextAndStyle(AreaText(width, largest, Unit()), kAreaStyle, false);
}

void RayCasterToolMenuHandler::RefreshAutoCast() {
  if (CheckBox* box = Find<CheckBox>("auto_ray_cast_checkbox"))
    box->SetChecked(ConfigManager::GetVariable<bool>("rayCastOnLaunch"));
}

void RayCasterToolMenuHandler::MarkOtherMenuDirty() {
  RayCaster* caster = Caster();
  if (!caster) return;
  const bool right = GetTool()->IsRight();
  // Entry 0 is the right hand's flag and entry 1 the left's. An edit on the right panel writes {0,
  // 1}, which asks the left panel to refresh and leaves the right one alone, since it already
  // shows its own edit.
  caster->SetRefreshFlags({uint8_t(right ? 0 : 1), uint8_t(right ? 1 : 0)});
}

void RayCasterToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  const std::string& name = action.action;
  // This action and the cast-on-launch one are handled before the caster is fetched, so they also
  // work while there is no ray caster.
  if (name == "select_ray_lock_mode") {
    const std::optional<int> mode = ParseWholeNumber(action.argument);
    if (!mode) {
      LOG_WITH_POSITION(LOG_WARNING, "Ray caster lock mode \"%s\" is not a whole number.", action.argument.c_str());
      return;
    }
    if (RayCasterToolLogic* logic = Logic()) logic->SetLockMode(*mode);
    return;
  }
  if (name == "cast_ray_on_launching") {
    ConfigManager::SetVariable("rayCastOnLaunch", action.value != 0);
    return;
  }
  RayCaster* caster = Caster();
  if (!caster) return;
  if (name == "ray_distance_thresholds") {
    caster->SetThresholds(action.x, action.y);
    // The histogram and the texts reread the thresholds from the caster, so they must follow
    // SetThresholds; before it they would show the old range.
    RefreshHistogram();
    MarkOtherMenuDirty();
    RefreshTexts();
  } else if (name == "select_ray_map_mode") {
    const std::optional<int> mode = ParseWholeNumber(action.argument);
    if (!mode) {
      LOG_WITH_POSITION(LOG_WARNING, "Ray caster map mode \"%s\" is not a whole number.", action.argument.c_str());
      return;
    }
    caster->SetMapMode(*mode);
    MarkOtherMenuDirty();
  } else if (name == "export") {
    caster->RequestExport();
  } else if (name == "deleteSavedSites") {
    caster->DeleteSavedSites();
    caster->ClearReportLabels();
  } else if (name == "show_rays") {
    caster->SetShowRays(action.value != 0);
    MarkOtherMenuDirty();
  } else if (name == "skip_preview") {
    caster->SetSkipPreview(action.value != 0);
    MarkOtherMenuDirty();
  } else if (name == "boxScale") {
    SetAreaLabel(action.x);
    if (RayCasterToolLogic* logic = Logic()) logic->SetBoxScale(action.x);
  }
}

void RayCasterToolMenuHandler::Update(float /*dt*/) {
  if (RayCaster* caster = Caster()) {
    const size_t own = GetTool()->IsRight() ? 0 : 1;
    // SetRefreshFlags takes both entries, so the pair is read, only this hand's entry is cleared,
    // and the other hand's pending request is written back unchanged.
    std::array<uint8_t, 2> flags = caster->GetRefreshFlags();
    if (flags[own] != 0) {
      flags[own] = 0;
      caster->SetRefreshFlags(flags);
      RefreshHistogram();
      RefreshThresholdSlider();
      RefreshTexts();
      RefreshMapMode();
      RefreshCheckBoxes();
    }
  }
  // Outside the caster block because the setting comes from the configuration and has no refresh
  // flag.
  RefreshAutoCast();
}
